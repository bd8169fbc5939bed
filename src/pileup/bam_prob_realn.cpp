// BAQ of one read: the read is realigned to the reference around its
// alignment by the pair HMM, and each aligned base's quality is capped by
// the posterior probability that the HMM puts it where the CIGAR does.
#include "pileup/bam_prob_realn.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bam/bam_aux.h"
#include "pileup/bam_pileup.h"
#include "pileup/kprobaln.h"

namespace {

constexpr int kTagOffset = 64;  // a tag character is 64 + the quality removed
constexpr int kTagMin = 33, kTagMax = 126;

bool is_aligned(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// A Z tag with a character for every base.
bool tag_covers_read(const bam1_t *b, const uint8_t *tag) {
    return tag[0] == 'Z' && std::strlen(reinterpret_cast<const char *>(tag + 1)) >= static_cast<size_t>(b->core.l_qseq);
}

uint8_t clamp_qual(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

void rename_tag(uint8_t *tag, const char name[2]) {
    tag[-2] = static_cast<uint8_t>(name[0]);
    tag[-1] = static_cast<uint8_t>(name[1]);
}

// Resolves the BQ and ZQ tags already present. Returns 1 when BAQ is still
// to be computed, otherwise the result to return.
int settle_existing_tags(bam1_t *b, bool apply, bool redo) {
    uint8_t *bq = bam_aux_get(b, "BQ"), *zq = bam_aux_get(b, "ZQ");
    // BQ wins over ZQ unless it is to be redone; check the survivor before
    // touching anything, so a tag too short for the read leaves it as it was.
    uint8_t *kept = bq && !redo ? bq : zq;
    const bool in_requested_form = kept && (kept == zq) == apply;
    if (kept && !in_requested_form && !tag_covers_read(b, kept)) return -1;

    if (redo && bq) {
        bam_aux_del(b, bq);
        bq = nullptr;
        zq = bam_aux_get(b, "ZQ");
    }
    if (bq && zq) {
        bam_aux_del(b, zq);
        zq = nullptr;
        bq = bam_aux_get(b, "BQ");
    }
    if (!bq && !zq) return 1;
    if (apply ? zq != nullptr : bq != nullptr) return -3;

    uint8_t *qual = bam1_qual(b);
    const uint8_t *v = (bq ? bq : zq) + 1;
    const int n = b->core.l_qseq;
    if (apply) {  // BQ -> ZQ: take the change out of the qualities
        for (int i = 0; i < n; ++i)
            qual[i] = qual[i] + kTagOffset < v[i] ? 0 : clamp_qual(qual[i] - v[i] + kTagOffset);
        rename_tag(bq, "ZQ");
    } else {  // ZQ -> BQ: put it back
        for (int i = 0; i < n; ++i) qual[i] = clamp_qual(qual[i] + v[i] - kTagOffset);
        rename_tag(zq, "BQ");
    }
    return 0;
}

// Calls on_aligned(x, y, l) for every M, = or X operation of length l,
// starting at reference position x and query offset y. False, and the walk
// ends, at an N.
template <typename OnAligned>
bool walk_aligned(const bam1_t *b, OnAligned on_aligned) {
    const uint32_t *cigar = bam1_cigar(b);
    int64_t x = b->core.pos, y = 0;
    for (uint32_t k = 0; k < b->core.n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]);
        const int64_t l = bam_cigar_oplen(cigar[k]);
        if (is_aligned(op)) {
            on_aligned(x, y, l);
            x += l;
            y += l;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            y += l;
        } else if (op == BAM_CDEL) {
            x += l;
        } else if (op == BAM_CREF_SKIP) {
            return false;
        }
    }
    return true;
}

// The reference ([xb, xe)) and query ([yb, ye)) stretch from the first to
// the last aligned operation.
struct Extent {
    int64_t xb = 0, xe = 0, yb = 0, ye = 0;
};

// False for a CIGAR with N or without an aligned operation.
bool aligned_extent(const bam1_t *b, Extent &ext) {
    bool seen = false;
    const bool no_skip = walk_aligned(b, [&](int64_t x, int64_t y, int64_t l) {
        if (!seen) {
            ext.yb = y;
            ext.xb = x;
            seen = true;
        }
        ext.ye = y + l;
        ext.xe = x + l;
    });
    return no_skip && seen;
}

// The reference stretch given to the HMM: the aligned extent widened by
// the unaligned ends of the read and half a band, trimmed when much longer
// than read and band, and cut where the reference ends.
struct Window {
    int64_t beg, end;
};

Window realn_window(const Extent &ext, int64_t l_qseq, int64_t bw, const char *ref, int ref_len) {
    Window w{std::max<int64_t>(0, ext.xb - ext.yb - bw / 2), ext.xe + l_qseq - ext.ye + bw / 2};
    if (w.end - w.beg > l_qseq + bw) {
        int64_t excess = w.end - w.beg - (l_qseq + bw);
        w.beg += excess / 2;
        excess = w.end - w.beg - (l_qseq + bw);
        w.end -= excess / 2;
    }
    w.end = std::min<int64_t>(w.end, ref_len);
    if (w.end > w.beg)
        if (const void *nul = std::memchr(ref + w.beg, 0, static_cast<size_t>(w.end - w.beg)))
            w.end = static_cast<const char *>(nul) - ref;
    return w;
}

// The HMM's code (0-3 A, C, G, T; 4 anything else) of a reference
// character, and of both bases of a byte of a record's sequence.
const std::array<uint8_t, 256> kRefCode = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[static_cast<size_t>(c)] = static_cast<uint8_t>(bam_nt16_nt4_table[bam_nt16_table[c]]);
    return t;
}();
const std::array<std::array<uint8_t, 2>, 256> kSeqCodes = [] {
    std::array<std::array<uint8_t, 2>, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[static_cast<size_t>(c)] = {static_cast<uint8_t>(bam_nt16_nt4_table[c >> 4]),
                                     static_cast<uint8_t>(bam_nt16_nt4_table[c & 15])};
    return t;
}();

