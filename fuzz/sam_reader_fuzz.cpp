// SAM text (plain or gzip) through the header reader and the record parser.
#include "bam/bam_aux.h"
#include "bam/sam_format.h"
#include "bam/sam_reader.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

ALNKIT_FUZZ_TARGET(sam_reader) {
    MemFile file(fuzz_bytes(data, size));
    tamFilePtr fp(sam_open(file.path()));
    FUZZ_CHECK(fp);
    bamHeaderPtr h(sam_header_read(fp.get()));
    FUZZ_CHECK(h);
    bam1Ptr b(bam_init1());
    kstring_t line{};
    while (sam_read1_checked(fp.get(), h.get(), b.get(), nullptr) >= 0) {
        FUZZ_CHECK(fuzz_record_consistent(b.get()));
        // What the parser accepted, the writer must be able to print.
        FUZZ_CHECK(bam_format1_ks(h.get(), b.get(), BAM_OFDEC, &line) >= 0);
        bam_aux_get(b.get(), "RG");
    }
    std::free(line.s);
}
