// What duplicate marking compares: each mapped read's unclipped 5' end and
// its base-quality score.
#pragma once

#include <compare>
#include <cstdint>

#include "bam/bam.h"

// Where a read's fragment starts: its reference, strand and 5' position
// with soft and hard clips added back (the first position for a forward
// read, the last for a reverse one).
struct read_end {
    int32_t tid;
    int32_t pos;
    int32_t reverse;
    auto operator<=>(const read_end &) const = default;
};

// The unclipped 5' position of a mapped record.
int32_t unclipped_five_prime(const bam1_t *b);
read_end read_end_of(const bam1_t *b);
// The sum of the record's base qualities of at least 15 (0 without
// qualities).
uint32_t base_quality_score(const bam1_t *b);
