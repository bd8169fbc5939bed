#include "commands/markdup/dup_mark.h"

#include <cstdio>

#include "commands/markdup/dup_scan.h"
#include "commands/record_check.h"

namespace {

constexpr const char *kWho = "markdup";

int input_changed() {
    std::fprintf(stderr, "[%s] the input changed while it was read.\n", kWho);
    return -1;
}

}  // namespace

int dup_mark_records(BGZF *in, const bam_header_t *h, const dup_marks &marks, uint64_t n_records, bool remove,
                     BGZF *out) {
    bam1Ptr rec(bam_init1());
    if (!rec) return -1;
    bam1_t *b = rec.get();
    uint64_t i = 0;
    int r;
    for (; (r = bam_read1_checked(in, h, b, kWho)) >= 0; ++i) {
        if (i == n_records) return input_changed();
        const bool other = (b->core.flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) != 0;
        const bool dup = other ? marks.other_alignment(dup_name_hash(b)) : marks.record(i);
        if (dup && remove) continue;
        if (dup)
            b->core.flag |= BAM_FDUP;
        else
            b->core.flag &= static_cast<uint16_t>(~BAM_FDUP);
        if (bam_write1_checked(out, b, kWho) < 0) return -1;
    }
    if (r < -1) return -1;
    if (i != n_records) return input_changed();
    return 0;
}
