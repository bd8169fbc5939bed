/*
 * Reads and writes BGZF streams through one handle, compressing or inflating a block at a time
 * with libdeflate. A reader draws a raw block from the knetFile, inflates it into
 * uncompressed_block and serves bytes from block_offset up to block_length; a writer fills the
 * same buffer up to block_offset, and a flush compresses it and appends it to the FILE. The pair
 * block_address and block_offset forms the virtual offset, so whatever consumes, loads or seeks
 * must keep both in step. When fp->mt or fp->ra is set, flushing, loading and seeking are handed
 * to the worker-thread code instead. Writers must end with bgzf_close, which flushes the last
 * partial block and appends the end-of-file marker.
 */
#include "io/bgzf.h"

#include <libdeflate.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <unistd.h>

#include "io/bgzf_cache.h"
#include "io/bgzf_internal.h"

const uint8_t BGZF_EOF_MARKER[28] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
                                     0x06, 0x00, 0x42, 0x43, 0x02, 0x00, 0x1b, 0x00, 0x03, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

namespace {

// The fixed part of every block header this writer produces (BSIZE follows).
constexpr uint8_t BLOCK_MAGIC[16] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0xff, 0x06, 0x00, 'B',  'C',  0x02, 0x00};

constexpr int DEFAULT_DEFLATE_LEVEL = 6;

uint16_t get_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void put_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Only the fields a reader depends on are checked; MTIME, XFL and OS may be
// anything another writer chose.
bool header_ok(const uint8_t *h) {
    // The extra field must be exactly 6 bytes long, which leaves room for the BC subfield alone.
    // That is what lets the reader assume an 18-byte header with the block size at offset 16.
    return h[0] == 31 && h[1] == 139 && h[2] == 8 && (h[3] & 4) != 0 && get_le16(h + 10) == 6 &&
           h[12] == 'B' && h[13] == 'C' && get_le16(h + 14) == 2;
}

// The stream pointer is untyped and is_write tells which type it holds, so input() is valid on
// read handles and output() on write handles.
knetFile *input(BGZF *fp) { return static_cast<knetFile *>(fp->fp); }
FILE *output(BGZF *fp) { return static_cast<FILE *>(fp->fp); }

// The first digit in the mode wins, and 'u' overrides it: "wb9" gives 9, "w6u" gives 0, and "w"
// gives -1, which bgzf_deflate_level later turns into 6.
int mode_level(const char *mode) {
    int level = -1;
    for (const char *p = mode; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9') {
            level = *p - '0';
            break;
        }
    }
    if (std::strchr(mode, 'u') != nullptr) level = 0;
    return level;
}

// Releases memory but not the stream or any worker state. Callers close fp->fp themselves, and
// bgzf_close stops the workers before it gets here, since they use these buffers.
void free_handle(BGZF *fp) {
    if (fp == nullptr) return;
    std::free(fp->uncompressed_block);
    std::free(fp->compressed_block);
    bgzf_codec_free(fp->codec);
    bgzf_cache_free(fp->cache);
    std::free(fp);
}

struct HandleFree {
    void operator()(BGZF *fp) const { free_handle(fp); }
};
using HandleOwner = std::unique_ptr<BGZF, HandleFree>;

// Everything but the underlying stream; null when memory runs out.
HandleOwner new_handle(bool write, int level) {
    // Zeroed memory matters: an early return below runs free_handle on a half-built handle, which
    // must find null in the fields not yet set.
    HandleOwner fp(static_cast<BGZF *>(std::calloc(1, sizeof(BGZF))));
    if (!fp) return nullptr;
    fp->is_write = write ? 1 : 0;
    fp->compress_level = (level < -1 || level > 9) ? -1 : level;
    fp->uncompressed_block = static_cast<uint8_t *>(std::malloc(BGZF_MAX_BLOCK_SIZE));
    fp->compressed_block = static_cast<uint8_t *>(std::malloc(BGZF_MAX_BLOCK_SIZE));
    fp->codec = write ? bgzf_codec_compressor(fp->compress_level) : bgzf_codec_decompressor();
    if (fp->uncompressed_block == nullptr || fp->compressed_block == nullptr || fp->codec == nullptr)
        return nullptr;
    if (!write && (fp->cache = bgzf_cache_new()) == nullptr) return nullptr;
    if (write) {
        // A full block must always fit, whatever the data: the writer has no
        // fallback for a block that does not.
        assert(libdeflate_deflate_compress_bound(fp->codec->comp, BGZF_BLOCK_SIZE) <=
               static_cast<size_t>(BGZF_MAX_BLOCK_SIZE - BGZF_BLOCK_OVERHEAD));
    }
    return fp;
}

