// phase: heterozygous SNPs of one diploid sample phased from the reads that
// link them. Each column's consensus comes from the error model; columns
// that look heterozygous (or that a site list names) become markers, every
// read records its allele at each marker it covers (its fragment), and runs
// of linked markers are phased by a dynamic program over local haplotypes
// of k markers. The report goes to standard output; with -b the reads are
// split into the two haplotypes and the chimeric or ambiguous ones.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_aux.h"
#include "bam/bam_name_hash.h"
#include "bam/sam_reader.h"
#include "base/khash.h"
#include "base/kseq.h"
#include "base/ksort.h"
#include "commands/commands.h"
#include "commands/record_check.h"
#include "io/bgzf.h"
#include "io/bgzf_abandon.h"
#include "io/file_identity.h"
#include "pileup/bam_pileup.h"
#include "pileup/column_bases.h"
#include "pileup/errmod.h"

namespace {

// Bits of phaseg_t::flag. Chimera fixing is on by default and -F clears it; -e and -A set the
// other two.
constexpr int FLAG_FIX_CHIMERA = 1;
constexpr int FLAG_LIST_EXCL = 4;
constexpr int FLAG_DROP_AMBI = 8;
// At most this many markers are recorded per fragment.
constexpr int MAX_VARS = 256;
// Block lengths the count table can hold: it takes 2^k counters per marker.
constexpr int MIN_K = 2, MAX_K = 16;
// Passed to dump_aln as the limit, this lets through a read of the open reference wherever it
// ends. clean_seqs returns it when no fragment belongs to a following set.
constexpr int MAX_POS = INT_MAX;

// One entry of the fragment table, keyed by the hash of the read name, so mates of a pair share
// it: beg comes from the first read recorded and end from the latest. It must stay plain data,
// because add_marker clears it with memset.
struct frag_t {
    int8_t seq[MAX_VARS];  // per marker from vpos: 0 unknown, 1 first allele, 2 second
    int vpos;              // first marker of the fragment in the current set
    int beg, end;          // the read's extent
    // single marks a fragment with one marker left after trimming, which links nothing. phase is
    // the haplotype with more agreeing markers; a tie gives 1 but leaves phased at 0, so phase
    // means something only when phased is set. flip is set when fix_chimera has swapped the
    // alleles of one side.
    uint32_t vlen : 16, single : 1, flip : 1, phase : 1, phased : 1, ambig : 1;
    // Counted before fix_chimera changes the alleles, so a flipped fragment still shows how it
    // disagreed as read.
    uint32_t in : 16, out : 16;  // markers agreeing with the assigned and the other haplotype
};

using nseq_t = khash_map<khint64_t, frag_t>;
using site_set_t = khash_set<khint64_t>;

// State shared by the pileup's read callback and the phasing steps: readaln appends to b while the
// pileup advances, and dump_aln takes reads off its front once their set is phased.
struct phaseg_t {
    int flag = FLAG_FIX_CHIMERA;
    int k = 13, min_baseQ = 13, min_varLOD = 37, max_depth = 256;
    // Number of markers in the finished sets of this reference. Added to an index within the
    // current set, it gives the running index that the M and EV lines print; a new reference
    // resets it to 0.
    int vpos_shift = 0;
    int tid = -1;  // the reference whose set is open
    bamFile fp = nullptr;
    const bam_header_t *h = nullptr;
    const char *fn = nullptr;
    const char *pre = nullptr;
    // Borrowed from SplitOutputs, which closes or abandons them: haplotype 0, haplotype 1, then
    // chimeric and dropped reads.
    BGZF *out[3] = {nullptr, nullptr, nullptr};
    std::deque<bam1Ptr> b;  // reads not yet written to the outputs, in input order
    bool failed = false;        // the input failed (the reader has said why)
    bool write_failed = false;  // a split output failed
};

// Computes h * 31 + c over the name, the shift and subtraction being the multiplication; "AB"
// gives 65 * 31 + 66 = 2081. The cast through signed char makes bytes above 127 count the same on
// platforms where plain char is unsigned. An empty name gives 0.
uint64_t X31_hash_string(const char *s) {
    uint64_t h = static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*s)));
    if (h)
        for (++s; *s; ++s) h = (h << 5) - h + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*s)));
    return h;
}

// Read callback of the pileup. A result of -1 is the normal end of input and anything lower a
// failure; failed records the difference so that main_phase can tell a broken file from a finished
// one.
int readaln(void *data, bam1_t *b) {
    auto *g = static_cast<phaseg_t *>(data);
    const int ret = bam_read1_checked(g->fp, g->h, b, "phase");
    if (ret < -1) g->failed = true;
    if (ret < 0) return ret;
    // With -b a copy is queued here, since the haplotype is known only after the read's set is
    // phased. Reads with one of these flags are not queued and so reach none of the split files.
    if (g->pre && !(b->core.flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP)))
        g->b.emplace_back(bam_dup1(b));
    return ret;
}

