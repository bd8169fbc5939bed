// Fisher's exact test by walking the hypergeometric distribution of n11
// in from both ends of its range.
#include "pileup/kfunc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

double lbinom(int n, int k) {
    if (k == 0 || n == k) return 0;
    // lgamma_r: lgamma writes the global signgam, which threads would race on.
    int sign;
    return ::lgamma_r(n + 1.0, &sign) - ::lgamma_r(k + 1.0, &sign) - ::lgamma_r(n - k + 1.0, &sign);
}

// P(n11) of the tables with margins n1_ (row 1), n_1 (column 1) and total n.
double hypergeo(int n11, int n1_, int n_1, int n) {
    return std::exp(lbinom(n1_, n11) + lbinom(n - n1_, n_1 - n11) - lbinom(n, n_1));
}

// Steps to a neighbouring table by the ratio of consecutive terms; every
// eleventh table, and a table whose n22 is 0, is computed afresh so that
// rounding does not pile up.
class Hypergeo {
public:
    Hypergeo(int n1_, int n_1, int n) : n1_(n1_), n_1(n_1), n(n) {}
    double at(int n11) {
        const int n22 = n11 + n - n1_ - n_1;
        if (k_ >= 0 && n11 % 11 != 0 && n22 != 0) {
            if (n11 == k_ + 1) {
                p_ *= static_cast<double>(n1_ - k_) / n11 * (n_1 - k_) / n22;
                k_ = n11;
                return p_;
            }
            if (n11 == k_ - 1) {
                p_ *= static_cast<double>(k_) / (n1_ - n11) * (k_ + n - n1_ - n_1) / (n_1 - n11);
                k_ = n11;
                return p_;
            }
        }
        k_ = n11;
        p_ = hypergeo(n11, n1_, n_1, n);
        return p_;
    }

private:
    int n1_, n_1, n;
    int k_ = -1;
    double p_ = 0;
};

}  // namespace

double kt_fisher_exact(int n11, int n12, int n21, int n22, double *left, double *right, double *two) {
    const int n1_ = n11 + n12, n_1 = n11 + n21, n = n11 + n12 + n21 + n22;
    const int hi = std::min(n1_, n_1), lo = std::max(0, n11 - n22);
    if (lo == hi) {
        *left = *right = *two = 1.0;
        return 1.0;
    }
    Hypergeo h(n1_, n_1, n);
    const double q = h.at(n11);
    // Each tail takes the tables less likely than the observed one, and the
    // one it stops at when that is as likely (within rounding).
    int i = lo;
    double p = h.at(lo), l = 0;
    while (p < 0.99999999 * q && i < hi) {
        l += p;
        p = h.at(++i);
    }
    if (p < 1.00000001 * q)
        l += p;
    else
        --i;
    int j = hi;
    double r = 0;
    p = h.at(hi);
    while (p < 0.99999999 * q && j > lo) {
        r += p;
        p = h.at(--j);
    }
    if (p < 1.00000001 * q)
        r += p;
    else
        ++j;
    *two = std::min(1.0, l + r);
    // The tail that reached the observed table holds it exactly; the other
    // side is its complement.
    if (std::abs(i - n11) < std::abs(j - n11))
        r = 1.0 - l + q;
    else
        l = 1.0 - r + q;
    *left = l;
    *right = r;
    return q;
}
