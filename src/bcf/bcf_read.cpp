// Reading BCF back: the header and the records as bcf_hdr_write and
// bcf_write lay them out. Nothing read from the file is trusted: lengths
// are checked before they index anything, and buffers grow only as bytes
// arrive, so a corrupt length in a short file costs no more memory than the
// file holds.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bits.h"
#include "bcf/bcf_internal.h"

namespace {

constexpr char kMagic[4] = {'B', 'C', 'F', '\4'};
constexpr int64_t kReadChunk = 1 << 16;
constexpr int kFixedSize = 16;  // tid, pos, qual, l_str

bool read_exact(BGZF *fp, void *p, int64_t n) { return n == 0 || bgzf_read(fp, p, n) == n; }

// Reads n bytes into the malloc'ed buffer *buf of *cap bytes. Until the
// last piece has arrived the buffer holds at most twice what has arrived
// (or one chunk); then it is given final_cap (>= n) bytes.
bool read_growing(BGZF *fp, uint8_t **buf, int64_t *cap, int64_t n, int64_t final_cap) {
    int64_t got = 0;
    for (;;) {
        const int64_t want = std::min(n - got, std::max(kReadChunk, got));
        const int64_t need = got + want == n ? final_cap : got + want;
        if (need > *cap) {
            auto *p = static_cast<uint8_t *>(std::realloc(*buf, static_cast<size_t>(need)));
            if (!p) return false;
            *buf = p;
            *cap = need;
        }
        if (!read_exact(fp, *buf + got, want)) return false;
        got += want;
        if (got == n) return true;
    }
}

// One length-prefixed block of the header, kept with a NUL after it. Names
// and text alike end with a NUL of their own, or the block is corrupt.
bool read_block(BGZF *fp, int32_t *len, char **block) {
    if (!read_exact(fp, len, sizeof *len) || *len < 0 || *len == INT32_MAX) return false;
    int64_t cap = 0;
    auto *buf = reinterpret_cast<uint8_t *>(*block);
    const bool ok = read_growing(fp, &buf, &cap, *len, static_cast<int64_t>(*len) + 1);
    *block = reinterpret_cast<char *>(buf);
    if (!ok) return false;
    (*block)[*len] = '\0';
    return *len == 0 || (*block)[*len - 1] == '\0';
}

int bad_record(const char *why) {
    std::fprintf(stderr, "[bcf_read] %s\n", why);
    return -2;
}

int end_of_stream(const bcf_t *bp) {
    if (bp->eof_marker == 0)
        return bad_record("the input ends without the BGZF end-of-file marker; it is probably truncated.");
    return -1;
}

// The text block, with a NUL after its l_str bytes so that no field runs
// past the buffer.
bool read_text(BGZF *fp, bcf1_t *b) {
    int64_t cap = b->m_str;
    uint8_t *buf = reinterpret_cast<uint8_t *>(b->str);
    const int64_t n = b->l_str;
    const bool ok = read_growing(fp, &buf, &cap, n, std::min<int64_t>(kroundup_pow2(n + 1), INT32_MAX));
    b->str = reinterpret_cast<char *>(buf);
    b->m_str = static_cast<int32_t>(cap);
    if (!ok) return false;
    b->str[n] = '\0';
    return true;
}

}  // namespace

bcf_hdr_t *bcf_hdr_read(bcf_t *bp) {
    assert(bp != nullptr);
    char magic[sizeof kMagic];
    if (bgzf_read(bp->fp, magic, sizeof magic) != static_cast<int64_t>(sizeof magic) ||
        std::memcmp(magic, kMagic, sizeof magic) != 0) {
        std::fprintf(stderr, "[bcf_hdr_read] invalid BCF header (this is not a BCF file).\n");
        return nullptr;
    }
    bcfHdrPtr h(static_cast<bcf_hdr_t *>(std::calloc(1, sizeof(bcf_hdr_t))));
    if (!h || !read_block(bp->fp, &h->l_nm, &h->name) || !read_block(bp->fp, &h->l_smpl, &h->sname) ||
        !read_block(bp->fp, &h->l_txt, &h->txt)) {
        std::fprintf(stderr, "[bcf_hdr_read] truncated or corrupt BCF header.\n");
        return nullptr;
    }
    bcf_hdr_sync(h.get());
    return h.release();
}

int bcf_read(bcf_t *bp, const bcf_hdr_t *h, bcf1_t *b) {
    assert(bp != nullptr && h != nullptr && b != nullptr);
    BGZF *fp = bp->fp;
    uint8_t fixed[kFixedSize];
    const int64_t got = bgzf_read(fp, fixed, sizeof fixed);
    if (got == 0) return end_of_stream(bp);
    if (got != kFixedSize) return bad_record("truncated BCF record.");
    b->tid = load_unaligned<int32_t>(fixed);
    b->pos = load_unaligned<int32_t>(fixed + 4);
    b->qual = load_unaligned<float>(fixed + 8);
    b->l_str = load_unaligned<int32_t>(fixed + 12);
    if (b->tid < 0 || b->tid >= h->n_ref) return bad_record("corrupt BCF record: its reference is not in the header.");
    if (b->l_str <= 0 || b->l_str == INT32_MAX) return bad_record("corrupt BCF record: impossible text length.");
    if (!read_text(fp, b)) return bad_record("truncated BCF record.");
    if (b->str[b->l_str - 1] != '\0') return bad_record("corrupt BCF record: its text does not end with a NUL.");

    // As in a fresh record, keys outside the size table have no values.
    b->n_smpl = h->n_smpl;
    for (int i = 0; i < b->m_gi; ++i) b->gi[i].len = 0;
    if (bcf_sync_layout(b) != 0) return -2;
    int64_t values = 0;
    for (int i = 0; i < b->n_gi; ++i) {
        bcf_ginfo_t &slot = b->gi[i];
        const int64_t bytes = static_cast<int64_t>(slot.len) * b->n_smpl;
        int64_t cap = 0;
        if (!read_growing(fp, &slot.data, &cap, bytes, bytes)) return bad_record("truncated BCF record.");
        values += bytes;
    }
    return static_cast<int>(std::min<int64_t>(kFixedSize + b->l_str + values, INT_MAX));
}