// Sites of a list, "chr pos" per line (1-based), as reference id << 32 | pos.
bool loadpos(const char *fn, bam_header_t *h, site_set_t *set) {
    gzFile fp = sam_gzopen(fn);
    if (!fp) {
        std::fprintf(stderr, "[phase] fail to open the site list %s.\n", fn);
        return false;
    }
    kstream_ptr ks(ks_init(fp));
    KString str;
    int dret;
    // Reads on to the end of the line, unless the last token already ended at the newline; without
    // that test the following line would be lost.
    auto skip_line = [&] {
        int c;
        while (dret != '\n' && (c = ks_getc(ks.get())) >= 0 && c != '\n') {}
    };
    while (ks_getuntil(ks.get(), KS_SEP_SPACE, str.get(), &dret) >= 0) {
        const int tid = bam_get_tid(h, str.ks.s);
        // An unknown reference name, or a line that ends after the name, adds no site.
        if (tid >= 0 && dret != '\n') {
            if (ks_getuntil(ks.get(), KS_SEP_SPACE, str.get(), &dret) > 0) {
                // The list is 1-based and the pileup 0-based: position 100 on reference id 2 is
                // stored as 2 << 32 | 99. main_phase builds its lookup key the same way, so the
                // two must change together.
                const int64_t pos = std::atoi(str.ks.s) - 1;
                int absent;
                kh_put(set, static_cast<uint64_t>(tid) << 32 | static_cast<uint32_t>(pos), &absent);
            }
        }
        skip_line();
    }
    gzclose(fp);
    return true;
}

// Consensus code of a column: 0 for a homozygote, else 2^18 | first allele
// << 16 | quality << 2 | second allele.
uint32_t gl2cns(const float q[16]) {
    // Looks at the ten genotypes i <= j, where a smaller value is a better fit, and keeps the best
    // two. The quality is their distance, rounded. With 3.2 for alleles 0 and 2 and 40.9 for the
    // runner-up, 37.7 becomes 38, and the code is 1 << 18 | 0 << 16 | 38 << 2 | 2.
    int min_ij = 0;
    float min = HUGE_VALF, min2 = HUGE_VALF;
    for (int i = 0; i < 4; ++i)
        for (int j = i; j < 4; ++j) {
            const float v = q[i << 2 | j];
            if (v < min) {
                // The former best becomes the runner-up; otherwise the quality would be measured
                // against a worse genotype.
                min2 = min;
                min = v;
                min_ij = i << 2 | j;
            } else if (v < min2) {
                min2 = v;
            }
        }
    const int i = min_ij >> 2, j = min_ij & 3;
    // A code of 0 also reads as quality 0, so with a positive -q a homozygote becomes a marker
    // only when the site list names it.
    if (i == j) return 0;
    return 1u << 18 | static_cast<uint32_t>(i) << 16 | static_cast<uint32_t>(j) |
           static_cast<uint32_t>(static_cast<int>(min2 - min + .499)) << 2;
}

// Drops the fragments that lie wholly before marker vpos and renumbers the
// rest from it.
void update_vpos(int vpos, nseq_t *hash) {
    // Testing the start alone is enough: a set closes at a marker none of whose recorded reads had
    // a fragment, so a fragment that starts earlier does not reach it. Called with INT_MAX, this
    // empties the table.
    for (khint_t k = kh_begin(hash); k < kh_end(hash); ++k) {
        if (!kh_exist(hash, k)) continue;
        frag_t &f = kh_val(hash, k);
        if (f.vpos < vpos) kh_del(hash, k);
        else f.vpos -= vpos;
    }
}

// Trims unknown alleles off both ends of the set's fragments; the position
// of marker vpos when a fragment already belongs to the next set.
int clean_seqs(int vpos, const std::vector<uint64_t> &cns, nseq_t *hash) {
    int min_pos = MAX_POS;
    for (khint_t k = kh_begin(hash); k < kh_end(hash); ++k) {
        if (!kh_exist(hash, k)) continue;
        frag_t &f = kh_val(hash, k);
        if (f.vpos >= vpos) {
            // Reads the entry just past the set, so main_phase must store the new marker in cns
            // before it phases the old ones. The position later tells dump_aln which reads may
            // still be needed.
            min_pos = static_cast<int>(cns[static_cast<size_t>(vpos)] >> 32);
            continue;
        }
        int beg = 0, end = static_cast<int>(f.vlen);
        while (beg < end && f.seq[beg] == 0) ++beg;
        while (end > beg && f.seq[end - 1] == 0) --end;
        // Nothing but unknown alleles: the fragment goes, and dump_aln then treats its reads like
        // reads that cover no marker.
        if (beg == end) {
            kh_del(hash, k);
            continue;
        }
        // Alleles 0 1 0 2 0 from marker 5 become 1 0 2 from marker 6, with vlen 3. The unknown in
        // the middle stays, so indexes still match markers. The ranges can overlap, hence memmove.
        if (beg) std::memmove(f.seq, f.seq + beg, static_cast<size_t>(end - beg));
        f.vpos += beg;
        f.vlen = static_cast<uint32_t>(end - beg);
        f.single = f.vlen == 1;
    }
    return min_pos;
}

// Adds one window of l alleles to the counts of every local haplotype it
// fits, its unknown entries filled in every way.
void count1(int l, const int8_t *win, int *cnt) {
    // A window counts only at a marker whose allele is known, since the counts belong to its last
    // marker.
    if (win[l - 1] == 0) return;
    int known = 0, z0 = 0;
    std::vector<int> unknown;
    for (int i = 0; i < l; ++i) {
        if (win[i]) {
            ++known;
            // The oldest marker takes the highest bit and the newest bit 0, the order dynaprog
            // relies on when it shifts a state. For l = 3 the window 1 0 2 gives z0 = 001 with bit
            // 1 unknown, so haplotypes 001 and 011 each gain one.
            z0 |= (win[i] - 1) << (l - 1 - i);
        } else {
            unknown.push_back(l - 1 - i);
        }
    }
    // One known allele says nothing about which alleles lie on the same haplotype.
    if (known < 2) return;
    const int u = static_cast<int>(unknown.size());
    for (int m = 0; m < 1 << u; ++m) {
        int z = z0;
        for (int t = 0; t < u; ++t)
            if (m >> t & 1) z |= 1 << unknown[static_cast<size_t>(t)];
        ++cnt[z];
    }
}