struct Scratch {
    std::vector<uint8_t> tref, tseq, q, tag;
    std::vector<int> state, bq, left_max;
};

// Per base, the quality BAQ leaves it (bq): aligned bases whose best HMM
// state is the CIGAR's match keep min(quality, posterior quality), the other
// aligned bases get 0, and everything else keeps its quality. Extended BAQ
// instead gives an aligned base the lower of the best posterior qualities
// found from either end of its operation up to it.
void baq_qualities(const bam1_t *b, int64_t window_beg, bool extend, Scratch &s) {
    const uint8_t *qual = bam1_qual(b);
    s.bq.assign(qual, qual + b->core.l_qseq);
    // The read's sequence matches its CIGAR, so query offsets fit an int.
    walk_aligned(b, [&](int64_t x, int64_t y64, int64_t l64) {
        const int y = static_cast<int>(y64), l = static_cast<int>(l64);
        for (int j = 0; j < l; ++j) {
            const int i = y + j, st = s.state[static_cast<size_t>(i)];
            const bool confirmed = (st & 3) == 0 && (st >> 2) == x + j - window_beg;
            const int pq = s.q[static_cast<size_t>(i)];
            s.bq[static_cast<size_t>(i)] = !confirmed ? 0 : extend ? pq : std::min<int>(qual[i], pq);
        }
        if (!extend) return;
        int *bq = s.bq.data() + y;
        s.left_max.resize(static_cast<size_t>(l));
        for (int j = 0, m = 0; j < l; ++j) s.left_max[static_cast<size_t>(j)] = m = std::max(m, bq[j]);
        for (int j = l - 1, m = 0; j >= 0; --j) {
            m = std::max(m, bq[j]);
            bq[j] = std::min(s.left_max[static_cast<size_t>(j)], m);
        }
    });
}

}  // namespace

