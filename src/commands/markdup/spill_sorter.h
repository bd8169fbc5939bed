// Sorting more fixed-size entries than memory allows: entries gather in a
// buffer of at most a given size; a full buffer is sorted and written to
// anonymous temporary files (runs), and reading back merges the runs. With
// one buffer's worth or less nothing touches the disk. With several threads
// a buffer is sorted in shares, one per thread, and the shares are merged
// as they are read back (each a run of its own), so sorting needs no
// memory beyond the buffer.
#pragma once

#include <algorithm>
#include <cstdio>
#include <memory>
#include <queue>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/thread_census.h"

template <class T, class Less>
class spill_sorter {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    spill_sorter(size_t max_bytes, int n_threads = 1)
        : cap_(std::max<size_t>(max_bytes / sizeof(T), 1024)), n_threads_(std::max(n_threads, 1)) {}

    // false once spilling has failed (the disk is full, say).
    bool add(const T &e) {
        if (buf_.size() == cap_ && !spill()) return false;
        // The whole buffer at once: memory is only touched as it fills, and
        // never copied to a larger one.
        if (buf_.capacity() == 0) buf_.reserve(cap_);
        buf_.push_back(e);
        return !failed_;
    }

    // Ends adding; false when the last run could not be written.
    bool finish() {
        if (on_disk_) {
            if (!buf_.empty() && !spill()) return false;
            std::vector<T>().swap(buf_);
        } else {
            for (auto [b, e] : sort_shares()) runs_.push_back(run{nullptr, {}, buf_.data() + b, buf_.data() + e});
        }
        for (size_t i = 0; i < runs_.size(); ++i) {
            run &r = runs_[i];
            if (r.fp) std::rewind(r.fp.get());
            if (r.at < r.end || fill(r)) heap_.push(i);
        }
        return !failed_;
    }

    // The next entry in order; false at the end or after a read error
    // (failed() tells).
    bool next(T &out) {
        if (heap_.empty()) return false;
        const size_t i = heap_.top();
        heap_.pop();
        run &r = runs_[i];
        out = *r.at++;
        if (r.at < r.end || fill(r)) heap_.push(i);
        return true;
    }

    bool failed() const { return failed_; }
    // Runs written to temporary files.
    size_t runs_on_disk() const { return on_disk_ ? runs_.size() : 0; }

private:
    static constexpr size_t kChunkBytes = 1 << 20;
    static constexpr size_t kMinShare = size_t{1} << 15;

    struct file_closer {
        void operator()(std::FILE *fp) const { std::fclose(fp); }
    };
    // Sorted entries [at, end): a share of the buffer, or the chunk read
    // last from a temporary file.
    struct run {
        std::unique_ptr<std::FILE, file_closer> fp;
        std::vector<T> chunk;
        const T *at = nullptr;
        const T *end = nullptr;
    };
    // Orders run numbers by their next entries, smallest on top.
    struct run_after {
        const std::vector<run> *runs;
        bool operator()(size_t a, size_t b) const { return Less{}(*(*runs)[b].at, *(*runs)[a].at); }
    };

    // Sorts the buffer in shares, one per thread; their bounds.
    std::vector<std::pair<size_t, size_t>> sort_shares() {
        size_t shares = 1;
        while (shares < static_cast<size_t>(n_threads_) && buf_.size() / (shares + 1) >= kMinShare) ++shares;
        std::vector<std::pair<size_t, size_t>> cut;
        for (size_t k = 0; k < shares; ++k) cut.emplace_back(buf_.size() * k / shares, buf_.size() * (k + 1) / shares);
        auto sort_one = [this, &cut](size_t k) {
            std::sort(buf_.begin() + static_cast<std::ptrdiff_t>(cut[k].first),
                      buf_.begin() + static_cast<std::ptrdiff_t>(cut[k].second), Less{});
        };
        std::vector<std::thread> threads;
        for (size_t k = 1; k < shares; ++k) {
            threads.emplace_back(sort_one, k);
            thread_census_note();
        }
        sort_one(0);
        for (std::thread &t : threads) t.join();
        return cut;
    }

    // Writes the buffer's sorted shares as runs.
    bool spill() {
        on_disk_ = true;
        for (auto [b, e] : sort_shares()) {
            run r;
            r.fp.reset(std::tmpfile());
            if (!r.fp || std::fwrite(buf_.data() + b, sizeof(T), e - b, r.fp.get()) != e - b ||
                std::fflush(r.fp.get()) != 0) {
                failed_ = true;
                return false;
            }
            runs_.push_back(std::move(r));
        }
        buf_.clear();
        return true;
    }

    // Reads a file run's next chunk; false at its end, on an error, and for
    // a share of the buffer.
    bool fill(run &r) {
        if (!r.fp) return false;
        r.chunk.resize(std::max<size_t>(kChunkBytes / sizeof(T), 1));
        const size_t got = std::fread(r.chunk.data(), sizeof(T), r.chunk.size(), r.fp.get());
        if (got < r.chunk.size() && std::ferror(r.fp.get())) failed_ = true;
        r.at = r.chunk.data();
        r.end = r.at + got;
        return got > 0;
    }

    size_t cap_;
    int n_threads_;
    std::vector<T> buf_;
    bool on_disk_ = false;
    std::vector<run> runs_;
    std::priority_queue<size_t, std::vector<size_t>, run_after> heap_{run_after{&runs_}};
    bool failed_ = false;
};
