// RAZF: a gzip file whose deflate stream is fully flushed every
// RZ_BLOCK_SIZE uncompressed bytes, followed by an index of the compressed
// offsets of those flush points, so a reader can jump close to any
// uncompressed offset. A read handle accepts plain and ordinary gzip files
// as well, so reference sequences can be stored any of the three ways.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "io/knetfile.h"

inline constexpr int RZ_BLOCK_SIZE = 32768;
inline constexpr int RZ_BUFFER_SIZE = 4096;
// Flush points per bin: a bin holds a 64-bit base offset so that the
// per-point cells fit in 32 bits.
inline constexpr int RZ_BIN_SIZE = 131072;

enum : int { FILE_TYPE_RZ = 1, FILE_TYPE_PLAIN = 2, FILE_TYPE_GZ = 3 };

struct ZBlockIndex {
    std::vector<uint32_t> cell_offsets;
    std::vector<int64_t> bin_offsets;
    int size = 0;
    int cap = 0;
};

// Ends the zlib state the stream was initialised for, if any.
struct RazfZstreamDeleter {
    enum : int { kNone, kInflate, kDeflate } kind = kNone;
    void operator()(z_stream *s) const;
};

struct RAZF {
    char mode = 'r';
    int file_type = 0;
    union {
        knetFile *fpr;
        int fpw;
    } x{nullptr};
    std::unique_ptr<z_stream, RazfZstreamDeleter> stream;
    std::unique_ptr<ZBlockIndex> index;
    int64_t in = 0;
    int64_t out = 0;
    int64_t end = INT64_MAX;
    int64_t src_end = INT64_MAX;
    int buf_flush = 0;
    int64_t block_pos = 0, block_off = 0, next_block_pos = 0;
    std::vector<unsigned char> inbuf, outbuf;
    int header_size = 0;
    std::unique_ptr<gz_header> header;
    int buf_off = 0, buf_len = 0;
    int z_err = 0;
    int z_eof = 0;
    int seekable = 0;
    int load_index = 0;
    // Write handles only: uncompressed bytes in the current block, and the
    // running CRC-32 of all the data for the gzip trailer.
    int block_fill = 0;
    uint32_t crc = 0;
};

// Mode "r"/"rb" reads (through knet_open, so URLs work); mode "w"/"wb"
// creates a RAZF file. Null on failure, after a message.
RAZF *razf_open(const char *filename, const char *mode);
// Writes RAZF data to an open descriptor (mode "w"); the handle owns it.
RAZF *razf_dopen(int fd, const char *mode);
// Bytes copied; fewer than size only at the end of the data or after an error.
int razf_read(RAZF *rz, void *data, int size);
int64_t razf_skip(RAZF *rz, int64_t size);
// The new uncompressed position; -1 when the input cannot be repositioned.
int64_t razf_seek(RAZF *rz, int64_t pos, int where);
inline int64_t razf_tell(const RAZF *rz) { return rz->out; }
// Bytes accepted (all of them), or -1 when compression or output failed.
int razf_write(RAZF *rz, const void *data, int size);
// 0, or -1 when a write handle could not finish its file.
int razf_close(RAZF *rz);

struct RazfCloser {
    void operator()(RAZF *rz) const { razf_close(rz); }
};
using RazfPtr = std::unique_ptr<RAZF, RazfCloser>;
