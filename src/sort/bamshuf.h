// bamshuf: records grouped by read name, in a scrambled but fixed order of
// names.
#pragma once

#include <cstdint>

#include "bam/bam.h"

// The bamshuf command: argv[0] is the command word; returns the exit status.
int main_bamshuf(int argc, char *argv[]);

// One record of the second pass with the hash it is sorted by.
struct elem_t {
    uint32_t key;
    bam1_t *b;
};

// The hash a read name is grouped and ordered by: the string hash of the
// hash tables, then an integer mix so that similar names scatter.
uint32_t bamshuf_key(const char *name);
