// The records of one sort batch, packed one after another in large chunks
// instead of each in a record and a data buffer of its own: a record costs
// its data, its core and a few bytes of alignment, not two allocations and
// a data buffer rounded up to a power of two. Chunks are kept from batch to
// batch, so a half of the budget that is filled again allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bam/bam.h"

class RecordArena {
public:
    // A copy of b (core, lengths and data) in the arena, valid until
    // clear(); null when memory runs out. The copy's data must never be
    // freed or grown.
    bam1_t *store(const bam1_t *b);
    // Forgets every record; the chunks stay for the next batch.
    void clear() {
        chunk_ = 0;
        used_ = 0;
    }
    // Bytes a record takes in the arena.
    static size_t footprint(const bam1_t *b) { return round_up(sizeof(bam1_t) + static_cast<size_t>(b->data_len)); }

private:
    static constexpr size_t kChunkBytes = size_t{8} << 20;
    static size_t round_up(size_t n) { return (n + alignof(bam1_t) - 1) & ~(alignof(bam1_t) - 1); }

    struct FreeDeleter {
        void operator()(uint8_t *p) const;
    };
    struct Chunk {
        std::unique_ptr<uint8_t, FreeDeleter> bytes;
        size_t size;
    };
    std::vector<Chunk> chunks_;
    size_t chunk_ = 0;  // the chunk being filled
    size_t used_ = 0;   // bytes of it in use
};
