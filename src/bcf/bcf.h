// BCF (version 1): the binary variant-call records that `mpileup -g`
// writes, their header, and the BGZF stream that carries them.
//
// A file is the header (magic, reference names, sample names, meta text)
// in a block of its own, then records back to back: tid, pos, qual, the
// length of the text block, the text block (ID, REF, ALT, FILTER, INFO and
// FORMAT, each ended by a NUL) and, per FORMAT key, the values of every
// sample. Integers and floats are stored as the host holds them, which on
// every platform we build for is little-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/khash.h"
#include "base/kstring.h"
#include "io/bgzf.h"

struct bcf_t {
    int is_vcf;  // always 0: only the binary form is written and read
    void *v;     // unused
    BGZF *fp;
    // Read handles: 1 when the file ends with the BGZF end-of-file marker,
    // 0 when it does not (the reader then reports truncation at the end),
    // -1 when that cannot be known (a pipe).
    int eof_marker;
};

struct bcf_hdr_t {
    int32_t n_ref, n_smpl;  // derived by bcf_hdr_sync
    int32_t l_nm, l_smpl;   // bytes of name and sname
    int32_t l_txt;          // bytes of txt, its final NUL included
    char *name;             // reference names, each followed by a NUL
    char *sname;            // sample names, each followed by a NUL
    char *txt;              // meta-information text
    char **ns, **sns;       // starts of the names (derived)
};

// One FORMAT key's values: len bytes per sample, sample after sample.
struct bcf_ginfo_t {
    uint32_t fmt;  // the key packed by bcf_fmt_key
    int len;
    uint8_t *data;
};

struct bcf1_t {
    int32_t tid, pos;
    int32_t l_str, m_str;
    float qual;
    char *str;                          // six NUL-terminated fields
    char *ref, *alt, *flt, *info, *fmt;  // into str (derived by bcf_sync)
    int n_gi, m_gi;
    bcf_ginfo_t *gi;  // one slot per FORMAT key, in FORMAT order
    int n_alleles, n_smpl;
    uint8_t *ploidy;
};

// A FORMAT key as the records store it: its first four characters (fewer
// when it is shorter) as base-256 digits, so "PL" is 'P' * 256 + 'L'.
constexpr uint32_t bcf_fmt_key(std::string_view key) {
    uint32_t x = 0;
    for (size_t i = 0; i < key.size() && i < 4 && key[i] != '\0'; ++i)
        x = x << 8 | static_cast<unsigned char>(key[i]);
    return x;
}

// "-" is standard output for a mode containing 'w', standard input
// otherwise; "w" writes compressed blocks, "wu" uncompressed ones. Null
// when the stream cannot be opened (nothing is printed).
bcf_t *bcf_open(const char *fn, const char *mode);
// Closes the stream and frees the handle; the BGZF close result, so a
// writer learns here of any write that failed on the way. 0 for null.
int bcf_close(bcf_t *bp);

// Writes the header and ends its block; 16 + the three block lengths, or -1
// for a null argument or a failed write.
int bcf_hdr_write(bcf_t *bp, const bcf_hdr_t *h);
// Rebuilds n_ref/ns and n_smpl/sns from the name blocks; -1 for null.
int bcf_hdr_sync(bcf_hdr_t *h);
void bcf_hdr_destroy(bcf_hdr_t *h);

// A zero-filled record, to be released with bcf_destroy.
bcf1_t *bcf_init1();
// Parses str into the field pointers, n_alleles and the FORMAT slots,
// sizing each slot's data for n_smpl samples; -1 (with a message) when the
// text block does not hold exactly six fields or the values would not fit.
int bcf_sync(bcf1_t *b);
// What bcf_sync finds in a text block, for a writer that built the block
// itself and so knows it: the offsets in str of REF, ALT, FILTER, INFO and
// FORMAT (each just after a NUL), 1 + the number of ALT alleles, and the
// FORMAT keys packed by bcf_fmt_key.
struct bcf_text_layout {
    int32_t starts[5];
    int n_alleles;
    int n_keys;
    const uint32_t *keys;
};
// Gives b the layout and sizes its slots as bcf_sync does, without parsing
// str again: the record is then what bcf_sync makes of it. -1 (with
// bcf_sync's message) when the values would not fit.
int bcf_set_layout(bcf1_t *b, const bcf_text_layout &layout);
// Writes one record with the values of the header's n_smpl samples. The
// count returned is 12 + l_str + the value bytes; -1 for a null argument or
// a failed write (the stream's errcode keeps the failure for bcf_close).
int bcf_write(bcf_t *bp, const bcf_hdr_t *h, const bcf1_t *b);
// Appends to s the bytes bcf_write would write for the record, for a writer
// that gathers records before they go to the stream in order. -1 when s
// cannot grow.
int bcf_append(kstring_t *s, const bcf_hdr_t *h, const bcf1_t *b);
int bcf_destroy(bcf1_t *b);

// Reading back what the writer wrote. Every length is checked against the
// bytes present; a short or corrupt file gets a message on stderr.
//
// The header, synced; null on failure.
bcf_hdr_t *bcf_hdr_read(bcf_t *bp);
// The next record into b (its buffers are reused), synced for the header's
// samples. Returns the bytes consumed, -1 at the end of the stream, -2 for
// a truncated or corrupt record. FORMAT keys outside the size table carry
// no values.
int bcf_read(bcf_t *bp, const bcf_hdr_t *h, bcf1_t *b);

// String-to-id table: ids run 0, 1, 2, ... in order of first addition.
using bcf_str2id_t = khash_map<kh_cstr_t, int>;
bcf_str2id_t *bcf_str2id_init();
// The id of s, adding s itself (the pointer, not a copy) when absent; -1
// for a null table.
int bcf_str2id_add(bcf_str2id_t *t, const char *s);
// The id of s, or -1 when absent or the table is null or empty.
int bcf_str2id(const bcf_str2id_t *t, const char *s);
// Frees every key (each must come from malloc) and the table.
void bcf_str2id_thorough_destroy(bcf_str2id_t *t);

struct bcfCloser {
    void operator()(bcf_t *bp) const { bcf_close(bp); }
};
// Owner for read handles; writers call bcf_close themselves for its result.
using bcfPtr = std::unique_ptr<bcf_t, bcfCloser>;

struct bcfHdrDeleter {
    void operator()(bcf_hdr_t *h) const { bcf_hdr_destroy(h); }
};
using bcfHdrPtr = std::unique_ptr<bcf_hdr_t, bcfHdrDeleter>;

struct bcf1Deleter {
    void operator()(bcf1_t *b) const { bcf_destroy(b); }
};
using bcf1Ptr = std::unique_ptr<bcf1_t, bcf1Deleter>;
