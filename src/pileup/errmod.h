// Genotype likelihoods of the bases seen at one position of one sample,
// with errors on the same strand treated as partly dependent.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/ksort.h"

struct errmod_t {
    double depcorr;
    std::vector<double> fk;  // [n]: weight of the n-th repeat of a base on one strand
};

// Null when the model or the shared cost tables cannot be allocated.
errmod_t *errmod_init(float depcorr);
void errmod_destroy(errmod_t *em);

// The cost tables every model shares. They depend on the depth only, so one
// set serves every model and thread: the entries of a depth are computed
// the first time any caller needs that depth and never change afterwards.
// errmod_init makes sure they can be held.
//
// The phred cost of the (k+1)-th error of n bases at quality q,
// -10 log10(P(X > k) / P(X >= k)) for X ~ Binomial(n, 10^(-q/10));
// 1 <= q <= 63, 0 <= k < n <= 255.
double errmod_beta(int q, int n, int k);
// ln of k of n bases drawn from one allele of a heterozygote,
// ln C(n, k) - n ln 2; 0 <= k <= n <= 255.
double errmod_lhet(int n, int k);

// `bases` holds n observations, each quality << 5 | reverse strand << 4 |
// allele (0 ... m-1); when n exceeds 255 it is shuffled in place and only
// its first 255 entries are used (the order is otherwise left alone). q receives m * m
// phred-scaled likelihoods, q[j * m + k] for genotype j/k, symmetric and
// never negative. m is at most 16. Returns 0. The shuffle draws from the
// process-wide drand48 generator.
int errmod_cal(const errmod_t *em, int n, int m, uint16_t *bases, float *q);
// The same, the shuffle drawing from rng: several threads may call it at
// once, each with its own rng, bases and q.
int errmod_cal(const errmod_t *em, int n, int m, uint16_t *bases, float *q, ks_rand48 *rng);

struct errmodDeleter {
    void operator()(errmod_t *em) const { errmod_destroy(em); }
};
using errmodPtr = std::unique_ptr<errmod_t, errmodDeleter>;
