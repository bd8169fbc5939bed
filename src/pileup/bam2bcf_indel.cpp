// Indel candidates at one position: which indel types the reads carry,
// a local haplotype per type and sample, every read realigned against
// every haplotype with the pair HMM, and per read the most likely type
// with an indel quality and a sequence-context quality, kept in the
// entries' aux bits for the indel mode of bcf_call_glfgen.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "bam/bam_aux.h"
#include "base/ksort.h"
#include "pileup/bam2bcf.h"
#include "pileup/bam2bcf_read.h"
#include "pileup/bam2bcf_rg.h"
#include "pileup/bam_sample.h"
#include "pileup/kprobaln.h"

namespace {

constexpr int kWindow = 50;         // reference bases on either side of the position
constexpr int kMaxTypes = 64;       // more types than this is not a site worth calling
constexpr double kMinMatchFrac = 0.7;  // a column matched less often than this is masked
constexpr int kMinRealnQ = 7, kMaxRealnQ = 30;
constexpr int kMaxNormScore = 111;  // a read scoring worse per base than this carries no indel quality
constexpr uint8_t kNt16N = 15;

int nt16_of(char c) { return bam_nt16_table[static_cast<unsigned char>(c)]; }

// A sample's entries.
struct Sample {
    int n;
    bam_pileup1_t *p;
};

// Counting of support is limited to reads the platform table keeps (its
// filter leaves aux 0 on them) whose sequence can be read.
bool counts(const bam_pileup1_t &p, bool filtered) {
    return (!filtered || p.aux == 0) && b2b_read_scorable(p);
}

// Marks every entry excluded (aux 1) but those whose read group is in the
// table (aux 0); whether any is kept.
bool platform_filter(const std::vector<Sample> &samples, const void *rghash) {
    bool any = false;
    for (const Sample &s : samples)
        for (int i = 0; i < s.n; ++i) {
            const bool keep = bcf_call_rg_has(rghash, bam_smpl_read_group(s.p[i].b));
            s.p[i].aux = keep ? 0 : 1;
            any = any || keep;
        }
    return any;
}

bool any_indel(const std::vector<Sample> &samples) {
    for (const Sample &s : samples)
        for (int i = 0; i < s.n; ++i)
            if (s.p[i].indel != 0) return true;
    return false;
}

struct Support {
    int max_rd_len = 0;
    int64_t n_alt = 0, n_tot = 0;
    bool some_sample = false;  // a sample passes min_support and min_frac alone
};

// lengths: the indel of every counted read that has one.
Support count_support(const std::vector<Sample> &samples, bool filtered, bcf_callaux_t *bca,
                      std::vector<int> &lengths) {
    Support sup;
    lengths.clear();
    bca->max_support = 0;
    bca->max_frac = 0;
    for (const Sample &s : samples) {
        int nt = 0, na = 0;
        for (int i = 0; i < s.n; ++i) {
            const bam_pileup1_t &p = s.p[i];
            sup.max_rd_len = std::max(sup.max_rd_len, bam_cigar2qlen(&p.b->core, bam1_cigar(p.b)));
            if (!counts(p, filtered)) continue;
            ++nt;
            if (p.indel == 0) continue;
            ++na;
            lengths.push_back(p.indel);
        }
        const double frac = nt ? static_cast<double>(na) / nt : 0.0;
        if (na >= bca->min_support && frac >= bca->min_frac) sup.some_sample = true;
        if (na > bca->max_support && frac > 0) {
            bca->max_support = na;
            bca->max_frac = frac;
        }
        sup.n_alt += na;
        sup.n_tot += nt;
    }
    return sup;
}

// More than half of the reference bases a read could cover from pos are N.
bool reference_mostly_n(const char *ref, int ref_len, int pos, int max_rd_len) {
    int n_n = 0, scanned = 0;
    for (int i = pos; i < ref_len && i - pos < max_rd_len && ref[i]; ++i, ++scanned)
        if (std::toupper(static_cast<unsigned char>(ref[i])) == 'N') ++n_n;
    return n_n * 2 > scanned;
}

struct Window {
    int left, right;  // [left, right) of the reference
};

// The sample's reference over the window as 4-bit codes, with the column
// most often contradicted by its reads, and the next, masked as N unless
// their reads mostly agree with them.
void masked_reference(const Sample &s, const char *ref, const Window &w, std::vector<uint8_t> &ref2,
                      std::vector<uint32_t> &match, std::vector<uint32_t> &mismatch) {
    const int len = w.right - w.left;
    ref2.resize(static_cast<size_t>(len));
    for (int i = 0; i < len; ++i) ref2[static_cast<size_t>(i)] = static_cast<uint8_t>(nt16_of(ref[w.left + i]));
    match.assign(static_cast<size_t>(len), 0);
    mismatch.assign(static_cast<size_t>(len), 0);
    for (int i = 0; i < s.n; ++i) {
        const bam1_t *b = s.p[i].b;
        if ((b->core.flag & BAM_FUNMAP) || !b2b_read_scorable(s.p[i])) continue;
        const uint32_t *cigar = bam1_cigar(b);
        const uint8_t *seq = bam1_seq(b);
        int x = b->core.pos, y = 0;
        for (int k = 0; k < b->core.n_cigar; ++k) {
            const uint32_t op = bam_cigar_op(cigar[k]);
            const int l = static_cast<int>(bam_cigar_oplen(cigar[k]));
            if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
                for (int j = std::max(0, w.left - x); j < l && x + j < w.right; ++j) {
                    const size_t c = static_cast<size_t>(x + j - w.left);
                    ++(bam1_seqi(seq, y + j) == ref2[c] ? match : mismatch)[c];
                }
                x += l;
                y += l;
            } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
                y += l;
            } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
                x += l;
            }
        }
    }
    // The most mismatched column, ties to the later one; then the next.
    auto worst = [&](int skip) {
        int k = -1;
        for (int i = 0; i < len; ++i)
            if (i != skip && (k < 0 || mismatch[static_cast<size_t>(i)] >= mismatch[static_cast<size_t>(k)])) k = i;
        return k;
    };
    const int k1 = worst(-1), k2 = worst(k1);
    for (int k : {k1, k2}) {
        if (k < 0) continue;
        const double m = match[static_cast<size_t>(k)], total = m + mismatch[static_cast<size_t>(k)];
        if (total > 0 && m / total < kMinMatchFrac) ref2[static_cast<size_t>(k)] = kNt16N;
    }
}

