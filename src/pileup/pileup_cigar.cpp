// The per-read CIGAR state: an index into the operations and the reference
// and query offsets where that operation starts, moved forward as columns
// advance, so each column costs O(1) per read rather than O(read length).
#include "pileup/pileup_cigar.h"

#include <climits>
#include <cstdint>

namespace {

bool takes_ref(uint32_t op) { return (bam_cigar_type(op) & 2) != 0; }
bool is_match(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }
bool query_only(uint32_t op) { return op == BAM_CINS || op == BAM_CSOFT_CLIP; }

// Query offsets wrap rather than overflow on absurd CIGARs; they are only
// meaningful for CIGARs that agree with the sequence anyway.
int add_len(int y, uint32_t len) { return static_cast<int>(static_cast<uint32_t>(y) + len); }

// First visit: the first M, D, = or X, with the query bases before it. No
// reference-skip comes before it: such reads are not linked.
void first_visit(cstate_t &s, const uint32_t *cigar, int n, int32_t rpos) {
    s.x = rpos;
    s.y = 0;
    int k = 0;
    if (n > 1) {
        for (; k < n; ++k) {
            const uint32_t op = bam_cigar_op(cigar[k]);
            if (is_match(op) || op == BAM_CDEL) break;
            if (query_only(op)) s.y = add_len(s.y, bam_cigar_oplen(cigar[k]));
        }
    }
    s.k = k;
}

// Steps past every operation that ends before pos. Looping rather than
// taking one step per column keeps zero-length operations from holding a
// column they do not cover.
bool advance_to(cstate_t &s, const uint32_t *cigar, int n, int32_t pos) {
    while (s.k < n) {
        const uint32_t op = bam_cigar_op(cigar[s.k]), len = bam_cigar_oplen(cigar[s.k]);
        if (static_cast<int64_t>(pos) - s.x < len) return true;
        if (is_match(op)) s.y = add_len(s.y, len);
        s.x += static_cast<int>(len);
        int k = s.k + 1;
        for (; k < n && !takes_ref(bam_cigar_op(cigar[k])); ++k)
            if (query_only(bam_cigar_op(cigar[k]))) s.y = add_len(s.y, bam_cigar_oplen(cigar[k]));
        s.k = k;
    }
    return false;
}

// The indel that follows operation k, seen from its last base.
int following_indel(const uint32_t *cigar, int n, int k) {
    if (k + 1 >= n) return 0;
    const uint32_t op = bam_cigar_op(cigar[k + 1]), len = bam_cigar_oplen(cigar[k + 1]);
    if (op == BAM_CDEL) return -static_cast<int>(len);
    if (op == BAM_CINS) return static_cast<int>(len);
    if (op != BAM_CPAD || k + 2 >= n) return 0;
    // Padding may stand between the base and the insertion it precedes.
    int64_t sum = 0;
    for (int l = k + 2; l < n && !takes_ref(bam_cigar_op(cigar[l])); ++l)
        if (bam_cigar_op(cigar[l]) == BAM_CINS) sum += bam_cigar_oplen(cigar[l]);
    return sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
}

}  // namespace

bool pileup_has_column_state(const bam1_t *b, uint32_t beg, uint32_t end) {
    if (end <= beg) return true;  // never reaches a column
    const uint32_t *cigar = bam1_cigar(b);
    const int n = b->core.n_cigar;
    if (n == 1) return is_match(bam_cigar_op(cigar[0]));
    for (int k = 0; k < n; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]);
        if (takes_ref(op)) return op != BAM_CREF_SKIP;
    }
    return false;
}

bool pileup_resolve_walk(bam_pileup1_t *p, int32_t pos, lbnode_t *node) {
    const bam1_t *b = &node->b;
    const uint32_t *cigar = bam1_cigar(b);
    const int n = b->core.n_cigar;
    cstate_t &s = node->s;
    if (s.k < 0) first_visit(s, cigar, n, b->core.pos);
    if (!advance_to(s, cigar, n, pos)) return false;
    node->cigar_k = cigar[s.k];

    const uint32_t op = bam_cigar_op(cigar[s.k]), len = bam_cigar_oplen(cigar[s.k]);
    p->is_del = p->is_refskip = 0;
    p->indel = 0;
    if (static_cast<int64_t>(pos) == static_cast<int64_t>(s.x) + len - 1) p->indel = following_indel(cigar, n, s.k);
    if (is_match(op)) {
        p->qpos = add_len(s.y, static_cast<uint32_t>(pos - s.x));
    } else {
        p->is_del = 1;
        p->qpos = s.y;
        p->is_refskip = op == BAM_CREF_SKIP;
    }
    p->is_head = pos == b->core.pos;
    p->is_tail = pos == s.end;
    p->no_bases = node->no_bases;
    return true;
}
