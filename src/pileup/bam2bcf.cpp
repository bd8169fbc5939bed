// Per-sample genotype likelihoods and their combination into one call.
#include "pileup/bam2bcf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/bits.h"
#include "pileup/bam2bcf_read.h"

namespace {

constexpr int kDefaultCapQ = 60;
constexpr int kSnpSeqQ = 99;      // a base has no sequence-context penalty
constexpr int kMapQUnknown = 20;  // what a mapping quality of 255 counts as
constexpr int kMinQ = 4, kMaxQ = 63;
constexpr int kEndDistanceCap = 25;
constexpr int kPositionBins = 100;
constexpr int kAlleles = 5;  // A, C, G, T, N (or four indel slots and "other")


// Where an aligned base lies along the read, and whether the read's
// sequence can be indexed: one walk of the CIGAR gives both.
struct ReadPlace {
    bool scorable;
    int pos;  // 1-based offset of the base, leading soft clips left out
    int len;  // bases the read aligns or inserts
};

// M, I, = and X: the operations that align or insert query bases.
constexpr uint32_t kAlignsOrInserts = 1u << BAM_CMATCH | 1u << BAM_CINS | 1u << BAM_CEQUAL | 1u << BAM_CDIFF;

ReadPlace place_of(const bam1_t *b, int qpos) {
    const uint32_t *cigar = bam1_cigar(b);
    const int n_cigar = b->core.n_cigar;
    int len = 0, y = 0, clipped = 0;  // clipped: soft-clipped bases before qpos
    for (int k = 0; k < n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(cigar[k]);
        const int l = static_cast<int>(bam_cigar_oplen(cigar[k]));
        if (kAlignsOrInserts >> op & 1u) {
            len += l;
            y += l;
        } else if (op == BAM_CSOFT_CLIP) {
            y += l;
            if (y <= qpos) clipped += l;
        }
    }
    const bool scorable = b->core.l_qseq > 0 && y == b->core.l_qseq && qpos >= 0 && qpos < y;
    return {scorable, qpos + 1 - clipped, len};
}

int bin_of(const ReadPlace &r, int npos) {
    const int bin = static_cast<int>(static_cast<double>(r.pos) / (r.len + 1) * npos);
    return std::clamp(bin, 0, npos - 1);
}

struct Settings {
    int ref_base, ref4, min_baseQ, capQ, npos;
    bool is_indel;
};

// What one entry contributes.
struct Observation {
    int baseQ, mapQ, q;  // raw base (or indel) and capped mapping quality; q goes to the model
    int allele, rev, d, bin;
    bool is_diff;   // not the reference allele
    bool ref_like;  // counted in ref_pos
};

enum class Seen { kNot, kBelowMinQ, kUsed };

// Deletions, skips, unmapped reads and reads whose sequence cannot be
// indexed are not seen; an entry whose quality is below the minimum is
// seen but gives no observation.
Seen observe(const bam_pileup1_t &p, const Settings &set, Observation &o) {
    const bam1_t *b = p.b;
    if (!pileup_has_base(p) || (b->core.flag & BAM_FUNMAP)) return Seen::kNot;
    const ReadPlace place = place_of(b, p.qpos);
    if (!place.scorable) return Seen::kNot;
    o.baseQ = set.is_indel ? static_cast<int>(p.aux & 0xff) : bam1_qual(b)[p.qpos];
    if (o.baseQ < set.min_baseQ) return Seen::kBelowMinQ;
    const int seqQ = set.is_indel ? static_cast<int>(p.aux >> 8 & 0xff) : kSnpSeqQ;
    o.mapQ = std::min(b->core.qual == 255 ? kMapQUnknown : static_cast<int>(b->core.qual), set.capQ);
    o.q = std::clamp(std::min({o.baseQ, seqQ, o.mapQ}), kMinQ, kMaxQ);
    if (set.is_indel) {
        o.allele = std::min(static_cast<int>(p.aux >> 16 & 0x3f), 4);
        o.is_diff = o.allele != 0;
        o.ref_like = false;
    } else {
        int base16 = bam1_seqi(bam1_seq(b), p.qpos);
        if (base16 == 0) base16 = set.ref_base;  // a stored "=" is the reference base
        o.allele = b2b_nt4(base16);
        o.is_diff = !(set.ref4 < 4 && o.allele == set.ref4);
        o.ref_like = base16 == set.ref_base;
    }
    o.rev = bam1_strand(b) ? 1 : 0;
    o.d = std::min({p.qpos, b->core.l_qseq - 1 - p.qpos, kEndDistanceCap});
    o.bin = bin_of(place, set.npos);
    return Seen::kUsed;
}

struct Tally {
    int n_supp, ori_depth;
    int qsum[4];
    unsigned anno[16];
    // Reference and other observations each add into their own fixed
    // fields: the branch is the one the data takes nearly always.
    void add(const Observation &o) {
        if (o.allele < 4) qsum[o.allele] += o.q;
        if (o.is_diff) {
            ++n_supp;
            add_to<1>(o);
        } else {
            add_to<0>(o);
        }
    }
    template <int X>
    void add_to(const Observation &o) {
        const unsigned bq = static_cast<unsigned>(o.baseQ), mq = static_cast<unsigned>(o.mapQ),
                       d = static_cast<unsigned>(o.d);
        anno[X * 2 + o.rev] += 1;
        anno[4 + 2 * X] += bq;
        anno[5 + 2 * X] += bq * bq;
        anno[8 + 2 * X] += mq;
        anno[9 + 2 * X] += mq * mq;
        anno[12 + 2 * X] += d;
        anno[13 + 2 * X] += d * d;
    }
};

void clear_bins(bcf_callaux_t *bca) {
    std::fill(bca->ref_pos, bca->ref_pos + bca->npos, 0);
    std::fill(bca->alt_pos, bca->alt_pos + bca->npos, 0);
}

bool grow_bases(bcf_callaux_t *bca, int n) {
    if (n <= bca->max_bases) return true;
    const uint64_t m = kroundup_pow2(static_cast<uint64_t>(n));
    auto *p = static_cast<uint16_t *>(std::realloc(bca->bases, m * sizeof(uint16_t)));
    if (!p) return false;
    bca->bases = p;
    bca->max_bases = static_cast<int>(m);
    return true;
}

// The four allele keys in ascending order: five compare-exchanges, where a
// general sort spends more on its set-up than on the keys.
void sort4(uint64_t *k) {
    auto exchange = [k](int i, int j) {
        const uint64_t a = k[i], b = k[j];
        k[i] = std::min(a, b);
        k[j] = std::max(a, b);
    };
    exchange(0, 1);
    exchange(2, 3);
    exchange(0, 2);
    exchange(1, 3);
    exchange(1, 2);
}

float share(int64_t sum, int64_t total) {
    return total ? static_cast<float>(sum) / static_cast<float>(total) : 0.0f;
}

// VDB and RPB, and the bins cleared. With a plain reference base the
// bins hold exactly the observations I16 counts (reference-like ones in
// ref_pos), so a call without two alternatives, or without both kinds,
// needs no walk over them.
void position_biases(bcf_callaux_t *bca, bcf_call_t *call) {
    if (call->ori_ref < 0 || call->ori_ref > 3) {
        calc_vdb(bca, call);
        calc_ReadPosBias(bca, call);
        return;
    }
    const unsigned nref = call->anno[0] + call->anno[1], nalt = call->anno[2] + call->anno[3];
    if (nalt >= 2)
        calc_vdb(bca, call);
    else
        call->vdb = -1;
    if (nref && nalt) {
        calc_ReadPosBias(bca, call);
    } else {
        call->read_pos_bias = -1;
        clear_bins(bca);
    }
}

}  // namespace