// Slides a window of l markers along each fragment of the set. The result holds 1 << l counters
// per marker, those of marker i starting at i << l, so memory doubles with each step of -k.
std::vector<int> count_all(int l, int vpos, nseq_t *hash) {
    std::vector<int> cnt(static_cast<size_t>(vpos) << l);
    std::vector<int8_t> win(static_cast<size_t>(l));
    for (khint_t k = kh_begin(hash); k < kh_end(hash); ++k) {
        if (!kh_exist(hash, k)) continue;
        frag_t &f = kh_val(hash, k);
        if (f.vpos >= vpos) continue;
        if (f.vlen == 1) {
            f.single = 1;
            continue;
        }
        // Starts at the second marker because a window ending at the first holds one allele at
        // most, which count1 would reject.
        for (int j = 1; j < static_cast<int>(f.vlen) && f.vpos + j < vpos; ++j) {
            for (int i = 0; i < l; ++i) {
                // Places before the fragment's start are filled with unknowns. With l = 3 and j =
                // 1 the window is unknown, seq[0], seq[1].
                const int at = j - (l - 1 - i);
                win[static_cast<size_t>(i)] = at >= 0 ? f.seq[at] : 0;
            }
            count1(l, win.data(), &cnt[static_cast<size_t>(f.vpos + j) << l]);
        }
    }
    return cnt;
}

// The path of haplotype 0: per marker, 0 for its first allele, 1 for its
// second.
std::vector<int8_t> dynaprog(int l, int vpos, const std::vector<int> &cnt) {
    // The two haplotypes are complements, so one state stands for a pair: x, whose top bit is 0,
    // and y, its complement in l bits. That halves the states to 1 << (l - 1), and the score of a
    // state adds the counts of both members.
    const int n_states = 1 << (l - 1), mask = (1 << l) - 1;
    std::vector<int> prev(static_cast<size_t>(n_states)), curr(static_cast<size_t>(n_states));
    std::vector<uint8_t> bt(static_cast<size_t>(vpos) * static_cast<size_t>(n_states));
    for (int i = 0; i < vpos; ++i) {
        const int *ci = &cnt[static_cast<size_t>(i) << l];
        uint8_t *bi = &bt[static_cast<size_t>(i) * static_cast<size_t>(n_states)];
        for (int x = 0; x < n_states; ++x) {
            const int y = ~x & mask;
            // The preceding window of x has either 0 or 1 as its oldest allele. With 0 its state
            // is x >> 1; with 1 its complement represents the pair, which is y >> 1. For l = 3 and
            // x = 010, y is 101 and the two candidates are states 01 and 10. A tie takes the
            // second.
            const int c0 = prev[static_cast<size_t>(x >> 1)] + ci[x] + ci[y];
            const int c1 = prev[static_cast<size_t>(y >> 1)] + ci[x] + ci[y];
            if (c0 > c1) {
                curr[static_cast<size_t>(x)] = c0;
                bi[x] = 0;
            } else {
                curr[static_cast<size_t>(x)] = c1;
                bi[x] = 1;
            }
        }
        prev.swap(curr);
    }
    // Traces back from the best final state. If no window was counted, all scores are 0 and the
    // trace starts from state 0.
    int x = 0, max = 0;
    for (int s = 0; s < n_states; ++s)
        if (prev[static_cast<size_t>(s)] > max) {
            max = prev[static_cast<size_t>(s)];
            x = s;
        }
    std::vector<int8_t> path(static_cast<size_t>(vpos));
    // Tells whether haplotype 0 is at present the complement of the state. It toggles at each step
    // where bt says the pair's representative changed; without it the path would jump between the
    // haplotypes.
    bool which = false;
    for (int i = vpos - 1; i >= 0; --i) {
        path[static_cast<size_t>(i)] = static_cast<int8_t>((which ? ~x : x) & 1);
        if (bt[static_cast<size_t>(i) * static_cast<size_t>(n_states) + static_cast<size_t>(x)]) {
            which = !which;
            x = (~x & mask) >> 1;
        } else {
            x >>= 1;
        }
    }
    return path;
}