// The run of equal reference bases holding pos + 1 (1 for an N or past
// the end).
int homopolymer_run(const char *ref, int ref_len, int pos) {
    if (pos + 1 >= ref_len) return 1;
    const int c = nt16_of(ref[pos + 1]);
    if (c == kNt16N) return 1;
    int i = pos + 2;
    while (i < ref_len && nt16_of(ref[i]) == c) ++i;
    int l_run = i - (pos + 1);
    for (i = pos; i >= 0 && nt16_of(ref[i]) == c; --i) ++l_run;
    return l_run;
}

// Consensus of each insertion type's bases, max_ins codes per type. An
// insertion whose bases are mostly N (or unseen) becomes a second
// reference type: its length is set to 0.
void insertion_consensus(const std::vector<Sample> &samples, std::vector<int> &types, int max_ins,
                         std::vector<uint8_t> &cns) {
    cns.assign(types.size() * static_cast<size_t>(std::max(max_ins, 0)), 4);
    for (size_t t = 0; t < types.size(); ++t) {
        const int L = types[t];
        if (L <= 0) continue;
        for (int j = 1; j <= L; ++j) {
            int count[5] = {};
            for (const Sample &s : samples)
                for (int i = 0; i < s.n; ++i) {
                    const bam_pileup1_t &p = s.p[i];
                    if (p.indel != L || !b2b_read_scorable(p) || p.qpos + j >= p.b->core.l_qseq) continue;
                    ++count[b2b_nt4(bam1_seqi(bam1_seq(p.b), p.qpos + j))];
                }
            int best = 0;
            for (int c = 1; c < 5; ++c)
                if (count[c] > count[best]) best = c;
            if (count[best] == 0) best = 4;
            if (best == 4) {
                types[t] = 0;
                break;
            }
            cns[t * static_cast<size_t>(max_ins) + static_cast<size_t>(j - 1)] = static_cast<uint8_t>(best);
        }
    }
}

