/*
 * Sums prior times likelihood over all 3^n genotype combinations, then normalises by that total to
 * get the site quality and each sample's best genotype. The cost limits it to a few samples.
 */
#include "support/genotype_enumeration.h"

#include <cmath>
#include <cstddef>

Enumerated enumerate_genotypes(const std::vector<std::array<int, 3>> &pl, double theta) {
    const int n = static_cast<int>(pl.size()), total = 2 * n;
    std::vector<double> prior(static_cast<size_t>(total + 1));
    double harmonic = 0;
    for (int k = 1; k <= total; ++k) {
        harmonic += 1.0 / k;
        prior[static_cast<size_t>(k)] = theta / k;
    }
    prior[0] = 1 - theta * harmonic;
    std::vector<std::array<double, 3>> marginal(static_cast<size_t>(n), {0, 0, 0});
    double all = 0, none = 0;
    int configs = 1;
    for (int i = 0; i < n; ++i) configs *= 3;
    for (int c = 0; c < configs; ++c) {
        std::vector<int> g(static_cast<size_t>(n));
        int k = 0;
        // The base-3 digits of c are the genotypes: with two samples, c = 5 gives 2 and 1, so k =
        // 3.
        for (int i = 0, x = c; i < n; ++i, x /= 3) k += g[static_cast<size_t>(i)] = x % 3;
        // The factorials divide by the number of placements: one allele among four gets 1 * 6 / 24
        // = 1/4.
        double p = prior[static_cast<size_t>(k)] * std::tgamma(k + 1) * std::tgamma(total - k + 1) / std::tgamma(total + 1);
        for (int i = 0; i < n; ++i) {
            const int gi = g[static_cast<size_t>(i)];
            // A heterozygote counts twice because either of its two chromosomes may carry the
            // allele.
            p *= (gi == 1 ? 2 : 1) * std::pow(10.0, -pl[static_cast<size_t>(i)][static_cast<size_t>(gi)] / 10.0);
        }
        all += p;
        if (k == 0) none += p;
        for (int i = 0; i < n; ++i) marginal[static_cast<size_t>(i)][static_cast<size_t>(g[static_cast<size_t>(i)])] += p;
    }
    Enumerated e{-10 * std::log10(none / all), {}, {}};
    for (const auto &m : marginal) {
        int best = 0;
        for (int g = 1; g < 3; ++g)
            if (m[static_cast<size_t>(g)] > m[static_cast<size_t>(best)]) best = g;
        e.gt.push_back(best);
        e.wrong.push_back((all - m[static_cast<size_t>(best)]) / all);
    }
    return e;
}