// Splits a chimeric fragment where its two ends agree best with opposite
// haplotypes, when that explains at least four more markers each way.
void fix_chimera(frag_t &f, const int8_t *path, int c0, int c1) {
    // la and ld count markers up to and including i that agree and disagree with the assigned
    // haplotype; ra and rd count them from i to the end. Unknown alleles count in neither.
    const int n = static_cast<int>(f.vlen);
    std::vector<int> la(static_cast<size_t>(n)), ld(static_cast<size_t>(n)), ra(static_cast<size_t>(n) + 1),
        rd(static_cast<size_t>(n) + 1);
    for (int i = 0, a = 0, d = 0; i < n; ++i) {
        if (f.seq[i]) {
            // Turns allele 1 or 2 into 0 or 1, swapped for haplotype 1, whose path is the
            // complement. Equality with the path then means agreement with whichever haplotype was
            // assigned.
            const int al = f.phase ? 2 - f.seq[i] : f.seq[i] - 1;
            (al == path[f.vpos + i] ? a : d) += 1;
        }
        la[static_cast<size_t>(i)] = a;
        ld[static_cast<size_t>(i)] = d;
    }
    for (int i = n - 1, a = 0, d = 0; i >= 0; --i) {
        if (f.seq[i]) {
            const int al = f.phase ? 2 - f.seq[i] : f.seq[i] - 1;
            (al == path[f.vpos + i] ? a : d) += 1;
        }
        ra[static_cast<size_t>(i)] = a;
        rd[static_cast<size_t>(i)] = d;
    }
    int m = 0, split = 0, side = 0;
    for (int i = 0; i < n - 1; ++i) {
        const size_t s = static_cast<size_t>(i), t = s + 1;
        // s0 supposes that the left part fits the assigned haplotype and the right part the other
        // one, s1 the reverse. Markers on the right that contradict the guess cost two each.
        const int s0 = la[s] + rd[t] - 2 * ra[t];
        const int s1 = ld[s] + ra[t] - 2 * rd[t];
        const int best = s0 > s1 ? s0 : s1;
        if (best > m) {
            m = best;
            split = i;
            side = s0 > s1 ? 0 : 1;
        }
    }
    // Four agreeing markers followed by four disagreeing ones score 4 + 4 = 8 at the split,
    // against c0 = c1 = 4, which just passes. With three and three the gain is 3 and the fragment
    // is left alone.
    if (m - c0 < 4 || m - c1 < 4) return;
    f.flip = 1;
    // The side that disagrees is the one swapped, so the whole fragment follows f.phase
    // afterwards. 3 - allele exchanges 1 and 2; unknowns are passed over. The change stays in the
    // fragment and shows in its EV line.
    const int from = side == 0 ? split + 1 : 0, to = side == 0 ? n : split + 1;
    for (int i = from; i < to; ++i)
        if (f.seq[i]) f.seq[i] = static_cast<int8_t>(3 - f.seq[i]);
}

// Assigns every fragment of the set to a haplotype and counts, per marker,
// the reads of each haplotype that agree and disagree with the path.
std::vector<uint64_t> fragphase(int vpos, const int8_t *path, nseq_t *hash, bool flip) {
    // Each entry packs four 16-bit counts, from the low end: haplotype 0 agreeing, haplotype 0
    // disagreeing, haplotype 1 agreeing, haplotype 1 disagreeing. genmask and the M lines unpack
    // them in this order.
    std::vector<uint64_t> pcnt(static_cast<size_t>(vpos));
    for (khint_t k = kh_begin(hash); k < kh_end(hash); ++k) {
        if (!kh_exist(hash, k)) continue;
        frag_t &f = kh_val(hash, k);
        if (f.vpos >= vpos) continue;
        int c[2] = {0, 0};
        for (int i = 0; i < static_cast<int>(f.vlen); ++i)
            if (f.seq[i]) ++c[f.seq[i] == path[f.vpos + i] + 1 ? 0 : 1];
        f.phase = c[0] > c[1] ? 0 : 1;
        f.in = static_cast<uint32_t>(c[f.phase]);
        f.out = static_cast<uint32_t>(c[1 - f.phase]);
        f.phased = f.in != f.out;
        // Weak evidence on both sides: 2 against 1 is ambiguous and 3 against 1 is not. 3 against
        // 3 is not ambiguous either, but being a tie it is not phased.
        f.ambig = f.in > 0 && f.out > 0 && f.out < 3 && f.in <= f.out + 1;
        f.flip = 0;
        // Must come before the counting below, so that pcnt sees the corrected alleles.
        if (flip && c[0] >= 3 && c[1] >= 3) fix_chimera(f, path, c[0], c[1]);
        // A lone marker is still assigned a haplotype, but it agrees with one of the two by
        // construction and would only inflate the support.
        if (f.single) continue;
        for (int i = 0; i < static_cast<int>(f.vlen); ++i) {
            if (!f.seq[i]) continue;
            const int al = f.phase ? 2 - f.seq[i] : f.seq[i] - 1;
            const int shift = (f.phase ? 32 : 0) + (al == path[f.vpos + i] ? 0 : 16);
            pcnt[static_cast<size_t>(f.vpos + i)] += uint64_t{1} << shift;
        }
    }
    return pcnt;
}

// A filtered run, as indexes within the current set.
struct Range {
    int beg, end;  // markers, inclusive
};

// Runs of markers where the reads disagree with the path too often.
std::vector<Range> genmask(const std::vector<uint64_t> &pcnt, int vpos) {
    std::vector<Range> ranges;
    // Finds high-scoring runs: the score rises at markers with errors, falls at clean ones and is
    // cut off at 0. A run starts where the score leaves 0 and ends at its peak, and it is kept if
    // the peak reached 3.
    int score = 0, max = 0, beg = 0, max_i = 0;
    for (int i = 0; i < vpos; ++i) {
        const uint64_t p = pcnt[static_cast<size_t>(i)];
        const int s0 = static_cast<int>(p & 0xffff), e0 = static_cast<int>(p >> 16 & 0xffff);
        const int s1 = static_cast<int>(p >> 32 & 0xffff), e1 = static_cast<int>(p >> 48 & 0xffff);
        // Without errors a marker lowers the score by its whole support. Otherwise it adds the
        // errors less one, plus any excess of errors over support in either haplotype: support 2
        // and 3 with errors 4 and 1 gives 5 - 1 + 2 = 6.
        int d = e0 + e1 == 0 ? -(s0 + s1) : e0 + e1 - 1;
        if (e1 > s1) d += e1 - s1;
        if (e0 > s0) d += e0 - s0;
        const int pre = score;
        score = std::max(score + d, 0);
        if (pre == 0 && score > 0) beg = i;
        if ((i == vpos - 1 || score == 0) && max >= 3) {
            ranges.push_back({beg, max_i});
            // Markers after the peak were scanned but are not in the range, so they are scored
            // again from 0 and may start a run of their own.
            i = max_i;  // the scan goes on after the range
            score = max = 0;
        } else {
            if (score > max) {
                max = score;
                max_i = i;
            }
            if (score == 0) max = 0;
        }
    }
    return ranges;
}

