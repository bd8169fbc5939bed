// Pieces of the BGZF stream shared between the single-threaded code and the
// worker-thread compressor; not part of the public interface.
#pragma once

#include <cstdint>

#include "io/bgzf.h"
#include "io/knetfile.h"

struct libdeflate_compressor;
struct libdeflate_decompressor;

constexpr int BGZF_HEADER_LENGTH = 18;
constexpr int BGZF_FOOTER_LENGTH = 8;
constexpr int BGZF_BLOCK_OVERHEAD = BGZF_HEADER_LENGTH + BGZF_FOOTER_LENGTH;

// One libdeflate engine, made once per handle (or per worker): a compressor
// for writers, a decompressor for readers.
struct bgzf_codec {
    libdeflate_compressor *comp = nullptr;
    libdeflate_decompressor *decomp = nullptr;
};

// The deflate level a handle's compress_level stands for (-1 is the default, 6).
int bgzf_deflate_level(int compress_level);
// Null when libdeflate cannot allocate.
bgzf_codec *bgzf_codec_compressor(int compress_level);
bgzf_codec *bgzf_codec_decompressor();
void bgzf_codec_free(bgzf_codec *codec);

// One block as the stream reads it, shared by the single-threaded reader and
// the read-ahead workers so that both fail in exactly the same way.
// Reads the block at the input's position into cb (BGZF_MAX_BLOCK_SIZE
// bytes): its total length, 0 at a clean end of the file, or minus the
// error bits that reading it must set.
int bgzf_read_raw_block(knetFile *kf, uint8_t *cb);
// Inflates the whole block cb of length total into out (BGZF_MAX_BLOCK_SIZE
// bytes): the inflated length, or -1 for corrupt or oversized data.
int bgzf_inflate_block(bgzf_codec *codec, const uint8_t *cb, int total, uint8_t *out);
// Makes an inflated block of `length` bytes at `address`, already in
// uncompressed_block, the loaded block.
void bgzf_install_block(BGZF *fp, int64_t address, int length);
// The end-of-file marker check on the input itself, with no workers about.
int bgzf_check_EOF_input(BGZF *fp);

// Read-ahead mode of a read handle (fp->ra set), bgzf_mt_read.cpp.
int bgzf_mt_read_block(BGZF *fp);
// File offset of the block after the one last delivered.
int64_t bgzf_mt_read_tell(const BGZF *fp);
// Repositions the input at `address` (a block start) once the workers are
// idle, discarding whatever was read ahead; 0, or -1 with everything as it was.
int bgzf_mt_read_seek(BGZF *fp, int64_t address);
int bgzf_mt_read_check_EOF(BGZF *fp);
// Stops and joins the workers and releases their state; fp->ra becomes null.
void bgzf_mt_read_destroy(BGZF *fp);

// Worker-thread mode of a write handle (fp->mt set).
// Queues the waiting bytes as one block; -1 if the stream has failed.
int bgzf_mt_lazy_flush(BGZF *fp);
// Queues the waiting bytes and returns once every queued block is written.
int bgzf_mt_flush(BGZF *fp);
// Stops and joins the workers and releases their state; fp->mt becomes null.
void bgzf_mt_destroy(BGZF *fp);
