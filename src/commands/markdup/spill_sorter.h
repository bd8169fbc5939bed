// Sorting more fixed-size entries than memory allows: entries gather in a
// buffer of at most a given size; a full buffer is sorted and written to an
// anonymous temporary file (a run), and reading back merges the runs. With
// one buffer's worth or less nothing touches the disk. Buffers are sorted
// by several threads when asked to, each sorting a share before the shares
// are merged pairwise through a scratch buffer of the same size, which the
// memory limit includes.
#pragma once

#include <algorithm>
#include <cstdio>
#include <memory>
#include <queue>
#include <thread>
#include <type_traits>
#include <vector>

// Sorts v with up to n_threads threads; `scratch` is reused from call to
// call.
template <class T, class Less>
void parallel_sort(std::vector<T> &v, std::vector<T> &scratch, int n_threads) {
    constexpr size_t kMinShare = size_t{1} << 15;
    size_t shares = 1;
    while (shares * 2 <= static_cast<size_t>(std::max(n_threads, 1)) && v.size() / (shares * 2) >= kMinShare)
        shares *= 2;
    if (shares == 1) {
        std::sort(v.begin(), v.end(), Less{});
        return;
    }
    std::vector<size_t> cut(shares + 1);
    for (size_t k = 0; k <= shares; ++k) cut[k] = v.size() * k / shares;
    auto run_all = [](size_t n, auto &&job) {
        std::vector<std::thread> threads;
        for (size_t k = 1; k < n; ++k) threads.emplace_back(job, k);
        job(size_t{0});
        for (std::thread &t : threads) t.join();
    };
    run_all(shares, [&](size_t k) { std::sort(v.begin() + cut[k], v.begin() + cut[k + 1], Less{}); });
    scratch.resize(v.size());
    std::vector<T> *from = &v, *to = &scratch;
    for (size_t width = 1; width < shares; width *= 2) {
        run_all(shares / (2 * width), [&, width](size_t k) {
            const size_t b = cut[2 * k * width], m = cut[(2 * k + 1) * width], e = cut[(2 * k + 2) * width];
            std::merge(from->begin() + b, from->begin() + m, from->begin() + m, from->begin() + e, to->begin() + b,
                       Less{});
        });
        std::swap(from, to);
    }
    if (from != &v) v.swap(scratch);
}

template <class T, class Less>
class spill_sorter {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    // The buffer and the sorting scratch share max_bytes.
    explicit spill_sorter(size_t max_bytes, int n_threads = 1)
        : cap_(std::max<size_t>(max_bytes / sizeof(T) / (n_threads > 1 ? 2 : 1), 1024)), n_threads_(n_threads) {}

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
            parallel_sort<T, Less>(buf_, scratch_, n_threads_);
            release(scratch_);
            return true;
        }
        if (!buf_.empty() && !spill()) return false;
        release(buf_);
        release(scratch_);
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

    static void release(std::vector<T> &v) { std::vector<T>().swap(v); }

    bool spill() {
        parallel_sort<T, Less>(buf_, scratch_, n_threads_);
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
    int n_threads_;
    std::vector<T> buf_, scratch_;
    size_t pos_ = 0;
    std::vector<run> runs_;
    std::priority_queue<size_t, std::vector<size_t>, run_after> heap_{run_after{&runs_}};
    bool failed_ = false;
};
