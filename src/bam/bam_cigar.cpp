// What a CIGAR says about the alignment's extent on the query and the
// reference, and the index bin of a reference interval.
#include <cstdint>

#include "bam/bam.h"

namespace {

constexpr bool consumes_query(uint32_t op) { return (bam_cigar_type(op) & 1) != 0; }
constexpr bool consumes_ref(uint32_t op) { return (bam_cigar_type(op) & 2) != 0; }

// Reference bases to step back for a B of length `back` at cigar[k]:
// walks the earlier operations until `back` query bases are undone. Returns
// -1 when the walk runs past the first operation.
int64_t back_step_ref(const uint32_t *cigar, int k, uint32_t back) {
    uint32_t u = 0;
    int64_t v = 0;
    for (int l = k - 1; l >= 0; --l) {
        const uint32_t op = bam_cigar_op(cigar[l]), len = bam_cigar_oplen(cigar[l]);
        if (consumes_query(op) && u + static_cast<uint64_t>(len) >= back) {
            if (consumes_ref(op)) v += back - u;
            return v;
        }
        if (consumes_query(op)) u += len;
        if (consumes_ref(op)) v += len;
    }
    return -1;
}

}  // namespace

uint32_t bam_calend(const bam1_core_t *c, const uint32_t *cigar) {
    const uint32_t pos = static_cast<uint32_t>(c->pos);
    uint32_t end = pos;
    const int n = c->n_cigar;
    for (int k = 0; k < n; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]), len = bam_cigar_oplen(cigar[k]);
        if (op == BAM_CBACK) {
            if (k == n - 1) break;
            const int64_t v = back_step_ref(cigar, k, len);
            end = v < 0 ? pos : end - static_cast<uint32_t>(v);
        } else if (consumes_ref(op)) {
            end += len;
        }
    }
    return end;
}

// A sum past INT32_MAX (no record stores that many bases) stays there
// rather than wrapping round to a length some record might have.
int32_t bam_cigar2qlen(const bam1_core_t *c, const uint32_t *cigar) {
    uint64_t l = 0;
    for (int k = 0; k < c->n_cigar; ++k)
        if (consumes_query(bam_cigar_op(cigar[k]))) l += bam_cigar_oplen(cigar[k]);
    return l > INT32_MAX ? INT32_MAX : static_cast<int32_t>(l);
}

// Six levels: one bin of 2^29 bases, then 8, 64, 512, 4096 and 32768 bins
// of 2^26 down to 2^14 bases; an interval gets the smallest bin holding it.
int bam_reg2bin(uint32_t beg, uint32_t end) {
    const uint32_t last = end - 1;
    if (beg >> 14 == last >> 14) return static_cast<int>(4681 + (beg >> 14));
    if (beg >> 17 == last >> 17) return static_cast<int>(585 + (beg >> 17));
    if (beg >> 20 == last >> 20) return static_cast<int>(73 + (beg >> 20));
    if (beg >> 23 == last >> 23) return static_cast<int>(9 + (beg >> 23));
    if (beg >> 26 == last >> 26) return static_cast<int>(1 + (beg >> 26));
    return 0;
}
