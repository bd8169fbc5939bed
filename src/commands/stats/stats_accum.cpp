#include "commands/stats/stats_accum.h"

#include <algorithm>

#include "bam/bam_aux.h"
#include "commands/stats/aligned_bases.h"

namespace {

constexpr uint16_t kNotRead = BAM_FSECONDARY | kSupplementary | BAM_FQCFAIL;

template <class T>
T &grown(std::vector<T> &v, size_t i) {
    if (v.size() <= i) v.resize(i + 1);
    return v[i];
}

int64_t capped(int64_t v, int64_t cap) { return v < cap ? v : cap; }

stats_segment segment_of(uint16_t flag) {
    if (flag & BAM_FREAD1) return SEG_FIRST;
    if (flag & BAM_FREAD2) return SEG_SECOND;
    return SEG_SINGLE;
}

// Cycle (0-based, from the 5' end as sequenced) of each stored base: hard
// clips at the 5' end were sequenced before it.
struct cycle_map {
    int64_t first, step;
    explicit cycle_map(const bam1_t *b) {
        const bam1_core_t &c = b->core;
        const uint32_t *cig = bam1_cigar(b);
        auto hard = [&](uint32_t k) {
            return bam_cigar_op(cig[k]) == BAM_CHARD_CLIP ? static_cast<int64_t>(bam_cigar_oplen(cig[k])) : 0;
        };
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

void add_sequence(stats_accum &a, const bam1_t *b) {
    const bam1_core_t &c = b->core;
    const int64_t l = c.l_qseq;
    a.total_bases += l;
    if (l == 0) return;
    ++a.seq_reads;
    a.seq_bases += l;
    a.max_len = std::max(a.max_len, l);
    ++grown(a.read_len, static_cast<size_t>(capped(l, stats_limits::max_read_len)));

    const uint8_t *seq = bam1_seq(b);
    int64_t gc = 0, acgt = 0;
    for (int i = 0; i < l; ++i) {
        const int base = bam1_seqi(seq, i);
        if (base == 1 || base == 2 || base == 4 || base == 8) ++acgt;
        if (base == 2 || base == 4) ++gc;
    }
    if (acgt > 0) ++a.gc[static_cast<size_t>((200 * gc + acgt) / (2 * acgt))];

    const uint8_t *qual = bam1_qual(b);
    if (qual[0] == 0xff) return;  // no qualities stored
    const cycle_map cycle(b);
    auto &by_cycle = a.qual_cycle[segment_of(c.flag)];
    for (int i = 0; i < l; ++i) {
        a.qual_sum += qual[i];
        const int64_t cy = cycle(i);
        if (cy >= stats_limits::max_cycle) continue;
        ++grown(by_cycle, static_cast<size_t>(cy))[static_cast<size_t>(capped(qual[i], stats_limits::max_qual))];
    }
    a.qual_bases += l;
}

// Mapped bases, clips and indels from the CIGAR; the mapped bases.
int64_t add_cigar(stats_accum &a, const bam1_t *b, int64_t *indel_bases) {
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
    std::vector<uint8_t> &marks = a.marks;
    bool have_marks = false;
    if (ref.seq) {
        const int64_t subs = mark_bases_from_ref(b, ref.seq, ref.len, marks);
        a.edits += subs + indel_bases;
        a.edit_bases += mapped;
        ++a.edit_reads;
        have_marks = true;
    } else {
        if (const uint8_t *nm = bam_aux_get(b, "NM")) {
            a.edits += bam_aux2i(nm);
            a.edit_bases += mapped;
            ++a.edit_reads;
        }
        const uint8_t *md = bam_aux_get(b, "MD");
        if (md && *md == 'Z') have_marks = mark_bases_from_md(b, reinterpret_cast<const char *>(md + 1), marks);
    }
    if (!have_marks) return;
    const cycle_map cycle(b);
    auto &by_cycle = a.mm_cycle[segment_of(b->core.flag)];
    for (size_t i = 0; i < marks.size(); ++i) {
        if (marks[i] == BASE_UNALIGNED) continue;
        const int64_t cy = cycle(static_cast<int64_t>(i));
        if (cy >= stats_limits::max_cycle) continue;
        cycle_mismatch &m = grown(by_cycle, static_cast<size_t>(cy));
        ++m.bases;
        if (marks[i] == BASE_MISMATCH) ++m.mismatches;
    }
}

stats_orient orientation_of(const bam1_core_t &c) {
    const bool rev = (c.flag & BAM_FREVERSE) != 0, mrev = (c.flag & BAM_FMREVERSE) != 0;
    if (rev == mrev) return ORI_SAME;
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
    if (c.isize == 0) return;
    const int64_t size = c.isize < 0 ? -static_cast<int64_t>(c.isize) : c.isize;
    ++grown(a.insert[o], static_cast<size_t>(capped(size, stats_limits::max_insert)));
    if (o != ORI_INWARD) return;
    ++a.insert_n;
    a.insert_sum += size;
    a.insert_sq += static_cast<unsigned __int128>(size) * static_cast<unsigned __int128>(size);
}

qual_hist &operator+=(qual_hist &a, const qual_hist &b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    return a;
}

cycle_mismatch &operator+=(cycle_mismatch &a, const cycle_mismatch &b) {
    a.bases += b.bases;
    a.mismatches += b.mismatches;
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

bool stats_read_covers(const bam1_core_t &c) { return !(c.flag & (kNotRead | BAM_FUNMAP)) && c.tid >= 0; }

void stats_add(stats_accum &a, const bam1_t *b, stats_ref_view ref) {
    const bam1_core_t &c = b->core;
    ++a.records;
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
    const int64_t mapped = add_cigar(a, b, &indel_bases);
    add_mismatches(a, b, ref, mapped, indel_bases);
    add_pair(a, c);
}

void stats_merge(stats_accum &a, const stats_accum &b) {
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
        add_vec(a.mm_cycle[s], b.mm_cycle[s]);
    }
}