// How many reference bases after pos the indel's sequence keeps repeating
// into: the end of the best-scoring stretch (+1 a match, -10 a mismatch).
int indel_region(const char *ref, int ref_len, int pos, int type, const uint8_t *cns) {
    if (type == 0) return 0;
    const int L = std::abs(type);
    auto unit = [&](int j) -> int {
        if (type > 0) return "ACGTN"[std::min<int>(cns[j % L], 4)];
        const int at = pos + 1 + j % L;
        return at < ref_len ? std::toupper(static_cast<unsigned char>(ref[at])) : -1;
    };
    int score = 0, best = 0, best_at = -1;
    for (int j = 0; pos + 1 + j < ref_len && ref[pos + 1 + j]; ++j) {
        score += std::toupper(static_cast<unsigned char>(ref[pos + 1 + j])) == unit(j) ? 1 : -10;
        if (score < 0) break;
        if (score > best) {
            best = score;
            best_at = pos + 1 + j;
        }
    }
    return best_at < 0 ? 0 : best_at - pos;
}

// One read against one haplotype, waiting for the HMM: its query stretch
// and qualities, and where its scores go.
struct Scoring {
    size_t hap;             // index of the haplotype in Realigner::haps
    int hap_off, l_hap;     // the stretch of the haplotype it is aligned to
    size_t bytes;           // offset of its query, then its qualities, in Realigner::bytes
    int len, L;
    int *first, *second;
    int sc1 = 0;
};

// What the realignment of one position keeps from position to position on
// a thread, so that a column with indels allocates nothing once the
// buffers have grown.
struct RealignBuffers {
    std::vector<std::vector<uint8_t>> haps;  // per type and sample
    std::vector<uint8_t> bytes;
    std::vector<Scoring> scorings;
    std::vector<kpa_par_t> apf1, apf2;
    std::vector<kpa_job_t> jobs;
    std::vector<size_t> again;
};

struct Realigner {
    const std::vector<int> &types;
    const std::vector<uint8_t> &cns;
    int max_ins, pos;
    Window w;
    int hap_len;
    RealignBuffers &buf;

    // The sample's masked reference with type t applied, padded with N.
    void build_haplotype(const std::vector<uint8_t> &ref2, size_t t, std::vector<uint8_t> &hap) {
        hap.assign(static_cast<size_t>(hap_len), 4);
        size_t k = 0;
        int j = w.left;
        for (; j <= pos; ++j) hap[k++] = static_cast<uint8_t>(b2b_nt4(ref2[static_cast<size_t>(j - w.left)]));
        if (types[t] < 0) {
            j += -types[t];
        } else {
            for (int l = 0; l < types[t]; ++l) hap[k++] = cns[t * static_cast<size_t>(max_ins) + static_cast<size_t>(l)];
        }
        for (; j < w.right; ++j) hap[k++] = static_cast<uint8_t>(b2b_nt4(ref2[static_cast<size_t>(j - w.left)]));
    }

    // The qualities from before base alignment quality, when the read
    // carries them in full (ZQ: the quality removed, + 64); null otherwise.
    static const char *pre_baq(const bam1_t *b) {
        const uint8_t *zq = bam_aux_get(b, "ZQ");
        const char *zqs = zq && *zq == 'Z' ? reinterpret_cast<const char *>(zq + 1) : nullptr;
        if (zqs && std::strlen(zqs) < static_cast<size_t>(b->core.l_qseq)) zqs = nullptr;
        return zqs;
    }

