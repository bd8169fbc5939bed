// The BAM binary codec: headers and records to and from a BGZF stream.
// Everything in the file is little-endian; a big-endian host converts
// integers as they pass.
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bam/bam.h"
#include "bam/bam_endian.h"

namespace {

constexpr char kMagic[4] = {'B', 'A', 'M', '\1'};
constexpr int kCoreSize = 32;
constexpr int kHeadWords = 1 + kCoreSize / 4;  // block size and core
// Variable-length header items are read this many bytes at a time, so that
// a corrupt length in a short file costs no more memory than the file has.
constexpr int64_t kReadChunk = 1 << 16;

uint32_t file_order(uint32_t v) { return bam_is_be ? bam_swap_endian_4(v) : v; }

bool read_exact(BGZF *fp, void *p, int64_t n) { return n == 0 || bgzf_read(fp, p, n) == n; }
bool write_exact(BGZF *fp, const void *p, int64_t n) { return n == 0 || bgzf_write(fp, p, n) == n; }

bool read_i32(BGZF *fp, int32_t *v) {
    uint32_t x;
    if (!read_exact(fp, &x, 4)) return false;
    *v = static_cast<int32_t>(file_order(x));
    return true;
}

bool write_u32(BGZF *fp, uint32_t v) {
    v = file_order(v);
    return write_exact(fp, &v, 4);
}

// Reads n bytes into a new malloc'ed buffer with a NUL after them.
char *read_string(BGZF *fp, int64_t n) {
    char *buf = nullptr;
    int64_t cap = 0, got = 0;
    do {
        const int64_t want = n - got < kReadChunk ? n - got : kReadChunk;
        if (got + want + 1 > cap) {
            int64_t new_cap = cap ? cap * 2 : want + 1;
            if (new_cap > n + 1) new_cap = n + 1;
            if (new_cap < got + want + 1) new_cap = got + want + 1;
            auto *p = static_cast<char *>(std::realloc(buf, static_cast<size_t>(new_cap)));
            if (!p) break;
            buf = p;
            cap = new_cap;
        }
        if (!read_exact(fp, buf + got, want)) break;
        got += want;
    } while (got < n);
    if (got < n || !buf) {
        std::free(buf);
        return nullptr;
    }
    buf[n] = '\0';
    return buf;
}

void check_eof_marker(BGZF *fp) {
    const int r = bgzf_check_EOF(fp);
    if (r == 0)
        std::fprintf(stderr, "[bam_header_read] EOF marker is absent. The input is probably truncated.\n");
    else if (r < 0 && errno != ESPIPE)
        std::perror("[bam_header_read] bgzf_check_EOF");
}

// Makes room for reference i, growing both arrays by doubling up to the
// declared count.
bool reserve_target(bam_header_t *h, int32_t i, int32_t declared, int32_t *cap) {
    if (i < *cap) return true;
    int64_t new_cap = *cap ? static_cast<int64_t>(*cap) * 2 : 64;
    if (new_cap > declared) new_cap = declared;
    auto *names = static_cast<char **>(std::realloc(h->target_name, new_cap * sizeof(char *)));
    if (!names) return false;
    h->target_name = names;
    auto *lens = static_cast<uint32_t *>(std::realloc(h->target_len, new_cap * sizeof(uint32_t)));
    if (!lens) return false;
    h->target_len = lens;
    for (int64_t k = *cap; k < new_cap; ++k) {
        names[k] = nullptr;
        lens[k] = 0;
    }
    *cap = static_cast<int32_t>(new_cap);
    return true;
}

bool read_targets(BGZF *fp, bam_header_t *h) {
    int32_t n;
    if (!read_i32(fp, &n) || n < 0) return false;
    int32_t cap = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!reserve_target(h, i, n, &cap)) return false;
        int32_t l_name, len;
        if (!read_i32(fp, &l_name) || l_name <= 0) return false;
        // Stored with a NUL of its own even when the file's name lacks one.
        h->target_name[i] = read_string(fp, l_name);
        if (!h->target_name[i]) return false;
        h->n_targets = i + 1;
        if (!read_i32(fp, &len)) return false;
        h->target_len[i] = static_cast<uint32_t>(len);
    }
    return true;
}

