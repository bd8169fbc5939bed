// Temporary files of full batches, one per share, each sorted and written
// by one of the spill's threads.
#include "sort/sort_spill.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/thread_census.h"
#include "sort/sort_records.h"

namespace {

// Runs on a spill thread. ret starts at -1 and becomes 0 only after a complete write, so every
// early return counts as a failure in finish().
void worker(worker_t *w) {
    sort_records(w->buf_len, w->buf, w->scratch);
    const std::string name = sort_temp_name(w->prefix, w->index);
    const int fd = create_exclusive(name);
    if (fd < 0) {
        // errno belongs to this thread, so it is saved for finish(), which reports from the
        // caller's thread.
        w->sys_errno = errno;
        return;
    }
    // Set before the writer is opened, so that join() registers the file for removal even if a
    // later step fails.
    w->created = true;
    BGZF *fp = bgzf_dopen(fd, "w1");
    if (!fp) {
        close(fd);
        return;
    }
    if (sort_write_records(fp, w->buf_len, w->buf, w->h, 1)) w->ret = 0;
}

}  // namespace

bool sort_write_records(BGZF *fp, size_t l, const SortItem *buf, const bam_header_t *h, int n_threads) {
    if (n_threads > 1) bgzf_mt(fp, n_threads, 256);
    bool ok = bam_header_write(fp, h) == 0;
    for (size_t i = 0; ok && i < l; ++i) ok = bam_write1(fp, buf[i].b) >= 0;
    // Closing flushes buffered data, so its result counts too; it happens even after a failed
    // write.
    if (bgzf_close(fp) < 0) ok = false;
    return ok;
}

void SortSpill::start(int n_files, size_t k, SortItem *buf, SortItem *scratch, int n_threads, int n_workers) {
    assert(!running() && w_.empty());
    const std::vector<size_t> shares = sort_share_sizes(k, n_threads);
    w_.assign(shares.size(), worker_t{});
    size_t offset = 0;
    for (size_t i = 0; i < shares.size(); ++i) {
        // With shares of 3 and 4 records and n_files 5, file 5 gets records 0 to 2 and file 6 gets
        // records 3 to 6.
        w_[i] = worker_t{shares[i], prefix_, buf + offset, h_, n_files + static_cast<int>(i), scratch + offset,
                         false, 0, -1};
        offset += shares[i];
    }
    // Threads beyond the number of shares would find no work; at least one keeps running() true.
    const size_t n = std::clamp<size_t>(static_cast<size_t>(n_workers), 1, w_.size());
    next_ = 0;
    threads_.reserve(n);
    for (size_t t = 0; t < n; ++t) {
        threads_.emplace_back([this] {
            // The atomic increment hands each share to exactly one thread.
            for (size_t i; (i = next_++) < w_.size();) worker(&w_[i]);
        });
        thread_census_note();
    }
}

// Every file a worker created is the run's to remove, even when the run
// ends without waiting for the report.
void SortSpill::join() {
    for (std::thread &t : threads_) t.join();
    threads_.clear();
    for (worker_t &x : w_) {
        if (x.created) temps_.add(sort_temp_name(prefix_, x.index));
        // Cleared so that the destructor's join() does not register the file again.
        x.created = false;
    }
}

int SortSpill::finish() {
    assert(!w_.empty());
    join();
    bool ok = true;
    for (const worker_t &x : w_) {
        if (x.ret == 0) continue;
        ok = false;
        const std::string name = sort_temp_name(prefix_, x.index);
        if (x.sys_errno != 0)
            std::fprintf(stderr, "[bam_sort_core] fail to create temporary file %s: %s\n", name.c_str(),
                         std::strerror(x.sys_errno));
        else
            std::fprintf(stderr, "[bam_sort_core] fail to write temporary file %s\n", name.c_str());
    }
    // Must be read before the clear, which in turn lets start() be called again.
    const int next = w_.back().index + 1;
    w_.clear();
    return ok ? next : -1;
}
