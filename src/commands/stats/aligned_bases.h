// Which query bases of a mapped record are aligned to a reference base, and
// which of those differ from it: read from the MD tag, or found by comparing
// with the reference sequence itself. Both give the same answer for a record
// whose MD tag was made from that reference.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "bam/bam.h"

struct aligned_bases {
    std::vector<std::pair<int32_t, int32_t>> runs;  // aligned query positions [from, to), ascending
    std::vector<int32_t> mismatches;                // query positions of substitutions, ascending
    void clear() {
        runs.clear();
        mismatches.clear();
    }
};

// False when the MD tag does not describe the record's CIGAR.
bool aligned_from_md(const bam1_t *b, const char *md, aligned_bases &out);
// Bases past either end of the reference (len bases) are not aligned.
void aligned_from_ref(const bam1_t *b, const char *ref, int64_t len, aligned_bases &out);
