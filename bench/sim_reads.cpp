/*
 * Turns a fragment placed on a synthetic genome into two reads carrying the CIGAR, MD, NM, AS,
 * flags and mate fields of an aligned pair. simulate_pair clears both reads, picks the kind of
 * pair with one draw, lets build_aligned or build_unmapped fill in the bases, and links the mates
 * last, once their positions and strands are final. All randomness comes from the one SimRng
 * passed down, so the order of draws is part of the output: adding, removing or moving a draw
 * changes what the same seed produces from there on.
 */
#include "sim_reads.h"

#include <algorithm>
#include <cstdio>

#include "bam/bam.h"

const char *const kSimReadGroupIds[kSimReadGroups] = {"SIM.L1", "SIM.L2"};

namespace {

// Rates of pair-level events, in parts per million of pairs.
constexpr uint32_t kOneUnmappedPpm = 10000;
constexpr uint32_t kBothUnmappedPpm = 3000;
constexpr uint32_t kChimericPpm = 5000;
constexpr uint32_t kQcFailPpm = 5000;
// Rates of read-level events, in parts per million of reads.
constexpr uint32_t kSoftClipPpm = 30000;  // per end
constexpr uint32_t kIndelPpm = 40000;

const char kBases[] = "ACGT";

// Bases are stored in forward-strand order, so a reverse read was sequenced from its last stored
// base: with 150 bases, qi 149 is cycle 0. The error is decided first because the quality depends
// on it; with can_err false no error draw is made.
void put_base(SimRead &r, char b, int qi, bool reverse, SimRng &rng, bool can_err, bool *erred) {
    const int cycle = reverse ? kSimReadLength - 1 - qi : qi;
    const bool err = can_err && rng.chance_ppm(sim_error_ppm(cycle));
    r.seq.push_back(err ? sim_other_base(b, rng) : b);
    r.qual.push_back(static_cast<char>(sim_base_quality(cycle, err, rng)));
    if (erred) *erred = err;
}

// Leaves name and read_group alone; simulate_pair assigns both for every pair.
void reset(SimRead &r) {
    r.flag = 0;
    r.tid = r.pos = r.mtid = r.mpos = -1;
    r.isize = 0;
    r.mapq = 0;
    r.cigar.clear();
    r.seq.clear();
    r.qual.clear();
    r.md.clear();
    r.aligned = false;
    r.nm = r.as = 0;
}

// Writes the run even when it is 0, since MD needs a number between two mismatched bases: adjacent
// mismatches on A and C give A0C.
void append_md_run(std::string &md, int &run) {
    md += std::to_string(run);
    run = 0;
}

// Aligns a read to chromosome `chrom`: starting at `anchor` when
// `anchor_is_end` is false, else ending just before it.
void build_aligned(const SimChromosome &chrom, int32_t tid, int32_t anchor, bool anchor_is_end, bool reverse,
                   SimRng &rng, SimRead &r) {
    int clip_left = rng.chance_ppm(kSoftClipPpm) ? rng.range(1, 20) : 0;
    int clip_right = rng.chance_ppm(kSoftClipPpm) ? rng.range(1, 20) : 0;
    const int aligned_q = kSimReadLength - clip_left - clip_right;
    int ins = 0, del = 0;
    // The conditional selects which variable receives the length, so a read has an insertion or a
    // deletion, not both.
    if (rng.chance_ppm(kIndelPpm)) (rng.below(2) ? ins : del) = rng.range(1, 4);
    const int matched = aligned_q - ins;
    // Keeps at least 10 matched bases on each side of the indel. The shortest case is 150 - 20 -
    // 20 - 4 = 106, so the range is never empty.
    const int m1 = (ins || del) ? rng.range(10, matched - 10) : matched;
    const int m2 = matched - m1;
    const int32_t span = matched + del;
    const int32_t chrom_len = static_cast<int32_t>(chrom.bases.size());
    // Shifts a read that would overhang a chromosome end back inside. The chromosome must be at
    // least span long (up to 154), or the bounds of the clamp would be reversed.
    const int32_t pos = std::clamp(anchor_is_end ? anchor - span : anchor, 0, chrom_len - span);

    r.tid = tid;
    r.pos = pos;
    r.aligned = true;
    if (clip_left) r.cigar.push_back(bam_cigar_gen(clip_left, BAM_CSOFT_CLIP));
    r.cigar.push_back(bam_cigar_gen(m1, BAM_CMATCH));
    if (ins) r.cigar.push_back(bam_cigar_gen(ins, BAM_CINS));
    if (del) r.cigar.push_back(bam_cigar_gen(del, BAM_CDEL));
    if (m2) r.cigar.push_back(bam_cigar_gen(m2, BAM_CMATCH));
    if (clip_right) r.cigar.push_back(bam_cigar_gen(clip_right, BAM_CSOFT_CLIP));

    int qi = 0, run = 0, mismatches = 0;
    int32_t rp = pos;
    // Clipped and inserted bases consume the read but not the reference, so rp, run and the MD
    // string stay as they are.
    auto random_bases = [&](int n) {
        for (int i = 0; i < n; ++i, ++qi) put_base(r, kBases[rng.below(4)], qi, reverse, rng, false, nullptr);
    };
    auto matched_bases = [&](int n) {
        for (int i = 0; i < n; ++i, ++qi, ++rp) {
            const char ref = chrom.bases[static_cast<size_t>(rp)];
            bool err = false;
            put_base(r, ref, qi, reverse, rng, true, &err);
            if (!err) {
                ++run;
                continue;
            }
            ++mismatches;
            append_md_run(r.md, run);
            r.md.push_back(ref);
        }
    };
    random_bases(clip_left);
    matched_bases(m1);
    // The run is not written out here because MD does not show insertions: 40M2I60M without
    // mismatches gives 100.
    random_bases(ins);
    // The number that follows the deleted bases, 0 if need be, separates them from a mismatch
    // right after the deletion.
    if (del) {
        append_md_run(r.md, run);
        r.md.push_back('^');
        r.md.append(chrom.bases, static_cast<size_t>(rp), static_cast<size_t>(del));
        rp += del;
    }
    matched_bases(m2);
    random_bases(clip_right);
    // MD has to end in a number, so the last run is written even if it is 0.
    append_md_run(r.md, run);

    r.nm = mismatches + ins + del;
    // One point per M base, 5 off per mismatch, and 6 plus its length off for a gap: 150M with 2
    // mismatches scores 140, and with a 3-base deletion instead 141.
    r.as = std::max(0, matched - mismatches * 5 - ((ins || del) ? 6 + ins + del : 0));
}

// The bases of an unmapped read: copied from somewhere on the genome, or
// random when `chrom` is null (contamination that aligns nowhere).
void build_unmapped(const SimChromosome *chrom, int32_t from, bool reverse, SimRng &rng, SimRead &r) {
    for (int qi = 0; qi < kSimReadLength; ++qi) {
        const char b = chrom ? chrom->bases[static_cast<size_t>(from + qi)] : kBases[rng.below(4)];
        put_base(r, b, qi, reverse, rng, true, nullptr);
    }
}

// 88% get 60, 4% get 0 and the remaining 8% are spread over 1 to 59.
uint8_t draw_mapq(SimRng &rng) {
    const uint32_t r = rng.below(100);
    if (r < 88) return 60;
    if (r < 92) return 0;
    return static_cast<uint8_t>(rng.range(1, 59));
}

// One past the last reference base covered. Bit 2 of the type marks operations that consume the
// reference, so 5S70M2D75M at 100 ends at 247.
int32_t end_of(const SimRead &r) {
    int32_t end = r.pos;
    for (uint32_t c : r.cigar)
        if (bam_cigar_type(bam_cigar_op(c)) & 2) end += static_cast<int32_t>(bam_cigar_oplen(c));
    return end;
}

// Instrument, run and flow cell are fixed; lane, tile and the cluster
// coordinates follow from the pair number so that names are unique.
void make_name(uint64_t index, SimRng &rng, std::string &name) {
    const unsigned lane = 1 + static_cast<unsigned>(index / 2000000 % 8);
    const unsigned tile = 1101 + static_cast<unsigned>(index / 20000 % 100);
    // Consecutive pairs are 4 apart and the random part is at most 3, so two pairs on the same
    // tile cannot share a y.
    const unsigned y = 1000 + static_cast<unsigned>(index % 20000) * 4 + rng.below(4);
    const unsigned x = 1000 + rng.below(30000);
    char buf[96];
    std::snprintf(buf, sizeof buf, "SIM001:57:HGT7KBBXX:%u:%u:%u:%u", lane, tile, x, y);
    name = buf;
}

// Reads the mate's strand, mapping state and position, so both reads must be fully placed first.
// It changes none of these, so the two calls may come in either order.
void set_pair_flags(SimRead &r, bool first, const SimRead &mate) {
    r.flag |= BAM_FPAIRED | (first ? BAM_FREAD1 : BAM_FREAD2);
    if (mate.flag & BAM_FREVERSE) r.flag |= BAM_FMREVERSE;
    if (mate.flag & BAM_FUNMAP) r.flag |= BAM_FMUNMAP;
    r.mtid = mate.tid;
    r.mpos = mate.pos;
}

}  // namespace