// Reads n bytes of a record's variable part to offset `at` of its buffer.
// A length beyond the buffer's capacity grows the buffer as the bytes
// arrive, at most doubling each time, so that a corrupt length in a short
// file costs no more memory than the file has; a buffer already large
// enough is filled by one read.
bool read_data(BGZF *fp, bam1_t *b, int64_t at, int64_t n) {
    const int64_t end = at + n;
    while (at < end) {
        int64_t want = b->m_data - at;
        if (want < kReadChunk) want = kReadChunk;
        if (want > end - at) want = end - at;
        if (!bam_grow_data(b, at + want) || !read_exact(fp, b->data + at, want)) return false;
        at += want;
    }
    return true;
}

bam_header_t *invalid_header() {
    std::fprintf(stderr, "[bam_header_read] truncated or corrupt BAM header.\n");
    return nullptr;
}

}  // namespace

bam_header_t *bam_header_read(bamFile fp) {
    check_eof_marker(fp);
    char magic[4];
    if (bgzf_read(fp, magic, 4) != 4 || std::memcmp(magic, kMagic, 4) != 0) {
        std::fprintf(stderr, "[bam_header_read] invalid BAM binary header (this is not a BAM file).\n");
        return nullptr;
    }
    bamHeaderPtr h(bam_header_init());
    if (!h) return invalid_header();
    int32_t l_text;
    if (!read_i32(fp, &l_text) || l_text < 0) return invalid_header();
    h->text = read_string(fp, l_text);
    if (!h->text) return invalid_header();
    h->l_text = static_cast<uint32_t>(l_text);
    if (!read_targets(fp, h.get())) return invalid_header();
    return h.release();
}

int bam_header_write(bamFile fp, const bam_header_t *h) {
    bool ok = write_exact(fp, kMagic, 4) && write_u32(fp, h->l_text) && write_exact(fp, h->text, h->l_text) &&
              write_u32(fp, static_cast<uint32_t>(h->n_targets));
    for (int32_t i = 0; ok && i < h->n_targets; ++i) {
        const size_t l_name = std::strlen(h->target_name[i]) + 1;
        ok = write_u32(fp, static_cast<uint32_t>(l_name)) && write_exact(fp, h->target_name[i], l_name) &&
             write_u32(fp, h->target_len[i]);
    }
    // The header ends its block so that the first record starts a new one.
    if (bgzf_flush(fp) < 0) ok = false;
    return ok ? 0 : -1;
}

namespace {

// The core of a record from its block size and core words (host order),
// with the checks that its lengths fit: the length of the variable part
// in the file, or -4. Lengths that do not fit are corrupt input: they are
// rejected before they size an allocation or index the buffer.
int decode_head(const uint32_t x[kHeadWords], bam1_core_t *c) {
    const int32_t block_size = static_cast<int32_t>(x[0]);
    c->tid = static_cast<int32_t>(x[1]);
    c->pos = static_cast<int32_t>(x[2]);
    c->bin = x[3] >> 16;
    c->qual = (x[3] >> 8) & 0xff;
    c->l_qname = x[3] & 0xff;
    c->l_qpad = bam_qname_pad(c->l_qname);
    c->flag = x[4] >> 16;
    c->n_cigar = x[4] & 0xffff;
    c->l_qseq = static_cast<int32_t>(x[5]);
    c->mtid = static_cast<int32_t>(x[6]);
    c->mpos = static_cast<int32_t>(x[7]);
    c->isize = static_cast<int32_t>(x[8]);
    if (block_size < kCoreSize || block_size > INT_MAX - 4) return -4;
    const int file_data_len = block_size - kCoreSize;
    if (c->l_qname == 0 || c->l_qseq < 0) return -4;
    if (bam1_aux_offset(c) - c->l_qpad > file_data_len) return -4;
    return file_data_len;
}

// Sets the record's core and lengths once its data is in place; -4 when
// the name lacks its NUL.
int finish_record(bam1_t *b, const bam1_core_t &c, int file_data_len, bool swap) {
    if (b->data[c.l_qname - 1] != '\0') return -4;
    b->core = c;
    b->data_len = file_data_len + static_cast<int>(c.l_qpad);
    b->l_aux = b->data_len - static_cast<int>(bam1_aux_offset(&c));
    if (swap) bam_swap_data(&b->core, b->data_len, b->data, true);
    if (bam_no_B) bam_remove_B(b);
    return 4 + kCoreSize + file_data_len;
}

}  // namespace

