// Deciding which templates are duplicates, from the sorted templates of
// the first pass: of each set of pairs with equal keys the one with the
// best score stays (the first in input order among equal scores); a
// fragment at an end that any pair has is a duplicate, and of fragments
// that share an end alone the best stays.
#pragma once

#include <cstdint>
#include <vector>

#include "commands/markdup/dup_scan.h"

struct dup_marks {
    std::vector<uint64_t> records;  // one bit per input record: a duplicate's primary records
    // Name hashes of duplicate templates that have secondary or
    // supplementary records, sorted.
    std::vector<uint64_t> other_alignments;

    bool record(uint64_t i) const { return (records[i >> 6] >> (i & 63)) & 1; }
    bool other_alignment(uint64_t name_hash) const;
};

// Fills `marks` and the duplicate counts of scan.libraries; optical
// duplicates are pairs within `optical_distance` on one tile. 0, or -1
// after a message when a temporary file could not be read.
int dup_decide(dup_scan &scan, int optical_distance, dup_marks &marks);