// The end is one past the last aligned base, so a read whose end is at most min_pos does not cover
// the marker at min_pos.
int read_end(const bam1_t *b) { return static_cast<int>(bam_calend(&b->core, bam1_cigar(b))); }

// Writes the buffered reads that end by min_pos on the phased reference to
// the haplotype files their fragments chose (a random one without a clear
// phase); false when a write fails.
bool dump_aln(phaseg_t *g, int min_pos, const nseq_t *hash) {
    if (!g->pre) return true;
    // Which haplotype is called 0 is arbitrary in each set. One draw per call swaps the two files
    // for all phased reads written by it, which keeps those of one haplotype together.
    const bool is_flip = drand48() < 0.5;
    while (!g->b.empty()) {
        // The loop stops at the first read that has to wait, even if later ones could go, so each
        // output keeps the input order.
        bam1_t *b = g->b.front().get();
        // Reads of a later reference wait for their own sets.
        if (b->core.tid != g->tid || read_end(b) > min_pos) break;
        const khint_t k = kh_get(hash, X31_hash_string(bam1_qname(b)));
        int which;
        // No fragment under this name: the read gave no allele at a marker, or clean_seqs removed
        // the fragment.
        if (k == kh_end(hash)) {
            which = drand48() < 0.5;
        } else {
            const frag_t &f = kh_val(hash, k);
            // Ambiguity is tested before phased, because a fragment with 2 against 1 is both.
            if (f.ambig) which = g->flag & FLAG_DROP_AMBI ? 2 : drand48() < 0.5;
            else if (f.phased && f.flip) which = 2;
            else if (f.phased) {
                which = f.phase ^ (is_flip ? 1 : 0);
                // The ZP tag sets reads placed by their phase apart from those placed at random in
                // the same file.
                const uint8_t y = 'Y';
                bam_aux_append(b, "ZP", 'A', 1, &y);
            } else {
                which = drand48() < 0.5;
            }
        }
        if (bam_write1(g->out[which], b) < 0) return false;
        // Only after the write, since b points into the element this destroys.
        g->b.pop_front();
    }
    return true;
}

// Writes every read still buffered, once the input is done.
bool dump_rest(phaseg_t *g, const nseq_t *hash) {
    if (!g->pre) return true;
    while (!g->b.empty()) {
        // Moving tid to the front read's reference guarantees that dump_aln takes at least that
        // read, so the loop ends.
        g->tid = g->b.front()->core.tid;
        if (!dump_aln(g, MAX_POS, hash)) return false;
    }
    return true;
}

// Allele 1 of a fragment is the low pair of bits of the code and allele 2 the pair at bit 16, the
// same mapping as in add_marker. An unknown allele prints as N.
char allele_letter(uint32_t code, int allele) {
    return allele == 0 ? 'N' : "ACGT"[allele == 1 ? code & 3 : code >> 16 & 3];
}

int marker_pos(const std::vector<uint64_t> &cns, int i) { return static_cast<int>(cns[static_cast<size_t>(i)] >> 32); }

