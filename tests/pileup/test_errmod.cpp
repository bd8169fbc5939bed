#include "pileup/errmod.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double kPhredLn = 4.343;

uint16_t obs(int qual, int strand, int allele) {
    return static_cast<uint16_t>(qual << 5 | strand << 4 | allele);
}

// One model for the whole suite.
class ErrmodTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { em_ = errmod_init(0.17f); }
    static void TearDownTestSuite() {
        errmod_destroy(em_);
        em_ = nullptr;
    }
    static double beta(int q, int n, int k) { return errmod_beta(q, n, k); }

    std::vector<float> cal(std::vector<uint16_t> bases, int m) {
        std::vector<float> q(static_cast<size_t>(m * m), -1.0f);
        EXPECT_EQ(errmod_cal(em_, static_cast<int>(bases.size()), m, bases.data(), q.data()), 0);
        return q;
    }

    static errmod_t *em_;
};
errmod_t *ErrmodTest::em_ = nullptr;

// P(X >= k) for X ~ Binomial(n, e), each term from its own log-gamma
// values rather than by the model's running sum.
long double upper_tail(int n, int k, long double e) {
    long double s = 0;
    for (int j = k; j <= n; ++j)
        s += std::exp(std::lgamma(n + 1.0L) - std::lgamma(j + 1.0L) - std::lgamma(n - j + 1.0L) + j * std::log(e) +
                      (n - j) * std::log1p(-e));
    return s;
}

TEST_F(ErrmodTest, NoBasesGiveAllZero) {
    for (float v : cal({}, 5)) EXPECT_EQ(v, 0.0f);
}

TEST_F(ErrmodTest, AllReferenceBases) {
    for (int n : {1, 7, 40, 255}) {
        SCOPED_TRACE(n);
        const auto q = cal(std::vector<uint16_t>(static_cast<size_t>(n), obs(30, 0, 0)), 5);
        EXPECT_EQ(q[0], 0.0f);
        for (int k = 1; k < 5; ++k) {
            EXPECT_NEAR(q[k], 3.0103 * n, 1e-3 * n);
            EXPECT_EQ(q[k], q[k * 5]);
        }
    }
}

TEST_F(ErrmodTest, MatrixIsSymmetricAndNonNegative) {
    std::vector<uint16_t> bases;
    for (int i = 0; i < 60; ++i) bases.push_back(obs(5 + i % 50, i % 2, i % 7 == 0 ? 2 : i % 3));
    const auto q = cal(bases, 4);
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(q[j * 4 + k], q[k * 4 + j]);
            EXPECT_GE(q[j * 4 + k], 0.0f);
            EXPECT_FALSE(std::isnan(q[j * 4 + k]));
        }
}

TEST_F(ErrmodTest, QualitiesAreClampedToFourAndSixtyThree) {
    const std::vector<std::pair<int, int>> same = {{0, 4}, {1, 4}, {3, 4}, {63, 64}, {63, 100}, {63, 2047}};
    for (auto [lo, hi] : same) {
        SCOPED_TRACE(hi);
        const std::vector<uint16_t> a = {obs(40, 0, 0), obs(lo, 0, 1), obs(lo, 1, 1)};
        const std::vector<uint16_t> b = {obs(40, 0, 0), obs(hi, 0, 1), obs(hi, 1, 1)};
        EXPECT_EQ(cal(a, 2), cal(b, 2));
    }
    // Inside the range the quality matters.
    EXPECT_NE(cal({obs(4, 0, 1), obs(40, 0, 0)}, 2), cal({obs(5, 0, 1), obs(40, 0, 0)}, 2));
}

TEST_F(ErrmodTest, FkTableFollowsTheDependencyCorrection) {
    const auto &fk = em_->fk;
    ASSERT_EQ(fk.size(), 256u);
    EXPECT_EQ(fk[0], 1.0);
    for (int n : {1, 2, 10, 255}) EXPECT_NEAR(fk[n], std::pow(0.83, n) * 0.97 + 0.03, 1e-6);
    EXPECT_NEAR(fk[255], 0.03, 1e-12);
}