// Takes over kf: it is closed here if no handle can be made, so the caller has nothing to clean
// up. A null kf, from a failed open, passes straight through as null.
BGZF *open_read(knetFile *kf) {
    if (kf == nullptr) return nullptr;
    HandleOwner fp = new_handle(false, -1);
    if (!fp) {
        knet_close(kf);
        return nullptr;
    }
    fp->fp = kf;
    return fp.release();
}

BGZF *open_write(FILE *f, int level) {
    if (f == nullptr) return nullptr;
    HandleOwner fp = new_handle(true, level);
    if (!fp) {
        std::fclose(f);
        return nullptr;
    }
    fp->fp = f;
    return fp.release();
}

// The loaded block is used up: the position becomes the start of the next block.
void mark_used_up(BGZF *fp) {
    // With read-ahead the input has already moved past blocks the caller has not seen, so its
    // position cannot be used. Without it, the input stands just after the block last read, which
    // is where the next one starts.
    fp->block_address = fp->ra != nullptr ? bgzf_mt_read_tell(fp) : knet_tell(input(fp));
    fp->block_offset = 0;
    fp->block_length = 0;
}

// Makes sure a byte is ready at block_offset: 1 if so, 0 at the end of the
// stream, -1 on error.
int ensure_data(BGZF *fp) {
    // A loop, because a seek may name the very end of a block: offset 100 in a 100-byte block
    // loads that block, finds nothing left, and moves on to the next one at offset 0.
    while (fp->block_offset >= fp->block_length) {
        if (fp->block_length != 0) {
            // An offset past the block's data cannot name a byte.
            if (fp->block_offset > fp->block_length) return -1;
            mark_used_up(fp);
        }
        if (bgzf_read_block(fp) != 0) return -1;
        if (fp->block_length == 0) return 0;
    }
    return 1;
}

}  // namespace

int bgzf_deflate_level(int compress_level) {
    return compress_level < 0 ? DEFAULT_DEFLATE_LEVEL : compress_level;
}

bgzf_codec *bgzf_codec_compressor(int compress_level) {
    auto *codec = new (std::nothrow) bgzf_codec;
    if (codec == nullptr) return nullptr;
    codec->comp = libdeflate_alloc_compressor(bgzf_deflate_level(compress_level));
    if (codec->comp == nullptr) {
        delete codec;
        return nullptr;
    }
    return codec;
}

bgzf_codec *bgzf_codec_decompressor() {
    auto *codec = new (std::nothrow) bgzf_codec;
    if (codec == nullptr) return nullptr;
    codec->decomp = libdeflate_alloc_decompressor();
    if (codec->decomp == nullptr) {
        delete codec;
        return nullptr;
    }
    return codec;
}

void bgzf_codec_free(bgzf_codec *codec) {
    if (codec == nullptr) return;
    if (codec->comp != nullptr) libdeflate_free_compressor(codec->comp);
    if (codec->decomp != nullptr) libdeflate_free_decompressor(codec->decomp);
    delete codec;
}

