/*
 * Packs a column's usable bases into 16-bit words in pileup order, reusing the caller's vector.
 */
#include "pileup/column_bases.h"

#include <algorithm>

int column_bases(const bam_pileup1_t *plp, int n, int min_baseQ, std::vector<uint16_t> *bases) {
    bases->clear();
    for (int i = 0; i < n; ++i) {
        const bam_pileup1_t &p = plp[i];
        if (!pileup_has_base(p)) continue;
        const int baseQ = bam1_qual(p.b)[p.qpos];
        // Tests base quality alone: a base of quality 30 with mapping quality 0 stays, entering as
        // 4.
        if (baseQ < min_baseQ) continue;
        const int base = bam_nt16_nt4_table[bam1_seqi(bam1_seq(p.b), p.qpos)];
        if (base > 3) continue;
        const int q = std::clamp(std::min(baseQ, static_cast<int>(p.b->core.qual)), 4, 63);
        // Quality 20, reverse strand, G: 640 + 16 + 2 = 658.
        bases->push_back(static_cast<uint16_t>(q << 5 | (bam1_strand(p.b) ? 1 : 0) << 4 | base));
    }
    return static_cast<int>(bases->size());
}
