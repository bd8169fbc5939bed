// The decompressed BAM stream: magic, header text, reference list, records.
#include "bam/bam.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

ALNKIT_FUZZ_TARGET(bam_reader) {
    MemFile file("");
    fuzz_write_bgzf(file, fuzz_bytes(data, size));
    BGZFPtr fp(bgzf_open(file.path(), "r"));
    FUZZ_CHECK(fp);
    bamHeaderPtr h(bam_header_read(fp.get()));
    // A refused header is a normal outcome; only what the reader accepts has to meet the checks
    // below.
    if (!h) return;
    FUZZ_CHECK(h->text != nullptr && h->text[h->l_text] == '\0');
    for (int32_t i = 0; i < h->n_targets; ++i) FUZZ_CHECK(h->target_name[i] != nullptr);
    bam1Ptr b(bam_init1());
    while (bam_read1(fp.get(), b.get()) >= 0) {
        FUZZ_CHECK(fuzz_record_consistent(b.get()));
        FUZZ_CHECK(bam1_qname(b.get())[b->core.l_qname - 1] == '\0');
        // The results of these three calls are dropped: they run only to show that an accepted
        // record does not make them crash.
        bam_validate1(h.get(), b.get());
        bam_calend(&b->core, bam1_cigar(b.get()));
        bam_cigar2qlen(&b->core, bam1_cigar(b.get()));
    }
}
