// Record lifecycle, copying and the structural check.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "bam/bam.h"
#include "base/bits.h"

// Zeroed memory makes an empty record: null data and zero capacity, which bam_grow_data can hand
// to realloc as a first allocation.
bam1_t *bam_init1() { return static_cast<bam1_t *>(std::calloc(1, sizeof(bam1_t))); }

void bam_destroy1(bam1_t *b) {
    if (!b) return;
    std::free(b->data);
    std::free(b);
}

bool bam_grow_data(bam1_t *b, int64_t size) {
    if (size <= b->m_data) return true;
    if (size > INT_MAX) return false;
    uint64_t cap = kroundup_pow2(static_cast<uint64_t>(size));
    // 2^31 itself does not fit the int capacity; the largest int does.
    if (cap > INT_MAX) cap = INT_MAX;
    // On failure realloc leaves the old block alone, so the record keeps its buffer and capacity.
    auto *p = static_cast<uint8_t *>(std::realloc(b->data, cap));
    if (!p) return false;
    b->data = p;
    b->m_data = static_cast<int>(cap);
    return true;
}

// The caller must provide len + 1 + l_qpad bytes at p. The padding is kept out of l_qname, and the
// returned pointer is where the next section starts.
uint8_t *bam_put_qname(bam1_core_t *c, uint8_t *p, const char *name, size_t len) {
    c->l_qname = static_cast<uint32_t>(len + 1);
    c->l_qpad = bam_qname_pad(c->l_qname);
    std::memcpy(p, name, len);
    std::memset(p + len, 0, 1 + c->l_qpad);
    return p + len + 1 + c->l_qpad;
}

bam1_t *bam_copy1(bam1_t *bdst, const bam1_t *bsrc) {
    if (bdst == bsrc) return bdst;
    if (!bam_grow_data(bdst, bsrc->data_len)) return nullptr;
    // The destination's own buffer and capacity are saved, because the struct assignment below
    // overwrites both with the source's.
    uint8_t *data = bdst->data;
    const int m_data = bdst->m_data;
    if (bsrc->data_len > 0) std::memcpy(data, bsrc->data, bsrc->data_len);
    *bdst = *bsrc;
    bdst->data = data;
    bdst->m_data = m_data;
    return bdst;
}

bam1_t *bam_dup1(const bam1_t *src) {
    bam1_t *b = bam_init1();
    if (!b) return nullptr;
    *b = *src;
    b->m_data = b->data_len;
    // Cleared at once so that the copy never shares the source's buffer.
    b->data = nullptr;
    if (b->data_len > 0) {
        b->data = static_cast<uint8_t *>(std::malloc(b->data_len));
        if (!b->data) {
            std::free(b);
            return nullptr;
        }
        std::memcpy(b->data, src->data, b->data_len);
    }
    return b;
}

int bam_validate1(const bam_header_t *header, const bam1_t *b) {
    const bam1_core_t &c = b->core;
    if (c.tid < -1 || c.mtid < -1) return 0;
    if (header && (c.tid >= header->n_targets || c.mtid >= header->n_targets)) return 0;
    if (c.l_qname == 0 || b->data_len < bam1_cigar_offset(&c) || !b->data) return 0;
    // The first NUL must be the last byte counted by l_qname: the name "r1" has l_qname 3 and its
    // NUL at index 2. An earlier NUL, or none, fails the check.
    const void *nul = std::memchr(b->data, 0, c.l_qname);
    return nul == b->data + c.l_qname - 1 ? 1 : 0;
}

int bam_aux_type2size(int x) {
    switch (x) {
    case 'A':
    case 'c':
    case 'C':
        return 1;
    case 's':
    case 'S':
        return 2;
    case 'i':
    case 'I':
    case 'f':
    case 'F':
        return 4;
    default:
        return 0;
    }
}
