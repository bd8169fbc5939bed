// calmd (also fillmd): MD and NM tags recomputed from the reference.
#pragma once

#include "bam/bam.h"

// Work flags of bam_fillmd1_core.
constexpr int FILLMD_EQUAL = 1;        // read bases equal to the reference become '='
constexpr int FILLMD_DROP_TAGS = 2;    // every aux field but RG is dropped
constexpr int FILLMD_COARSE_QUAL = 4;  // qualities of 3 or more become (q / 10) * 10 + 7
constexpr int FILLMD_UPDATE_NM = 8;
constexpr int FILLMD_UPDATE_MD = 16;
constexpr int FILLMD_NO_EFFECT = 32;   // accepted (-h) and ignored

// Recomputes MD and NM of b from ref, the whole sequence of its reference
// (ref_len bases; an earlier NUL ends it too), and applies the work flags;
// with max_nm > 0 a read whose edit distance reaches max_nm has its
// matching bases masked to N with quality 0. No reference base outside
// [0, ref_len) is read: the walk stops where the reference ends. A stored
// NM or MD that differs is reported and replaced. A read whose stored
// sequence is not as long as its CIGAR says is left unchanged (return 1).
// 0 done; -1 when the record cannot grow.
int bam_fillmd1_core(bam1_t *b, const char *ref, int ref_len, int flag, int max_nm);
int bam_fillmd1(bam1_t *b, const char *ref, int ref_len, int flag);
