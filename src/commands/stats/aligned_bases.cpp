#include "commands/stats/aligned_bases.h"

#include <algorithm>
#include <cctype>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_base(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// The MD tag as a stream: runs of matching bases, substituted bases and
// deleted stretches.
struct md_reader {
    const char *p;
    int64_t run = 0;  // matching bases still to hand out

    // Reads the number that follows; MD puts one (perhaps "0") between any
    // two other items.
    void number() {
        while (run == 0 && is_digit(*p)) {
            int64_t n = 0;
            while (is_digit(*p) && n < (int64_t{1} << 40)) n = n * 10 + (*p++ - '0');
            run = n;
        }
    }
    // Up to n aligned bases: how many match from here (> 0), 0 for one
    // substituted base, -1 when MD has neither here.
    int64_t next(int64_t n) {
        number();
        if (run > 0) {
            const int64_t k = std::min(run, n);
            run -= k;
            return k;
        }
        if (*p == '^' || !is_base(*p)) return -1;
        ++p;
        return 0;
    }
    // A deletion of n bases; false unless MD has one here.
    bool deletion(uint32_t n) {
        number();
        if (run > 0 || *p != '^') return false;
        ++p;
        for (uint32_t k = 0; k < n; ++k, ++p)
            if (!is_base(*p)) return false;
        return true;
    }
    bool at_end() {
        number();
        return run == 0 && *p == '\0';
    }
};

bool consumes_query(uint32_t op) { return (bam_cigar_type(op) & 1) != 0; }
bool consumes_ref(uint32_t op) { return (bam_cigar_type(op) & 2) != 0; }
bool is_aligned(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// [from, to) clipped into [0, l), added when not empty.
void add_run(aligned_bases &out, int64_t from, int64_t to, int64_t l) {
    from = std::max<int64_t>(from, 0);
    to = std::min(to, l);
    if (from < to) out.runs.emplace_back(static_cast<int32_t>(from), static_cast<int32_t>(to));
}

}  // namespace

bool aligned_from_md(const bam1_t *b, const char *md, aligned_bases &out) {
    out.clear();
    const bam1_core_t &c = b->core;
    const uint32_t *cigar = bam1_cigar(b);
    md_reader r{md};
    int64_t q = 0;
    for (uint32_t k = 0; k < c.n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]), len = bam_cigar_oplen(cigar[k]);
        if (is_aligned(op)) {
            add_run(out, q, q + len, c.l_qseq);
            for (int64_t left = len; left > 0;) {
                const int64_t m = r.next(left);
                if (m < 0) return false;
                if (m == 0) {
                    if (q < c.l_qseq) out.mismatches.push_back(static_cast<int32_t>(q));
                    ++q;
                    --left;
                } else {
                    q += m;
                    left -= m;
                }
            }
        } else if (op == BAM_CDEL) {
            if (!r.deletion(len)) return false;
        } else if (consumes_query(op)) {
            q += len;
        }
    }
    return r.at_end();
}

void aligned_from_ref(const bam1_t *b, const char *ref, int64_t len, aligned_bases &out) {
    out.clear();
    const bam1_core_t &c = b->core;
    const uint32_t *cigar = bam1_cigar(b);
    const uint8_t *seq = bam1_seq(b);
    int64_t q = 0, r = c.pos;
    for (uint32_t k = 0; k < c.n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]), n = bam_cigar_oplen(cigar[k]);
        if (is_aligned(op)) {
            // The part of the run that lies on the reference.
            const int64_t skip = std::max<int64_t>(0, -r), keep = std::min<int64_t>(n, len - r);
            const int64_t from = std::max<int64_t>(q + skip, 0), to = std::min<int64_t>(q + keep, c.l_qseq);
            add_run(out, from, to, c.l_qseq);
            for (int64_t i = from; i < to; ++i) {
                // As calmd decides it: '=' always matches, N never does.
                const int rb = bam1_seqi(seq, static_cast<int>(i));
                const int fb = bam_nt16_table[static_cast<uint8_t>(ref[r + (i - q)])];
                if (rb != 0 && (rb == 15 || rb != fb)) out.mismatches.push_back(static_cast<int32_t>(i));
            }
        }
        if (consumes_query(op)) q += n;
        if (consumes_ref(op)) r += n;
    }
}
