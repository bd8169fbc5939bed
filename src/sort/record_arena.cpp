/*
 * Packs record copies by bumping an offset through a list of malloc'd chunks. Adding a chunk never
 * moves earlier ones, so pointers already handed out stay good.
 */
#include "sort/record_arena.h"

#include <cstdlib>
#include <cstring>

void RecordArena::FreeDeleter::operator()(uint8_t *p) const { std::free(p); }

bam1_t *RecordArena::store(const bam1_t *b) {
    const size_t need = footprint(b);
    // The next chunk that has room; a record larger than a chunk gets one
    // of its own size.
    while (chunk_ < chunks_.size() && used_ + need > chunks_[chunk_].size) {
        // The search only moves forward, so the tail left in this chunk stays unused until
        // clear().
        ++chunk_;
        used_ = 0;
    }
    if (chunk_ == chunks_.size()) {
        const size_t size = need > kChunkBytes ? need : kChunkBytes;
        auto *p = static_cast<uint8_t *>(std::malloc(size));
        if (!p) return nullptr;
        chunks_.push_back(Chunk{std::unique_ptr<uint8_t, FreeDeleter>(p), size});
        used_ = 0;
    }
    uint8_t *at = chunks_[chunk_].bytes.get() + used_;
    used_ += need;
    auto *copy = reinterpret_cast<bam1_t *>(at);
    *copy = *b;
    // The struct copy brought along b's own data pointer; the bytes now follow the core.
    copy->data = at + sizeof(bam1_t);
    copy->m_data = b->data_len;
    if (b->data_len > 0) std::memcpy(copy->data, b->data, static_cast<size_t>(b->data_len));
    return copy;
}
