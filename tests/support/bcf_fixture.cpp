/*
 * Builds BCF headers and records from strings, writes them through the library, and flattens
 * records into byte strings that can be compared directly. Text goes in as NUL-terminated fields
 * joined into one block, and a library sync call then derives the parsed members from that block,
 * so the block and its length must be set first. Reading flattens each record at once, because the
 * record object is reused.
 */
#include "support/bcf_fixture.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Allocates with malloc because the C structures own these buffers. The NUL added here lies
// outside the length callers record, and it makes an empty string a valid one-byte buffer.
char *copy_bytes(const std::string &s) {
    auto *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (!p) throw std::bad_alloc();
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

// Terminates each name rather than separating them: {"a", "bc"} gives the five bytes "a\0bc\0",
// and an empty list gives nothing.
std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const auto &n : names) out += n + '\0';
    return out;
}

template <typename T>
void append_value(std::string &out, T v) {
    out.append(reinterpret_cast<const char *>(&v), sizeof v);
}

}  // namespace

bcfHdrPtr make_bcf_header(const std::vector<std::string> &refs, const std::vector<std::string> &samples,
                          const std::string &txt) {
    bcfHdrPtr h(static_cast<bcf_hdr_t *>(std::calloc(1, sizeof(bcf_hdr_t))));
    const std::string nm = joined(refs), sm = joined(samples);
    h->l_nm = static_cast<int32_t>(nm.size());
    h->name = copy_bytes(nm);
    h->l_smpl = static_cast<int32_t>(sm.size());
    h->sname = copy_bytes(sm);
    // The text length counts its NUL; the two name blocks already include theirs through joined().
    h->l_txt = static_cast<int32_t>(txt.size() + 1);
    h->txt = copy_bytes(txt);
    // Derives the name arrays and counts from the blocks, so it has to follow all the assignments
    // above.
    bcf_hdr_sync(h.get());
    return h;
}

std::string bcf_text_block(const BcfText &f) {
    std::string s;
    for (const auto &field : f) s += field + '\0';
    return s;
}

bcf1Ptr make_bcf_record(int32_t tid, int32_t pos, const std::string &block, int n_smpl, bool *synced) {
    bcf1Ptr b(bcf_init1());
    b->tid = tid;
    b->pos = pos;
    b->n_smpl = n_smpl;
    b->l_str = static_cast<int32_t>(block.size());
    // Capacity is one more than the length, matching the NUL that copy_bytes adds.
    b->m_str = b->l_str + 1;
    b->str = copy_bytes(block);
    const bool ok = bcf_sync(b.get()) == 0;
    if (synced) *synced = ok;
    // A block that does not parse is returned without values, since the slots and their sizes come
    // from the sync.
    if (!ok) return b;
    // Each slot holds `len` bytes per sample. The value is cut to 8 bits: slot 2, offset 4, pos
    // 200 gives 62 + 28 + 200 = 290, stored as 34.
    for (int i = 0; i < b->n_gi; ++i)
        for (int k = 0; k < b->gi[i].len * n_smpl; ++k)
            b->gi[i].data[k] = static_cast<uint8_t>(31 * i + 7 * k + pos);
    return b;
}

bcf1Ptr make_bcf_record(int32_t tid, int32_t pos, const BcfText &f, int n_smpl) {
    bool synced;
    bcf1Ptr b = make_bcf_record(tid, pos, bcf_text_block(f), n_smpl, &synced);
    if (!synced) throw std::invalid_argument("record text does not parse");
    return b;
}

std::string bcf_record_bytes(const bcf1_t *b, int n_smpl) {
    std::string out;
    append_value(out, b->tid);
    append_value(out, b->pos);
    append_value(out, b->qual);
    // Writing the length before the text, and the counts before the slots, keeps different records
    // from running together into the same bytes.
    append_value(out, b->l_str);
    out.append(b->str, static_cast<size_t>(b->l_str));
    append_value(out, b->n_alleles);
    append_value(out, b->n_gi);
    for (int i = 0; i < b->n_gi; ++i) {
        const bcf_ginfo_t &g = b->gi[i];
        append_value(out, g.fmt);
        append_value(out, g.len);
        out.append(reinterpret_cast<const char *>(g.data), static_cast<size_t>(g.len) * n_smpl);
    }
    return out;
}

std::string bcf_header_layout(const std::vector<std::string> &refs, const std::vector<std::string> &samples,
                              const std::string &txt) {
    // The explicit size takes the four magic bytes without the literal's own NUL.
    std::string out("BCF\4", 4);
    for (const std::string &block : {joined(refs), joined(samples), txt + '\0'}) {
        append_value(out, static_cast<int32_t>(block.size()));
        out += block;
    }
    return out;
}

bool write_bcf(const std::string &path, const bcf_hdr_t *h, const std::vector<const bcf1_t *> &records,
               const char *mode) {
    bcf_t *bp = bcf_open(path.c_str(), mode);
    if (!bp) return false;
    bool ok = bcf_hdr_write(bp, h) >= 0;
    // The write stands left of the &&, so later records are still written after a failure, and
    // `ok` remembers it.
    for (const bcf1_t *b : records) ok = bcf_write(bp, h, b) >= 0 && ok;
    return bcf_close(bp) == 0 && ok;
}

BcfContents read_bcf(const std::string &path) {
    BcfContents c;
    bcfPtr bp(bcf_open(path.c_str(), "r"));
    if (!bp) return c;
    c.header.reset(bcf_hdr_read(bp.get()));
    if (!c.header) return c;
    bcf1Ptr b(bcf_init1());
    // The next read overwrites `b`, so its contents are turned into a string before the loop goes
    // on.
    while ((c.last = bcf_read(bp.get(), c.header.get(), b.get())) >= 0)
        c.records.push_back(bcf_record_bytes(b.get(), c.header->n_smpl));
    return c;
}