// Phases, reports and writes the reads of markers 0 .. vpos-1; returns vpos.
int phase(phaseg_t *g, const char *chr, int vpos, const std::vector<uint64_t> &cns, nseq_t *hash) {
    if (vpos == 0) return 0;
    // Comes first: the later steps need trimmed fragments, and the position of the next marker
    // must be read before main_phase renumbers the markers.
    const int min_pos = clean_seqs(vpos, cns, hash);
    // A lone marker has nothing to be linked to, so no path is computed and the allele itself
    // picks the haplotype: allele 1 goes to 0, allele 2 to 1.
    if (vpos == 1) {
        const uint32_t code = static_cast<uint32_t>(cns[0]);
        std::printf("PS\t%s\t%d\t%d\n", chr, marker_pos(cns, 0) + 1, marker_pos(cns, 0) + 1);
        std::printf("M0\t%s\t%d\t%d\t%c\t%c\t%d\t0\t0\t0\t0\n//\n", chr, marker_pos(cns, 0) + 1,
                    marker_pos(cns, 0) + 1, "ACGTX"[code & 3], "ACGTX"[code >> 16 & 3], g->vpos_shift + 1);
        for (khint_t k = kh_begin(hash); k < kh_end(hash); ++k) {
            if (!kh_exist(hash, k)) continue;
            frag_t &f = kh_val(hash, k);
            if (f.vpos != 0) continue;
            f.flip = 0;
            if (f.seq[0] == 0) {
                f.phased = 0;
            } else {
                f.phased = 1;
                f.phase = static_cast<uint32_t>(f.seq[0] - 1);
            }
        }
        if (!dump_aln(g, min_pos, hash)) g->write_failed = true;
        ++g->vpos_shift;
        return 1;
    }
    std::printf("PS\t%s\t%d\t%d\n", chr, marker_pos(cns, 0) + 1, marker_pos(cns, vpos - 1) + 1);
    const std::vector<int> cnt = count_all(g->k, vpos, hash);
    const std::vector<int8_t> path = dynaprog(g->k, vpos, cnt);
    // The first pass leaves the alleles as read, so the filtered regions reflect the real
    // disagreements. The second pass, after genmask, may repair chimeras, and its counts replace
    // these in the M lines.
    std::vector<uint64_t> pcnt = fragphase(vpos, path.data(), hash, false);
    std::vector<uint8_t> mask(static_cast<size_t>(vpos));
    const std::vector<Range> regions = genmask(pcnt, vpos);
    for (const Range &r : regions)
        for (int i = r.beg; i <= r.end; ++i) mask[static_cast<size_t>(i)] = 1;
    if (g->flag & FLAG_FIX_CHIMERA) pcnt = fragphase(vpos, path.data(), hash, true);
    for (const Range &r : regions)
        std::printf("FL\t%s\t%d\t%d\n", chr, marker_pos(cns, r.beg) + 1, marker_pos(cns, r.end) + 1);
    for (int i = 0; i < vpos; ++i) {
        const uint32_t code = static_cast<uint32_t>(cns[static_cast<size_t>(i)]);
        // Index 4 prints X. It is used when the quality is 0 and, for the other allele, when the
        // code has no heterozygote bit, as with a homozygous column taken from the site list.
        const int c[2] = {(code & 0xffff) >> 2 == 0 ? 4 : static_cast<int>(code & 3),
                          code >> 18 == 0 ? 4 : static_cast<int>(code >> 16 & 3)};
        const uint64_t p = pcnt[static_cast<size_t>(i)];
        // path holds the allele of haplotype 0; c[1 - hap] is then that of haplotype 1.
        const int hap = path[static_cast<size_t>(i)];
        std::printf("M%d\t%s\t%d\t%d\t%c\t%c\t%d\t%d\t%d\t%d\t%d\n", mask[static_cast<size_t>(i)] + 1, chr,
                    marker_pos(cns, 0) + 1, marker_pos(cns, i) + 1, "ACGTX"[c[hap]], "ACGTX"[c[1 - hap]],
                    i + g->vpos_shift + 1, static_cast<int>(p & 0xffff), static_cast<int>(p >> 16 & 0xffff),
                    static_cast<int>(p >> 32 & 0xffff), static_cast<int>(p >> 48 & 0xffff));
    }
    // These point into the table, which stays valid because nothing is inserted before they are
    // printed.
    std::vector<const frag_t *> frags;
    for (khint_t k = kh_begin(hash); k < kh_end(hash); ++k)
        if (kh_exist(hash, k) && kh_val(hash, k).vpos < vpos && !kh_val(hash, k).single)
            frags.push_back(&kh_val(hash, k));
    ks_introsort(frags.size(), frags.data(), [](const frag_t *a, const frag_t *b) { return a->vpos < b->vpos; });
    for (const frag_t *f : frags) {
        // A SAM-like line in marker space: the position is the running marker index, the CIGAR
        // length the number of markers, and the sequence has one letter per marker. Only YS is a
        // position on the reference.
        std::printf("EV\t0\t%s\t%d\t40\t%dM\t*\t0\t0\t", chr, f->vpos + g->vpos_shift + 1, static_cast<int>(f->vlen));
        for (int j = 0; j < static_cast<int>(f->vlen); ++j)
            std::putchar(allele_letter(static_cast<uint32_t>(cns[static_cast<size_t>(f->vpos + j)]), f->seq[j]));
        std::printf("\t*\tYP:i:%d\tYF:i:%d\tYI:i:%d\tYO:i:%d\tYS:i:%d\n", static_cast<int>(f->phase),
                    static_cast<int>(f->flip), static_cast<int>(f->in), static_cast<int>(f->out), f->beg + 1);
    }
    std::printf("//\n");
    std::fflush(stdout);
    g->vpos_shift += vpos;
    if (!dump_aln(g, min_pos, hash)) g->write_failed = true;
    return vpos;
}

// Records the allele of every read with a placed base at the new marker;
// true when some read already had a fragment, linking the marker to the set.
bool add_marker(int vpos, uint32_t code, const bam_pileup1_t *plp, int n, nseq_t *hash) {
    bool linked = false;
    for (int i = 0; i < n; ++i) {
        const bam_pileup1_t &p = plp[i];
        // Reads with mapping quality 0 neither give an allele nor link markers.
        if (!pileup_has_base(p) || p.b->core.qual == 0) continue;
        const int c = bam_nt16_nt4_table[bam1_seqi(bam1_seq(p.b), p.qpos)];
        // A base that is neither allele is stored as 0, yet the read still counts as covering the
        // marker and can link it.
        const int8_t allele = c == static_cast<int>(code & 3) ? 1 : c == static_cast<int>(code >> 16 & 3) ? 2 : 0;
        int absent;
        const khint_t k = kh_put(hash, X31_hash_string(bam1_qname(p.b)), &absent);
        // Taken after kh_put, which may move the table when it grows, so a reference must not be
        // kept from one read to the next.
        frag_t &f = kh_val(hash, k);
        if (!absent) {
            linked = true;
            // The length runs up to the new marker, and markers skipped in between keep their 0: a
            // fragment from marker 3 next seen at 6 gets vlen 4 with seq[3] set. Past the limit
            // the allele is not recorded, but the read still links.
            if (vpos - f.vpos + 1 < MAX_VARS) {
                f.vlen = static_cast<uint32_t>(vpos - f.vpos + 1);
                f.seq[f.vlen - 1] = allele;
                f.end = read_end(p.b);
            }
        } else {
            // The zeros matter: they stand for unknown alleles at skipped markers, and they leave
            // ambig clear for a single-marker set, which does not go through fragphase.
            std::memset(&f, 0, sizeof f);
            f.beg = p.b->core.pos;
            f.end = read_end(p.b);
            f.vpos = vpos;
            f.vlen = 1;
            f.seq[0] = allele;
        }
    }
    return linked;
}

