// Removal of B (back) operations: a B of length L steps back L bases on the
// query, so the bases read twice form an overlap that is merged into one
// copy and the CIGAR is rewritten without the B.
#include <algorithm>
#include <cstring>

#include "bam/bam.h"

namespace {

constexpr bool consumes_query(uint32_t op) { return (bam_cigar_type(op) & 1) != 0; }

void set_base(uint8_t *seq, int i, int base) {
    const int shift = (~i & 1) << 2;
    seq[i >> 1] = static_cast<uint8_t>((seq[i >> 1] & ~(0xf << shift)) | (base << shift));
}

// Undoes `back` query bases at the end of the CIGAR being built in
// cigar[0, *n): shortens the operation where the count is reached and drops
// everything after it (and it, when it became empty).
void step_back(uint32_t *cigar, int *n, uint32_t back) {
    uint32_t passed = 0;
    for (int k = *n - 1; k >= 0; --k) {
        const uint32_t op = bam_cigar_op(cigar[k]), len = bam_cigar_oplen(cigar[k]);
        if (!consumes_query(op)) continue;
        if (passed + static_cast<uint64_t>(len) >= back) {
            const uint32_t left = len - (back - passed);
            cigar[k] = bam_cigar_gen(left, op);
            *n = left == 0 ? k : k + 1;
            return;
        }
        passed += len;
    }
    *n = 0;
}

// Moves the bases of one query-consuming operation from old position i to
// new position j; where the new positions were already written (below
// `overlap_end`) the two reads of a base are merged.
void move_bases(uint8_t *seq, uint8_t *qual, int i, int j, int len, int overlap_end) {
    if (i == j) return;
    for (int u = 0; u < len; ++u) {
        const int from = i + u, to = j + u;
        const int c = bam1_seqi(seq, from), q = qual[from];
        if (to < overlap_end) {
            const int c0 = bam1_seqi(seq, to), q0 = qual[to];
            if (c == c0) {
                qual[to] = static_cast<uint8_t>(std::max(q, q0));
            } else if (q > q0) {
                set_base(seq, to, c);
                qual[to] = static_cast<uint8_t>(q - q0);
            } else {
                qual[to] = static_cast<uint8_t>(q0 - q);
            }
        } else {
            set_base(seq, to, c);
            qual[to] = static_cast<uint8_t>(q);
        }
    }
}

// Joins neighbours with the same operation and drops empty operations.
int normalise(uint32_t *cigar, int n) {
    int out = 0;
    for (int k = 0; k < n; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]), len = bam_cigar_oplen(cigar[k]);
        if (len == 0) continue;
        if (out > 0 && bam_cigar_op(cigar[out - 1]) == op)
            cigar[out - 1] = bam_cigar_gen(bam_cigar_oplen(cigar[out - 1]) + len, op);
        else
            cigar[out++] = cigar[k];
    }
    return out;
}

bool has_back(const bam1_t *b) {
    const uint32_t *cigar = bam1_cigar(b);
    for (int k = 0; k < b->core.n_cigar; ++k)
        if (bam_cigar_op(cigar[k]) == BAM_CBACK) return true;
    return false;
}

}  // namespace

int bam_remove_B(bam1_t *b) {
    bam1_core_t &c = b->core;
    if (c.flag & BAM_FUNMAP) return 0;
    const int64_t aux_off = bam1_aux_offset(&c);
    if (c.l_qseq < 0 || aux_off > b->data_len) return -1;  // sections do not fit the buffer
    if (!has_back(b)) return 0;
    if (bam_cigar_op(bam1_cigar(b)[0]) == BAM_CBACK) {
        c.flag |= BAM_FUNMAP;
        return -1;
    }
    // Without a sequence only the CIGAR is rewritten; a sequence that does
    // not match the CIGAR cannot be merged safely and stays as it is.
    const bool with_seq = c.l_qseq > 0;
    if (with_seq && c.l_qseq != bam_cigar2qlen(&c, bam1_cigar(b))) return -1;
    const int l_aux = b->data_len - static_cast<int>(aux_off);

    // The new CIGAR is built in scratch space after the record's data, on
    // the next 4-byte boundary.
    const int n_old = c.n_cigar;
    const int64_t scratch = (static_cast<int64_t>(b->data_len) + 3) & ~int64_t{3};
    if (!bam_grow_data(b, scratch + 4 * n_old)) return -1;
    const uint32_t *old_cigar = bam1_cigar(b);
    auto *cigar = reinterpret_cast<uint32_t *>(b->data + scratch);
    uint8_t *seq = bam1_seq(b), *qual = bam1_qual(b);
    const bool no_qual = with_seq && qual[0] == 0xff;

    int n = 0;
    int64_t i = 0, j = 0, overlap_end = -1;
    for (int k = 0; k < n_old; ++k) {
        const uint32_t op = bam_cigar_op(old_cigar[k]), len = bam_cigar_oplen(old_cigar[k]);
        if (op == BAM_CBACK) {
            if (k == n_old - 1) break;
            if (len > j) {
                c.flag |= BAM_FUNMAP;
                return -1;
            }
            step_back(cigar, &n, len);
            overlap_end = j;
            j -= len;
            continue;
        }
        cigar[n++] = old_cigar[k];
        if (!consumes_query(op)) continue;
        if (with_seq) move_bases(seq, qual, static_cast<int>(i), static_cast<int>(j), static_cast<int>(len),
                                 static_cast<int>(overlap_end));
        i += len;
        j += len;
    }
    if (no_qual) qual[0] = 0xff;
    n = normalise(cigar, n);

    // Compact the record: name, new CIGAR, the first j bases and qualities,
    // aux. Every section moves towards the start, so in-order moves are safe.
    const int l_qseq = with_seq ? static_cast<int>(j) : 0;
    const uint8_t *aux = bam1_aux(b);
    uint8_t *p = b->data + bam1_cigar_offset(&c);
    std::memmove(p, cigar, 4 * static_cast<size_t>(n));
    p += 4 * n;
    std::memmove(p, seq, (l_qseq + 1) / 2);
    if (l_qseq & 1) p[l_qseq / 2] &= 0xf0;
    p += (l_qseq + 1) / 2;
    std::memmove(p, qual, l_qseq);
    p += l_qseq;
    std::memmove(p, aux, l_aux);
    p += l_aux;
    c.n_cigar = static_cast<uint32_t>(n);
    c.l_qseq = l_qseq;
    b->l_aux = l_aux;
    b->data_len = static_cast<int>(p - b->data);
    return 0;
}