    // Queues the scoring of read b (zqs: its pre_baq) against haplotype hap
    // of type t; a read that cannot be scored gets 0 for both scores at once.
    void queue(const bam1_t *b, const char *zqs, size_t t, size_t hap, int *first, int *second) {
        *first = *second = 0;
        const bam1_core_t &c = b->core;
        if ((c.flag & BAM_FUNMAP) || !b2b_read_scorable(b)) return;
        const uint32_t *cigar = bam1_cigar(b);
        for (int k = 0; k < c.n_cigar; ++k)
            if (bam_cigar_op(cigar[k]) == BAM_CREF_SKIP) return;
        const int L = std::abs(types[t]);
        int32_t tbeg, tend;
        int qbeg = tpos2qpos(&c, cigar, w.left, 0, &tbeg);
        int qend = tpos2qpos(&c, cigar, w.right, 1, &tend);
        if (types[t] < 0) tbeg = std::max(tbeg - L, w.left);
        qbeg = std::clamp(qbeg, 0, c.l_qseq);
        qend = std::clamp(qend, 0, c.l_qseq);
        const int len = qend - qbeg;
        const int hap_off = tbeg - w.left;
        const int l_hap = std::min(tend - tbeg + L, hap_len - hap_off);
        if (len <= 0 || hap_off < 0 || l_hap <= 0) return;

        const size_t at = buf.bytes.size();
        buf.bytes.resize(at + 2 * static_cast<size_t>(len));
        uint8_t *query = buf.bytes.data() + at, *qual = query + len;
        const uint8_t *seq = bam1_seq(b), *bq = bam1_qual(b);
        // Realigned with the qualities from before base alignment quality.
        for (int i = 0; i < len; ++i) {
            query[i] = static_cast<uint8_t>(b2b_nt4(bam1_seqi(seq, qbeg + i)));
            int q = bq[qbeg + i];
            if (zqs) q += static_cast<unsigned char>(zqs[qbeg + i]) - 64;
            qual[i] = static_cast<uint8_t>(std::clamp(q, kMinRealnQ, kMaxRealnQ));
        }
        buf.scorings.push_back({hap, hap_off, l_hap, at, len, L, first, second});
    }

    // Every queued read scored: score * 256 + the score per 100 query bases
    // (at most 255) against its haplotype, by parameters of the gap open and
    // extension rates; the second, stricter parameters only where the first
    // score is above 5.
    void score_all() {
        std::vector<kpa_par_t> &apf1 = buf.apf1, &apf2 = buf.apf2;
        std::vector<kpa_job_t> &jobs = buf.jobs;
        std::vector<size_t> &again = buf.again;
        std::vector<Scoring> &scorings = buf.scorings;
        apf1.clear();
        apf2.clear();
        jobs.clear();
        again.clear();
        for (const Scoring &x : scorings) {
            apf1.push_back({1e-4f, 1e-2f, x.L + 3});
            apf2.push_back({1e-6f, 1e-3f, x.L + 3});
        }
        auto job = [&](const Scoring &x, const kpa_par_t *c) {
            const uint8_t *query = buf.bytes.data() + x.bytes;
            return kpa_job_t{buf.haps[x.hap].data() + x.hap_off, x.l_hap, query, x.len, query + x.len, c,
                             nullptr, nullptr, 0, false};
        };
        auto result = [](const kpa_job_t &j) { return j.held ? j.likelihood : 0; };
        auto encode = [](int sc, int len) {
            sc = std::max(sc, 0);
            const int l = std::min(255, static_cast<int>(100.0 * sc / len + 0.499));
            return sc * 256 + l;
        };
        for (size_t k = 0; k < scorings.size(); ++k) jobs.push_back(job(scorings[k], &apf1[k]));
        kpa_glocal_batch(jobs.data(), static_cast<int>(jobs.size()));
        for (size_t k = 0; k < scorings.size(); ++k) {
            Scoring &x = scorings[k];
            x.sc1 = result(jobs[k]);
            *x.first = *x.second = encode(x.sc1, x.len);
            if (x.sc1 > 5) again.push_back(k);
        }
        jobs.clear();
        for (size_t k : again) jobs.push_back(job(scorings[k], &apf2[k]));
        kpa_glocal_batch(jobs.data(), static_cast<int>(jobs.size()));
        for (size_t r = 0; r < again.size(); ++r) {
            const Scoring &x = scorings[again[r]];
            *x.second = encode(result(jobs[r]), x.len);
        }
    }
};

