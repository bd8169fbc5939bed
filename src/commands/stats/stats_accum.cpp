/*
 * Adds records to a stats_accum one at a time and merges accumulators. stats_add() tallies every
 * record by kind, then passes those that count as reads through sequence, CIGAR, mismatch and pair
 * counting, the last three only when mapped. Two tables are kept in a form that is cheap to fill:
 * qualities go to 16-bit recent counts, and aligned bases are stored as steps. An accumulator
 * therefore needs stats_fold() or stats_merge() before its qual_cycle is read, and its
 * aligned_steps are read through stats_mismatch_by_cycle().
 */
#include "commands/stats/stats_accum.h"

#include <algorithm>

#include "bam/bam_aux.h"

namespace {

// Any one of these bits keeps a record out of the read figures; it still counts in the tallies by
// kind.
constexpr uint16_t kNotRead = BAM_FSECONDARY | kSupplementary | BAM_FQCFAIL;

// The returned reference holds only until the vector grows again. New entries start at zero.
template <class T>
T &grown(std::vector<T> &v, size_t i) {
    if (v.size() <= i) v.resize(i + 1);
    return v[i];
}

int64_t capped(int64_t v, int64_t cap) { return v < cap ? v : cap; }

// A record with both bits set counts as first, one with neither as single.
stats_segment segment_of(uint16_t flag) {
    if (flag & BAM_FREAD1) return SEG_FIRST;
    if (flag & BAM_FREAD2) return SEG_SECOND;
    return SEG_SINGLE;
}

// Cycle (0-based, from the 5' end as sequenced) of each stored base: hard
// clips at the 5' end were sequenced before it.
struct cycle_map {
    // Stored base i has cycle first + step * i. For a reverse read with CIGAR 5H10M3H the 3 bases
    // clipped on the right were sequenced first, so first is 3 + 10 - 1 = 12 and the bases run
    // from cycle 12 down to 3.
    int64_t first, step;
    explicit cycle_map(const bam1_t *b) {
        const bam1_core_t &c = b->core;
        const uint32_t *cig = bam1_cigar(b);
        auto hard = [&](uint32_t k) {
            return bam_cigar_op(cig[k]) == BAM_CHARD_CLIP ? static_cast<int64_t>(bam_cigar_oplen(cig[k])) : 0;
        };
        // The right end is looked at only when there is a second operation, so that a lone one is
        // not taken for both ends.
        const int64_t left = c.n_cigar ? hard(0) : 0, right = c.n_cigar > 1 ? hard(c.n_cigar - 1) : 0;
        if (c.flag & BAM_FREVERSE) {
            first = right + c.l_qseq - 1;
            step = -1;
        } else {
            first = left;
            step = 1;
        }
    }
    int64_t operator()(int64_t i) const { return first + step * i; }
};

// Per packed byte of SEQ (two bases): A, C, G or T bases in the low
// nibble of the entry, G or C bases in the high one. The padding nibble of
// an odd length is 0 ('='), which is neither.
struct base_pair_table {
    // Byte 0x12 holds A and C, so its entry has 2 in the low nibble and 1 in the high one.
    // Ambiguity codes such as N add to neither count.
    uint8_t v[256];
    constexpr base_pair_table() : v() {
        auto acgt = [](int n) { return n == 1 || n == 2 || n == 4 || n == 8 ? 1 : 0; };
        auto gc = [](int n) { return n == 2 || n == 4 ? 1 : 0; };
        for (int i = 0; i < 256; ++i)
            v[i] = static_cast<uint8_t>((acgt(i >> 4) + acgt(i & 15)) | (gc(i >> 4) + gc(i & 15)) << 4);
    }
};
constexpr base_pair_table kBasePairs;

void add_sequence(stats_accum &a, const bam1_t *b) {
    const bam1_core_t &c = b->core;
    const int64_t l = c.l_qseq;
    a.total_bases += l;
    // A record may come without its sequence; it then stays out of the length, GC and quality
    // figures.
    if (l == 0) return;
    ++a.seq_reads;
    a.seq_bases += l;
    a.max_len = std::max(a.max_len, l);
    ++grown(a.read_len, static_cast<size_t>(capped(l, stats_limits::max_read_len)));

    const uint8_t *seq = bam1_seq(b);
    int64_t gc = 0, acgt = 0;
    for (int64_t i = 0; i < (l + 1) / 2; ++i) {
        const uint8_t v = kBasePairs.v[seq[i]];
        acgt += v & 15;
        gc += v >> 4;
    }
    // Percent rounded to the nearest whole number: 2 GC of 3 bases gives (400 + 3) / 6 = 67. The
    // result is at most 100, the last bin. A read without any A, C, G or T has no percentage and
    // is left out.
    if (acgt > 0) ++a.gc[static_cast<size_t>((200 * gc + acgt) / (2 * acgt))];

    const uint8_t *qual = bam1_qual(b);
    if (qual[0] == 0xff) return;  // no qualities stored
    // Folding has to come before this read is added: after 65535 reads a 16-bit count may be full,
    // and one more would wrap it to 0.
    if (a.recent.reads == recent_quals::max_reads) stats_fold(a);
    ++a.recent.reads;
    constexpr int64_t row = stats_limits::max_qual + 1;
    const cycle_map cycle(b);
    std::vector<uint16_t> &counts = a.recent.counts[segment_of(c.flag)];
    // The highest cycle is at the last stored base of a forward read and at the first of a reverse
    // one, so both ends are tried. Sizing the table here spares the loop below a check for each
    // base.
    const int64_t top = std::min<int64_t>(std::max(cycle(0), cycle(l - 1)), stats_limits::max_cycle - 1);
    if (top >= 0 && counts.size() < static_cast<size_t>((top + 1) * row)) counts.resize(static_cast<size_t>((top + 1) * row));
    int64_t sum = 0;
    for (int64_t i = 0; i < l; ++i) {
        const int q = qual[i];
        // The sum takes the quality as stored; only the table index is capped.
        sum += q;
        const int64_t cy = cycle(i);
        if (cy < stats_limits::max_cycle)
            ++counts[static_cast<size_t>(cy * row + (q < stats_limits::max_qual ? q : stats_limits::max_qual))];
    }
    a.qual_sum += sum;
    a.qual_bases += l;
}

// Mapped bases, clips and indels from the CIGAR; the mapped bases.
int64_t add_cigar(stats_accum &a, const bam1_t *b, int64_t *indel_bases) {
    // Inserted bases count as mapped, deleted ones do not, and both count as indel bases:
    // 5M2I3M1D4M gives 14 mapped and 3 indel bases.
    const uint32_t *cig = bam1_cigar(b);
    int64_t mapped = 0;
    for (uint32_t k = 0; k < b->core.n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(cig[k]), len = bam_cigar_oplen(cig[k]);
        switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF: mapped += len; break;
        case BAM_CINS:
            mapped += len;
            *indel_bases += len;
            ++grown(a.indel[0], static_cast<size_t>(capped(len, stats_limits::max_indel)));
            break;
        case BAM_CDEL:
            *indel_bases += len;
            ++grown(a.indel[1], static_cast<size_t>(capped(len, stats_limits::max_indel)));
            break;
        case BAM_CSOFT_CLIP: a.soft_clipped += len; break;
        default: break;
        }
    }
    a.mapped_bases += mapped;
    return mapped;
}

