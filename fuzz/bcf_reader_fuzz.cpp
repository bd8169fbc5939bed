// The decompressed BCF stream: header blocks, then records with their
// per-sample values. Whatever the reader accepts is written again and must
// come out as the very bytes it was read from.
#include <cstring>
#include <string>

#include "bcf/bcf.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

namespace {

std::string inflated(const char *path) {
    BGZFPtr fp(bgzf_open(path, "r"));
    FUZZ_CHECK(fp);
    std::string out;
    char buf[4096];
    int64_t n;
    while ((n = bgzf_read(fp.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // A read error is negative and must not pass for the end of the data.
    FUZZ_CHECK(n == 0);
    return out;
}

void check_header(const bcf_hdr_t *h) {
    FUZZ_CHECK(h->l_nm == 0 || h->name[h->l_nm - 1] == '\0');
    FUZZ_CHECK(h->l_smpl == 0 || h->sname[h->l_smpl - 1] == '\0');
    FUZZ_CHECK(h->txt != nullptr && h->txt[h->l_txt] == '\0');
    // The checks above that each block ends in NUL bound the strlen calls here; each name's own
    // NUL must lie inside its block too.
    for (int32_t i = 0; i < h->n_ref; ++i)
        FUZZ_CHECK(h->ns[i] >= h->name && h->ns[i] + std::strlen(h->ns[i]) < h->name + h->l_nm);
    for (int32_t i = 0; i < h->n_smpl; ++i)
        FUZZ_CHECK(h->sns[i] >= h->sname && h->sns[i] + std::strlen(h->sns[i]) < h->sname + h->l_smpl);
}

void check_record(const bcf_hdr_t *h, const bcf1_t *b) {
    FUZZ_CHECK(b->tid >= 0 && b->tid < h->n_ref);
    // A second NUL follows the string block, which is why `l_str` must stay below `m_str`.
    FUZZ_CHECK(b->l_str > 0 && b->l_str < b->m_str && b->str[b->l_str - 1] == '\0' && b->str[b->l_str] == '\0');
    const char *end = b->str + b->l_str;
    for (const char *f : {b->ref, b->alt, b->flt, b->info, b->fmt}) FUZZ_CHECK(f > b->str && f < end);
    FUZZ_CHECK(b->n_gi >= 1 && b->n_gi <= b->m_gi && b->n_alleles >= 1 && b->n_smpl == h->n_smpl);
    // Summing touches each byte of the per-sample data, so a length that overstates the buffer
    // leads to a read past its end.
    size_t sum = 0;
    for (int i = 0; i < b->n_gi; ++i)
        for (int64_t k = 0; k < static_cast<int64_t>(b->gi[i].len) * b->n_smpl; ++k) sum += b->gi[i].data[k];
    fuzz_sink = sum;
}

}  // namespace

ALNKIT_FUZZ_TARGET(bcf_reader) {
    const std::string_view input = fuzz_bytes(data, size);
    MemFile in("");
    fuzz_write_bgzf(in, input);
    bcfPtr bp(bcf_open(in.path(), "r"));
    FUZZ_CHECK(bp);
    bcfHdrPtr h(bcf_hdr_read(bp.get()));
    if (!h) return;
    check_header(h.get());

    MemFile out("");
    bcf_t *w = bcf_open(out.path(), "wu");
    FUZZ_CHECK(w);
    int64_t consumed = bcf_hdr_write(w, h.get());
    FUZZ_CHECK(consumed == 16 + static_cast<int64_t>(h->l_nm) + h->l_smpl + h->l_txt);
    bcf1Ptr b(bcf_init1());
    int r;
    while ((r = bcf_read(bp.get(), h.get(), b.get())) >= 0) {
        check_record(h.get(), b.get());
        // `r` is 4 more than bcf_write returns for the same record; the total is the length of
        // input accepted so far.
        consumed += r;
        FUZZ_CHECK(bcf_write(w, h.get(), b.get()) == r - 4);
    }
    FUZZ_CHECK(r == -1 || r == -2);
    FUZZ_CHECK(bcf_close(w) == 0);
    // The close above must come first so that buffered output reaches the file. Input after the
    // last accepted record is left out of the comparison.
    FUZZ_CHECK(inflated(out.path()) == input.substr(0, static_cast<size_t>(consumed)));
}
