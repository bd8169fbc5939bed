// Base alignment quality: how likely each aligned base of a read is to sit
// at the wrong reference position, folded into its base quality so that
// bases of doubtful alignments (near indels, in repeats) count less.
#pragma once

#include "bam/bam.h"

// Bits of the flag of bam_prob_realn_core.
constexpr int BAQ_APPLY = 1;   // replace the qualities (tag ZQ); clear: only record the change (tag BQ)
constexpr int BAQ_EXTEND = 2;  // extended BAQ: a base keeps the best quality reachable on both sides within its operation
constexpr int BAQ_REDO = 4;    // drop an existing BQ and compute again

// ref holds the bases of the read's whole reference, ref_len of them (the
// first NUL, if earlier, ends it too). Returns 0 when done; -1 when nothing
// is done (unmapped read, no sequence or qualities, sequence length not
// that of the CIGAR, a CIGAR with N or without an aligned base, a malformed
// BQ/ZQ tag, no reference under the read, a band too large to hold); -3 when
// the tags say the requested form is already there.
int bam_prob_realn_core(bam1_t *b, const char *ref, int ref_len, int flag);
int bam_prob_realn(bam1_t *b, const char *ref, int ref_len);
// bam_prob_realn_core of n reads against the same reference, results[i]
// that of b[i], to the bit; the HMM works on several reads at once, which
// is several times faster than one after the other.
void bam_prob_realn_batch(bam1_t *const *b, int n, const char *ref, int ref_len, int flag, int *results);