// Substitutions by cycle, and the edit distance; without a reference from
// the MD and NM tags.
void add_mismatches(stats_accum &a, const bam1_t *b, stats_ref_view ref, int64_t mapped, int64_t indel_bases) {
    // The buffer is reused from record to record to save allocations. It may still hold an earlier
    // record's bases, so it is read only once have is set.
    aligned_bases &al = a.scratch;
    bool have = false;
    if (ref.seq) {
        if (b->core.l_qseq == 0) return;  // no bases to compare
        aligned_from_ref(b, ref.seq, ref.len, al);
        // Substitutions plus inserted and deleted bases, which is how NM counts the edit distance.
        a.edits += static_cast<int64_t>(al.mismatches.size()) + indel_bases;
        a.edit_bases += mapped;
        ++a.edit_reads;
        have = true;
    } else {
        // NM and MD are used independently: a read with only one of them still adds to the figures
        // that one supports.
        if (const uint8_t *nm = bam_aux_get(b, "NM")) {
            a.edits += bam_aux2i(nm);
            a.edit_bases += mapped;
            ++a.edit_reads;
        }
        const uint8_t *md = bam_aux_get(b, "MD");
        if (md && *md == 'Z') have = aligned_from_md(b, reinterpret_cast<const char *>(md + 1), al);
    }
    if (!have) return;
    const cycle_map cycle(b);
    const int s = segment_of(b->core.flag);
    auto &steps = a.aligned_steps[s];
    for (const auto &[from, to] : al.runs) {
        // The run's cycles, [lo, hi), cut at max_cycle.
        int64_t lo = cycle(from), hi = cycle(to - 1);
        if (lo > hi) std::swap(lo, hi);
        ++hi;
        if (lo >= stats_limits::max_cycle) continue;
        hi = std::min<int64_t>(hi, stats_limits::max_cycle);
        ++grown(steps, static_cast<size_t>(lo));
        // The closing step may lie at max_cycle itself, so this table can be one entry longer than
        // the mismatch table.
        --grown(steps, static_cast<size_t>(hi));
    }
    for (const int32_t q : al.mismatches) {
        const int64_t cy = cycle(q);
        if (cy < stats_limits::max_cycle) ++grown(a.mismatch_cycle[s], static_cast<size_t>(cy));
    }
}

