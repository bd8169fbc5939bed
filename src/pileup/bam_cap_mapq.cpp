// Mapping-quality cap: a read whose good-quality mismatches and clipping
// are too many for its alignment length to be chance gets a lower ceiling,
// or is judged unreliable.
#include "pileup/bam_cap_mapq.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "pileup/bam_pileup.h"

namespace {

constexpr int kMinMismatchQual = 13;  // bases below this neither count nor cost
constexpr int kMaxMismatchCost = 33;
constexpr int kHardClipCost = 13;     // per base, quality unknown

struct Evidence {
    int mm = 0;       // mismatches
    int64_t q = 0;    // their summed (capped) qualities
    int64_t len = 0;  // alignment length
    int64_t clip_q = 0;
};

Evidence gather(const bam1_t *b, const char *ref, int ref_len) {
    Evidence ev;
    const uint32_t *cigar = bam1_cigar(b);
    const uint8_t *seq = bam1_seq(b), *qual = bam1_qual(b);
    const auto ended = [&](int64_t x) { return x < 0 || x >= ref_len || ref[x] == 0; };
    int64_t x = b->core.pos;
    int y = 0;
    for (uint32_t k = 0; k < b->core.n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]);
        const int l = static_cast<int>(bam_cigar_oplen(cigar[k]));
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            for (int j = 0; j < l; ++j) {
                if (ended(x + j)) return ev;
                const int c1 = bam1_seqi(seq, y + j), c2 = bam_nt16_table[static_cast<uint8_t>(ref[x + j])];
                if (c1 == 15 || c2 == 15) continue;
                const int bq = qual[y + j];
                if (bq >= kMinMismatchQual) {
                    ++ev.len;
                    if (c1 && c1 != c2) {
                        ++ev.mm;
                        ev.q += std::min(bq, kMaxMismatchCost);
                    }
                }
            }
            ev.len += l;
            x += l;
            y += l;
        } else if (op == BAM_CDEL) {
            for (int j = 0; j < l; ++j)
                if (ended(x + j)) return ev;
            x += l;
        } else if (op == BAM_CSOFT_CLIP) {
            for (int j = 0; j < l; ++j) ev.clip_q += qual[y + j];
            y += l;
        } else if (op == BAM_CHARD_CLIP) {
            ev.clip_q += static_cast<int64_t>(kHardClipCost) * l;
        } else if (op == BAM_CINS) {
            y += l;
        } else if (op == BAM_CREF_SKIP) {
            x += l;
        }
    }
    return ev;
}

// ln of len^mm / mm!, the number of ways (roughly) to place mm mismatches
// in len bases. The product is taken as it is, unless it overflows.
double log_placements(int mm, int64_t len) {
    double p = 1.0;
    for (int i = 1; i <= mm; ++i) p *= static_cast<double>(len) / i;
    if (std::isfinite(p)) return std::log(p);
    double s = 0.0;
    for (int i = 1; i <= mm; ++i) s += std::log(static_cast<double>(len) / i);
    return s;
}

}  // namespace

int bam_cap_mapQ(const bam1_t *b, const char *ref, int ref_len, int thres) {
    if (!pileup_read_has_bases(b)) return -1;
    if (!ref) ref_len = 0;
    const int T = thres < 0 ? 40 : thres;
    const Evidence ev = gather(b, ref, ref_len);
    double t = static_cast<double>(ev.q) - 4.343 * log_placements(ev.mm, ev.len) + static_cast<double>(ev.clip_q) / 5;
    if (t > T) return -1;
    if (T == 0) return 0;
    if (t < 0) t = 0;
    return static_cast<int>(std::sqrt((T - t) / T) * T + .499);
}
