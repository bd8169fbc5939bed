#include "commands/stats/aligned_bases.h"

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
    // The next aligned base: match or substitution; -1 when MD ends early.
    int base() {
        number();
        if (run > 0) {
            --run;
            return BASE_MATCH;
        }
        if (*p == '^' || !is_base(*p)) return -1;
        ++p;
        return BASE_MISMATCH;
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
bool is_aligned(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

}  // namespace

bool mark_bases_from_md(const bam1_t *b, const char *md, std::vector<uint8_t> &marks) {
    const bam1_core_t &c = b->core;
    marks.assign(static_cast<size_t>(c.l_qseq), BASE_UNALIGNED);
    const uint32_t *cigar = bam1_cigar(b);
    md_reader r{md};
    int64_t q = 0;
    for (uint32_t k = 0; k < c.n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]), len = bam_cigar_oplen(cigar[k]);
        if (is_aligned(op)) {
            for (uint32_t j = 0; j < len; ++j, ++q) {
                const int m = r.base();
                if (m < 0) return false;
                if (q < c.l_qseq) marks[static_cast<size_t>(q)] = static_cast<uint8_t>(m);
            }
        } else if (op == BAM_CDEL) {
            if (!r.deletion(len)) return false;
        } else if (consumes_query(op)) {
            q += len;
        }
    }
    return r.at_end();
}

int64_t mark_bases_from_ref(const bam1_t *b, const char *ref, int64_t len, std::vector<uint8_t> &marks) {
    const bam1_core_t &c = b->core;
    marks.assign(static_cast<size_t>(c.l_qseq), BASE_UNALIGNED);
    const uint32_t *cigar = bam1_cigar(b);
    const uint8_t *seq = bam1_seq(b);
    int64_t q = 0, r = c.pos, subs = 0;
    for (uint32_t k = 0; k < c.n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]), n = bam_cigar_oplen(cigar[k]);
        if (is_aligned(op)) {
            for (uint32_t j = 0; j < n; ++j, ++q, ++r) {
                if (q >= c.l_qseq || r < 0 || r >= len) continue;
                // As calmd decides it: '=' always matches, N never does.
                const int rb = bam1_seqi(seq, static_cast<int>(q));
                const bool match =
                    rb == 0 || (rb != 15 && rb == bam_nt16_table[static_cast<uint8_t>(ref[r])]);
                marks[static_cast<size_t>(q)] = match ? BASE_MATCH : BASE_MISMATCH;
                if (!match) ++subs;
            }
        } else {
            if (consumes_query(op)) q += n;
            if (bam_cigar_type(op) & 2) r += n;
        }
    }
    return subs;
}
