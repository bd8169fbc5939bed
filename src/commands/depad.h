// depad: a padded alignment, whose reference holds gap characters where
// some read has an insertion, rewritten against the unpadded reference.
#pragma once

#include <cstdint>

#include "bam/bam.h"
#include "bam/sam.h"
#include "base/kstring.h"
#include "index/faidx.h"

// 0; 1 when the input is truncated or a record cannot be written; -1 after
// an error message about the alignment itself.
int bam_pad2unpad(samfile_t *in, samfile_t *out, faidx_t *fai);
// A copy of the header with each reference's unpadded length and without
// the "@SQ" lines of the text.
bam_header_t *fix_header(const bam_header_t *old, faidx_t *fai);
// The bases (non-gap characters) of a FASTA sequence of padded_len
// characters, or -1.
int get_unpadded_len(faidx_t *fai, const char *ref_name, int padded_len);
// A FASTA sequence as a padded reference: 4-bit codes, 0 at the gaps.
int load_unpadded_ref(faidx_t *fai, const char *ref_name, int ref_len, kstring_t *seq);
// One entry per reference column the read covers: its base code in M, =
// and X columns, 0 in D columns. False for an operation that cannot occur
// in a padded alignment, after a message.
bool unpad_seq(const bam1_t *b, kstring_t *s);
// Replaces the record's CIGAR by the n operations of cigar; false when the
// record cannot grow.
bool replace_cigar(bam1_t *b, int n, const uint32_t *cigar);