// For 100 bytes of deflate data the block is 18 + 100 + 8 = 126 bytes long: 125 goes into the size
// field, the CRC of the uncompressed data at offset 118 and its length at offset 122.
int bgzf_compress_block(bgzf_codec *codec, uint8_t *dst, const uint8_t *src, int srclen) {
    assert(srclen >= 0 && srclen <= BGZF_BLOCK_SIZE);
    size_t clen = libdeflate_deflate_compress(codec->comp, src, static_cast<size_t>(srclen),
                                              dst + BGZF_HEADER_LENGTH,
                                              BGZF_MAX_BLOCK_SIZE - BGZF_BLOCK_OVERHEAD);
    // libdeflate returns 0 when the result does not fit the space given, not for empty input,
    // which still yields a few bytes.
    if (clen == 0) return -1;
    int total = static_cast<int>(clen) + BGZF_BLOCK_OVERHEAD;
    std::memcpy(dst, BLOCK_MAGIC, sizeof BLOCK_MAGIC);
    // Storing the length minus one lets the largest block, 65536 bytes, fit 16 bits as 65535.
    put_le16(dst + 16, static_cast<uint16_t>(total - 1));
    put_le32(dst + total - 8, libdeflate_crc32(0, src, static_cast<size_t>(srclen)));
    put_le32(dst + total - 4, static_cast<uint32_t>(srclen));
    return total;
}

BGZF *bgzf_open(const char *path, const char *mode) {
    if (path == nullptr || mode == nullptr) return nullptr;
    // Read letters are tested first, so a mode with both "r" and "w" opens for reading. A mode
    // with neither, such as "a", gives null.
    if (std::strpbrk(mode, "rR") != nullptr) return open_read(knet_open(path, "r"));
    if (std::strpbrk(mode, "wW") != nullptr) return open_write(std::fopen(path, "w"), mode_level(mode));
    return nullptr;
}

BGZF *bgzf_dopen(int fd, const char *mode) {
    if (mode == nullptr) return nullptr;
    if (std::strpbrk(mode, "rR") != nullptr) return open_read(knet_dopen(fd, "r"));
    if (std::strpbrk(mode, "wW") != nullptr) return open_write(fdopen(fd, "w"), mode_level(mode));
    return nullptr;
}

int bgzf_read_raw_block(knetFile *kf, uint8_t *cb) {
    int64_t n = knet_read(kf, cb, BGZF_HEADER_LENGTH);
    // Nothing at all where a header should start is a clean end of the stream. A partial header is
    // a header error, and a body cut short is an I/O error.
    if (n == 0) return 0;
    if (n < 0) return -BGZF_ERR_IO;
    if (n < BGZF_HEADER_LENGTH || !header_ok(cb)) return -BGZF_ERR_HEADER;
    int total = get_le16(cb + 16) + 1;
    // A smaller total would make the deflate length passed on by bgzf_inflate_block negative, and
    // huge once cast to size_t. No upper check is needed: a 16-bit size plus one is at most 65536,
    // the size of cb.
    if (total < BGZF_BLOCK_OVERHEAD) return -BGZF_ERR_HEADER;
    int rest = total - BGZF_HEADER_LENGTH;
    if (knet_read(kf, cb + BGZF_HEADER_LENGTH, rest) != rest) return -BGZF_ERR_IO;
    return total;
}

int bgzf_inflate_block(bgzf_codec *codec, const uint8_t *cb, int total, uint8_t *out) {
    size_t out_len = 0;
    // Passing &out_len lets the data come out shorter than the buffer. With a null pointer there,
    // libdeflate would report an error for any block that does not fill all 65536 bytes.
    if (libdeflate_deflate_decompress(codec->decomp, cb + BGZF_HEADER_LENGTH,
                                      static_cast<size_t>(total - BGZF_BLOCK_OVERHEAD), out,
                                      BGZF_MAX_BLOCK_SIZE, &out_len) != LIBDEFLATE_SUCCESS)
        return -1;
    return static_cast<int>(out_len);
}

void bgzf_install_block(BGZF *fp, int64_t address, int length) {
    // After a seek nothing is loaded and block_offset holds the seek's
    // in-block offset, which the first read must start from.
    if (fp->block_length != 0) fp->block_offset = 0;
    fp->block_address = address;
    fp->block_length = length;
}

