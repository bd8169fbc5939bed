// The first pass of duplicate marking: reads every record once, checks
// that the input is sorted by coordinate, and collects the templates to
// compare, the counts of the metrics and the names of the templates that
// have secondary or supplementary records.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "bam/bam.h"
#include "commands/markdup/dup_metrics.h"
#include "commands/markdup/dup_templates.h"
#include "commands/markdup/spill_sorter.h"

struct dup_scan {
    // max_mem is shared by the three sorters, which sort in n_shares
    // shares at once (the calling thread sorts one).
    dup_scan(size_t max_mem, int n_shares)
        : pairs(max_mem / 2, n_shares), fragments(max_mem / 4, n_shares), pair_ends(max_mem / 4, n_shares) {}

    spill_sorter<pair_template, pair_order> pairs;
    spill_sorter<fragment_template, fragment_order> fragments;
    spill_sorter<pair_end, pair_end_order> pair_ends;  // two per pair
    // Name hashes of the secondary and supplementary records, sorted.
    std::vector<uint64_t> other_alignments;
    // Indexed by the templates' `library`.
    std::vector<dup_metrics> libraries;
    uint64_t n_records = 0;
};

// The hash of a read name that links a record to its template.
uint64_t dup_name_hash(std::string_view name);

// Reads the records of `in` (just after the header) to its end. The mates
// of a template are matched by name. 0, or -1 after a message (input out of
// coordinate order, truncated or corrupt, or a temporary file that could
// not be written). Records are analysed on n_workers worker threads (none:
// on the calling thread).
int dup_scan_records(BGZF *in, bam_header_t *h, int n_workers, dup_scan &scan);
