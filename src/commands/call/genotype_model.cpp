// The allele-count recursion behind the genotype model: a forward pass over
// the samples gives, for every k, the likelihood of the first j samples
// carrying k non-reference alleles; a backward pass carries the prior of
// the total down to each sample, so that every sample's marginal posterior
// costs one sum. Values are long double and rescaled at every step, so a
// site of many samples neither overflows nor underflows.
#include "commands/call/genotype_model.h"

#include <algorithm>
#include <cmath>

namespace {

// 10^(-v/10) for every PL value.
struct pl_table {
    long double v[256];
    pl_table() {
        for (int i = 0; i < 256; ++i) v[i] = std::pow(10.0L, -i / 10.0L);
    }
};
const pl_table kLk;

constexpr long double kBinom2[3] = {1, 2, 1};  // placements of 0, 1, 2 alleles on a diploid

void rescale(long double *v, int n) {
    const long double m = *std::max_element(v, v + n);
    if (m > 0)
        for (int i = 0; i < n; ++i) v[i] /= m;
}

// Within the class of two non-reference alleles, a genotype of two
// different alternatives takes theta times the share of a homozygous one:
// it needs a second mutation at the same site.
long double hom_share(int m, double theta) { return 1.0L / (m + theta * m * (m - 1) / 2.0L); }

// The per-sample likelihoods of 0, 1 and 2 non-reference alleles over the
// alleles in play (alleles[0] is the reference): one alternative uniform
// over the m, two as hom_share says.
void class_likelihoods(const long double *lk, const std::vector<int> &alleles, double theta, long double *lc) {
    const int m = static_cast<int>(alleles.size()) - 1;
    const long double hom = hom_share(m, theta);
    lc[0] = lk[call_gt_index(0, 0)];
    lc[1] = lc[2] = 0;
    for (int i = 1; i <= m; ++i) {
        lc[1] += lk[call_gt_index(0, alleles[static_cast<size_t>(i)])];
        for (int j = 1; j <= i; ++j)
            lc[2] += (i == j ? hom : hom * theta) *
                     lk[call_gt_index(alleles[static_cast<size_t>(j)], alleles[static_cast<size_t>(i)])];
    }
    if (m > 0) lc[1] /= m;
}

// P(k) / C(2n, k) for k = 0 ... 2n.
void count_weights(int n, double theta, std::vector<long double> *w) {
    const int total = 2 * n;
    w->assign(static_cast<size_t>(total + 1), 0);
    long double harmonic = 0, binom = 1;
    for (int k = 1; k <= total; ++k) {
        harmonic += 1.0L / k;
        binom = binom * (total - k + 1) / k;
        (*w)[static_cast<size_t>(k)] = theta / static_cast<long double>(k) / binom;
    }
    (*w)[0] = std::max(1.0L - theta * harmonic, 1e-300L);
}

// Runs the model for the alleles in play: QUAL and every sample's genotype.
// `nuisance`, when not -1, is the position in `alleles` of an allele that
// takes part in the likelihoods and the prior but is never called.
double run_model(int n_smpl, int g, const std::vector<int> &alleles, int nuisance, double theta, call_model_work *w,
                 call_site_t *out) {
    const int nd = static_cast<int>(w->with_data.size());
    w->lc.resize(static_cast<size_t>(3 * nd));
    for (int j = 0; j < nd; ++j)
        class_likelihoods(&w->lk[static_cast<size_t>(w->with_data[static_cast<size_t>(j)]) * g], alleles, theta,
                          &w->lc[static_cast<size_t>(3 * j)]);
    count_weights(nd, theta, &w->weight);

    // fwd row j (2j + 1 values) starts at j^2: the first j samples.
    w->fwd.assign(static_cast<size_t>((nd + 1) * (nd + 1)), 0);
    w->fwd[0] = 1;
    for (int j = 1; j <= nd; ++j) {
        const long double *prev = &w->fwd[static_cast<size_t>((j - 1) * (j - 1))];
        long double *cur = &w->fwd[static_cast<size_t>(j * j)];
        const long double *lc = &w->lc[static_cast<size_t>(3 * (j - 1))];
        for (int k = 0; k <= 2 * (j - 1); ++k)
            for (int c = 0; c < 3; ++c) cur[k + c] += prev[k] * kBinom2[c] * lc[c];
        rescale(cur, 2 * j + 1);
    }
    // bwd row j (2j + 1 values) starts at j^2: the prior of the total given
    // the first j samples carry a alleles, over the samples after them.
    w->bwd.assign(static_cast<size_t>((nd + 1) * (nd + 1)), 0);
    std::copy(w->weight.begin(), w->weight.end(), w->bwd.begin() + static_cast<long>(nd) * nd);
    for (int j = nd; j >= 1; --j) {
        const long double *next = &w->bwd[static_cast<size_t>(j * j)];
        long double *cur = &w->bwd[static_cast<size_t>((j - 1) * (j - 1))];
        const long double *lc = &w->lc[static_cast<size_t>(3 * (j - 1))];
        for (int a = 0; a <= 2 * (j - 1); ++a)
            for (int c = 0; c < 3; ++c) cur[a] += kBinom2[c] * lc[c] * next[a + c];
        rescale(cur, 2 * j - 1);
    }

    const long double *last = &w->fwd[static_cast<size_t>(nd * nd)];
    long double s0 = w->weight[0] * last[0], s_alt = 0;
    for (int k = 1; k <= 2 * nd; ++k) s_alt += w->weight[static_cast<size_t>(k)] * last[k];
    const double qual = s0 > 0 ? static_cast<double>(10 * std::log10(1 + s_alt / s0)) : 9999.0;

    out->samples.assign(static_cast<size_t>(n_smpl), call_sample_t{{-1, -1}, -1});
    const int n_in_play = static_cast<int>(alleles.size());
    const int m = n_in_play - 1;
    const long double hom = m > 0 ? hom_share(m, theta) : 1;
    for (int j = 1; j <= nd; ++j) {
        const long double *f = &w->fwd[static_cast<size_t>((j - 1) * (j - 1))];
        const long double *b = &w->bwd[static_cast<size_t>(j * j)];
        const long double *lc = &w->lc[static_cast<size_t>(3 * (j - 1))];
        long double post[3], total = 0;
        for (int c = 0; c < 3; ++c) {
            long double sum = 0;
            for (int a = 0; a <= 2 * (j - 1); ++a) sum += f[a] * b[a + c];
            post[c] = kBinom2[c] * lc[c] * sum;
            total += post[c];
        }
        // Within a class, each genotype in proportion to its prior share and
        // likelihood.
        const int s = w->with_data[static_cast<size_t>(j - 1)];
        const long double *lk = &w->lk[static_cast<size_t>(s) * g];
        long double best = -1, rest = 0;
        int best_a = 0, best_b = 0;
        for (int i = 0; i < n_in_play; ++i) {
            for (int k = 0; k <= i; ++k) {
                const int c = (k > 0) + (i > 0);
                const long double share = c == 0 ? 1 : c == 1 ? 1.0L / m : k == i ? hom : hom * theta;
                const long double l = lk[call_gt_index(alleles[static_cast<size_t>(k)], alleles[static_cast<size_t>(i)])];
                const long double p = lc[c] > 0 ? post[c] / total * share * l / lc[c] : 0;
                if (p > best && k != nuisance && i != nuisance) {
                    if (best >= 0) rest += best;
                    best = p;
                    best_a = k;
                    best_b = i;
                } else {
                    rest += p;
                }
            }
        }
        call_sample_t &cs = out->samples[static_cast<size_t>(s)];
        cs.gt[0] = best_a;
        cs.gt[1] = best_b;
        const double gq = rest > 0 ? static_cast<double>(-10 * std::log10(rest)) : 99.0;
        cs.gq = static_cast<int>(std::min(99.0, std::floor(gq + 0.5)));
    }
    return qual;
}

}  // namespace

