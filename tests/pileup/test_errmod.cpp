#include "pileup/errmod.h"

#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double kPhredLn = 4.343;

uint16_t obs(int qual, int strand, int allele) {
    return static_cast<uint16_t>(qual << 5 | strand << 4 | allele);
}

// One model for the whole suite: building the tables takes a moment.
class ErrmodTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { em_ = errmod_init(0.17f); }
    static void TearDownTestSuite() {
        errmod_destroy(em_);
        em_ = nullptr;
    }
    static double beta(int q, int n, int k) { return em_->coef->beta[static_cast<size_t>(q) << 16 | n << 8 | k]; }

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
    const auto &fk = em_->coef->fk;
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
        for (int i = 0; i < n; ++i) want += em_->coef->fk[static_cast<size_t>(c.repeats[static_cast<size_t>(i)])] * beta(30, n, i);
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
    EXPECT_NEAR(q[1], -kPhredLn * em_->coef->lhet[255 << 8], 1e-2);
    EXPECT_NEAR(q[1], 3.0103 * 255, 0.3);

    // Mixed: with two alleles and no third, the 0/1 cost is -4.343 lhet[255][c1],
    // which shows how many bases of allele 1 were kept out of 255.
    std::vector<uint16_t> mixed;
    for (int i = 0; i < 400; ++i) mixed.push_back(obs(30, i & 1, i % 4 == 0 ? 1 : 0));
    const float het = cal(mixed, 2)[1];
    int match = -1;
    for (int c1 = 0; c1 <= 255; ++c1)
        if (std::fabs(het - static_cast<float>(-kPhredLn * em_->coef->lhet[255 << 8 | c1])) < 1e-3f) {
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

TEST_F(ErrmodTest, TablesHoldNoNaN) {
    const errmod_coef_t &t = *em_->coef;
    ASSERT_EQ(t.beta.size(), 64u << 16);
    ASSERT_EQ(t.lhet.size(), 256u * 256u);
    size_t nan = 0, infinite_read = 0;
    for (int q = 0; q < 64; ++q)
        for (int n = 0; n < 256; ++n)
            for (int k = 0; k < 256; ++k) {
                const double v = beta(q, n, k);
                if (std::isnan(v)) ++nan;
                if (k < n && !std::isfinite(v)) ++infinite_read;  // entries errmod_cal can reach
                if (q == 0 || n == 0 || k > n) {
                    EXPECT_EQ(v, 0.0);
                }
            }
    EXPECT_EQ(nan, 0u);
    EXPECT_EQ(infinite_read, 0u);
    for (double v : t.lhet) EXPECT_FALSE(std::isnan(v));
    EXPECT_NEAR(t.lhet[10 << 8 | 5], std::log(252.0) - 10 * std::log(2.0), 1e-12);
}

TEST(ErrmodLifecycle, DestroyIgnoresNull) {
    errmod_destroy(nullptr);
    errmodPtr em(errmod_init(0.0f));
    ASSERT_NE(em, nullptr);
    EXPECT_EQ(em->depcorr, 0.0);
    // Without a dependency correction every repeat weighs fully.
    for (double v : em->coef->fk) EXPECT_DOUBLE_EQ(v, 1.0);
}

}  // namespace
