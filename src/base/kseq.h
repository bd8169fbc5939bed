// kstream_t: buffered token and line reader over a zlib gzip handle (which
// reads plain files unchanged). The SAM reader, the reference-list reader,
// the BED reader and the line-oriented commands read their input with it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include <zlib.h>

#include "base/kstring.h"

// Delimiter classes of ks_getuntil; any value >= 3 is that exact byte.
enum : int {
    KS_SEP_SPACE = 0,  // any whitespace byte
    KS_SEP_TAB = 1,    // any whitespace byte except the space
    KS_SEP_LINE = 2,   // the newline, dropping a trailing carriage return
    KS_SEP_MAX = 2,
};

// Read buffer sizes of the readers built on kstream_t.
enum : int {
    KS_BUFSIZE_DEFAULT = 16384,
    KS_BUFSIZE_BED = 8192,
};

struct kstream_t {
    unsigned char *buf;  // owned
    int begin;           // next unread byte
    int end;             // valid bytes in buf
    int is_eof;          // a refill returned less than bufsize
    gzFile f;            // not owned
    int bufsize;
};

kstream_t *ks_init(gzFile f, int bufsize = KS_BUFSIZE_DEFAULT);
void ks_destroy(kstream_t *ks);
// Next byte (0-255), or -1 at the end of input.
int ks_getc(kstream_t *ks);
// Reads the next token into str, replacing its contents. Returns its length,
// or -1 when the input was already exhausted; *dret (when dret is non-null)
// receives the byte that ended the token, or 0 when the input ended first.
int ks_getuntil(kstream_t *ks, int delimiter, kstring_t *str, int *dret);

// True when one of the eight bytes of x lies in 9..13 (tab to carriage
// return): per byte, the top bit of the result is set exactly when the
// byte is below 128, its low seven bits exceed 8 and are below 14.
inline bool ks_has_tab_class(uint64_t x)
{
    constexpr uint64_t ones = ~0ull / 255, low7 = ones * 127;
    return ((ones * (127 + 14) - (x & low7)) & ~x & ((x & low7) + ones * (127 - 8)) & ones * 128) != 0;
}

// The first byte of [p, end) of delimiter class KS_SEP_TAB, or end. SAM
// fields are long (bases, qualities): they are scanned a word at a time.
inline const unsigned char *ks_find_tab_class(const unsigned char *p, const unsigned char *end)
{
    for (uint64_t x; end - p >= 8; p += 8) {
        std::memcpy(&x, p, 8);
        if (ks_has_tab_class(x)) break;
    }
    while (p < end && !(*p >= '\t' && *p <= '\r')) ++p;
    return p;
}

struct kstream_deleter {
    void operator()(kstream_t *ks) const { ks_destroy(ks); }
};
using kstream_ptr = std::unique_ptr<kstream_t, kstream_deleter>;