struct Ranked {
    int type;     // index of the best type
    int indelQ;
    int seqQ_of;  // index of the type whose length sets seqQ
};

// The best type by one table of scores and how much better it is than the
// reference (or, when it is the reference, than the runner-up), scaled
// down for reads that fit even their best haplotype badly.
Ranked rank(const int *sc, int n_types, int ref_type) {
    int64_t enc[kMaxTypes];
    for (int t = 0; t < n_types; ++t) enc[t] = static_cast<int64_t>(sc[t]) * 64 + t;
    ks_introsort(static_cast<size_t>(n_types), enc);
    auto raw = [](int64_t v) { return static_cast<int>(v >> 14); };
    Ranked r{static_cast<int>(enc[0] & 63), 0, 0};
    if (r.type == ref_type) {
        r.indelQ = raw(enc[1]) - raw(enc[0]);
        r.seqQ_of = static_cast<int>(enc[1] & 63);
    } else {
        r.indelQ = (sc[ref_type] >> 8) - raw(enc[0]);
        r.seqQ_of = r.type;
    }
    const int l = static_cast<int>(enc[0] >> 6 & 255);
    r.indelQ = l > kMaxNormScore ? 0 : static_cast<int>((1.0 - l / static_cast<double>(kMaxNormScore)) * r.indelQ + 0.499);
    r.indelQ = std::clamp(r.indelQ, 0, 255);
    return r;
}

// The sequence-context quality of an indel of length L: its gap cost, or
// less inside a homopolymer run of 3 or more.
int est_seqQ(const bcf_callaux_t *bca, int L, int l_run) {
    L = std::abs(L);
    const int q = bca->openQ + bca->extQ * (L - 1);
    const int qh = l_run >= 3 ? static_cast<int>(static_cast<double>(bca->tandemQ) * L / l_run + 0.499) : 1000;
    return std::min(q, qh);
}

// Up to four types by quality sum, the reference first; their
// consensus insertions go with them.
void retain_types(bcf_callaux_t *bca, const std::vector<int> &types, const std::vector<uint8_t> &cns, int max_ins,
                  const std::vector<int64_t> &sumq, int ref_type) {
    const int n_types = static_cast<int>(types.size());  // below kMaxTypes
    int64_t enc[kMaxTypes];
    for (int t = 0; t < n_types; ++t) enc[t] = sumq[static_cast<size_t>(t)] * 64 + t;
    ks_introsort(static_cast<size_t>(n_types), enc, std::greater<int64_t>());
    int order[kMaxTypes], n_order = 0;
    order[n_order++] = ref_type;
    for (int t = 0; t < n_types; ++t)
        if (static_cast<int>(enc[t] & 63) != ref_type) order[n_order++] = static_cast<int>(enc[t] & 63);

    bca->maxins = max_ins;
    if (max_ins > 0) bca->inscns = static_cast<char *>(std::realloc(bca->inscns, 4 * static_cast<size_t>(max_ins)));
    for (int &t : bca->indel_types) t = B2B_INDEL_NULL;
    for (int k = 0; k < 4 && k < n_types; ++k) {
        const size_t t = static_cast<size_t>(order[k]);
        bca->indel_types[k] = types[t];
        if (max_ins > 0)
            std::memcpy(bca->inscns + static_cast<size_t>(k) * static_cast<size_t>(max_ins),
                        cns.data() + t * static_cast<size_t>(max_ins), static_cast<size_t>(max_ins));
    }
}

