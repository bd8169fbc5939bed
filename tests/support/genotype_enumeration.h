// The genotype model of `call`, worked out the slow way for the tests: by
// enumerating every genotype of every sample over the reference and one
// alternative.
#pragma once

#include <array>
#include <vector>

struct Enumerated {
    double qual;                // phred of the posterior that every sample is 0/0
    std::vector<int> gt;        // per sample, 0, 1, 2 copies of the alternative
    std::vector<double> wrong;  // per sample, the posterior that gt is wrong
};

// pl: per sample the phred likelihoods of 0/0, 0/1, 1/1. The prior of k
// alternative alleles among the 2n is theta / k for k = 1..2n, P(0) =
// 1 - theta * H(2n), and each placement of the k alleles equally likely.
Enumerated enumerate_genotypes(const std::vector<std::array<int, 3>> &pl, double theta);
