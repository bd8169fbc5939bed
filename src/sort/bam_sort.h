// sort: external merge sort of a BAM file by coordinate or by read name.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "sort/sort_records.h"

// The sort command: argv[0] is the command word; returns the exit status.
int bam_sort(int argc, char *argv[]);
// A memory size: a number (as strtol with base 0 reads it) with an
// optional K, M or G suffix.
size_t parse_mem(const char *s);

// One sorting thread: sorts its share of the record-pointer array and
// writes it to one temporary file.
struct worker_t {
    size_t buf_len;           // records in the share
    const char *prefix;       // temporary-file prefix
    SortItem *buf;            // the share
    const bam_header_t *h;    // header to write
    int index;                // number of the temporary file
    SortItem *scratch;        // merge-sort scratch of buf_len slots
    bool created;             // the worker created its file (so it must go)
    int sys_errno;            // errno of a failed creation, else 0
    int ret;                  // 0, or -1 when the file could not be written
};

// Returns 0, or -1 after a message. Temporary files are created
// exclusively, never over an existing file, and all of them are gone when
// it returns, whatever the outcome.
int bam_sort_core_ext(int is_by_qname, const char *fn, const char *prefix, size_t max_mem, int is_stdout,
                      int n_threads, int level, int full_path);
int bam_sort_core(int is_by_qname, const char *fn, const char *prefix, size_t max_mem);

// Sets the sort order in the header text's @HD line, adding the line (or
// the SO field) when missing.
void change_SO(bam_header_t *h, const char *so);

// Sizes of the shares a batch of k records is cut into with n_threads
// threads (one share when the batch is small); later shares are the larger.
std::vector<size_t> sort_share_sizes(size_t k, int n_threads);

// Temporary file number i of `prefix`.
std::string sort_temp_name(const char *prefix, int i);
