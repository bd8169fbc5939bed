// A .fai index and a FASTA file in one input (split at the first NUL): the
// index is read and fetched from; the FASTA is also indexed itself and its
// index saved, read back and fetched from.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "index/faidx.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

namespace {

// Short windows only: a long sequence is legitimately fetched whole, and
// the allocation that takes says nothing about the parser.
void fetch_some(const faidx_t *fai) {
    for (int i = 0; i < fai->n && i < 8; ++i) {
        const char *name = fai->name[i];
        const faidx1_t &e = kh_val(fai->hash, kh_get(fai->hash, name));
        int len = -1;
        for (auto [beg, end] : {std::pair{0, 60}, std::pair{57, 130}, std::pair{-5, 3}, std::pair{1000, 999}}) {
            char *s = faidx_fetch_seq(fai, name, beg, end, &len);
            if (s != nullptr) {
                FUZZ_CHECK(len >= 0 && std::strlen(s) == static_cast<size_t>(len));
                FUZZ_CHECK(len <= e.len);
            } else {
                FUZZ_CHECK(len == 0);
            }
            std::free(s);
        }
        const std::string region = std::string(name) + ":2-70";
        std::free(fai_fetch(fai, region.c_str(), &len));
    }
}

void with_fasta(faidx_t *fai, const MemFile &fasta) {
    fai->rz = razf_open(fasta.path(), "r");
    FUZZ_CHECK(fai->rz != nullptr);
    fetch_some(fai);
}

}  // namespace

ALNKIT_FUZZ_TARGET(fai) {
    std::string_view rest = fuzz_bytes(data, size);
    const std::string index_text(fuzz_split(rest));
    MemFile fasta(rest);

    FILE *in = fmemopen(const_cast<char *>(index_text.data()), index_text.size(), "r");
    if (in != nullptr) {
        if (faidx_ptr fai{fai_read(in)}) with_fasta(fai.get(), fasta);
        std::fclose(in);
    }

    RazfPtr rz(razf_open(fasta.path(), "r"));
    FUZZ_CHECK(rz);
    faidx_ptr built(fai_build_core(rz.get()));
    if (!built) return;
    char *text = nullptr;
    size_t text_len = 0;
    FILE *out = open_memstream(&text, &text_len);
    FUZZ_CHECK(out && fai_save(built.get(), out) == 0);
    std::fclose(out);
    FILE *back = fmemopen(text, text_len, "r");
    faidx_ptr reread(back ? fai_read(back) : nullptr);
    if (back) std::fclose(back);
    std::free(text);
    // What the builder saves, the reader takes, unless a name holds a byte
    // that is not graphic: the builder ends names at white space only, the
    // reader at any such byte.
    bool graphic_names = true;
    for (int i = 0; i < built->n; ++i)
        for (const char *p = built->name[i]; *p; ++p) graphic_names &= std::isgraph(static_cast<unsigned char>(*p)) != 0;
    if (!graphic_names) return;
    FUZZ_CHECK(reread && reread->n == built->n);
    with_fasta(reread.get(), fasta);
}
