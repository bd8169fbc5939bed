// One alignment record as one line of SAM text (without the line end).
#pragma once

#include "bam/bam.h"
#include "base/kstring.h"

// Renderings of the flag field.
enum : int {
    BAM_OFDEC = 0,  // decimal
    BAM_OFHEX = 1,  // "0x%x"
    BAM_OFSTR = 2,  // letters of the set bits, bit 0 first
};

// Letter of each flag bit in the letter rendering; NUL for bits 11 to 15.
extern const char bam_flag2char_table[16];

// Replaces the contents of `str` with the line; the buffer is reused, so a
// caller formatting many records allocates only while lines get longer.
// Returns the line length, or -1 when the buffer cannot grow. `header` may be
// null: reference ids are then printed as numbers.
int bam_format1_ks(const bam_header_t *header, const bam1_t *b, int of, kstring_t *str);
// The same line appended to the contents of `str`: the length appended, or
// -1 when the buffer cannot grow (what was appended then is unspecified).
int bam_format1_append(const bam_header_t *header, const bam1_t *b, int of, kstring_t *str);

// A newly malloc'ed line the caller frees, or null when out of memory.
char *bam_format1_core(const bam_header_t *header, const bam1_t *b, int of);
char *bam_format1(const bam_header_t *header, const bam1_t *b);