// Redraws until the base differs, so the number of draws varies.
char sim_other_base(char b, SimRng &rng) {
    char c;
    do c = kBases[rng.below(4)];
    while (c == b);
    return c;
}

uint32_t sim_error_ppm(int cycle) {
    const int last = kSimReadLength - 1;
    // Quadratic in the cycle: 1000 at cycle 0, 5686 at 74 and 20000 at 149. The largest product,
    // 19000 * 149 * 149, still fits an int.
    return 1000 + static_cast<uint32_t>(19000 * cycle * cycle / (last * last));
}

uint8_t sim_base_quality(int cycle, bool is_error, SimRng &rng) {
    if (is_error) return static_cast<uint8_t>(rng.range(2, 20));
    // Falls from 39 to 34 over the read; one base in eight loses up to 11 more.
    int q = 39 - cycle / 25;
    if (rng.below(8) == 0) q -= static_cast<int>(rng.below(12));
    return static_cast<uint8_t>(std::clamp(q, 2, 41));
}

int32_t draw_fragment_length(SimRng &rng, int32_t chrom_length) {
    // Summing six draws of 0 to 50 gives a bell shape around 350, between 200 and 500.
    int32_t len = 200;
    for (int i = 0; i < 6; ++i) len += rng.range(0, 50);
    return std::min(len, chrom_length);
}

