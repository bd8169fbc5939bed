// BGZF: a series of independent gzip members ("blocks") of at most 64 KiB of
// data each, addressed by 64-bit virtual offsets (block file offset << 16 |
// offset inside the block's uncompressed data). The container under BAM and
// BCF files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "io/knetfile.h"

enum : int {
    BGZF_BLOCK_SIZE = 0xff00,       // most uncompressed bytes the writer puts in a block
    BGZF_MAX_BLOCK_SIZE = 0x10000,  // largest block, compressed or not
};

enum : int {
    BGZF_ERR_ZLIB = 1,    // inflate or deflate failed
    BGZF_ERR_HEADER = 2,  // short or malformed block header
    BGZF_ERR_IO = 4,      // short read, failed write or flush, failed seek
    BGZF_ERR_MISUSE = 8,  // seek on a write handle, or from other than the start
};

struct bgzf_codec;  // the handle's libdeflate (de)compressor, made once
struct bgzf_cache;  // block cache of a read handle
struct bgzf_mtaux;  // worker-thread state of a write handle
struct bgzf_readahead;  // worker-thread state of a read handle
struct bgzf_read_pool;  // inflating workers shared by read handles

struct BGZF {
    unsigned errcode : 16;
    unsigned is_write : 2;
    signed compress_level : 14;
    int cache_size;
    int block_length, block_offset;
    int64_t block_address;
    uint8_t *uncompressed_block, *compressed_block;
    bgzf_cache *cache;
    void *fp;  // read: knetFile*; write: FILE*
    bgzf_mtaux *mt;
    bgzf_codec *codec;
    bgzf_readahead *ra;  // read-ahead workers (bgzf_mt_read); null without
};

using bamFile = BGZF *;

// mode: "r" reads (path may be a URL); "w" writes, a digit gives the level
// and 'u' stores blocks uncompressed. Null on failure.
BGZF *bgzf_open(const char *path, const char *mode);
BGZF *bgzf_dopen(int fd, const char *mode);
// As bgzf_open, except that the name "-" is standard input for a read mode
// and standard output for a write mode, as on every command line.
BGZF *bgzf_open_cli(const char *name, const char *mode);
// Always releases the handle. -1 when anything failed, on a write handle also
// any failure recorded earlier in errcode; a writer that lost data gets no
// end-of-file marker, so readers see the file as truncated.
int bgzf_close(BGZF *fp);

