// The diploid genotype model of `call`: from the phred-scaled genotype
// likelihoods (PL) of every sample at one site and a population prior, the
// alleles the samples carry, the site quality and each sample's genotype
// with its quality.
//
// Prior. Among the 2n chromosomes of the n samples with data, the number k
// that carry a non-reference allele has the neutral frequency spectrum
// P(k) = theta / k for k = 1 ... 2n and P(0) = 1 - theta * (1 + 1/2 + ...
// + 1/2n); given k, every placement of the k alleles on the chromosomes is
// equally likely. The identity of a non-reference allele is uniform over
// the m alternatives in play, except that a genotype of two different
// alternatives, which needs a second mutation, takes theta times the share
// of a homozygous one. For one sample and one alternative this is P(0/0) =
// 1 - 1.5 theta, P(0/1) = theta and P(1/1) = theta / 2.
//
// Site. QUAL = -10 log10 P(k = 0 | data), the posterior that every sample
// is homozygous reference. Each sample's genotype is the one of largest
// marginal posterior; GQ = -10 log10 (1 - that posterior), at most 99.
//
// Alleles. The unseen-allele placeholder is never in play. The alleles in
// play start as every other ALT, and are narrowed to those that some
// sample's genotype carries until the genotypes stop changing; a site
// whose samples all carry only the reference is not a variant (its QUAL
// is still computed over every candidate).
#pragma once

#include <cstdint>
#include <vector>

struct call_sample_t {
    int gt[2];  // indexes into call_site_t::alleles, gt[0] <= gt[1]; -1 -1 without data
    int gq;     // 0..99; -1 without data
};

struct call_site_t {
    std::vector<int> alleles;  // record allele indexes: REF (0), then the ALTs kept, ascending
    double qual = 0;
    bool variant = false;  // some sample carries a non-reference allele
    std::vector<call_sample_t> samples;
};

// Scratch space reused from site to site.
struct call_model_work {
    std::vector<long double> lk;        // per sample, the likelihood of each genotype of the record
    std::vector<long double> lc;        // per sample, the likelihood of 0, 1 and 2 non-reference alleles
    std::vector<long double> fwd, bwd;  // the allele-count recursions, per sample
    std::vector<long double> weight;    // P(k) / C(2n, k)
    std::vector<int> with_data;         // the samples whose PL are not all equal
    std::vector<int> carried;
};

// The genotype (a, b), a <= b, of alleles of a record: its index among the
// record's PL values.
constexpr int call_gt_index(int a, int b) { return b * (b + 1) / 2 + a; }

// Calls one site: `pl` holds n_smpl rows of n_alleles(n_alleles + 1)/2
// values, `unseen` the index of the placeholder allele (-1 when none).
// With only_variant set, a site is left as soon as it is clearly not a
// variant: `variant` is false and nothing else is filled.
void call_genotypes(const uint8_t *pl, int n_smpl, int n_alleles, int unseen, double theta, bool only_variant,
                    call_model_work *w, call_site_t *out);
