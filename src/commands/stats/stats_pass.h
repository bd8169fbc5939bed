// The pass over the records: the reading thread reads them (from the start
// of the file, or region by region through the index) into batches; worker
// threads add whole batches to accumulators of their own, which are merged
// at the end, so the figures are the same for any number of threads; the
// reading thread takes the batches back in input order and sweeps the
// coverage depth, which needs that order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bam/sam.h"
#include "commands/stats/depth_sweep.h"
#include "commands/stats/stats_accum.h"
#include "commands/stats/stats_reference.h"
#include "index/bam_index.h"

// A stretch of one reference, 0-based and half open.
struct stats_region {
    int tid;
    int64_t beg, end;
};

struct stats_pass_options {
    stats_filter filter;
    int n_threads = 0;                 // counting workers beside the reading thread
    stats_reference *ref = nullptr;    // null: no -f
    bool by_region = false;            // false: the whole file
    const bam_index_t *idx = nullptr;  // with regions
    std::vector<stats_region> regions; // sorted and disjoint (perhaps none)
};

struct stats_result {
    stats_accum acc;
    depth_totals depth;
    bool depth_done = false;  // false: the input was not in coordinate order
};

// 0, or 1 after a message (a bad record, truncated input, a reference that
// cannot be read, regions out of order).
int stats_run_pass(samfile_t *in, const stats_pass_options &o, stats_result &out);
