// Block cache of a BGZF read handle: inflated copies of recently read blocks
// keyed by their file offset, so that repeated random access to the same
// region costs a copy and a seek instead of a read and an inflate.
#pragma once

#include <cstdint>

#include "base/khash.h"
#include "io/bgzf.h"

struct cache_t {
    int size;            // inflated length
    uint8_t *block;      // private copy of the inflated data
    int64_t end_offset;  // file offset just past the compressed block
};

using kh_cache_t = khash_map<uint64_t, cache_t>;

struct bgzf_cache {
    kh_ptr<kh_cache_t> map;
};

// Null when memory runs out.
bgzf_cache *bgzf_cache_new();
void bgzf_cache_free(bgzf_cache *cache);

// The entry of the block at `address`, or null.
const cache_t *bgzf_cache_find(BGZF *fp, int64_t address);
// Makes the cached block at `address` the loaded block (the input is not touched).
void bgzf_cache_deliver(BGZF *fp, int64_t address, const cache_t &e);
// Loads the block at `address` from the cache: 1 on a hit (the handle's
// block and the input position are those after reading the block), 0 on a
// miss, -1 if the input could not be repositioned.
int bgzf_cache_load(BGZF *fp, int64_t address);
// Offers the block just loaded from `address`, `total` compressed bytes long.
void bgzf_cache_store(BGZF *fp, int64_t address, int total);
