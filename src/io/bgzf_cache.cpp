/*
 * Keeps inflated blocks in a hash map, with one malloc'ed buffer per entry. For a read,
 * bgzf_cache_load looks the block up, moves the input past it and copies it into the handle; on a
 * miss the reader inflates the block itself and offers it to bgzf_cache_store. The buffers are
 * freed by hand, on eviction and in bgzf_cache_free, before their entries go.
 */
#include "io/bgzf_cache.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "io/bgzf_internal.h"

namespace {

void evict_lowest_slot(kh_cache_t *h) {
    for (khint_t k = kh_begin(h); k != kh_end(h); ++k) {
        if (!kh_exist(h, k)) continue;
        std::free(kh_val(h, k).block);
        kh_del(h, k);
        return;
    }
}

}  // namespace

bgzf_cache *bgzf_cache_new() {
    auto *cache = new (std::nothrow) bgzf_cache;
    if (cache == nullptr) return nullptr;
    cache->map.reset(kh_init<kh_cache_t>());
    if (!cache->map) {
        delete cache;
        return nullptr;
    }
    return cache;
}

void bgzf_cache_free(bgzf_cache *cache) {
    if (cache == nullptr) return;
    kh_cache_t *h = cache->map.get();
    for (khint_t k = kh_begin(h); k != kh_end(h); ++k)
        if (kh_exist(h, k)) std::free(kh_val(h, k).block);
    delete cache;
}

const cache_t *bgzf_cache_find(BGZF *fp, int64_t address) {
    kh_cache_t *h = fp->cache->map.get();
    khint_t k = kh_get(h, static_cast<uint64_t>(address));
    return k == kh_end(h) ? nullptr : &kh_val(h, k);
}

void bgzf_cache_deliver(BGZF *fp, int64_t address, const cache_t &e) {
    bgzf_install_block(fp, address, e.size);
    std::memcpy(fp->uncompressed_block, e.block, static_cast<size_t>(e.size));
}

int bgzf_cache_load(BGZF *fp, int64_t address) {
    const cache_t *e = bgzf_cache_find(fp, address);
    if (e == nullptr) return 0;
    // Moves the input first, so that a failure leaves the loaded block as it was.
    if (knet_seek(static_cast<knetFile *>(fp->fp), e->end_offset, SEEK_SET) != 0) {
        fp->errcode |= BGZF_ERR_IO;
        return -1;
    }
    bgzf_cache_deliver(fp, address, *e);
    return 1;
}

void bgzf_cache_store(BGZF *fp, int64_t address, int total) {
    // Each entry counts as 65536 bytes whatever its length, so a cache_size of 200000 allows three
    // blocks, and 65536 or less stores nothing.
    if (fp->cache_size <= BGZF_MAX_BLOCK_SIZE) return;
    kh_cache_t *h = fp->cache->map.get();
    // The budget holds whole blocks; one entry makes room for the next. The
    // victim is simply the first occupied slot, which is cheap to find and
    // needs no bookkeeping on hits.
    if ((static_cast<int64_t>(kh_size(h)) + 1) * BGZF_MAX_BLOCK_SIZE > fp->cache_size) evict_lowest_slot(h);
    int ret;
    khint_t k = kh_put(h, static_cast<uint64_t>(address), &ret);
    // The block is already held, so its existing copy stays.
    if (ret == 0) return;
    cache_t &e = kh_val(h, k);
    e.size = fp->block_length;
    e.end_offset = address + total;
    e.block = static_cast<uint8_t *>(std::malloc(BGZF_MAX_BLOCK_SIZE));
    // Without this removal a later lookup would hit an entry that has no data.
    if (e.block == nullptr) {
        kh_del(h, k);
        return;
    }
    std::memcpy(e.block, fp->uncompressed_block, static_cast<size_t>(e.size));
}
