// Writing a full batch to temporary files: its shares are sorted and
// written by threads of their own while the caller goes on reading.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "bam/bam.h"
#include "sort/bam_sort.h"
#include "sort/sort_temp_files.h"

// Header and records into fp, which is closed (with n_threads compressing
// threads); false when anything failed.
bool sort_write_records(BGZF *fp, size_t l, const SortItem *buf, const bam_header_t *h, int n_threads);

// One batch on its way to temporary files. start() returns at once; the
// records, the scratch and the header stay the spill's until finish().
class SortSpill {
public:
    SortSpill(const char *prefix, const bam_header_t *h, TempFiles &temps) : prefix_(prefix), h_(h), temps_(temps) {}
    SortSpill(const SortSpill &) = delete;
    SortSpill &operator=(const SortSpill &) = delete;
    ~SortSpill() { join(); }

    // Sorts the k records and writes them to temporary files n_files,
    // n_files + 1, ..., one per share (n_threads shares), on n_workers
    // threads that take the shares in turn.
    void start(int n_files, size_t k, SortItem *buf, SortItem *scratch, int n_threads, int n_workers);
    bool running() const { return !threads_.empty(); }
    // Waits for the batch; the next free file number, or -1 after a message.
    int finish();

private:
    void join();

    const char *prefix_;
    const bam_header_t *h_;
    TempFiles &temps_;
    std::vector<worker_t> w_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> next_{0};  // the next share a worker takes
};