stats_orient orientation_of(const bam1_core_t &c) {
    const bool rev = (c.flag & BAM_FREVERSE) != 0, mrev = (c.flag & BAM_FMREVERSE) != 0;
    if (rev == mrev) return ORI_SAME;
    // Positions are the leftmost ones of each alignment. A forward read at 100 with its mate
    // reversed at 300 is inward, the other way round outward; equal positions count as inward.
    const int32_t fwd_pos = rev ? c.mpos : c.pos, rev_pos = rev ? c.pos : c.mpos;
    return fwd_pos <= rev_pos ? ORI_INWARD : ORI_OUTWARD;
}

// Pairs are counted once, at their first read.
void add_pair(stats_accum &a, const bam1_core_t &c) {
    if (!(c.flag & BAM_FPAIRED) || !(c.flag & BAM_FREAD1) || (c.flag & (BAM_FUNMAP | BAM_FMUNMAP))) return;
    ++a.pairs_mapped;
    if (c.flag & BAM_FPROPER_PAIR) ++a.pairs_proper;
    if (c.mtid != c.tid) {
        ++a.pairs_other_ref;
        return;
    }
    const stats_orient o = orientation_of(c);
    ++a.orient[o];
    // A size of 0 means none is known; the pair keeps its orientation count but enters no insert
    // size figure.
    if (c.isize == 0) return;
    // Widened before the sign is changed, as the lowest 32-bit value has no positive counterpart
    // in 32 bits.
    const int64_t size = c.isize < 0 ? -static_cast<int64_t>(c.isize) : c.isize;
    ++grown(a.insert[o], static_cast<size_t>(capped(size, stats_limits::max_insert)));
    if (o != ORI_INWARD) return;
    ++a.insert_n;
    a.insert_sum += size;
    // A 32-bit size squared can reach 2^62, so four such pairs would already overflow a 64-bit
    // sum.
    a.insert_sq += static_cast<unsigned __int128>(size) * static_cast<unsigned __int128>(size);
}

// Must be declared before add_vec, which uses it for qual_cycle: qual_hist is a std::array, so
// argument-dependent lookup would not search this namespace.
qual_hist &operator+=(qual_hist &a, const qual_hist &b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
}

template <class T>
void add_vec(std::vector<T> &a, const std::vector<T> &b) {
    if (a.size() < b.size()) a.resize(b.size());
    for (size_t i = 0; i < b.size(); ++i) a[i] += b[i];
}

template <class T, size_t N>
void add_arr(std::array<T, N> &a, const std::array<T, N> &b) {
    for (size_t i = 0; i < N; ++i) a[i] += b[i];
}

}  // namespace

// The same flag test as for mapped reads in stats_add(), and in addition a reference must be
// given, since depth is kept by reference.
bool stats_read_covers(const bam1_core_t &c) { return !(c.flag & (kNotRead | BAM_FUNMAP)) && c.tid >= 0; }

void stats_add(stats_accum &a, const bam1_t *b, stats_ref_view ref) {
    const bam1_core_t &c = b->core;
    ++a.records;
    // The three kinds exclude each other, and a record flagged both secondary and supplementary
    // counts as secondary. The tallies after them may overlap.
    if (c.flag & BAM_FSECONDARY) ++a.secondary;
    else if (c.flag & kSupplementary) ++a.supplementary;
    else ++a.primary;
    if (c.flag & BAM_FUNMAP) ++a.unmapped;
    if (c.flag & BAM_FDUP) ++a.duplicates;
    if (c.flag & BAM_FQCFAIL) ++a.qc_failed;
    if (c.flag & kNotRead) return;

    ++a.reads;
    add_sequence(a, b);
    if (c.flag & BAM_FUNMAP) return;
    ++a.reads_mapped;
    if (c.qual == 0) ++a.mapq0;
    ++a.mapq[c.qual];
    int64_t indel_bases = 0;
    // Has to run before add_mismatches(), which needs both the mapped and the indel bases.
    const int64_t mapped = add_cigar(a, b, &indel_bases);
    add_mismatches(a, b, ref, mapped, indel_bases);
    add_pair(a, c);
}