// The cost of allele 0 under genotype 1/1 is its bsum: each base's beta
// increment, weighted by fk of how many bases of the same allele and strand
// came before it (highest quality first).
TEST_F(ErrmodTest, RepeatsOnOneStrandWeighLess) {
    const int n = 6;
    struct Case {
        const char *name;
        std::vector<int> strands;
        std::vector<int> repeats;  // per base, in walking order
    };
    const std::vector<Case> cases = {
        {"one strand", {0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5}},
        {"alternating", {0, 1, 0, 1, 0, 1}, {0, 1, 2, 0, 1, 2}},  // reverse strand sorts last, walks first
        {"reverse only", {1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 4, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> bases;
        for (int i = 0; i < n; ++i) bases.push_back(obs(30, c.strands[static_cast<size_t>(i)], 0));
        double want = 0;
        for (int i = 0; i < n; ++i) want += em_->fk[static_cast<size_t>(c.repeats[static_cast<size_t>(i)])] * beta(30, n, i);
        EXPECT_NEAR(cal(bases, 2)[3], want, 1e-4);
    }
    // Spreading the same bases over two strands costs more: they are more
    // independent evidence.
    std::vector<uint16_t> one(6, obs(30, 0, 0)), two = {obs(30, 0, 0), obs(30, 1, 0), obs(30, 0, 0),
                                                          obs(30, 1, 0), obs(30, 0, 0), obs(30, 1, 0)};
    EXPECT_GT(cal(two, 2)[3], cal(one, 2)[3]);
}

TEST_F(ErrmodTest, MoreThan255BasesUseExactly255) {
    // All alike: the subset is irrelevant and the heterozygote cost is that of 255.
    const auto q = cal(std::vector<uint16_t>(300, obs(30, 0, 0)), 5);
    EXPECT_NEAR(q[1], -kPhredLn * errmod_lhet(255, 0), 1e-2);
    EXPECT_NEAR(q[1], 3.0103 * 255, 0.3);

    // Mixed: with two alleles and no third, the 0/1 cost is -4.343 lhet[255][c1],
    // which shows how many bases of allele 1 were kept out of 255.
    std::vector<uint16_t> mixed;
    for (int i = 0; i < 400; ++i) mixed.push_back(obs(30, i & 1, i % 4 == 0 ? 1 : 0));
    const float het = cal(mixed, 2)[1];
    int match = -1;
    for (int c1 = 0; c1 <= 255; ++c1)
        if (std::fabs(het - static_cast<float>(-kPhredLn * errmod_lhet(255, c1))) < 1e-3f) {
            match = c1;  // C(255, c) = C(255, 255 - c): the smaller count
            break;
        }
    ASSERT_GE(match, 0) << "the cost matches no split of 255 bases";
    EXPECT_GT(match, 30);  // a random quarter of 255, not an end of the input
    EXPECT_LT(match, 100);
}

TEST_F(ErrmodTest, BetaMatchesTheBinomialTail) {
    struct Entry {
        int q, n, k;
    };
    for (Entry e : std::vector<Entry>{{1, 1, 0}, {10, 5, 2}, {20, 30, 1}, {30, 100, 3}, {40, 255, 0},
                                      {50, 255, 20}, {63, 255, 100}, {63, 255, 254}, {4, 200, 150}}) {
        SCOPED_TRACE(::testing::Message() << e.q << "/" << e.n << "/" << e.k);
        const long double err = std::pow(10.0L, -e.q / 10.0L);
        const long double want = -10.0L / std::log(10.0L) * std::log(upper_tail(e.n, e.k + 1, err) / upper_tail(e.n, e.k, err));
        const double got = beta(e.q, e.n, e.k);
        ASSERT_TRUE(std::isfinite(got));
        EXPECT_NEAR(got, static_cast<double>(want), 1e-9 * std::fabs(static_cast<double>(want)) + 1e-9);
    }
}

// The tables as they were once built whole at start-up, straight from the
// definition: the lazily built blocks must hold exactly these values.
struct EagerTables {
    std::vector<double> lC, beta, lhet;
    EagerTables() : lC(256 * 256, 0.0), beta(size_t{64} << 16, 0.0), lhet(256 * 256, 0.0) {
        for (int n = 1; n <= 255; ++n)
            for (int k = 1; k <= n; ++k)
                lC[at(n, k)] = std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1);
        for (int q = 1; q <= 63; ++q) {
            const long double e = std::pow(10.0L, -q / 10.0L), le = std::log(e), le1 = std::log(1.0L - e);
            for (int n = 1; n <= 255; ++n) {
                long double sum1 = 0.0L;
                for (int k = n; k >= 0; --k) {
                    const long double sum = sum1 + std::exp(lC[at(n, k)] + k * le + (n - k) * le1);
                    beta[size_t{static_cast<unsigned>(q)} << 16 | at(n, k)] =
                        static_cast<double>(-4.3429448190325175 * std::log(sum1 / sum));
                    sum1 = sum;
                }
            }
        }
        for (int n = 0; n < 256; ++n)
            for (int k = 0; k < 256; ++k) lhet[at(n, k)] = lC[at(n, k)] - n * 0.6931471805599452862;
    }
    static size_t at(int n, int k) { return static_cast<size_t>(n) << 8 | static_cast<size_t>(k); }
};

TEST_F(ErrmodTest, LazyTablesEqualTheEagerOnesEntryByEntry) {
    const EagerTables eager;
    size_t differ = 0, nan = 0, infinite_read = 0;
    // Depths in an order unlike the natural one, as a run meets them.
    for (int i = 0; i < 256; ++i) {
        const int n = (i * 97 + 13) % 256;
        for (int k = 0; k <= n; ++k) {
            const double lhet = errmod_lhet(n, k);
            if (std::bit_cast<uint64_t>(lhet) != std::bit_cast<uint64_t>(eager.lhet[EagerTables::at(n, k)])) ++differ;
            if (std::isnan(lhet)) ++nan;
            if (n == 0) continue;
            for (int q = 1; q <= 63; ++q) {
                const double v = errmod_beta(q, n, k);
                if (std::bit_cast<uint64_t>(v) != std::bit_cast<uint64_t>(eager.beta[size_t{static_cast<unsigned>(q)} << 16 | EagerTables::at(n, k)]))
                    ++differ;
                if (std::isnan(v)) ++nan;
                if (k < n && !std::isfinite(v)) ++infinite_read;  // entries errmod_cal can reach
            }
        }
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(nan, 0u);
    EXPECT_EQ(infinite_read, 0u);
    EXPECT_NEAR(errmod_lhet(10, 5), std::log(252.0) - 10 * std::log(2.0), 1e-12);
}

// The model written as the plain walk: every observation sorted by its
// value, taken from the largest down into per-allele sums, then each
// genotype's cost summed over all the other alleles in allele order.
std::vector<float> plain_walk(const errmod_t *em, std::vector<uint16_t> b, int m) {
    std::vector<float> q(static_cast<size_t>(m * m), 0.0f);
    const int n = static_cast<int>(b.size());
    if (n == 0) return q;
    std::sort(b.begin(), b.end());
    double bsum[16] = {};
    uint32_t c[16] = {}, w[32] = {};
    for (int j = n - 1; j >= 0; --j) {
        const int qual = std::clamp(b[j] >> 5, 4, 63), x = b[j] & 0x1f, a = b[j] & 0xf;
        bsum[a] += em->fk[w[x]++] * errmod_beta(qual, n, static_cast<int>(c[a]++));
    }
    for (int j = 0; j < m; ++j)
        for (int k = j; k < m; ++k) {
            float cost = 0;
            uint32_t count = 0;
            for (int i = 0; i < m; ++i) {
                if (i == j || i == k) continue;
                cost += static_cast<float>(bsum[i]);
                count += c[i];
            }
            float v = j == k ? 0.0f : static_cast<float>(-kPhredLn * errmod_lhet(static_cast<int>(c[j] + c[k]), static_cast<int>(c[k])));
            if (count) v = j == k ? cost : v + cost;
            q[static_cast<size_t>(j * m + k)] = q[static_cast<size_t>(k * m + j)] = v < 0 ? 0 : v;
        }
    return q;
}

// Bit for bit what the plain walk gives, over columns of every shape: a
// few bases or many, one allele or several, qualities outside the clamped
// range, both strands, any number of alleles.
TEST_F(ErrmodTest, EqualsThePlainWalkBitForBit) {
    ks_rand48 rng;
    auto draw = [&](int k) { return static_cast<int>(rng.next() * k); };
    size_t differ = 0, columns = 0;
    for (int m : {1, 2, 4, 5, 7, 16}) {
        for (int n : {1, 2, 3, 8, 15, 16, 17, 40, 120, 255}) {
            for (int shape = 0; shape < 6; ++shape) {
                std::vector<uint16_t> bases;
                for (int i = 0; i < n; ++i) {
                    // shape 0: one allele; 1: a second one now and then; others: any of m.
                    const int allele = shape == 0 ? 0 : shape == 1 ? (draw(8) == 0 ? m - 1 : 0) : draw(m);
                    const int qual = shape == 5 ? 30 + draw(2) : draw(80);
                    bases.push_back(obs(qual, draw(2), allele));
                }
                const std::vector<float> want = plain_walk(em_, bases, m), got = cal(bases, m);
                ++columns;
                for (size_t i = 0; i < want.size(); ++i)
                    if (std::bit_cast<uint32_t>(want[i]) != std::bit_cast<uint32_t>(got[i])) ++differ;
            }
        }
    }
    EXPECT_EQ(columns, 6u * 10u * 6u);
    EXPECT_EQ(differ, 0u);
}

// Models of several threads share the tables while they are being built:
// every thread gets what one thread alone gets.
TEST(ErrmodThreads, ConcurrentCallsAgreeWithOneThread) {
    errmodPtr em(errmod_init(0.17f));
    ASSERT_NE(em, nullptr);
    auto column = [](int n, int seed) {
        std::vector<uint16_t> bases;
        for (int i = 0; i < n; ++i)
            bases.push_back(obs(4 + (i * 7 + seed) % 60, (i + seed) & 1, (i * 5 + seed) % 11 == 0 ? 2 : (i + seed) % 3 == 0));
        return bases;
    };
    auto run = [&](int t, std::vector<float> *out) {
        ks_rand48 rng;  // each thread its own, for the columns deeper than 255
        for (int n = 1; n < 300; n += 7) {
            std::vector<uint16_t> bases = column((n * 31 + t * 17) % 299 + 1, n);
            std::vector<float> q(25);
            errmod_cal(em.get(), static_cast<int>(bases.size()), 5, bases.data(), q.data(), &rng);
            out->insert(out->end(), q.begin(), q.end());
        }
    };
    constexpr int kThreads = 4;
    std::vector<std::vector<float>> got(kThreads), want(kThreads);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(run, t, &got[static_cast<size_t>(t)]);
        for (std::thread &th : threads) th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        run(t, &want[static_cast<size_t>(t)]);
        EXPECT_EQ(got[static_cast<size_t>(t)], want[static_cast<size_t>(t)]) << "thread " << t;
    }
}

TEST(ErrmodLifecycle, DestroyIgnoresNull) {
    errmod_destroy(nullptr);
    errmodPtr em(errmod_init(0.0f));
    ASSERT_NE(em, nullptr);
    EXPECT_EQ(em->depcorr, 0.0);
    // Without a dependency correction every repeat weighs fully.
    for (double v : em->fk) EXPECT_DOUBLE_EQ(v, 1.0);
}

}  // namespace