int bgzf_read_block(BGZF *fp) {
    if (fp->ra != nullptr) return bgzf_mt_read_block(fp);
    knetFile *kf = input(fp);
    uint8_t *cb = fp->compressed_block;
    // Empty blocks hold nothing to deliver: they are passed over, so that a
    // zero block_length always means the end of the stream.
    for (;;) {
        // Taken before the read moves the input, because this offset is both the block's address
        // in virtual offsets and its key in the cache.
        int64_t address = knet_tell(kf);
        if (fp->cache_size != 0) {
            int hit = bgzf_cache_load(fp, address);
            if (hit < 0) return -1;
            if (hit > 0) {
                // A cached empty block is passed over like one read from the file; the hit has
                // already moved the input past it.
                if (fp->block_length != 0) return 0;
                continue;
            }
        }
        int total = bgzf_read_raw_block(kf, cb);
        if (total == 0) {
            fp->block_length = 0;
            return 0;
        }
        if (total < 0) {
            // The negated result is a set of BGZF_ERR bits, so it can be merged into errcode
            // directly.
            fp->errcode |= static_cast<unsigned>(-total);
            return -1;
        }
        int out_len = bgzf_inflate_block(fp->codec, cb, total, fp->uncompressed_block);
        if (out_len < 0) {
            fp->errcode |= BGZF_ERR_ZLIB;
            return -1;
        }
        bgzf_install_block(fp, address, out_len);
        bgzf_cache_store(fp, address, total);
        if (out_len != 0) return 0;
    }
}

// Returns fewer bytes than asked when the stream ends, and 0 once nothing is left. An error gives
// -1 even if earlier blocks were already copied into data, so the contents of data are then not to
// be relied on.
int64_t bgzf_read(BGZF *fp, void *data, int64_t length) {
    assert(!fp->is_write);
    if (length <= 0) return 0;
    auto *out = static_cast<uint8_t *>(data);
    // Most reads (a record's pieces) lie inside the loaded block and leave
    // some of it: one copy, nothing else to decide.
    if (fp->block_length - fp->block_offset > length) {
        std::memcpy(out, fp->uncompressed_block + fp->block_offset, static_cast<size_t>(length));
        fp->block_offset += static_cast<int>(length);
        return length;
    }
    int64_t copied = 0;
    while (copied < length) {
        int r = ensure_data(fp);
        if (r < 0) return -1;
        if (r == 0) break;
        int64_t n = std::min<int64_t>(fp->block_length - fp->block_offset, length - copied);
        std::memcpy(out + copied, fp->uncompressed_block + fp->block_offset, static_cast<size_t>(n));
        fp->block_offset += static_cast<int>(n);
        copied += n;
    }
    // Done at once rather than at the next read, so that bgzf_tell right after this call names the
    // start of the next block instead of the end of this one.
    if (fp->block_offset == fp->block_length) mark_used_up(fp);
    return copied;
}

int bgzf_swap_block(BGZF *fp, uint8_t **buf, int *begin) {
    assert(!fp->is_write);
    const int r = ensure_data(fp);
    if (r <= 0) return r;
    *begin = fp->block_offset;
    // The count and *begin must be taken before mark_used_up resets both fields. The buffer
    // swapped in now belongs to the handle and is released with std::free, hence the need for a
    // malloc'ed one.
    const int n = fp->block_length - fp->block_offset;
    std::swap(*buf, fp->uncompressed_block);
    mark_used_up(fp);
    return n;
}

// Returns the byte as 0 to 255, -1 at the end of the stream and -2 on error, unlike bgzf_read,
// where -1 is the error.
int bgzf_getc(BGZF *fp) {
    assert(!fp->is_write);
    int r = ensure_data(fp);
    if (r < 0) return -2;
    if (r == 0) return -1;
    int c = fp->uncompressed_block[fp->block_offset++];
    if (fp->block_offset == fp->block_length) mark_used_up(fp);
    return c;
}

int64_t bgzf_write(BGZF *fp, const void *data, int64_t length) {
    assert(fp->is_write);
    if (length <= 0) return 0;
    const auto *in = static_cast<const uint8_t *>(data);
    int64_t accepted = 0;
    while (accepted < length) {
        int64_t n = std::min<int64_t>(BGZF_BLOCK_SIZE - fp->block_offset, length - accepted);
        std::memcpy(fp->uncompressed_block + fp->block_offset, in + accepted, static_cast<size_t>(n));
        fp->block_offset += static_cast<int>(n);
        accepted += n;
        // Flushing as soon as the block is full cuts blocks at the same places however the caller
        // splits its writes, and leaves room for the next byte.
        if (fp->block_offset == BGZF_BLOCK_SIZE) {
            if (fp->mt != nullptr) {
                bgzf_mt_lazy_flush(fp);  // failures show in errcode and at close
            } else if (bgzf_flush(fp) != 0) {
                return accepted;
            }
        }
    }
    return accepted;
}

