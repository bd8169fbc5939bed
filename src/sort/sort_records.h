// The order of a sort run and the in-memory sorting of record batches.
#pragma once

#include <cstddef>

#include "bam/bam.h"

// Chooses the order of the run (read name, else coordinate); set once,
// before any sorting thread starts.
void sort_set_order(bool by_qname);
bool sort_by_qname();

// Stable sort of buf[0..n) in the run's order; scratch has n slots.
void sort_records(size_t n, bam1_t **buf, bam1_t **scratch);

// Sorts a batch that is written without temporary files with n_threads
// threads; the result is that of one stable sort whatever the thread count.
// Returns buf or scratch, whichever ends up holding the sorted batch.
bam1_t **sort_batch(size_t k, bam1_t **buf, bam1_t **scratch, int n_threads);
