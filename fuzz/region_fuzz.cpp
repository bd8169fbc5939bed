// Region strings against references whose names hold ":", "-" and ",".
#include <string>

#include "bam/bam_region.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

// Parses each input against one header, built on the first call and kept for later ones; an
// accepted region must name an existing reference and not end before it begins.
ALNKIT_FUZZ_TARGET(region) {
    static bam_header_t *h = fuzz_header_from_text(
        "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:50000\n@SQ\tSN:chr1:100\tLN:10\n"
        "@SQ\tSN:a-b,c\tLN:7\n@SQ\tSN:x\tLN:0\n");
    const std::string s(fuzz_bytes(data, size));
    int tid = 0, beg = 0, end = 0;
    if (bam_parse_region(h, s.c_str(), &tid, &beg, &end) == 0) {
        FUZZ_CHECK(tid >= 0 && tid < h->n_targets);
        FUZZ_CHECK(beg <= end);
    }
}
