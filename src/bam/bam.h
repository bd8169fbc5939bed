// The alignment record, the file header and the BAM binary codec.
#pragma once

#include <cstdint>
#include <memory>

#include "io/bgzf.h"

// Flag bits.
enum : uint16_t {
    BAM_FPAIRED = 0x1,
    BAM_FPROPER_PAIR = 0x2,
    BAM_FUNMAP = 0x4,
    BAM_FMUNMAP = 0x8,
    BAM_FREVERSE = 0x10,
    BAM_FMREVERSE = 0x20,
    BAM_FREAD1 = 0x40,
    BAM_FREAD2 = 0x80,
    BAM_FSECONDARY = 0x100,
    BAM_FQCFAIL = 0x200,
    BAM_FDUP = 0x400,
    BAM_FSUPPLEMENTARY = 0x800,
};

// CIGAR operations: the code is the index into "MIDNSHP=XB".
enum : uint32_t {
    BAM_CMATCH = 0,
    BAM_CINS = 1,
    BAM_CDEL = 2,
    BAM_CREF_SKIP = 3,
    BAM_CSOFT_CLIP = 4,
    BAM_CHARD_CLIP = 5,
    BAM_CPAD = 6,
    BAM_CEQUAL = 7,
    BAM_CDIFF = 8,
    BAM_CBACK = 9,
};
constexpr int BAM_CIGAR_SHIFT = 4;
constexpr uint32_t BAM_CIGAR_MASK = 0xf;
constexpr uint32_t BAM_CIGAR_TYPE = 0x3C1A7;
inline constexpr char BAM_CIGAR_STR[] = "MIDNSHP=XB";

// Bit 1: consumes query bases; bit 2: consumes reference bases.
constexpr int bam_cigar_type(uint32_t op) { return static_cast<int>((BAM_CIGAR_TYPE >> (op << 1)) & 3); }
constexpr uint32_t bam_cigar_op(uint32_t c) { return c & BAM_CIGAR_MASK; }
constexpr uint32_t bam_cigar_oplen(uint32_t c) { return c >> BAM_CIGAR_SHIFT; }
constexpr uint32_t bam_cigar_gen(uint32_t len, uint32_t op) { return len << BAM_CIGAR_SHIFT | op; }

struct bam1_core_t {
    int32_t tid;
    int32_t pos;
    uint32_t bin : 16, qual : 8, l_qname : 8;
    uint32_t flag : 16, n_cigar : 16;
    int32_t l_qseq;
    int32_t mtid;
    int32_t mpos;
    int32_t isize;
    // NULs that follow the name's own in memory, so that the CIGAR words
    // start on a 4-byte boundary (`bam_qname_pad`, 0 to 3); files never hold
    // them, and l_qname keeps the file's length. A full word, so that the
    // core has no padding bytes of its own.
    uint32_t l_qpad;
};

struct bam1_t {
    bam1_core_t core;
    int l_aux, data_len, m_data;  // data_len counts the name's padding
    uint8_t *data;  // malloc'ed, owned by the record; only grows
};

struct bam_header_t {
    int32_t n_targets;
    char **target_name;
    uint32_t *target_len;
    void *dict, *hash, *rg2lib;
    uint32_t l_text, n_text;
    char *text;
};

extern int bam_is_be;
extern int bam_no_B;
extern int bam_verbose;

extern const unsigned char bam_nt16_table[256];
extern const char *const bam_nt16_rev_table;  // "=ACMGRSVTWYHKDBN"
extern const int bam_nt16_nt4_table[16];