// Everything one position needs beside the realignment's own buffers,
// kept from position to position on a thread.
struct GapScratch {
    std::vector<Sample> samples;
    std::vector<int> types;
    std::vector<std::vector<uint8_t>> ref2;  // per sample
    std::vector<uint32_t> match, mismatch;
    std::vector<uint8_t> cns;
    std::vector<std::vector<int>> score1, score2;   // per sample, a row of types per read
    std::vector<std::vector<const char *>> zqs;     // per sample and read
    std::vector<int64_t> sumq;
    RealignBuffers realign;
};

}  // namespace

int tpos2qpos(const bam1_core_t *c, const uint32_t *cigar, int32_t tpos, int is_left, int32_t *tpos2) {
    int x = c->pos, y = 0, last_y = 0;
    *tpos2 = c->pos;
    for (int k = 0; k < c->n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]);
        const int l = static_cast<int>(bam_cigar_oplen(cigar[k]));
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            if (c->pos > tpos) return y;
            if (x + l > tpos) {
                *tpos2 = tpos;
                return y + (tpos - x);
            }
            x += l;
            y += l;
            last_y = y;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            y += l;
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            if (x + l > tpos) {
                *tpos2 = is_left ? x : x + l;
                return y;
            }
            x += l;
        }
    }
    *tpos2 = x;
    return last_y;
}

