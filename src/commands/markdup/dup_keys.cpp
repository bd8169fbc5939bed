#include "commands/markdup/dup_keys.h"

namespace {

constexpr uint8_t kMinScoredQuality = 15;

bool is_clip(uint32_t op) { return op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP; }

}  // namespace

int32_t unclipped_five_prime(const bam1_t *b) {
    const uint32_t *cigar = bam1_cigar(b);
    const uint32_t n = b->core.n_cigar;
    int32_t clipped = 0;
    if (!bam1_strand(b)) {
        for (uint32_t k = 0; k < n && is_clip(bam_cigar_op(cigar[k])); ++k)
            clipped += static_cast<int32_t>(bam_cigar_oplen(cigar[k]));
        return b->core.pos - clipped;
    }
    for (uint32_t k = n; k > 0 && is_clip(bam_cigar_op(cigar[k - 1])); --k)
        clipped += static_cast<int32_t>(bam_cigar_oplen(cigar[k - 1]));
    // The last aligned base; a read without reference-consuming operations
    // ends where it starts.
    const auto end = static_cast<int32_t>(bam_calend(&b->core, cigar));
    return (end > b->core.pos ? end - 1 : b->core.pos) + clipped;
}

read_end read_end_of(const bam1_t *b) {
    return read_end{b->core.tid, unclipped_five_prime(b), bam1_strand(b) ? 1 : 0};
}

uint32_t base_quality_score(const bam1_t *b) {
    const uint8_t *q = bam1_qual(b);
    const int32_t n = b->core.l_qseq;
    if (n <= 0 || q[0] == 0xff) return 0;
    uint32_t s = 0;
    for (int32_t i = 0; i < n; ++i) s += q[i] >= kMinScoredQuality ? q[i] : 0;
    return s;
}
