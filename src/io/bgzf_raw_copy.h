// Copying what is left of a BGZF read stream into a BGZF write stream
// without inflating and deflating it again: the rest of the loaded block is
// re-blocked, every later block passes byte for byte.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "io/bgzf.h"

enum : int {
    BGZF_COPY_READ_ERROR = -1,
    BGZF_COPY_WRITE_ERROR = -2,
    BGZF_COPY_NOT_BGZF = -3,   // bytes that are not a BGZF block where one must start
    BGZF_COPY_TRUNCATED = -4,  // a block cut short, or no end-of-file marker at the end
};

// A block as stored: where it starts in the file and how many bytes it
// holds uncompressed (its ISIZE field, read without inflating it).
struct bgzf_block_info {
    int64_t offset;
    uint32_t isize;
};

// Writes the unread bytes of in's loaded block to out and flushes out, so
// that the next byte of out starts a block of its own. 0, or a negative
// BGZF_COPY_ code.
int bgzf_copy_loaded_rest(BGZF *in, BGZF *out);

// Copies the compressed bytes that follow in's loaded block straight to
// out's file, except the last tail.size() bytes of the stream, which are
// left in `tail` (an empty tail copies everything). Returns how many bytes
// `tail` holds (fewer than its size only when the stream had fewer), or a
// negative BGZF_COPY_ code. out must be flushed and single-threaded.
int64_t bgzf_copy_raw(BGZF *in, BGZF *out, std::span<uint8_t> tail);

// Copies the blocks of in's file from file offset `from` to the end straight
// to out's file, without inflating them, leaving out empty blocks (the
// end-of-file marker among them). Every block header is checked, the last
// block must be whole and the stream must end with the end-of-file marker.
// The blocks copied are appended to *blocks (may be null). 0, or a
// negative BGZF_COPY_ code; in is left with nothing loaded. out must be
// flushed and single-threaded.
int bgzf_copy_blocks(BGZF *in, int64_t from, BGZF *out, std::vector<bgzf_block_info> *blocks);

// Writes bytes straight to out's file; 0 or BGZF_COPY_WRITE_ERROR.
int bgzf_write_raw(BGZF *out, std::span<const uint8_t> bytes);