int bgzf_flush(BGZF *fp) {
    if (!fp->is_write) return 0;
    if (fp->mt != nullptr) return bgzf_mt_flush(fp);
    while (fp->block_offset > 0) {
        int len = bgzf_compress_block(fp->codec, fp->compressed_block, fp->uncompressed_block,
                                      fp->block_offset);
        if (len < 0) {
            fp->errcode |= BGZF_ERR_ZLIB;
            return -1;
        }
        // Cleared before the write, so a block that fails to reach the file is dropped rather than
        // written again. A failed compression returns earlier and keeps its bytes waiting.
        fp->block_offset = 0;
        if (std::fwrite(fp->compressed_block, 1, static_cast<size_t>(len), output(fp)) !=
            static_cast<size_t>(len)) {
            fp->errcode |= BGZF_ERR_IO;
            return -1;
        }
        // Advancing by the compressed length keeps bgzf_tell correct on a writer: after a first
        // block of 126 bytes it gives 126 << 16.
        fp->block_address += len;
    }
    return 0;
}

// Starts a new block if size more bytes would not fit the current one. -1 means either that they
// fit and nothing was flushed, or that the flush failed, so callers must look at block_offset and
// errcode to tell these apart.
int bgzf_flush_try(BGZF *fp, int64_t size) {
    if (fp->block_offset + size <= BGZF_BLOCK_SIZE) return -1;
    if (fp->mt != nullptr) return bgzf_mt_lazy_flush(fp);
    return bgzf_flush(fp);
}

// With 65000 bytes waiting there is room for 280. Units ending at 100, 200 and 300 then go out as
// one write of 200 bytes; the third does not fit the remaining 80, so the block is flushed and
// that unit opens the next one.
int64_t bgzf_write_units(BGZF *fp, const char *data, const uint32_t *ends, size_t n) {
    size_t from = 0;
    for (size_t i = 0; i < n;) {
        // Every unit that still fits the block goes in one write.
        const size_t room = static_cast<size_t>(BGZF_BLOCK_SIZE - fp->block_offset);
        size_t j = i;
        while (j < n && ends[j] - from <= room) ++j;
        if (j == i && fp->block_offset > 0) {
            bgzf_flush_try(fp, static_cast<int64_t>(ends[i] - from));
            // The result of bgzf_flush_try is ambiguous, so success is judged by an empty block
            // and no recorded error. Without this check a failing flush would make the loop spin
            // on the same unit.
            if (fp->block_offset > 0 || (fp->errcode & (BGZF_ERR_IO | BGZF_ERR_ZLIB))) return -1;
            continue;
        }
        if (j == i) ++j;  // larger than a block: it straddles
        const auto len = static_cast<int64_t>(ends[j - 1] - from);
        if (bgzf_write(fp, data + from, len) != len) return -1;
        from = ends[j - 1];
        i = j;
    }
    return static_cast<int64_t>(from);
}

int64_t bgzf_seek(BGZF *fp, int64_t pos, int where) {
    if (fp->is_write || where != SEEK_SET) {
        fp->errcode |= BGZF_ERR_MISUSE;
        return -1;
    }
    int64_t address = pos >> 16;
    int sought = fp->ra != nullptr ? bgzf_mt_read_seek(fp, address) : knet_seek(input(fp), address, SEEK_SET);
    if (sought != 0) {
        fp->errcode |= BGZF_ERR_IO;
        return -1;
    }
    // Nothing is loaded here: a zero length makes the next read fetch the block, and
    // bgzf_install_block then keeps the offset set below. For pos 6553605 that is the block at
    // 100, from byte 5 on. Until then bgzf_tell returns pos.
    fp->block_length = 0;
    fp->block_address = address;
    fp->block_offset = static_cast<int>(pos & 0xFFFF);
    return 0;
}

