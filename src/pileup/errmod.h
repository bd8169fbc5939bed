// Genotype likelihoods of the bases seen at one position of one sample,
// with errors on the same strand treated as partly dependent.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// Tables built once per model; read-only afterwards.
struct errmod_coef_t {
    std::vector<double> fk;    // [n]: weight of the n-th repeat of a base on one strand
    std::vector<double> beta;  // [q << 16 | n << 8 | k]: phred cost of the (k+1)-th error of n at quality q
    std::vector<double> lhet;  // [n << 8 | k]: ln of k of n bases drawn from one allele of a heterozygote
};

struct errmod_t {
    double depcorr;
    errmod_coef_t *coef;
};

// Null when the tables cannot be allocated.
errmod_t *errmod_init(float depcorr);
void errmod_destroy(errmod_t *em);

// `bases` holds n observations, each quality << 5 | reverse strand << 4 |
// allele (0 ... m-1); it is sorted in place, and when n exceeds 255 it is
// shuffled first and only its first 255 entries are used. q receives m * m
// phred-scaled likelihoods, q[j * m + k] for genotype j/k, symmetric and
// never negative. m is at most 16. Returns 0.
int errmod_cal(const errmod_t *em, int n, int m, uint16_t *bases, float *q);

struct errmodDeleter {
    void operator()(errmod_t *em) const { errmod_destroy(em); }
};
using errmodPtr = std::unique_ptr<errmod_t, errmodDeleter>;
