// The dependency-corrected error model: tables of binomial tail costs are
// computed once per depth, so a call is a sort, one pass over the bases and
// sums.
#include "pileup/errmod.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "base/ksort.h"

namespace {

constexpr int kMaxDepth = 255;        // observations used per call
constexpr int kMaxQual = 63;          // qualities are clamped into [kMinQual, kMaxQual]
constexpr int kMinQual = 4;
constexpr double kEta = 0.03;         // the weight repeats tend to
constexpr double kPhredPerNat = 4.3429448190325175;  // 10 / ln 10
constexpr double kLn2 = 0.6931471805599452862;

// The costs of one depth n: beta of every quality (row q of n + 1 entries,
// k = 0 ... n) followed by lhet (k = 0 ... n). Blocks of all depths lie in
// one zero-filled allocation whose pages the system provides only when a
// block is first written, so a run pays for the depths it meets.
constexpr int kQualRows = kMaxQual + 1;
constexpr size_t block_offset(int n) {
    return static_cast<size_t>(kQualRows + 1) * (static_cast<size_t>(n) * static_cast<size_t>(n + 1) / 2);
}

// ln Gamma(x) without lgamma's write to the global signgam, which threads
// filling blocks of different depths at once would race on.
double log_gamma(int x) {
    int sign;
    return ::lgamma_r(static_cast<double>(x), &sign);
}

// ln C(n, k) for 1 <= k <= n; zero for k = 0.
void log_binomials(int n, double *lC) {
    lC[0] = 0.0;
    const double lfn = log_gamma(n + 1);
    for (int k = 1; k <= n; ++k) lC[k] = lfn - log_gamma(k + 1) - log_gamma(n - k + 1);
}

// beta[q][k] = -10 log10(P(X > k) / P(X >= k)) for X ~ Binomial(n, 10^(-q/10)),
// accumulating the tail from k = n down. The tails of high n and k fall far
// below the smallest double, so the sums are kept in long double; at k = n
// the cost is infinite and never read. Quality 0 is never asked for.
void fill_block(int n, double *block) {
    double lC[kMaxDepth + 1];
    log_binomials(n, lC);
    if (n > 0)
        for (int q = 1; q <= kMaxQual; ++q) {
            double *beta = block + static_cast<size_t>(q) * static_cast<size_t>(n + 1);
            const long double e = std::pow(10.0L, -q / 10.0L);
            const long double le = std::log(e), le1 = std::log(1.0L - e);
            long double sum1 = 0.0L;
            for (int k = n; k >= 0; --k) {
                const long double sum = sum1 + std::exp(lC[k] + k * le + (n - k) * le1);
                beta[k] = static_cast<double>(-kPhredPerNat * std::log(sum1 / sum));
                sum1 = sum;
            }
        }
    double *lhet = block + static_cast<size_t>(kQualRows) * static_cast<size_t>(n + 1);
    for (int k = 0; k <= n; ++k) lhet[k] = lC[k] - n * kLn2;
}

// The process-wide tables. A block is filled once, under the lock, and
// published by its flag; after that it is only read, without the lock.
class DepthTables {
public:
    DepthTables() : base_(static_cast<double *>(std::calloc(block_offset(kMaxDepth + 1), sizeof(double)))) {}
    ~DepthTables() { std::free(base_); }
    DepthTables(const DepthTables &) = delete;
    DepthTables &operator=(const DepthTables &) = delete;

    bool held() const { return base_ != nullptr; }
    const double *block(int n) {
        assert(n >= 0 && n <= kMaxDepth && base_);
        double *b = base_ + block_offset(n);
        if (!ready_[n].load(std::memory_order_acquire)) {
            const std::lock_guard<std::mutex> lock(fill_);
            if (!ready_[n].load(std::memory_order_relaxed)) {
                fill_block(n, b);
                ready_[n].store(true, std::memory_order_release);
            }
        }
        return b;
    }
    const double *beta(int n) { return block(n); }
    const double *lhet(int n) { return block(n) + static_cast<size_t>(kQualRows) * static_cast<size_t>(n + 1); }

private:
    double *base_;
    std::atomic<bool> ready_[kMaxDepth + 1] = {};
    std::mutex fill_;
};

DepthTables &tables() {
    static DepthTables t;
    return t;
}

}  // namespace

errmod_t *errmod_init(float depcorr) {
    if (!tables().held()) return nullptr;
    auto *em = new (std::nothrow) errmod_t{depcorr, {}};
    if (!em) return nullptr;
    try {
        em->fk.assign(256, 0.0);
        em->fk[0] = 1.0;
        for (int n = 1; n < 256; ++n) em->fk[n] = std::pow(1.0 - em->depcorr, n) * (1.0 - kEta) + kEta;
    } catch (const std::bad_alloc &) {
        delete em;
        return nullptr;
    }
    return em;
}

void errmod_destroy(errmod_t *em) { delete em; }

double errmod_beta(int q, int n, int k) {
    assert(q >= 1 && q <= kMaxQual && k >= 0 && k <= n && n <= kMaxDepth);
    return tables().beta(n)[static_cast<size_t>(q) * static_cast<size_t>(n + 1) + static_cast<size_t>(k)];
}

double errmod_lhet(int n, int k) {
    assert(k >= 0 && k <= n && n <= kMaxDepth);
    return tables().lhet(n)[k];
}