namespace {

// One read's realignment: the reference stretch and the read as codes, and
// the HMM's verdict per base.
struct Realignment {
    Scratch s;
    int64_t window_beg = 0;
    int64_t bw = 0;
    kpa_par_t conf{};
};

// Everything before the HMM. 1 when r is ready for it (its job filled in),
// otherwise the result to return.
int prepare(bam1_t *b, const char *ref, int ref_len, int flag, Realignment &r, kpa_job_t &job) {
    const bam1_core_t &c = b->core;
    const bool apply = flag & BAQ_APPLY, redo = flag & BAQ_REDO;
    if ((c.flag & BAM_FUNMAP) || !pileup_read_has_bases(b) || bam1_qual(b)[0] == 0xff) return -1;

    if (const int t = settle_existing_tags(b, apply, redo); t != 1) return t;

    Extent ext;
    if (!aligned_extent(b, ext)) return -1;
    const int64_t diff = std::llabs((ext.xe - ext.xb) - (ext.ye - ext.yb));
    const int64_t bw = diff > 7 ? diff + 3 : 7;
    if (bw > INT32_MAX / 4 || !ref) return -1;
    const Window w = realn_window(ext, c.l_qseq, bw, ref, ref_len);
    if (w.end <= w.beg) return -1;

    Scratch &s = r.s;
    const int l_ref = static_cast<int>(w.end - w.beg), l_qseq = c.l_qseq;
    s.tref.resize(static_cast<size_t>(l_ref));
    for (int i = 0; i < l_ref; ++i) s.tref[static_cast<size_t>(i)] = kRefCode[static_cast<uint8_t>(ref[w.beg + i])];
    const uint8_t *seq = bam1_seq(b);
    s.tseq.resize(static_cast<size_t>(l_qseq) + 1);  // room for the pad of an odd length
    for (int i = 0; i < (l_qseq + 1) / 2; ++i)
        std::memcpy(&s.tseq[2 * static_cast<size_t>(i)], kSeqCodes[seq[i]].data(), 2);
    s.state.resize(static_cast<size_t>(l_qseq));
    s.q.resize(static_cast<size_t>(l_qseq));
    r.window_beg = w.beg;
    r.bw = bw;
    r.conf = kpa_par_def;
    r.conf.bw = static_cast<int>(bw);
    job = kpa_job_t{s.tref.data(), l_ref, s.tseq.data(), l_qseq, bam1_qual(b), &r.conf, s.state.data(), s.q.data(), 0,
                    false};
    return 1;
}

// Everything after the HMM: the qualities and the tag.
int finish(bam1_t *b, int flag, Realignment &r, const kpa_job_t &job) {
    if (!job.held) return -1;
    const bool apply = flag & BAQ_APPLY, extend = flag & BAQ_EXTEND;
    Scratch &s = r.s;
    const int l_qseq = b->core.l_qseq;
    baq_qualities(b, r.window_beg, extend, s);
    const uint8_t *qual = bam1_qual(b);
    s.tag.resize(static_cast<size_t>(l_qseq) + 1);
    for (int i = 0; i < l_qseq; ++i) {
        const int removed = std::max(0, qual[i] - s.bq[static_cast<size_t>(i)]);
        s.tag[static_cast<size_t>(i)] = static_cast<uint8_t>(std::clamp(kTagOffset + removed, kTagMin, kTagMax));
    }
    s.tag[static_cast<size_t>(l_qseq)] = 0;
    if (bam_aux_append(b, apply ? "ZQ" : "BQ", 'Z', l_qseq + 1, s.tag.data()) != 0) return -1;
    if (apply) {
        uint8_t *out = bam1_qual(b);  // the append may have moved the data
        for (int i = 0; i < l_qseq; ++i) out[i] = static_cast<uint8_t>(std::min<int>(out[i], s.bq[static_cast<size_t>(i)]));
    }
    return 0;
}

}  // namespace

void bam_prob_realn_batch(bam1_t *const *b, int n, const char *ref, int ref_len, int flag, int *results) {
    static thread_local std::vector<Realignment> realn;
    static thread_local std::vector<kpa_job_t> jobs;
    static thread_local std::vector<int> of_job;
    if (realn.size() < static_cast<size_t>(n)) realn.resize(static_cast<size_t>(n));
    jobs.clear();
    of_job.clear();
    for (int i = 0; i < n; ++i) {
        kpa_job_t job{};
        results[i] = prepare(b[i], ref, ref_len, flag, realn[static_cast<size_t>(i)], job);
        if (results[i] != 1) continue;
        jobs.push_back(job);
        of_job.push_back(i);
    }
    kpa_glocal_batch(jobs.data(), static_cast<int>(jobs.size()));
    for (size_t j = 0; j < jobs.size(); ++j) {
        const int i = of_job[j];
        results[i] = finish(b[i], flag, realn[static_cast<size_t>(i)], jobs[j]);
    }
}

int bam_prob_realn_core(bam1_t *b, const char *ref, int ref_len, int flag) {
    int result = 0;
    bam_prob_realn_batch(&b, 1, ref, ref_len, flag, &result);
    return result;
}

int bam_prob_realn(bam1_t *b, const char *ref, int ref_len) { return bam_prob_realn_core(b, ref, ref_len, BAQ_APPLY); }
