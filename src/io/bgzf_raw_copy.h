// Copying what is left of a BGZF read stream into a BGZF write stream
// without inflating and deflating it again: the rest of the loaded block is
// re-blocked, every later block passes byte for byte.
#pragma once

#include <cstdint>
#include <span>

#include "io/bgzf.h"

enum : int {
    BGZF_COPY_READ_ERROR = -1,
    BGZF_COPY_WRITE_ERROR = -2,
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

// Writes bytes straight to out's file; 0 or BGZF_COPY_WRITE_ERROR.
int bgzf_write_raw(BGZF *out, std::span<const uint8_t> bytes);
