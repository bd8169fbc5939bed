// Auxiliary fields of a record: find, read, append, delete, keep one.
//
// An entry is addressed by a pointer to its type character (two bytes after
// the start of the entry). Every walk over the aux section stays inside the
// record's data: an entry whose value would run past the end (a string
// without its NUL, an array whose count is too large, a value cut short)
// ends the walk and is never returned.
#pragma once

#include <cstdint>

#include "bam/bam.h"

// Pointer just past the value of the entry whose type character is at
// `type`, or null when the value does not fit before `end`. Type letters are
// sized without regard to case; an unknown letter has an empty value.
const uint8_t *bam_aux_value_end(const uint8_t *type, const uint8_t *end);

// The aux section of a record as a byte range; empty when the core lengths
// place it outside the data.
struct bam_aux_range {
    uint8_t *begin;
    uint8_t *end;
};
bam_aux_range bam_aux_section(const bam1_t *b);

uint8_t *bam_aux_get(const bam1_t *b, const char tag[2]);

int32_t bam_aux2i(const uint8_t *s);
float bam_aux2f(const uint8_t *s);
double bam_aux2d(const uint8_t *s);
char bam_aux2A(const uint8_t *s);
char *bam_aux2Z(const uint8_t *s);

// Returns 0, or -1 (record unchanged) when the data cannot grow.
int bam_aux_append(bam1_t *b, const char tag[2], char type, int len, const uint8_t *data);
int bam_aux_del(bam1_t *b, uint8_t *s);
int bam_aux_drop_other(bam1_t *b, uint8_t *s);
