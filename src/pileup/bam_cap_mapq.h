// A mapping-quality ceiling for reads with many good mismatches or much
// clipping.
#pragma once

#include "bam/bam.h"

// ref: the read's whole reference, ref_len bases (an earlier NUL ends it).
// Returns the capped mapping quality for threshold thres (40 when
// negative), or -1 when the read is unreliable or its sequence is absent or
// disagrees with its CIGAR.
int bam_cap_mapQ(const bam1_t *b, const char *ref, int ref_len, int thres);
