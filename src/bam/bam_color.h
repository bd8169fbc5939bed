// Colour-space values of two-base encoded reads: the raw colours ("CS") and
// their qualities ("CQ"), read per position in the record's stored
// orientation. Every reader returns 0 when the tag is missing, is not a
// string, or the position falls outside the tag or the read.
#pragma once

#include "bam/bam.h"

// 0-3 for A, C, G, T in either case, 4 for anything else.
int bam_aux_nt2int(char a);
// The colour between two adjacent bases: "0123"[a ^ b], or '4' when either is
// not A, C, G or T.
char bam_aux_ntnt2cs(char a, char b);

char bam_aux_getCSi(const bam1_t *b, int i);
char bam_aux_getCQi(const bam1_t *b, int i);
// '-' when the colour at i agrees with the decoded bases, else the colour.
char bam_aux_getCEi(const bam1_t *b, int i);
