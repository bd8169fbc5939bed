// The order of a sort run and the in-memory sorting of record batches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bam/bam.h"

// A record of a batch and its coordinate key: sorting by coordinate then
// compares keys that lie side by side, instead of reaching into a record
// somewhere in memory at every comparison.
struct SortItem {
    uint64_t key;  // bam_pos_key of b, set by the sort in coordinate order
    bam1_t *b;
};

// Chooses the order of the run (read name, else coordinate); set once,
// before any sorting thread starts.
void sort_set_order(bool by_qname);
bool sort_by_qname();

// Stable sort of buf[0..n) in the run's order; scratch has n slots.
void sort_records(size_t n, SortItem *buf, SortItem *scratch);

// Sorts a batch that is written without temporary files with n_threads
// threads; the result is that of one stable sort whatever the thread count.
// Returns buf or scratch, whichever ends up holding the sorted batch.
SortItem *sort_batch(size_t k, SortItem *buf, SortItem *scratch, int n_threads);
