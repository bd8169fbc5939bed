#include "bam/bam_color.h"

#include <cstring>
#include <string_view>

#include "bam/bam_aux.h"

namespace {

// The Z value of `tag`, or an empty view when there is none.
std::string_view z_tag(const bam1_t *b, const char tag[2]) {
    const uint8_t *s = bam_aux_get(b, tag);
    if (!s || *s != 'Z') return {};
    return bam_aux2Z(s);
}

// Length of a leading hard clip: reverse-strand colours are indexed from the
// end of the original read, which the clipped bases still belong to.
int leading_hard_clip(const bam1_t *b) {
    if (b->core.n_cigar == 0) return 0;
    uint32_t op;
    std::memcpy(&op, bam1_cigar(b), sizeof op);
    return bam_cigar_op(op) == BAM_CHARD_CLIP ? static_cast<int>(bam_cigar_oplen(op)) : 0;
}

// Index into the tag string for read position i; -1 when outside it.
long tag_index(const bam1_t *b, std::string_view t, int i, int forward_offset) {
    const long len = static_cast<long>(t.size());
    const long k = bam1_strand(b) ? len - 1 - i - leading_hard_clip(b) : static_cast<long>(i) + forward_offset;
    return k >= 0 && k < len ? k : -1;
}

char base_at(const bam1_t *b, long i) { return bam_nt16_rev_table[bam1_seqi(bam1_seq(b), static_cast<int>(i))]; }

}  // namespace

int bam_aux_nt2int(char a) {
    switch (a) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    default: return 4;
    }
}

char bam_aux_ntnt2cs(char a, char b) {
    const int x = bam_aux_nt2int(a), y = bam_aux_nt2int(b);
    if (x == 4 || y == 4) return '4';
    return "0123"[x ^ y];
}

char bam_aux_getCSi(const bam1_t *b, int i) {
    const std::string_view cs = z_tag(b, "CS");
    if (cs.empty() || i < 0 || i >= b->core.l_qseq) return 0;
    const long k = tag_index(b, cs, i, 1);
    return k < 0 ? 0 : cs[k];
}

char bam_aux_getCQi(const bam1_t *b, int i) {
    const std::string_view cq = z_tag(b, "CQ");
    if (cq.empty() || i < 0 || i >= b->core.l_qseq) return 0;
    const long k = tag_index(b, cq, i, 0);
    return k < 0 ? 0 : cq[k];
}

char bam_aux_getCEi(const bam1_t *b, int i) {
    const std::string_view cs = z_tag(b, "CS");
    const long n = b->core.l_qseq;
    if (cs.empty() || i < 0 || i >= n) return 0;
    const long k = tag_index(b, cs, i, 1);
    if (k < 0) return 0;
    char prev;
    if (!bam1_strand(b)) {
        if (i == 0) prev = cs[0];
        else prev = base_at(b, i - 1);
    } else if (k == 1) {
        prev = "TGCAN"[bam_aux_nt2int(cs[0])];
    } else {
        if (i + 1 >= n) return 0;
        prev = base_at(b, i + 1);
    }
    const char colour = cs[k];
    return colour == bam_aux_ntnt2cs(prev, base_at(b, i)) ? '-' : colour;
}
