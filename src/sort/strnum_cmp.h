// Read-name order in which runs of decimal digits compare as numbers, so
// that r2 < r10; the name order of sort and merge.
#pragma once

#include <cstdint>

#include "bam/bam.h"

// Negative, 0 or positive as a sorts before, with or after b. Equal numbers
// written with different numbers of leading zeros are not equal: the one
// with more zeros comes first (r007 < r7).
int strnum_cmp(const char *a, const char *b);

// The complete name order of records: names by strnum_cmp, then the mate
// bits (none, then 0x40, then 0x80). True when a sorts strictly before b.
inline bool bam_name_less(const bam1_t *a, const bam1_t *b) {
    const int t = strnum_cmp(bam1_qname(a), bam1_qname(b));
    return t < 0 || (t == 0 && (a->core.flag & 0xC0) < (b->core.flag & 0xC0));
}

// The coordinate key: reference id (unsigned, so no reference sorts last),
// then position + 1, then the strand, forward first. Computed in unsigned
// arithmetic so that no field value can overflow into another's bits.
inline uint64_t bam_pos_key(const bam1_t *b) {
    const uint32_t pos_bits = (static_cast<uint32_t>(b->core.pos) + 1u) << 1;
    return static_cast<uint64_t>(static_cast<uint32_t>(b->core.tid)) << 32 | pos_bits |
           ((b->core.flag & BAM_FREVERSE) ? 1u : 0u);
}