void print_comment_header() {
    static const char *const lines[] = {
        "CC",
        "CC\tDescriptions:\nCC",
        "CC\t  CC      comments",
        "CC\t  PS      start of a phase set",
        "CC\t  FL      filtered region",
        "CC\t  M[012]  markers; 0 for singletons, 1 for phased and 2 for filtered",
        "CC\t  EV      supporting reads; SAM format",
        "CC\t  //      end of a phase set\nCC",
        "CC\tFormats of PS, FL and M[012] lines (1-based coordinates):\nCC",
        "CC\t  PS  chr  phaseSetStart  phaseSetEnd",
        "CC\t  FL  chr  filterStart    filterEnd",
        "CC\t  M?  chr  PS  pos  allele0  allele1  hetIndex  #supports0  #errors0  #supp1  #err1",
        "CC\nCC",
    };
    for (const char *l : lines) std::printf("%s\n", l);
}

// The brackets show the values in g after option parsing, so options given on the same command
// line appear there. The 1 becomes the exit status.
int usage(const phaseg_t &g) {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Usage:   alnkit phase [options] <in.bam>\n\n");
    std::fprintf(stderr, "Options: -k INT    block length [%d]\n", g.k);
    std::fprintf(stderr, "         -b STR    prefix of BAMs to output [null]\n");
    std::fprintf(stderr, "         -q INT    min het phred-LOD [%d]\n", g.min_varLOD);
    std::fprintf(stderr, "         -Q INT    min base quality in het calling [%d]\n", g.min_baseQ);
    std::fprintf(stderr, "         -D INT    max read depth [%d]\n", g.max_depth);
    std::fprintf(stderr, "         -F        do not attempt to fix chimeras\n");
    std::fprintf(stderr, "         -A        drop reads with ambiguous phase\n");
    std::fprintf(stderr, "\n");
    return 1;
}

// The three split outputs; on any failure none of them is left looking
// complete.
struct SplitOutputs {
    std::string names[3];
    BGZF *fp[3] = {nullptr, nullptr, nullptr};

    bool open(const char *pre, const char *fn_in, const bam_header_t *h) {
        static const char *const suffix[3] = {".0.bam", ".1.bam", ".chimera.bam"};
        const auto in = file_identity_of_name(fn_in, STDIN_FILENO);
        // All three names are checked before the first file is created, because opening for
        // writing would truncate the input if one of them led to it.
        for (int i = 0; i < 3; ++i) {
            names[i] = std::string(pre) + suffix[i];
            if (same_file(file_identity_of(names[i].c_str()), in)) {
                std::fprintf(stderr, "[phase] refusing to write over the input file %s.\n", fn_in);
                abandon();
                return false;
            }
        }
        // A failure at the second or third file also removes those already created.
        for (int i = 0; i < 3; ++i) {
            fp[i] = bgzf_open(names[i].c_str(), "w");
            if (!fp[i] || bam_header_write(fp[i], h) != 0) {
                std::fprintf(stderr, "[phase] fail to create %s.\n", names[i].c_str());
                abandon();
                return false;
            }
        }
        return true;
    }
    // Closes all three even after one has failed, since each needs releasing, and removes all of
    // them if any did. The pointers are cleared so that the destructor finds nothing left to
    // abandon.
    bool close() {
        bool ok = true;
        for (int i = 0; i < 3; ++i)
            if (fp[i] && bgzf_close(fp[i]) != 0) ok = false;
        for (auto &f : fp) f = nullptr;
        if (!ok) {
            for (const auto &n : names) unlink(n.c_str());
        }
        return ok;
    }
    // Unlinks only files this object has open, so a file that could not be opened is left as it
    // was. A second call does nothing.
    void abandon() {
        for (int i = 0; i < 3; ++i) {
            if (!fp[i]) continue;
            bgzf_abandon(fp[i]);
            fp[i] = nullptr;
            unlink(names[i].c_str());
        }
    }
    // Covers the early returns of main_phase: outputs not yet closed are removed.
    ~SplitOutputs() { abandon(); }
};

}  // namespace