void call_genotypes(const uint8_t *pl, int n_smpl, int n_alleles, int unseen, double theta, bool only_variant,
                    call_model_work *w, call_site_t *out) {
    const int g = n_alleles * (n_alleles + 1) / 2;
    out->variant = false;
    out->qual = 0;
    w->with_data.clear();
    bool ref_best_everywhere = true;
    for (int s = 0; s < n_smpl; ++s) {
        const uint8_t *row = pl + static_cast<size_t>(s) * g;
        if (std::any_of(row, row + g, [&](uint8_t v) { return v != row[0]; })) {
            w->with_data.push_back(s);
            if (row[0] != 0) ref_best_everywhere = false;
        }
    }
    // When 0/0 is the most likely genotype of every sample (likelihood 1),
    // the data weigh k = 0 by P(0) = 1 - theta H(2n) and all k > 0 together
    // by at most theta H(2n), so with theta H(2n) below 1/3 P(k = 0 | data)
    // exceeds 1/2, and with it every sample's posterior of 0/0: no sample
    // can carry an alternative.
    const int nd = static_cast<int>(w->with_data.size());
    if (only_variant && ref_best_everywhere) {
        double harmonic = 0;
        for (int k = 1; k <= 2 * nd; ++k) harmonic += 1.0 / k;
        if (theta * harmonic < 1.0 / 3) return;
    }

    w->lk.resize(static_cast<size_t>(n_smpl) * g);
    for (size_t i = 0; i < w->lk.size(); ++i) w->lk[i] = kLk.v[pl[i]];
    std::vector<int> &alleles = out->alleles;
    alleles.assign(1, 0);
    for (int a = 1; a < n_alleles; ++a)
        if (a != unseen) alleles.push_back(a);
    // With no other candidate the unseen allele stands for every allele not
    // seen, so that QUAL and GQ say how sure the reference is; it is never
    // called.
    int nuisance = -1;
    if (alleles.size() == 1 && unseen > 0) {
        nuisance = 1;
        alleles.push_back(unseen);
    }

    out->qual = run_model(n_smpl, g, alleles, nuisance, theta, w, out);
    for (;;) {
        // Which alleles in play some genotype carries; the reference always.
        std::vector<int> &carried = w->carried;
        carried.assign(alleles.size(), 0);
        for (const call_sample_t &cs : out->samples)
            if (cs.gt[0] >= 0) carried[static_cast<size_t>(cs.gt[0])] = carried[static_cast<size_t>(cs.gt[1])] = 1;
        carried[0] = 1;
        if (nuisance >= 0) carried[static_cast<size_t>(nuisance)] = 0;
        if (std::all_of(carried.begin(), carried.end(), [](int c) { return c != 0; })) break;
        size_t kept = 0;
        for (size_t i = 0; i < alleles.size(); ++i)
            if (carried[i]) alleles[kept++] = alleles[i];
        alleles.resize(kept);
        // Every genotype is 0/0 already; QUAL stays that of the candidates.
        if (kept == 1) return;
        out->qual = run_model(n_smpl, g, alleles, -1, theta, w, out);
    }
    out->variant = alleles.size() > 1;
}