// Sections of the variable part. In memory the name is padded with NULs to
// a multiple of 4 bytes, so that the CIGAR words are aligned (the buffer
// itself comes from malloc): name, padding, CIGAR, sequence, qualities, aux.
// Every offset goes through these accessors.
constexpr uint32_t bam_qname_pad(uint32_t l_qname) { return -l_qname & 3; }
inline int bam1_cigar_offset(const bam1_core_t *c) { return static_cast<int>(c->l_qname + c->l_qpad); }
// 64-bit so that the lengths of a corrupt core cannot overflow.
inline int64_t bam1_aux_offset(const bam1_core_t *c) {
    return bam1_cigar_offset(c) + 4 * static_cast<int64_t>(c->n_cigar) + (static_cast<int64_t>(c->l_qseq) + 1) / 2 +
           c->l_qseq;
}
inline char *bam1_qname(const bam1_t *b) { return reinterpret_cast<char *>(b->data); }
inline uint32_t *bam1_cigar(const bam1_t *b) {
    return reinterpret_cast<uint32_t *>(b->data + bam1_cigar_offset(&b->core));
}
inline uint8_t *bam1_seq(const bam1_t *b) { return b->data + bam1_cigar_offset(&b->core) + b->core.n_cigar * 4; }
inline uint8_t *bam1_qual(const bam1_t *b) { return bam1_seq(b) + (b->core.l_qseq + 1) / 2; }
inline uint8_t *bam1_aux(const bam1_t *b) { return bam1_qual(b) + b->core.l_qseq; }
inline int bam1_seqi(const uint8_t *s, int i) { return (s[i >> 1] >> ((~i & 1) << 2)) & 0xf; }
inline bool bam1_strand(const bam1_t *b) { return (b->core.flag & BAM_FREVERSE) != 0; }
inline bool bam1_mstrand(const bam1_t *b) { return (b->core.flag & BAM_FMREVERSE) != 0; }

// Record lifecycle: an empty record is zero-filled; destroy frees its data.
bam1_t *bam_init1();
void bam_destroy1(bam1_t *b);

struct bam1Deleter {
    void operator()(bam1_t *b) const { bam_destroy1(b); }
};
using bam1Ptr = std::unique_ptr<bam1_t, bam1Deleter>;

bam_header_t *bam_header_init();
void bam_header_destroy(bam_header_t *h);
bam_header_t *bam_header_dup(const bam_header_t *h);
bam_header_t *bam_header_read(bamFile fp);
int bam_header_write(bamFile fp, const bam_header_t *h);

struct bamHeaderDeleter {
    void operator()(bam_header_t *h) const { bam_header_destroy(h); }
};
using bamHeaderPtr = std::unique_ptr<bam_header_t, bamHeaderDeleter>;

// Both return the bytes the record takes in the file, whose name has no
// padding; bam_read1 pads it, the writers strip it (data_len and data are
// the record's in memory).
int bam_read1(bamFile fp, bam1_t *b);
// Records already in memory, as in the file (block size word first):
// bam_decode_head decodes the core from the first BAM_RECORD_HEAD bytes and
// checks that its lengths fit (the length of the variable part in the file,
// or -4, as bam_read1); bam_decode1 decodes the whole record of 4 + block
// size bytes at p into b (bam_read1's result).
constexpr int BAM_RECORD_HEAD = 36;
int bam_decode_head(const uint8_t *head, bam1_core_t *c);
int bam_decode1(const uint8_t *p, bam1_t *b);
int bam_write1(bamFile fp, const bam1_t *b);
int bam_write1_core(bamFile fp, const bam1_core_t *c, int data_len, uint8_t *data);

uint32_t bam_calend(const bam1_core_t *c, const uint32_t *cigar);
int32_t bam_cigar2qlen(const bam1_core_t *c, const uint32_t *cigar);
int bam_reg2bin(uint32_t beg, uint32_t end);
int bam_validate1(const bam_header_t *header, const bam1_t *b);
bam1_t *bam_copy1(bam1_t *bdst, const bam1_t *bsrc);
bam1_t *bam_dup1(const bam1_t *src);
int bam_aux_type2size(int x);
int bam_remove_B(bam1_t *b);

// Grows b->data to hold at least size bytes (next power of two), keeping
// its contents; returns false when the size cannot be represented.
bool bam_grow_data(bam1_t *b, int64_t size);

// Writes a name of `len` characters, its NUL and the padding at p (room for
// len + 4 bytes) and sets l_qname and l_qpad; returns the end, where the
// CIGAR goes. len is at most 254.
uint8_t *bam_put_qname(bam1_core_t *c, uint8_t *p, const char *name, size_t len);