int64_t bgzf_read(BGZF *fp, void *data, int64_t length);
int bgzf_read_block(BGZF *fp);
// Hands the bytes of the loaded block not yet read to the caller without
// copying them, loading the next block first when the current one is used
// up: *buf, a BGZF_MAX_BLOCK_SIZE malloc'ed buffer that the handle takes in
// exchange, comes back as the block's buffer, its unread bytes from *begin
// on; the next read starts with the next block. Returns how many bytes were
// handed over, 0 at the end of the stream and -1 on error (as bgzf_read).
int bgzf_swap_block(BGZF *fp, uint8_t **buf, int *begin);
int bgzf_getc(BGZF *fp);
int64_t bgzf_write(BGZF *fp, const void *data, int64_t length);
int bgzf_flush(BGZF *fp);
int bgzf_flush_try(BGZF *fp, int64_t size);
// Writes data as n units that end at ends[0] < ends[1] < ... (offsets into
// data): a unit that does not fit the rest of the current block starts a
// new one, so a unit straddles two blocks only when it is larger than a
// block, and every block after a short one starts with a unit. The layout
// depends only on the units, not on how they are handed over. Returns the
// bytes written, or -1 (the cause in errcode).
int64_t bgzf_write_units(BGZF *fp, const char *data, const uint32_t *ends, size_t n);
int64_t bgzf_seek(BGZF *fp, int64_t pos, int where);
int bgzf_check_EOF(BGZF *fp);
int bgzf_is_bgzf(const char *fn);
void bgzf_set_cache_size(BGZF *fp, int cache_size);
// Hands block compression of a write handle to n_threads - 1 worker threads
// (capped at 63) plus the writing thread; the output stays byte for byte
// what the single-threaded writer produces. -1 without any change for a read
// handle, fewer than 2 threads, a handle that already has workers, or when
// no worker could be started. Afterwards bgzf_write always accepts all
// bytes, failures show in errcode and in the result of bgzf_flush and
// bgzf_close, and bgzf_voffset no longer advances.
int bgzf_mt(BGZF *fp, int n_threads, int n_sub_blks);
// Lets a read handle inflate ahead with n_threads - 1 worker threads (capped
// at 63); the reading thread helps whenever the next block is not ready.
// Compressed blocks are read in file order, inflated in parallel and handed
// out in file order, so every read returns exactly what single-threaded
// reading returns: the same bytes, virtual offsets, cache behaviour, end-of-
// file check and errors (a corrupt or truncated block is reported when the
// reader reaches it, never earlier). bgzf_seek discards what was read ahead
// and restarts at the new position. n_threads is the number of inflating
// workers started beside the calling thread (which helps when the next
// block is not ready); at most 4 blocks per thread, the caller's included,
// are held ahead. May be called at any point of reading. -1 without any
// change for a write handle, fewer than 2 threads, a handle that already
// reads ahead, or when no worker could be started.
int bgzf_mt_read(BGZF *fp, int n_threads);
// A pool of n_threads inflating workers (at most 64) for read handles
// attached to it with bgzf_mt_read_shared, so that the many inputs of a
// merge share one set of workers instead of starting their own. n_readers,
// the number of handles it will serve, spreads the blocks held ahead over
// them: as many in all as one handle read by every worker holds, yet at
// least 2 per handle. Null when no worker could be started.
bgzf_read_pool *bgzf_read_pool_init(int n_threads, int n_readers);
// Gives up the creator's hold on the pool: its workers stop once the last
// handle attached to it is closed (at once when there is none).
void bgzf_read_pool_release(bgzf_read_pool *pool);
// The read-ahead of bgzf_mt_read for fp, by the workers of `pool`. 0, or -1
// without any change for a write handle, a handle that already reads ahead
// or when memory runs out.
int bgzf_mt_read_shared(BGZF *fp, bgzf_read_pool *pool);
// Switches on worker threads for whichever kind of handle fp is: bgzf_mt
// with 256 blocks per thread for a writer, bgzf_mt_read for a reader.
// Commands call it with their -@ count; fewer than 2 threads is a no-op
// that returns 0, a handle that could not get its workers -1 (it still
// works single-threaded).
int bgzf_set_threads(BGZF *fp, int n_threads);

inline int64_t bgzf_voffset(const BGZF *fp) {
    return (fp->block_address << 16) | (fp->block_offset & 0xFFFF);
}
inline int64_t bgzf_tell(const BGZF *fp) { return bgzf_voffset(fp); }

// Compresses src[0..srclen) (srclen <= BGZF_BLOCK_SIZE) into one whole block
// in dst (room for BGZF_MAX_BLOCK_SIZE bytes); returns the block length or
// -1. Shared by the single-threaded writer and the worker threads.
int bgzf_compress_block(bgzf_codec *codec, uint8_t *dst, const uint8_t *src, int srclen);

// The 28-byte end-of-file marker block.
extern const uint8_t BGZF_EOF_MARKER[28];

struct BGZFCloser {
    void operator()(BGZF *fp) const { bgzf_close(fp); }
};
// Owner for handles whose close status does not matter (readers); writers
// must call bgzf_close themselves and check its result.
using BGZFPtr = std::unique_ptr<BGZF, BGZFCloser>;

struct bgzfReadPoolReleaser {
    void operator()(bgzf_read_pool *pool) const { bgzf_read_pool_release(pool); }
};
using bgzfReadPoolPtr = std::unique_ptr<bgzf_read_pool, bgzfReadPoolReleaser>;