// Drives the pileup column by column, collecting markers until one is not linked to the set, and
// then phases the set. Returns 0 on success and 1 on usage errors or failures.
int main_phase(int argc, char *argv[]) {
    phaseg_t g;
    const char *fn_list = nullptr;
    int c;
    while ((c = getopt(argc, argv, "Q:eFq:k:b:l:D:A")) >= 0) {
        switch (c) {
        case 'D': g.max_depth = std::atoi(optarg); break;
        case 'q': g.min_varLOD = std::atoi(optarg); break;
        case 'Q': g.min_baseQ = std::atoi(optarg); break;
        case 'k': g.k = std::atoi(optarg); break;
        case 'F': g.flag &= ~FLAG_FIX_CHIMERA; break;
        case 'e': g.flag |= FLAG_LIST_EXCL; break;
        case 'A': g.flag |= FLAG_DROP_AMBI; break;
        case 'b': g.pre = optarg; break;
        case 'l': fn_list = optarg; break;
        default: break;
        }
    }
    if (argc == optind) return usage(g);
    if (g.k < MIN_K || g.k > MAX_K) {
        std::fprintf(stderr, "[phase] -k must be from %d to %d.\n", MIN_K, MAX_K);
        return 1;
    }
    if (g.max_depth <= 0) {
        std::fprintf(stderr, "[phase] -D must be positive.\n");
        return 1;
    }
    g.fn = argv[optind];

    BGZFPtr fp(bgzf_open_cli(g.fn, "r"));
    if (!fp) {
        std::fprintf(stderr, "[phase] fail to open %s.\n", g.fn);
        return 1;
    }
    bamHeaderPtr h(bam_header_read(fp.get()));
    if (!h) return 1;  // the header reader has said why
    kh_ptr<site_set_t> set;
    if (fn_list) {
        bam_init_header_hash(h.get());
        set.reset(kh_init<site_set_t>());
        if (!loadpos(fn_list, h.get(), set.get())) return 1;
    } else {
        g.flag &= ~FLAG_LIST_EXCL;
    }
    SplitOutputs outs;
    if (g.pre) {
        if (!outs.open(g.pre, g.fn, h.get())) return 1;
        for (int i = 0; i < 3; ++i) g.out[i] = outs.fp[i];
    }
    g.fp = fp.get();
    g.h = h.get();
    bamPlpPtr iter(bam_plp_init(readaln, &g));
    kh_ptr<nseq_t> seqs(kh_init<nseq_t>());
    errmodPtr em(errmod_init(static_cast<float>(1 - 0.83)));
    if (!em) return 1;
    std::vector<uint16_t> bases;
    bases.reserve(static_cast<size_t>(g.max_depth));
    std::vector<uint64_t> cns;
    print_comment_header();

    int tid, pos, n, vpos = 0;
    const bam_pileup1_t *plp;
    while (!g.failed && !g.write_failed && (plp = bam_plp_auto(iter.get(), &tid, &pos, &n)) != nullptr) {
        if (tid < 0) break;
        // The old reference is finished while g.tid still names it, because dump_aln compares
        // reads with that field. The fragments are then cleared so that none links markers across
        // references.
        if (tid != g.tid) {
            if (g.tid >= 0) {
                phase(&g, h->target_name[g.tid], vpos, cns, seqs.get());
                // Reads of the finished reference that no set has written
                // (it may have had none) go now, before their fragments.
                if (!dump_aln(&g, MAX_POS, seqs.get())) g.write_failed = true;
                update_vpos(INT_MAX, seqs.get());
            }
            g.tid = tid;
            g.vpos_shift = 0;
            vpos = 0;
        }
        const bool in_set = set && kh_get(set.get(), static_cast<uint64_t>(tid) << 32 | static_cast<uint32_t>(pos)) !=
                                       kh_end(set.get());
        // Applies to listed sites as well: a column deeper than -D does not become a marker.
        if (n > g.max_depth) continue;
        const int k = column_bases(plp, n, g.min_baseQ, &bases);
        if (k == 0) continue;
        float q[16];
        errmod_cal(em.get(), k, 4, bases.data(), q);
        const uint32_t code = gl2cns(q);
        // A listed site is accepted whatever its quality. Others are refused outright with -e, and
        // otherwise need the quality given by -q, so with the default of 37 a quality of 38 passes
        // and 36 does not.
        if (!in_set && ((set && (g.flag & FLAG_LIST_EXCL)) || static_cast<int>((code & 0xffff) >> 2) < g.min_varLOD))
            continue;
        if (static_cast<size_t>(vpos) >= cns.size()) cns.resize(std::max<size_t>(128, cns.size() * 2));
        cns[static_cast<size_t>(vpos)] = static_cast<uint64_t>(pos) << 32 | code;
        // No read connects the new marker to the set, so markers 0 to vpos - 1 are phased without
        // it. Its own fragments are already in the table at index vpos; update_vpos moves them to
        // 0 and the marker itself moves to cns[0], to open the next set. At the first marker of a
        // reference vpos is 0 and phase returns at once.
        if (!add_marker(vpos, code, plp, n, seqs.get())) {
            phase(&g, h->target_name[tid], vpos, cns, seqs.get());
            update_vpos(vpos, seqs.get());
            cns[0] = cns[static_cast<size_t>(vpos)];
            vpos = 0;
        }
        ++vpos;
    }
    // Checked before the last set is phased, so a failed input does not end in a report that looks
    // complete; the split files are removed when outs goes out of scope.
    if (n < 0 || g.failed) return 1;  // the reader or the pileup has said why
    if (!g.write_failed && g.tid >= 0) phase(&g, h->target_name[g.tid], vpos, cns, seqs.get());
    if (!g.write_failed && !dump_rest(&g, seqs.get())) g.write_failed = true;
    // After a failed write close is skipped, and the destructor abandons the files instead.
    if (g.write_failed || (g.pre && !outs.close())) {
        std::fprintf(stderr, "[phase] fail to write the split BAM files.\n");
        return 1;
    }
    // Output to stdout is buffered, so a full disk may show only at this flush.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "[phase] fail to write the report.\n");
        return 1;
    }
    return 0;
}