void simulate_pair(const SimGenome &g, const SimFragment &frag, uint64_t index, SimRng &rng, SimRead &r1,
                   SimRead &r2) {
    reset(r1);
    reset(r2);
    make_name(index, rng, r1.name);
    r2.name = r1.name;
    // Uses the same lane number as make_name, so a lane belongs to one read group and the groups
    // alternate by lane.
    r1.read_group = r2.read_group = static_cast<int>(index / 2000000 % 8) % kSimReadGroups;

    const SimChromosome &chrom = g.chroms[static_cast<size_t>(frag.tid)];
    const bool r1_reverse = rng.below(2) != 0;
    // fwd starts at the fragment's start and rev ends at its end; the coin above only decides
    // which of them is read 1.
    SimRead &fwd = r1_reverse ? r2 : r1;
    SimRead &rev = r1_reverse ? r1 : r2;
    fwd.flag = 0;
    rev.flag = BAM_FREVERSE;
    const int32_t frag_end = frag.start + frag.length;
    const int32_t n_chroms = static_cast<int32_t>(g.chroms.size());

    // One draw cut into stacked ranges: below 3000 both unmapped, below 13000 one unmapped, below
    // 18000 chimeric. A chimeric draw on the last chromosome falls through to a proper pair, as
    // the mate is taken from a later one.
    const uint32_t kind = rng.below(1000000);
    if (kind < kBothUnmappedPpm) {
        fwd.flag = rev.flag = BAM_FUNMAP;
        build_unmapped(nullptr, 0, false, rng, fwd);
        build_unmapped(nullptr, 0, false, rng, rev);
    } else if (kind < kBothUnmappedPpm + kOneUnmappedPpm) {
        // The mapped read keeps its place; its unmapped mate is put beside it.
        SimRead &mapped = rng.below(2) ? fwd : rev;
        SimRead &unmapped = &mapped == &fwd ? rev : fwd;
        if (&mapped == &fwd) build_aligned(chrom, frag.tid, frag.start, false, false, rng, mapped);
        else build_aligned(chrom, frag.tid, frag_end, true, true, rng, mapped);
        mapped.mapq = draw_mapq(rng);
        // Replaces the flag rather than adding to it, which drops BAM_FREVERSE; the bases are
        // built as forward to match.
        unmapped.flag = BAM_FUNMAP;
        build_unmapped(&chrom, std::max(0, frag_end - kSimReadLength), false, rng, unmapped);
        unmapped.tid = mapped.tid;
        unmapped.pos = mapped.pos;
    } else if (kind < kBothUnmappedPpm + kOneUnmappedPpm + kChimericPpm && frag.tid + 1 < n_chroms) {
        build_aligned(chrom, frag.tid, frag.start, false, false, rng, fwd);
        const int32_t tid2 = rng.range(frag.tid + 1, n_chroms - 1);
        const SimChromosome &other = g.chroms[static_cast<size_t>(tid2)];
        const int32_t other_len = static_cast<int32_t>(other.bases.size());
        build_aligned(other, tid2, rng.range(kSimReadLength, other_len), true, true, rng, rev);
        // A spread that straddles the mapQ 5 threshold of the statistics.
        fwd.mapq = static_cast<uint8_t>(rng.range(0, 60));
        rev.mapq = static_cast<uint8_t>(rng.range(0, 60));
    } else {
        build_aligned(chrom, frag.tid, frag.start, false, false, rng, fwd);
        build_aligned(chrom, frag.tid, frag_end, true, true, rng, rev);
        fwd.mapq = draw_mapq(rng);
        rev.mapq = draw_mapq(rng);
        fwd.flag |= BAM_FPROPER_PAIR;
        rev.flag |= BAM_FPROPER_PAIR;
        // The template length runs from the leftmost start to the rightmost end, positive on the
        // leftmost read and negative on the other. On equal starts fwd gets the positive value.
        const int32_t left = std::min(fwd.pos, rev.pos);
        const int32_t tlen = std::max(end_of(fwd), end_of(rev)) - left;
        SimRead &leftmost = (rev.pos < fwd.pos) ? rev : fwd;
        leftmost.isize = tlen;
        (&leftmost == &fwd ? rev : fwd).isize = -tlen;
    }
    set_pair_flags(r1, true, r2);
    set_pair_flags(r2, false, r1);
    // Drawn once and given to both reads, so mates agree on QC failure and duplicate status.
    const uint16_t extra = (rng.chance_ppm(kQcFailPpm) ? BAM_FQCFAIL : 0) | (frag.duplicate ? BAM_FDUP : 0);
    r1.flag |= extra;
    r2.flag |= extra;
}