namespace {

// The walk's order of the observations: allele first, then quality and
// strand. The model treats the alleles apart from each other, and within
// one allele it takes the bases by quality, then strand, as a plain sort of
// the observations would order them; with each allele's bases together
// its sums stay in registers, term for term the same.
inline uint16_t allele_major(uint16_t b) { return static_cast<uint16_t>((b & 0xf) << 12 | b >> 4); }

// Few observations are the rule: a plain insertion sort beats the
// partitioning of the general sort there. Equal keys are equal values, so
// any sort gives the same order.
void sort_keys(uint16_t *k, int n) {
    if (n > 16) {
        ks_introsort(static_cast<size_t>(n), k);
        return;
    }
    for (int i = 1; i < n; ++i) {
        const uint16_t v = k[i];
        int j = i;
        for (; j > 0 && v < k[j - 1]; --j) k[j] = k[j - 1];
        k[j] = v;
    }
}

// Keys sorted in walk order, at most kMaxDepth of them.
int errmod_cal_sorted(const errmod_t *em, int n, int m, const uint16_t *keys, float *q);

int errmod_cal_used(const errmod_t *em, int n, int m, const uint16_t *bases, float *q) {
    uint16_t keys[kMaxDepth];
    for (int i = 0; i < n; ++i) keys[i] = allele_major(bases[i]);
    sort_keys(keys, n);
    return errmod_cal_sorted(em, n, m, keys, q);
}

}  // namespace

int errmod_cal(const errmod_t *em, int n, int m, uint16_t *bases, float *q) {
    assert(m >= 0 && m <= 16);
    if (n > kMaxDepth) {
        ks_shuffle(static_cast<size_t>(n), bases);
        n = kMaxDepth;
    }
    return errmod_cal_used(em, n, m, bases, q);
}

int errmod_cal(const errmod_t *em, int n, int m, uint16_t *bases, float *q, ks_rand48 *rng) {
    assert(m >= 0 && m <= 16);
    if (n > kMaxDepth) {
        ks_shuffle(static_cast<size_t>(n), bases, rng);
        n = kMaxDepth;
    }
    return errmod_cal_used(em, n, m, bases, q);
}

namespace {

// The float sum, in allele order, of the costs of the alleles other than
// x and y. Alleles whose cost is zero are left out: the partial sums start
// at +0 and never become -0, and adding a zero to such a sum leaves it as
// it is, so the result is that of summing every allele.
struct CostSums {
    const float *cost;
    int present[16];
    int n = 0;
    CostSums(const float *c, int m) : cost(c) {
        for (int k = 0; k < m; ++k)
            if (cost[k] != 0) present[n++] = k;
    }
    float without(int x, int y) const {
        float sum = 0;
        for (int i = 0; i < n; ++i)
            if (present[i] != x && present[i] != y) sum += cost[present[i]];
        return sum;
    }
};

// q from each allele's cost and count: a homozygote j/j costs the other
// alleles' costs, a heterozygote j/k the others' and the binomial share of
// its two alleles; a negative result is 0.
void genotypes(DepthTables &t, int m, const float *cost, const uint32_t *c, float *q) {
    const CostSums sums(cost, m);
    uint32_t total = 0;
    for (int k = 0; k < m; ++k) total += c[k];
    for (int j = 0; j < m; ++j) {
        const float hom = total - c[j] ? sums.without(j, j) : 0.0f;
        q[j * m + j] = hom < 0 ? 0 : hom;
        for (int k = j + 1; k < m; ++k) {
            float v = static_cast<float>(-4.343 * t.lhet(static_cast<int>(c[j] + c[k]))[c[k]]);
            if (total - c[j] - c[k]) v += sums.without(j, k);
            q[j * m + k] = q[k * m + j] = v < 0 ? 0 : v;
        }
    }
}

int errmod_cal_sorted(const errmod_t *em, int n, int m, const uint16_t *keys, float *q) {
    if (n <= 0) {
        std::memset(q, 0, sizeof(float) * static_cast<size_t>(m) * static_cast<size_t>(m));
        return 0;
    }

    DepthTables &t = tables();
    const double *beta = t.beta(n);
    const double *fk = em->fk.data();
    const size_t row = static_cast<size_t>(n + 1);
    double bsum[16] = {};
    uint32_t c[16] = {};
    // From the best base of each allele down: each further base of the
    // allele costs the next error's increment, and each repeat on one
    // strand weighs less.
    for (int j = n - 1; j >= 0;) {
        const int a = keys[j] >> 12;
        double sum = 0;
        uint32_t count = 0, w_fwd = 0, w_rev = 0;
        for (; j >= 0 && keys[j] >> 12 == a; --j) {
            const uint32_t rev = keys[j] & 1;
            const int qual = std::clamp(keys[j] >> 1 & 0x7ff, kMinQual, kMaxQual);
            const double weight = fk[rev ? w_rev : w_fwd];
            sum += weight * beta[static_cast<size_t>(qual) * row + count];
            ++count;
            w_rev += rev;
            w_fwd += rev ^ 1;
        }
        bsum[a] = sum;
        c[a] = count;
    }

    float cost[16];
    for (int k = 0; k < m; ++k) cost[k] = static_cast<float>(bsum[k]);
    genotypes(t, m, cost, c, q);
    return 0;
}

}  // namespace