bcf_callaux_t *bcf_call_init(double theta, int min_baseQ) {
    if (theta <= 0) theta = 0.83;
    auto *bca = static_cast<bcf_callaux_t *>(std::calloc(1, sizeof(bcf_callaux_t)));
    if (!bca) return nullptr;
    bca->capQ = kDefaultCapQ;
    bca->min_baseQ = min_baseQ;
    bca->openQ = 40;
    bca->extQ = 20;
    bca->tandemQ = 100;
    bca->min_support = 1;
    bca->min_frac = 0.002;
    bca->npos = kPositionBins;
    bca->ref_pos = static_cast<int *>(std::calloc(kPositionBins, sizeof(int)));
    bca->alt_pos = static_cast<int *>(std::calloc(kPositionBins, sizeof(int)));
    bca->e = errmod_init(static_cast<float>(1.0 - theta));
    for (int &t : bca->indel_types) t = B2B_INDEL_NULL;
    if (!bca->ref_pos || !bca->alt_pos || !bca->e) {
        bcf_call_destroy(bca);
        return nullptr;
    }
    return bca;
}

void bcf_call_destroy(bcf_callaux_t *bca) {
    if (!bca) return;
    errmod_destroy(bca->e);
    std::free(bca->ref_pos);
    std::free(bca->alt_pos);
    std::free(bca->bases);
    std::free(bca->inscns);
    std::free(bca);
}