void stats_fold(stats_accum &a) {
    constexpr size_t row = stats_limits::max_qual + 1;
    for (int s = 0; s < SEG_N; ++s) {
        std::vector<uint16_t> &counts = a.recent.counts[s];
        if (a.qual_cycle[s].size() < counts.size() / row) a.qual_cycle[s].resize(counts.size() / row);
        for (size_t i = 0; i < counts.size(); ++i) {
            // The flat index splits back into cycle and quality: 218 is cycle 2, quality 30, as 2
            // * 94 + 30 = 218.
            a.qual_cycle[s][i / row][i % row] += counts[i];
            // Zeroed but not shrunk, so the next reads find the table already at its size.
            counts[i] = 0;
        }
    }
    a.recent.reads = 0;
}

std::vector<cycle_mismatch> stats_mismatch_by_cycle(const stats_accum &a, int segment) {
    const auto &steps = a.aligned_steps[segment];
    const auto &mm = a.mismatch_cycle[segment];
    std::vector<cycle_mismatch> out(std::max(steps.size(), mm.size()));
    int64_t depth = 0;
    for (size_t cy = 0; cy < out.size(); ++cy) {
        // The running sum of the steps is the number of aligned bases. Runs [0, 3) and [1, 5)
        // leave steps 1, 1, 0, -1, 0, -1, which sum to 1, 2, 2, 1, 1, 0. Past the last step the
        // sum is 0, since each run also ends.
        if (cy < steps.size()) depth += steps[cy];
        out[cy].bases = depth;
        if (cy < mm.size()) out[cy].mismatches = mm[cy];
    }
    return out;
}

void stats_merge(stats_accum &a, stats_accum &b) {
    stats_fold(a);
    // Folding changes b as well, which is why it is not const; its recent counts then reach a
    // through qual_cycle.
    stats_fold(b);
    for (auto [x, y] : {std::pair{&a.records, &b.records}, {&a.filtered, &b.filtered}, {&a.primary, &b.primary},
                        {&a.secondary, &b.secondary}, {&a.supplementary, &b.supplementary},
                        {&a.unmapped, &b.unmapped}, {&a.duplicates, &b.duplicates}, {&a.qc_failed, &b.qc_failed},
                        {&a.reads, &b.reads}, {&a.reads_mapped, &b.reads_mapped}, {&a.mapq0, &b.mapq0},
                        {&a.pairs_mapped, &b.pairs_mapped}, {&a.pairs_proper, &b.pairs_proper},
                        {&a.pairs_other_ref, &b.pairs_other_ref}, {&a.total_bases, &b.total_bases},
                        {&a.mapped_bases, &b.mapped_bases}, {&a.soft_clipped, &b.soft_clipped},
                        {&a.edits, &b.edits}, {&a.edit_bases, &b.edit_bases}, {&a.edit_reads, &b.edit_reads},
                        {&a.seq_reads, &b.seq_reads}, {&a.seq_bases, &b.seq_bases},
                        {&a.qual_sum, &b.qual_sum}, {&a.qual_bases, &b.qual_bases},
                        {&a.insert_n, &b.insert_n}, {&a.insert_sum, &b.insert_sum}})
        *x += *y;
    // The one figure that is a maximum and not a sum.
    a.max_len = std::max(a.max_len, b.max_len);
    a.insert_sq += b.insert_sq;
    add_arr(a.orient, b.orient);
    add_vec(a.read_len, b.read_len);
    add_arr(a.gc, b.gc);
    add_arr(a.mapq, b.mapq);
    for (int o = 0; o < ORI_N; ++o) add_vec(a.insert[o], b.insert[o]);
    for (int k = 0; k < 2; ++k) add_vec(a.indel[k], b.indel[k]);
    for (int s = 0; s < SEG_N; ++s) {
        add_vec(a.qual_cycle[s], b.qual_cycle[s]);
        add_vec(a.aligned_steps[s], b.aligned_steps[s]);
        add_vec(a.mismatch_cycle[s], b.mismatch_cycle[s]);
    }
}
