// kstream_t: buffered token and line reader over a zlib gzip handle (which
// reads plain files unchanged). The SAM reader, the reference-list reader,
// the BED reader and the line-oriented commands read their input with it.
#pragma once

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

struct kstream_deleter {
    void operator()(kstream_t *ks) const { ks_destroy(ks); }
};
using kstream_ptr = std::unique_ptr<kstream_t, kstream_deleter>;