int bcf_call_glfgen(int n, const bam_pileup1_t *pl, int ref_base, bcf_callaux_t *bca, bcf_callret1_t *r) {
    std::memset(r, 0, sizeof(*r));
    const bool is_indel = ref_base < 0;
    if (n <= 0) return -1;
    if (!grow_bases(bca, n)) return -1;
    const Settings set{ref_base, is_indel ? 4 : b2b_nt4(ref_base), bca->min_baseQ, bca->capQ, bca->npos, is_indel};
    // Tallied in locals: stores into r would otherwise make every setting
    // be read again for each entry.
    Tally t{};
    int depth = 0;
    for (int i = 0; i < n; ++i) {
        Observation o;
        const Seen seen = observe(pl[i], set, o);
        if (seen == Seen::kNot) continue;
        ++t.ori_depth;
        if (seen == Seen::kBelowMinQ) continue;
        bca->bases[depth++] = static_cast<uint16_t>(o.q << 5 | o.rev << 4 | o.allele);
        t.add(o);
        ++(o.ref_like ? bca->ref_pos : bca->alt_pos)[o.bin];
    }
    r->depth = depth;
    r->n_supp = t.n_supp;
    r->ori_depth = t.ori_depth;
    std::copy(t.qsum, t.qsum + 4, r->qsum);
    std::copy(t.anno, t.anno + 16, r->anno);
    errmod_cal(bca->e, depth, kAlleles, bca->bases, r->p, &bca->rng);
    return depth;
}

int bcf_call_combine(int n, const bcf_callret1_t *calls, bcf_callaux_t *bca, int ref_base, bcf_call_t *call) {
    const bool is_indel = ref_base < 0;
    int ref4;
    if (is_indel) {
        call->ori_ref = -1;
        ref4 = 0;
    } else {
        call->ori_ref = ref4 = b2b_nt4(ref_base);
    }

    // Alleles by their share of the quality total, largest first; the
    // reference keeps slot 0 whatever its share.
    int64_t qsum[4] = {};
    for (int s = 0; s < n; ++s)
        for (int j = 0; j < 4; ++j) qsum[j] += calls[s].qsum[j];
    const int64_t total = qsum[0] + qsum[1] + qsum[2] + qsum[3];
    uint64_t order[4];
    for (int j = 0; j < 4; ++j) order[j] = static_cast<uint64_t>(qsum[j]) << 2 | static_cast<uint64_t>(j);
    sort4(order);
    std::fill(call->qsum, call->qsum + 4, 0.0f);
    std::fill(call->a, call->a + 5, -1);
    call->unseen = -1;
    call->a[0] = ref4;
    int na = 1, first_unseen = -1;
    for (int i = 3; i >= 0; --i) {
        const int allele = static_cast<int>(order[i] & 3);
        const int64_t sum = static_cast<int64_t>(order[i] >> 2);
        if (allele == ref4) {
            call->qsum[0] = share(sum, total);
            continue;
        }
        if (sum == 0) {
            first_unseen = allele;
            break;
        }
        if (na < 4) call->qsum[na] = share(sum, total);
        call->a[na++] = allele;
    }
    if (!is_indel) {
        if (first_unseen >= 0 && na < (ref4 < 4 ? 4 : 5)) {
            call->unseen = na;
            call->a[na++] = first_unseen;
        }
        call->n_alleles = na;
    } else {
        call->n_alleles = na;
        if (na == 1) {
            clear_bins(bca);
            return -1;
        }
    }

    if (call->n < n) {
        auto *pl = static_cast<uint8_t *>(std::realloc(call->PL, 15 * static_cast<size_t>(n)));
        if (!pl) {
            clear_bins(bca);
            return -1;
        }
        call->PL = pl;
        call->n = n;
    }
    // Genotypes (0,0), (0,1), (1,1), (0,2), ... as indexes into p.
    int gt[15], g = 0;
    for (int i = 0; i < na; ++i)
        for (int j = 0; j <= i; ++j) gt[g++] = call->a[j] * kAlleles + call->a[i];
    float shift = 0;
    for (int s = 0; s < n; ++s) {
        const float *p = calls[s].p;
        float min = 1e37f;
        for (int k = 0; k < g; ++k) min = std::min(min, p[gt[k]]);
        shift += min;
        uint8_t *row = call->PL + static_cast<size_t>(g) * static_cast<size_t>(s);
        for (int k = 0; k < g; ++k) {
            const float y = p[gt[k]] - min + 0.499f;
            row[k] = static_cast<uint8_t>(y >= 255.0f ? 255 : static_cast<int>(y));
        }
    }
    call->shift = static_cast<int>(shift + 0.499f);

    // Summed in locals, which the compiler keeps in registers: sums into
    // call would be loaded and stored again for every sample.
    unsigned anno[16] = {}, depth = 0, ori_depth = 0;
    for (int s = 0; s < n; ++s) {
        depth += static_cast<unsigned>(calls[s].depth);
        ori_depth += static_cast<unsigned>(calls[s].ori_depth);
        for (int k = 0; k < 16; ++k) anno[k] += calls[s].anno[k];
    }
    std::copy(anno, anno + 16, call->anno);
    call->depth = depth;
    call->ori_depth = ori_depth;
    position_biases(bca, call);
    return 0;
}
