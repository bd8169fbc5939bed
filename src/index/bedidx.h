// Region sets read from BED-like files: per sequence, the regions sorted by
// start plus a coarse index of 8192-base windows that tells an overlap query
// which region to start scanning from.
#pragma once

#include <cstdint>
#include <memory>

// Window of the coarse index: 1 << 13 bases.
constexpr int BED_LIDX_SHIFT = 13;

struct bed_reglist_t {
    int n;     // number of regions
    int m;     // while reading: capacity of a; after indexing: number of windows
    uint64_t *a;  // regions, each (start << 32 | end), 0-based half-open
    int *idx;     // per window: index in a of the first region touching it, or -1
};

// Reads a plain or gzip-compressed BED file ("-" = standard input) into an
// indexed region set. Null, with a message, when the file cannot be opened.
void *bed_read(const char *fn);
// 1 when some region of sequence `chr` overlaps [beg, end), else 0 (also
// for a null set and for a sequence the set does not have).
int bed_overlap(const void *reg_hash, const char *chr, int beg, int end);
// Sorts every list of the set and (re)builds its window index.
void bed_index(void *reg_hash);
void bed_destroy(void *reg_hash);

struct bed_deleter {
    void operator()(void *h) const { bed_destroy(h); }
};
using bed_ptr = std::unique_ptr<void, bed_deleter>;
