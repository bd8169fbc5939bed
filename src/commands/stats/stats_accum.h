// What one pass over the records adds up, apart from coverage depth (which
// needs the records in order and is kept by depth_sweep). Every figure is
// an integer count or sum, so accumulators filled by different threads
// from different batches merge into exactly the same totals in any order.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "bam/bam.h"
#include "commands/stats/aligned_bases.h"

// The flag bit of a supplementary alignment (a chimeric read's other parts).
inline constexpr uint16_t kSupplementary = 0x800;

// Segments of a template, kept apart in the by-cycle tables.
enum stats_segment : int { SEG_FIRST = 0, SEG_SECOND = 1, SEG_SINGLE = 2, SEG_N = 3 };
// Orientations of a mapped pair on one reference.
enum stats_orient : int { ORI_INWARD = 0, ORI_OUTWARD = 1, ORI_SAME = 2, ORI_N = 3 };

struct stats_limits {
    static constexpr int max_qual = 93;          // higher base qualities count as 93
    static constexpr int max_cycle = 1000;       // later cycles are left out of the by-cycle tables
    static constexpr int max_insert = 100000;    // larger insert sizes share the last bin
    static constexpr int max_indel = 1000;       // longer indels share the last bin
    static constexpr int max_read_len = 1 << 20; // longer reads share the last bin
};

// Per cycle: base qualities by value.
using qual_hist = std::array<int64_t, stats_limits::max_qual + 1>;

// Aligned bases and substitutions at one cycle.
struct cycle_mismatch {
    int64_t bases = 0, mismatches = 0;
};

// Counts of recent reads kept in 16 bits, which keeps the by-cycle quality
// counts of a thread in its fastest cache; folded into the 64-bit counts
// before any could reach 2^16 (a read adds at most 1 to each).
struct recent_quals {
    static constexpr int64_t max_reads = 65535;
    int64_t reads = 0;
    std::array<std::vector<uint16_t>, SEG_N> counts;  // [cycle * (max_qual + 1) + quality]
};

struct stats_accum {
    // Records by kind (all that pass -F and -q).
    int64_t records = 0, filtered = 0, primary = 0, secondary = 0, supplementary = 0, unmapped = 0,
            duplicates = 0, qc_failed = 0;
    // Reads: primary records that did not fail QC.
    int64_t reads = 0, reads_mapped = 0, mapq0 = 0;
    int64_t pairs_mapped = 0, pairs_proper = 0, pairs_other_ref = 0;
    int64_t total_bases = 0, mapped_bases = 0, soft_clipped = 0;
    // Edit distance (NM or its reference-based equal) and the mapped bases
    // of the reads it was taken from.
    int64_t edits = 0, edit_bases = 0, edit_reads = 0;
    int64_t seq_reads = 0, seq_bases = 0, max_len = 0;
    int64_t qual_sum = 0, qual_bases = 0;
    // Insert sizes of inward pairs: count, sum, sum of squares (exact).
    std::array<int64_t, ORI_N> orient{};
    int64_t insert_n = 0, insert_sum = 0;
    unsigned __int128 insert_sq = 0;

    std::vector<int64_t> read_len;  // by length, grown on demand
    std::array<int64_t, 101> gc{};  // by GC percent
    std::array<int64_t, 256> mapq{};
    std::array<std::vector<int64_t>, ORI_N> insert;  // by insert size, grown on demand
    std::array<std::vector<int64_t>, 2> indel;       // [0] insertions, [1] deletions, by length
    // Per segment and cycle: base qualities (see also `recent`); aligned
    // bases as steps (+1 at the first cycle of a run of aligned bases, -1
    // after its last), so that a run costs two additions; substitutions.
    std::array<std::vector<qual_hist>, SEG_N> qual_cycle;
    std::array<std::vector<int64_t>, SEG_N> aligned_steps, mismatch_cycle;

    recent_quals recent;
    aligned_bases scratch;  // one record's aligned bases; not a figure
};

// Aligned bases and substitutions by cycle of one segment.
std::vector<cycle_mismatch> stats_mismatch_by_cycle(const stats_accum &a, int segment);

// The reference bases a record is aligned to, for reference-based
// mismatches: the whole sequence of its reference, upper case.
struct stats_ref_view {
    const char *seq = nullptr;  // null: no reference given
    int64_t len = 0;
};

// Which records count at all: -F and -q.
struct stats_filter {
    uint16_t skip_flags = 0;
    int min_mapq = 0;
    bool keeps(const bam1_core_t &c) const {
        return (c.flag & skip_flags) == 0 && static_cast<int>(c.qual) >= min_mapq;
    }
};

// A read (see stats_accum) that is mapped and so adds to the coverage.
bool stats_read_covers(const bam1_core_t &c);

// Adds one record that passed the filter. ref.seq null: mismatches by cycle
// come from the MD tag, edit distance from NM.
void stats_add(stats_accum &a, const bam1_t *b, stats_ref_view ref);
// Moves the recent counts into the 64-bit ones; done by stats_merge.
void stats_fold(stats_accum &a);
// a += b.
void stats_merge(stats_accum &a, stats_accum &b);
