// Walking one buffered read's CIGAR column by column.
#pragma once

#include "pileup/bam_pileup.h"

// False for a read that covers reference bases but whose CIGAR gives no
// place to stand at its first one: a lone D or N, or a first
// reference-consuming operation N (whose query offsets would be
// meaningless). Such reads are never linked.
bool pileup_has_column_state(const bam1_t *b, uint32_t beg, uint32_t end);

// Moves the read's state to reference position pos and fills the entry's
// qpos, indel and flag bits, no_bases included (b, level and aux are left
// alone). False when
// no operation of the CIGAR covers pos, which a read that passed
// pileup_has_column_state and covers pos never gives.
bool pileup_resolve_walk(bam_pileup1_t *p, int32_t pos, lbnode_t *node);

// The same; inline for the common case of a position inside the current
// operation and before its last base, where nothing but the offset moves.
inline bool pileup_resolve(bam_pileup1_t *p, int32_t pos, lbnode_t *node) {
    const cstate_t &s = node->s;
    if (s.k >= 0) {
        const uint32_t c = node->cigar_k;
        const int64_t d = static_cast<int64_t>(pos) - s.x;
        if (d >= 0 && d + 1 < bam_cigar_oplen(c)) {
            const uint32_t op = bam_cigar_op(c);
            p->indel = 0;
            if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
                p->qpos = s.y;
                p->is_del = 1;
                p->is_refskip = op == BAM_CREF_SKIP;
            } else {
                p->qpos = static_cast<int32_t>(static_cast<uint32_t>(s.y) + static_cast<uint32_t>(d));
                p->is_del = 0;
                p->is_refskip = 0;
            }
            p->is_head = static_cast<uint32_t>(pos) == node->beg;
            p->is_tail = pos == s.end;
            p->no_bases = node->no_bases;
            return true;
        }
    }
    return pileup_resolve_walk(p, pos, node);
}
