// The BCF stream, its header and the record writer.
#include "bcf/bcf.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kMagic[4] = {'B', 'C', 'F', '\4'};

bool failed(const BGZF *fp) { return (fp->errcode & (BGZF_ERR_ZLIB | BGZF_ERR_IO)) != 0; }

// With worker threads bgzf_write accepts everything and keeps failures in
// errcode, so both are looked at.
bool put(BGZF *fp, const void *p, int64_t n) {
    assert(n == 0 || p != nullptr);
    return (n == 0 || bgzf_write(fp, p, n) == n) && !failed(fp);
}

template <typename T>
bool put_value(BGZF *fp, T v) {
    return put(fp, &v, sizeof v);
}

// Length-prefixed block of the header.
bool put_block(BGZF *fp, int32_t len, const char *bytes) { return put_value(fp, len) && put(fp, bytes, len); }

// Starts of the NUL-terminated names in a block: the block's start and
// every position after a NUL inside it. Returns the number of names.
int32_t index_names(const char *block, int32_t len, char ***starts) {
    std::free(*starts);
    *starts = nullptr;
    if (!block || len <= 0) return 0;
    int32_t n = 0;
    for (int32_t i = 0; i < len; ++i) n += block[i] == '\0';
    if (n == 0) return 0;
    auto *s = static_cast<char **>(std::malloc(sizeof(char *) * static_cast<size_t>(n)));
    assert(s != nullptr);
    // Only names that end inside the block are listed, so every entry
    // points at a terminated string.
    s[0] = const_cast<char *>(block);
    for (int32_t i = 0, k = 1; i + 1 < len && k < n; ++i)
        if (block[i] == '\0') s[k++] = const_cast<char *>(block + i + 1);
    *starts = s;
    return n;
}

}  // namespace

bcf_t *bcf_open(const char *fn, const char *mode) {
    const bool write = std::strchr(mode, 'w') != nullptr;
    BGZF *fp = write ? bgzf_open_cli(fn, mode) : bgzf_open_cli(fn, "r");
    if (!fp) return nullptr;
    auto *bp = static_cast<bcf_t *>(std::calloc(1, sizeof(bcf_t)));
    if (!bp) {
        bgzf_close(fp);
        return nullptr;
    }
    bp->fp = fp;
    bp->eof_marker = write ? -1 : bgzf_check_EOF(fp);
    return bp;
}

int bcf_close(bcf_t *bp) {
    if (!bp) return 0;
    const int ret = bgzf_close(bp->fp);
    std::free(bp);
    return ret;
}

int bcf_hdr_write(bcf_t *bp, const bcf_hdr_t *h) {
    if (!bp || !h) return -1;
    BGZF *fp = bp->fp;
    const bool ok = put(fp, kMagic, sizeof kMagic) && put_block(fp, h->l_nm, h->name) &&
                    put_block(fp, h->l_smpl, h->sname) && put_block(fp, h->l_txt, h->txt);
    // The first record starts a block of its own.
    if (!ok || bgzf_flush(fp) != 0) return -1;
    return h->l_nm + h->l_smpl + h->l_txt + 16;
}

int bcf_hdr_sync(bcf_hdr_t *h) {
    if (!h) return -1;
    h->n_ref = index_names(h->name, h->l_nm, &h->ns);
    h->n_smpl = index_names(h->sname, h->l_smpl, &h->sns);
    return 0;
}

void bcf_hdr_destroy(bcf_hdr_t *h) {
    if (!h) return;
    std::free(h->name);
    std::free(h->sname);
    std::free(h->txt);
    std::free(h->ns);
    std::free(h->sns);
    std::free(h);
}

bcf1_t *bcf_init1() { return static_cast<bcf1_t *>(std::calloc(1, sizeof(bcf1_t))); }

namespace {

// The record's layout, through put(bytes, n) -> bool: the fixed fields, the
// text block and every FORMAT slot's values. The value bytes written, or -1.
template <typename Put>
int64_t put_record(const bcf_hdr_t *h, const bcf1_t *b, Put put) {
    auto value = [&](auto v) { return put(&v, sizeof v); };
    bool ok = value(b->tid) && value(b->pos) && value(b->qual) && value(b->l_str) && put(b->str, b->l_str);
    int64_t values = 0;
    for (int i = 0; ok && i < b->n_gi; ++i) {
        const bcf_ginfo_t &slot = b->gi[i];
        // bcf_sync sized the data for the record's own samples.
        assert(slot.len == 0 || b->n_smpl >= h->n_smpl);
        const int64_t bytes = static_cast<int64_t>(slot.len) * h->n_smpl;
        ok = put(slot.data, bytes);
        values += bytes;
    }
    return ok ? values : -1;
}

// The bytes put_record puts.
int64_t record_size(const bcf_hdr_t *h, const bcf1_t *b) {
    int64_t size = 16 + static_cast<int64_t>(b->l_str);
    for (int i = 0; i < b->n_gi; ++i) size += static_cast<int64_t>(b->gi[i].len) * h->n_smpl;
    return size;
}

}  // namespace

int bcf_write(bcf_t *bp, const bcf_hdr_t *h, const bcf1_t *b) {
    if (!bp || !h || !b) return -1;
    BGZF *fp = bp->fp;
    // A record that fits a block starts one rather than straddling two, so
    // that every block that follows a short one starts with a record: a
    // reader can find the last records from the last blocks alone, and
    // record blocks can be spliced after another file's header.
    bgzf_flush_try(fp, record_size(h, b));  // -1 also when no flush was needed: errcode tells
    if (failed(fp)) return -1;
    const int64_t values = put_record(h, b, [fp](const void *p, int64_t n) { return put(fp, p, n); });
    if (values < 0) return -1;
    // The count leaves out one of the four leading words; callers only look
    // at its sign.
    return static_cast<int>(12 + b->l_str + values);
}

int bcf_append(kstring_t *s, const bcf_hdr_t *h, const bcf1_t *b) {
    if (!s || !h || !b) return -1;
    // Room for the whole record first, so that its pieces are copied in
    // without a growth check each.
    if (ks_resize(s, s->l + static_cast<size_t>(record_size(h, b)) + 1) != 0) return -1;
    char *at = s->s + s->l;
    const int64_t values = put_record(h, b, [&at](const void *p, int64_t n) {
        assert(n == 0 || p != nullptr);
        if (n > 0) std::memcpy(at, p, static_cast<size_t>(n));
        at += n;
        return true;
    });
    s->l = static_cast<size_t>(at - s->s);
    s->s[s->l] = '\0';
    return static_cast<int>(12 + b->l_str + values);
}

int bcf_destroy(bcf1_t *b) {
    if (!b) return -1;
    std::free(b->str);
    for (int i = 0; i < b->m_gi; ++i) std::free(b->gi[i].data);
    std::free(b->gi);
    std::free(b->ploidy);
    std::free(b);
    return 0;
}