int bgzf_check_EOF(BGZF *fp) {
    if (fp->is_write) {
        errno = EBADF;
        return -1;
    }
    if (fp->ra != nullptr) return bgzf_mt_read_check_EOF(fp);
    return bgzf_check_EOF_input(fp);
}

// Returns 1 if the input ends with the marker, 0 if not, and -1 when it cannot be positioned near
// its end, as with a pipe. The position is put back afterwards, since the next block read starts
// from wherever the input stands.
int bgzf_check_EOF_input(BGZF *fp) {
    knetFile *kf = input(fp);
    int64_t saved = knet_tell(kf);
    if (knet_seek(kf, -static_cast<int64_t>(sizeof BGZF_EOF_MARKER), SEEK_END) != 0) return -1;
    uint8_t buf[sizeof BGZF_EOF_MARKER];
    int64_t n = knet_read(kf, buf, sizeof buf);
    if (knet_seek(kf, saved, SEEK_SET) != 0) fp->errcode |= BGZF_ERR_IO;
    return n == static_cast<int64_t>(sizeof buf) && std::memcmp(buf, BGZF_EOF_MARKER, sizeof buf) == 0;
}

// A file that cannot be opened or holds fewer than 16 bytes gives 0, the same answer as a
// mismatch.
int bgzf_is_bgzf(const char *fn) {
    knetFilePtr kf(knet_open(fn, "r"));
    if (!kf) return 0;
    uint8_t buf[sizeof BLOCK_MAGIC];
    if (knet_read(kf.get(), buf, sizeof buf) != static_cast<int64_t>(sizeof buf)) return 0;
    return std::memcmp(buf, BLOCK_MAGIC, sizeof buf) == 0;
}

void bgzf_set_cache_size(BGZF *fp, int cache_size) {
    if (fp != nullptr) fp->cache_size = cache_size;
}

int bgzf_set_threads(BGZF *fp, int n_threads) {
    if (fp == nullptr) return -1;
    if (n_threads < 2) return 0;
    // bgzf_mt caps the 256 at 8 jobs per thread, so 4 threads get a ring of 32 blocks, served by 3
    // workers and the writing thread.
    return fp->is_write ? bgzf_mt(fp, n_threads, 256) : bgzf_mt_read(fp, n_threads);
}

int bgzf_close(BGZF *fp) {
    if (fp == nullptr) return -1;
    int ret = 0;
    if (fp->is_write) {
        FILE *f = output(fp);
        // Must come before the marker: with workers it waits until every queued block is written,
        // and the marker goes straight to the FILE behind them.
        if (bgzf_flush(fp) != 0) ret = -1;
        // A stream that lost data gets no end-of-file marker, so that readers
        // see it as truncated rather than complete.
        if ((fp->errcode & (BGZF_ERR_ZLIB | BGZF_ERR_IO)) == 0 &&
            std::fwrite(BGZF_EOF_MARKER, 1, sizeof BGZF_EOF_MARKER, f) != sizeof BGZF_EOF_MARKER)
            fp->errcode |= BGZF_ERR_IO;
        // Buffered data may fail to reach the file only now, so both this and the fclose below
        // feed errcode before the result is decided.
        if (std::fflush(f) != 0) fp->errcode |= BGZF_ERR_IO;
        if (fp->mt != nullptr) bgzf_mt_destroy(fp);
        if (std::fclose(f) != 0) fp->errcode |= BGZF_ERR_IO;
        if (fp->errcode != 0) ret = -1;
    } else {
        // Read-ahead is stopped before its input is closed, because it still reads from that
        // input.
        if (fp->ra != nullptr) bgzf_mt_read_destroy(fp);
        if (knet_close(input(fp)) != 0) ret = -1;
    }
    free_handle(fp);
    return ret;
}

BGZF *bgzf_open_cli(const char *name, const char *mode) {
    if (std::strcmp(name, "-") != 0) return bgzf_open(name, mode);
    // Both name and mode must be non-null here. A mode without a read letter selects standard
    // output, and bgzf_dopen then rejects it if it has no "w" either.
    const bool read = std::strchr(mode, 'r') != nullptr || std::strchr(mode, 'R') != nullptr;
    return bgzf_dopen(read ? STDIN_FILENO : STDOUT_FILENO, mode);
}
