// Pieces of the BGZF stream shared between the single-threaded code and the
// worker-thread compressor; not part of the public interface.
#pragma once

#include <cstdint>

#include "io/bgzf.h"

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

// Worker-thread mode of a write handle (fp->mt set).
// Queues the waiting bytes as one block; -1 if the stream has failed.
int bgzf_mt_lazy_flush(BGZF *fp);
// Queues the waiting bytes and returns once every queued block is written.
int bgzf_mt_flush(BGZF *fp);
// Stops and joins the workers and releases their state; fp->mt becomes null.
void bgzf_mt_destroy(BGZF *fp);
