// Region files: region strings and BED lines against references whose names
// hold ":", "-" and ",".
#include <string>
#include <vector>

#include "bam/bam_region_list.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

ALNKIT_FUZZ_TARGET(region_list) {
    // Built on the first run and kept for later inputs. The name "chr1:100" can also be read as a
    // position on chr1, and x has length 0.
    static bam_header_t *h = fuzz_header_from_text(
        "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:50000\n@SQ\tSN:chr1:100\tLN:10\n"
        "@SQ\tSN:a-b,c\tLN:7\n@SQ\tSN:x\tLN:0\n");
    RegionList list;
    if (!list.add_lines("fuzz", "input", fuzz_bytes(data, size))) return;
    std::vector<bam_region_t> out;
    if (list.resolve("fuzz", h, &out)) {
        // Success means one region per listed entry; beg equal to end is allowed.
        FUZZ_CHECK(out.size() == list.size());
        for (const bam_region_t &r : out) FUZZ_CHECK(r.tid >= 0 && r.tid < h->n_targets && r.beg <= r.end);
    }
}