int bam_decode_head(const uint8_t *head, bam1_core_t *c) {
    uint32_t x[kHeadWords];
    std::memcpy(x, head, sizeof x);
    if (bam_is_be)
        for (uint32_t &w : x) w = bam_swap_endian_4(w);
    return decode_head(x, c);
}

int bam_decode1(const uint8_t *p, bam1_t *b) {
    const bool swap = bam_is_be != 0;
    bam1_core_t c;
    const int file_data_len = bam_decode_head(p, &c);
    if (file_data_len < 0) return file_data_len;
    const uint8_t *data = p + 4 + kCoreSize;
    const int cigar_at = bam1_cigar_offset(&c);
    if (!bam_grow_data(b, file_data_len + static_cast<int64_t>(c.l_qpad))) return -4;
    std::memcpy(b->data, data, c.l_qname);
    for (uint32_t i = 0; i < c.l_qpad; ++i) b->data[c.l_qname + i] = 0;
    std::memcpy(b->data + cigar_at, data + c.l_qname, static_cast<size_t>(file_data_len) - c.l_qname);
    return finish_record(b, c, file_data_len, swap);
}

int bam_read1(bamFile fp, bam1_t *b) {
    // The block size and the core arrive in one read, the variable part in
    // another, and the byte order is looked at once for the record.
    uint32_t x[kHeadWords];
    const int64_t got = bgzf_read(fp, x, sizeof x);
    if (got == 0) return -1;
    if (got < 4) return -2;
    if (got != static_cast<int64_t>(sizeof x)) return -3;
    const bool swap = bam_is_be != 0;
    if (swap)
        for (uint32_t &w : x) w = bam_swap_endian_4(w);
    bam1_core_t c;
    const int file_data_len = decode_head(x, &c);
    if (file_data_len < 0) return file_data_len;
    // The whole variable part lands l_qpad bytes in, which puts the CIGAR
    // on its aligned offset; then the name moves to the front and the
    // padding after it is cleared.
    const int pad = static_cast<int>(c.l_qpad);
    if (!read_data(fp, b, pad, file_data_len)) return -4;
    if (pad != 0) {
        std::memmove(b->data, b->data + pad, c.l_qname);
        for (int i = 0; i < pad; ++i) b->data[c.l_qname + i] = 0;
    }
    return finish_record(b, c, file_data_len, swap);
}

int bam_write1_core(bamFile fp, const bam1_core_t *c, int data_len, uint8_t *data) {
    // The file's record holds the name without its padding.
    const int cigar_at = bam1_cigar_offset(c);
    assert(cigar_at <= data_len);
    const int after_name = data_len - cigar_at;
    const uint32_t block_size = kCoreSize + c->l_qname + static_cast<uint32_t>(after_name);
    uint32_t x[9] = {
        block_size,
        static_cast<uint32_t>(c->tid),
        static_cast<uint32_t>(c->pos),
        static_cast<uint32_t>(c->bin) << 16 | static_cast<uint32_t>(c->qual) << 8 | c->l_qname,
        static_cast<uint32_t>(c->flag) << 16 | c->n_cigar,
        static_cast<uint32_t>(c->l_qseq),
        static_cast<uint32_t>(c->mtid),
        static_cast<uint32_t>(c->mpos),
        static_cast<uint32_t>(c->isize),
    };
    // A record that fits in one block never straddles two.
    bgzf_flush_try(fp, 4 + static_cast<int64_t>(block_size));
    for (uint32_t &w : x) w = file_order(w);
    if (bam_is_be) bam_swap_data(c, data_len, data, false);
    const bool ok = write_exact(fp, x, sizeof x) && write_exact(fp, data, c->l_qname) &&
                    write_exact(fp, data + cigar_at, after_name);
    if (bam_is_be) bam_swap_data(c, data_len, data, true);
    return ok ? static_cast<int>(4 + block_size) : -1;
}

int bam_write1(bamFile fp, const bam1_t *b) { return bam_write1_core(fp, &b->core, b->data_len, b->data); }