int bcf_call_gap_prep(int n, const int *n_plp, bam_pileup1_t **plp, int pos, bcf_callaux_t *bca, const char *ref,
                      int ref_len, const void *rghash) {
    if (!ref || !bca || pos < 0 || pos >= ref_len) return -1;
    static thread_local GapScratch scratch;
    std::vector<Sample> &samples = scratch.samples;
    samples.clear();
    for (int s = 0; s < n; ++s) samples.push_back({n_plp[s], plp[s]});
    const bool filtered = rghash != nullptr;
    if (filtered && !platform_filter(samples, rghash)) return -1;
    if (!any_indel(samples)) return -1;

    std::vector<int> &types = scratch.types;
    const Support sup = count_support(samples, filtered, bca, types);
    if (reference_mostly_n(ref, ref_len, pos, sup.max_rd_len)) return -1;
    types.push_back(0);
    std::sort(types.begin(), types.end());
    types.erase(std::unique(types.begin(), types.end()), types.end());
    const bool supported = bca->per_sample_flt ? sup.some_sample
                                               : sup.n_tot > 0 &&
                                                     static_cast<double>(sup.n_alt) / sup.n_tot >= bca->min_frac &&
                                                     sup.n_alt >= bca->min_support;
    if (types.size() == 1 || !supported) return -1;
    if (types.size() >= kMaxTypes) {
        if (bam_verbose >= 2)
            std::fprintf(stderr, "[%s] excessive INDEL alleles at position %d. Skip the position.\n",
                         "bcf_call_gap_prep", pos + 1);
        return -1;
    }
    const int n_types = static_cast<int>(types.size());
    const int ref_type = static_cast<int>(std::find(types.begin(), types.end(), 0) - types.begin());
    const int max_del = types.front() < 0 ? -types.front() : 0;
    const int max_ins = types.back();

    Window w{pos > kWindow ? pos - kWindow : 0, std::min(pos + kWindow + max_del, ref_len)};
    std::vector<std::vector<uint8_t>> &ref2 = scratch.ref2;
    if (ref2.size() < samples.size()) ref2.resize(samples.size());
    for (size_t s = 0; s < samples.size(); ++s)
        masked_reference(samples[s], ref, w, ref2[s], scratch.match, scratch.mismatch);
    const int l_run = homopolymer_run(ref, ref_len, pos);
    std::vector<uint8_t> &cns = scratch.cns;
    insertion_consensus(samples, types, max_ins, cns);
    bca->indelreg = 0;
    for (int t = 0; t < n_types; ++t)
        bca->indelreg = std::max(bca->indelreg, indel_region(ref, ref_len, pos, types[static_cast<size_t>(t)],
                                                             cns.data() + static_cast<size_t>(t) *
                                                                              static_cast<size_t>(std::max(max_ins, 0))));

    // Two score tables per read, one column per type.
    Realigner realn{types, cns, max_ins, pos, w, w.right - w.left + 2 + 2 * std::max(max_ins, max_del),
                    scratch.realign};
    realn.buf.bytes.clear();
    realn.buf.scorings.clear();
    std::vector<std::vector<int>> &score1 = scratch.score1, &score2 = scratch.score2;
    if (score1.size() < samples.size()) {
        score1.resize(samples.size());
        score2.resize(samples.size());
    }
    for (size_t s = 0; s < samples.size(); ++s) {
        score1[s].assign(static_cast<size_t>(samples[s].n) * static_cast<size_t>(n_types), 0);
        score2[s].assign(score1[s].size(), 0);
    }
    // Every read against every type's haplotype of its sample, realigned
    // together.
    if (realn.buf.haps.size() < static_cast<size_t>(n_types) * samples.size())
        realn.buf.haps.resize(static_cast<size_t>(n_types) * samples.size());
    std::vector<std::vector<const char *>> &zqs = scratch.zqs;
    if (zqs.size() < samples.size()) zqs.resize(samples.size());
    for (size_t s = 0; s < samples.size(); ++s) zqs[s].clear();
    for (size_t s = 0; s < samples.size(); ++s)
        for (int i = 0; i < samples[s].n; ++i)
            zqs[s].push_back(b2b_read_scorable(samples[s].p[i]) ? Realigner::pre_baq(samples[s].p[i].b) : nullptr);
    for (int t = 0; t < n_types; ++t)
        for (size_t s = 0; s < samples.size(); ++s) {
            const size_t hap = static_cast<size_t>(t) * samples.size() + s;
            realn.build_haplotype(ref2[s], static_cast<size_t>(t), realn.buf.haps[hap]);
            for (int i = 0; i < samples[s].n; ++i) {
                const size_t at = static_cast<size_t>(i) * static_cast<size_t>(n_types) + static_cast<size_t>(t);
                realn.queue(samples[s].p[i].b, zqs[s][static_cast<size_t>(i)], static_cast<size_t>(t), hap,
                            &score1[s][at], &score2[s][at]);
            }
        }
    realn.score_all();

    std::vector<int64_t> &sumq = scratch.sumq;
    sumq.assign(types.size(), 0);
    for (size_t s = 0; s < samples.size(); ++s)
        for (int i = 0; i < samples[s].n; ++i) {
            bam_pileup1_t &p = samples[s].p[i];
            if (!b2b_read_scorable(p)) {
                p.aux = 0;
                continue;
            }
            const size_t row = static_cast<size_t>(i) * static_cast<size_t>(n_types);
            const Ranked r1 = rank(&score1[s][row], n_types, ref_type);
            const Ranked r2 = rank(&score2[s][row], n_types, ref_type);
            const int seqQ = std::clamp(est_seqQ(bca, types[static_cast<size_t>(r1.seqQ_of)], l_run), 0, 255);
            const int indelQ = std::min(r1.indelQ, r2.indelQ);
            p.aux = static_cast<uint32_t>(r2.type << 16 | seqQ << 8 | indelQ);
            sumq[static_cast<size_t>(r2.type)] += std::min(indelQ, seqQ);
        }
    retain_types(bca, types, cns, max_ins, sumq, ref_type);

    // Each read's type becomes its slot among the retained ones (4: not
    // retained, qualities dropped).
    int n_alt = 0;
    for (const Sample &s : samples)
        for (int i = 0; i < s.n; ++i) {
            bam_pileup1_t &p = s.p[i];
            if (!b2b_read_scorable(p)) continue;
            const int type = types[p.aux >> 16];
            int j = 0;
            while (j < 4 && bca->indel_types[j] != type) ++j;
            p.aux = j < 4 ? static_cast<uint32_t>(j << 16) | (p.aux & 0xffff) : 4u << 16;
            if (j != 0) ++n_alt;
        }
    return n_alt > 0 ? 0 : -1;
}
