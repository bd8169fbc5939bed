#include "commands/markdup/dup_keys.h"

#include "base/bits.h"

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
    // Eight qualities at a time in one 64-bit word: a byte's high bit says
    // whether it is at least 15 (its own high bit, or that of b | 0x80
    // minus 15, which borrows from nothing beyond the byte); the kept bytes
    // are summed in 16-bit lanes, which hold the sums of 128 words at most.
    constexpr uint64_t kHigh = 0x8080808080808080ULL, kFifteen = 0x0F0F0F0F0F0F0F0FULL,
                       kLow = 0x00FF00FF00FF00FFULL;
    static_assert(kMinScoredQuality == 15);
    uint32_t s = 0;
    int32_t i = 0;
    while (i + 8 <= n) {
        uint64_t lanes = 0;
        for (int words = 0; words < 128 && i + 8 <= n; ++words, i += 8) {
            const uint64_t w = load_unaligned<uint64_t>(q + i);
            const uint64_t ge = ((((w | kHigh) - kFifteen) | w) & kHigh) >> 7;
            const uint64_t kept = w & (ge * 0xFF);
            lanes += (kept & kLow) + ((kept >> 8) & kLow);
        }
        lanes = (lanes & 0x0000FFFF0000FFFFULL) + ((lanes >> 16) & 0x0000FFFF0000FFFFULL);
        s += static_cast<uint32_t>((lanes & 0xFFFFFFFFULL) + (lanes >> 32));
    }
    for (; i < n; ++i) s += q[i] >= kMinScoredQuality ? q[i] : 0;
    return s;
}
