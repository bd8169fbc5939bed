// The dependency-corrected error model: tables of binomial tail costs are
// computed once, so a call is a sort, one pass over the bases and sums.
#include "pileup/errmod.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <new>

#include "base/ksort.h"

namespace {

constexpr int kMaxDepth = 255;        // observations used per call
constexpr int kMaxQual = 63;          // qualities are clamped into [kMinQual, kMaxQual]
constexpr int kMinQual = 4;
constexpr double kEta = 0.03;         // the weight repeats tend to
constexpr double kPhredPerNat = 4.3429448190325175;  // 10 / ln 10
constexpr double kLn2 = 0.6931471805599452862;

inline size_t nk(int n, int k) { return static_cast<size_t>(n) << 8 | static_cast<size_t>(k); }
inline size_t qnk(int q, int n, int k) { return static_cast<size_t>(q) << 16 | nk(n, k); }

// ln C(n, k) for 1 <= k <= n <= 255; zero elsewhere.
std::vector<double> log_binomials() {
    std::vector<double> lC(256 * 256, 0.0);
    for (int n = 1; n <= kMaxDepth; ++n) {
        const double lfn = std::lgamma(n + 1);
        for (int k = 1; k <= n; ++k) lC[nk(n, k)] = lfn - std::lgamma(k + 1) - std::lgamma(n - k + 1);
    }
    return lC;
}

// beta[q][n][k] = -10 log10(P(X > k) / P(X >= k)) for X ~ Binomial(n, 10^(-q/10)),
// accumulating the tail from k = n down. The tails of high n and k fall far
// below the smallest double, so the sums are kept in long double; at k = n
// the cost is infinite and never read.
void fill_beta(const std::vector<double> &lC, std::vector<double> &beta) {
    for (int q = 1; q <= kMaxQual; ++q) {
        const long double e = std::pow(10.0L, -q / 10.0L);
        const long double le = std::log(e), le1 = std::log(1.0L - e);
        for (int n = 1; n <= kMaxDepth; ++n) {
            long double sum1 = 0.0L;
            for (int k = n; k >= 0; --k) {
                const long double sum = sum1 + std::exp(lC[nk(n, k)] + k * le + (n - k) * le1);
                beta[qnk(q, n, k)] = static_cast<double>(-kPhredPerNat * std::log(sum1 / sum));
                sum1 = sum;
            }
        }
    }
}

struct call_aux_t {
    double fsum[16], bsum[16];
    uint32_t c[16];
};

}  // namespace

errmod_t *errmod_init(float depcorr) {
    auto *em = new (std::nothrow) errmod_t{depcorr, nullptr};
    if (!em) return nullptr;
    try {
        em->coef = new errmod_coef_t;
        errmod_coef_t &t = *em->coef;
        t.fk.assign(256, 0.0);
        t.fk[0] = 1.0;
        for (int n = 1; n < 256; ++n) t.fk[n] = std::pow(1.0 - em->depcorr, n) * (1.0 - kEta) + kEta;
        const std::vector<double> lC = log_binomials();
        t.beta.assign(static_cast<size_t>(kMaxQual + 1) << 16, 0.0);
        fill_beta(lC, t.beta);
        t.lhet.assign(256 * 256, 0.0);
        for (int n = 0; n < 256; ++n)
            for (int k = 0; k < 256; ++k) t.lhet[nk(n, k)] = lC[nk(n, k)] - n * kLn2;
    } catch (const std::bad_alloc &) {
        errmod_destroy(em);
        return nullptr;
    }
    return em;
}

void errmod_destroy(errmod_t *em) {
    if (!em) return;
    delete em->coef;
    delete em;
}

int errmod_cal(const errmod_t *em, int n, int m, uint16_t *bases, float *q) {
    assert(m >= 0 && m <= 16);
    std::memset(q, 0, sizeof(float) * static_cast<size_t>(m) * static_cast<size_t>(m));
    if (n <= 0) return 0;
    if (n > kMaxDepth) {
        ks_shuffle(static_cast<size_t>(n), bases);
        n = kMaxDepth;
    }
    ks_introsort(static_cast<size_t>(n), bases);

    const errmod_coef_t &t = *em->coef;
    call_aux_t aux{};
    uint32_t w[32] = {};
    // From the best base down: each further base of the same allele costs
    // the next error's increment, and each repeat on one strand weighs less.
    for (int j = n - 1; j >= 0; --j) {
        const uint16_t b = bases[j];
        int qual = b >> 5;
        if (qual < kMinQual) qual = kMinQual;
        if (qual > kMaxQual) qual = kMaxQual;
        const int x = b & 0x1f, a = b & 0xf;
        const double weight = t.fk[w[x]];
        aux.fsum[a] += weight;
        aux.bsum[a] += weight * t.beta[qnk(qual, n, static_cast<int>(aux.c[a]))];
        ++aux.c[a];
        ++w[x];
    }

    for (int j = 0; j < m; ++j) {
        float cost = 0;
        uint32_t count = 0;
        for (int k = 0; k < m; ++k) {
            if (k == j) continue;
            cost += static_cast<float>(aux.bsum[k]);
            count += aux.c[k];
        }
        if (count) q[j * m + j] = cost;
        for (int k = j + 1; k < m; ++k) {
            const uint32_t cjk = aux.c[j] + aux.c[k];
            cost = 0;
            count = 0;
            for (int i = 0; i < m; ++i) {
                if (i == j || i == k) continue;
                cost += static_cast<float>(aux.bsum[i]);
                count += aux.c[i];
            }
            float v = static_cast<float>(-4.343 * t.lhet[nk(static_cast<int>(cjk), static_cast<int>(aux.c[k]))]);
            if (count) v += cost;
            q[j * m + k] = q[k * m + j] = v;
        }
        for (int k = 0; k < m; ++k)
            if (q[j * m + k] < 0) q[j * m + k] = 0;
    }
    return 0;
}
