// VCF text (plain or gzip) as mpileup --vcf writes it, read back into BCF
// headers and records: whatever the reader accepts must hold together as a
// record the BCF writer could write.
#include <cstring>
#include <string>

#include "bcf/vcf_read.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

ALNKIT_FUZZ_TARGET(vcf_reader) {
    MemFile in(fuzz_bytes(data, size));
    vcfReaderPtr vr(vcf_open(in.path()));
    FUZZ_CHECK(vr);
    bcfHdrPtr h(vcf_hdr_read(vr.get()));
    if (!h) return;
    FUZZ_CHECK(h->txt != nullptr && h->n_ref >= 0 && h->n_smpl >= 0);
    bcf1Ptr b(bcf_init1());
    int r;
    size_t sum = 0;
    while ((r = vcf_read(vr.get(), h.get(), b.get())) >= 0) {
        FUZZ_CHECK(b->tid >= 0 && b->tid < h->n_ref && b->pos >= 0);
        FUZZ_CHECK(b->l_str > 0 && b->l_str < b->m_str && b->str[b->l_str - 1] == '\0');
        const char *end = b->str + b->l_str;
        for (const char *f : {b->ref, b->alt, b->flt, b->info, b->fmt}) FUZZ_CHECK(f > b->str && f < end);
        FUZZ_CHECK(b->n_smpl == h->n_smpl && b->n_gi >= 1 && b->n_gi <= b->m_gi);
        for (int i = 0; i < b->n_gi; ++i)
            for (int64_t k = 0; k < static_cast<int64_t>(b->gi[i].len) * b->n_smpl; ++k) sum += b->gi[i].data[k];
        sum += std::strlen(h->ns[b->tid]);
    }
    fuzz_sink = sum;
    FUZZ_CHECK(r == -1 || r == -2);
}
