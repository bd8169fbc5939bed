// Sorting more fixed-size entries than memory allows: entries gather in a
// buffer of at most a given size; a full buffer is sorted and written to an
// anonymous temporary file (a run), and reading back merges the runs. With
// one buffer's worth or less nothing touches the disk.
#pragma once

#include <algorithm>
#include <cstdio>
#include <memory>
#include <queue>
#include <type_traits>
#include <vector>

template <class T, class Less>
class spill_sorter {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit spill_sorter(size_t max_bytes) : cap_(std::max<size_t>(max_bytes / sizeof(T), 1024)) {}

    // false once spilling has failed (the disk is full, say).
    bool add(const T &e) {
        if (buf_.size() == cap_ && !spill()) return false;
        // Grown by hand so that the buffer never outgrows its share.
        if (buf_.size() == buf_.capacity()) buf_.reserve(std::min(cap_, std::max<size_t>(2 * buf_.capacity(), 1 << 16)));
        buf_.push_back(e);
        return !failed_;
    }

    // Ends adding; false when the last run could not be written.
    bool finish() {
        if (runs_.empty()) {
            std::sort(buf_.begin(), buf_.end(), Less{});
            return true;
        }
        if (!buf_.empty() && !spill()) return false;
        buf_.clear();
        buf_.shrink_to_fit();
        for (size_t i = 0; i < runs_.size(); ++i) {
            std::rewind(runs_[i].fp.get());
            if (fill(runs_[i])) heap_.push(i);
        }
        return !failed_;
    }

    // The next entry in order; false at the end or after a read error
    // (failed() tells).
    bool next(T &out) {
        if (runs_.empty()) {
            if (pos_ == buf_.size()) return false;
            out = buf_[pos_++];
            return true;
        }
        if (heap_.empty()) return false;
        const size_t i = heap_.top();
        heap_.pop();
        run &r = runs_[i];
        out = r.chunk[r.at++];
        if (r.at < r.chunk.size() || fill(r)) heap_.push(i);
        return true;
    }

    bool failed() const { return failed_; }
    size_t runs() const { return runs_.size(); }

private:
    static constexpr size_t kChunkBytes = 1 << 20;

    struct file_closer {
        void operator()(std::FILE *fp) const { std::fclose(fp); }
    };
    struct run {
        std::unique_ptr<std::FILE, file_closer> fp;
        std::vector<T> chunk;  // read back, from `at` on
        size_t at = 0;
    };
    // Orders run numbers by their current entries for the heap, smallest
    // on top (Less is a total order, so ties do not arise).
    struct run_after {
        const std::vector<run> *runs;
        bool operator()(size_t a, size_t b) const {
            const T &x = (*runs)[a].chunk[(*runs)[a].at], &y = (*runs)[b].chunk[(*runs)[b].at];
            return Less{}(y, x);
        }
    };

    bool spill() {
        std::sort(buf_.begin(), buf_.end(), Less{});
        run r;
        r.fp.reset(std::tmpfile());
        if (!r.fp || std::fwrite(buf_.data(), sizeof(T), buf_.size(), r.fp.get()) != buf_.size() ||
            std::fflush(r.fp.get()) != 0) {
            failed_ = true;
            return false;
        }
        runs_.push_back(std::move(r));
        buf_.clear();
        return true;
    }

    // Reads the run's next chunk; false at its end or on an error.
    bool fill(run &r) {
        r.chunk.resize(std::max<size_t>(kChunkBytes / sizeof(T), 1));
        const size_t got = std::fread(r.chunk.data(), sizeof(T), r.chunk.size(), r.fp.get());
        if (got < r.chunk.size() && std::ferror(r.fp.get())) failed_ = true;
        r.chunk.resize(got);
        r.at = 0;
        return got > 0;
    }

    size_t cap_;
    std::vector<T> buf_;
    size_t pos_ = 0;
    std::vector<run> runs_;
    std::priority_queue<size_t, std::vector<size_t>, run_after> heap_{run_after{&runs_}};
    bool failed_ = false;
};
