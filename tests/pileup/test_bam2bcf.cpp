// SNP likelihoods, the combined call and its record, for columns the real
// pileup engine builds from hand-made reads. The expected values are
// worked out by hand (single observations, where the costs are the base
// quality and 10 log10 2 per read) or from the observations the test
// itself expects, given to the error model directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pileup/bam2bcf.h"
#include "pileup/call_fixture.h"
#include "pileup/kfunc.h"

using namespace call_test;

namespace {

// Reads are 20 bases long and the column is at 10, so a read starting at s
// has its base there at query offset 10 - s.
constexpr int kPos = 10;
const std::string kRef = "GATTACAGATCCAGGTTACAGATTACAGGGATTACATTGA";  // kRef[10] = 'C'
constexpr int kRefC = 2;                                                  // 4-bit code of C

Read at(int start, bool rev = false, char base = 0) {
    Read r{start, "20M", "", rev};
    if (base) {
        r.seq = kRef.substr(static_cast<size_t>(start), 20);
        r.seq[static_cast<size_t>(kPos - start)] = base;
    }
    return r;
}

// A call's record has the layout bcf_sync finds in its text block: the
// same field starts, alleles and FORMAT slots.
void expect_as_synced(const bcf1_t *b) {
    bcf1Ptr c(bcf_init1());
    c->str = static_cast<char *>(std::malloc(static_cast<size_t>(b->l_str)));
    ASSERT_NE(c->str, nullptr);
    std::memcpy(c->str, b->str, static_cast<size_t>(b->l_str));
    c->l_str = c->m_str = b->l_str;
    c->n_smpl = b->n_smpl;
    ASSERT_EQ(bcf_sync(c.get()), 0);
    const char *const bf[] = {b->ref, b->alt, b->flt, b->info, b->fmt};
    const char *const cf[] = {c->ref, c->alt, c->flt, c->info, c->fmt};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(bf[i] - b->str, cf[i] - c->str) << "field " << i;
    EXPECT_EQ(b->n_alleles, c->n_alleles);
    ASSERT_EQ(b->n_gi, c->n_gi);
    for (int i = 0; i < b->n_gi; ++i) {
        EXPECT_EQ(b->gi[i].fmt, c->gi[i].fmt) << "slot " << i;
        EXPECT_EQ(b->gi[i].len, c->gi[i].len) << "slot " << i;
    }
}

uint16_t obs(int q, bool rev, int allele) { return static_cast<uint16_t>(q << 5 | (rev ? 16 : 0) | allele); }

struct SnpCall {
    std::vector<bcf_callret1_t> r;
    std::vector<int> used;  // glfgen's results
    bcf_call_t call{};
    int combined = 0;
    CallRecord rec;
    ~SnpCall() { std::free(call.PL); }
};

class SnpCallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bca_ = bcf_call_init(-1, 0); }
    static void TearDownTestSuite() {
        bcf_call_destroy(bca_);
        bca_ = nullptr;
    }
    void SetUp() override { bca_->min_baseQ = 0; }

    // Each sample's reads through glfgen, then combine and the record with
    // DP, DV and SP.
    static void call(const std::vector<std::vector<Read>> &samples, SnpCall &out, int ref_base = kRefC,
                     const std::string &ref = kRef) {
        std::vector<std::vector<bam1Ptr>> recs;
        std::vector<std::unique_ptr<ColumnAt>> cols;
        for (const auto &reads : samples) {
            recs.push_back(make_reads(ref, reads));
            cols.push_back(std::make_unique<ColumnAt>(recs.back(), kPos));
        }
        out.r.resize(samples.size());
        for (size_t s = 0; s < samples.size(); ++s)
            out.used.push_back(bcf_call_glfgen(static_cast<int>(cols[s]->entries.size()), cols[s]->entries.data(),
                                               ref_base, bca_, &out.r[s]));
        out.combined = bcf_call_combine(static_cast<int>(samples.size()), out.r.data(), bca_, ref_base, &out.call);
        ASSERT_EQ(out.combined, 0);
        bcf1Ptr b(bcf_init1());
        ASSERT_EQ(bcf_call2bcf(0, kPos, &out.call, b.get(), out.r.data(), B2B_FMT_DP | B2B_FMT_DV | B2B_FMT_SP,
                               nullptr, nullptr, 0),
                  0);
        expect_as_synced(b.get());
        out.rec = call_record(b.get());
    }

    // What the error model gives for these observations.
    static std::vector<float> model(std::vector<uint16_t> bases) {
        std::vector<float> p(25);
        errmod_cal(bca_->e, static_cast<int>(bases.size()), 5, bases.data(), p.data());
        return p;
    }

    static bcf_callaux_t *bca_;
};
bcf_callaux_t *SnpCallTest::bca_ = nullptr;

std::string i16(std::vector<unsigned> v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

// P(U = u) for the Mann-Whitney count of (x, y) pairs with x after y, by
// walking every arrangement of n x's and m y's.
double mw_by_enumeration(int n, int m, int u) {
    int hits = 0, total = 0;
    for (unsigned mask = 0; mask < (1u << (n + m)); ++mask) {
        if (__builtin_popcount(mask) != n) continue;
        ++total;
        int ys = 0, U = 0;
        for (int i = 0; i < n + m; ++i) {
            if (mask >> i & 1)
                U += ys;
            else
                ++ys;
        }
        hits += U == u;
    }
    return static_cast<double>(hits) / total;
}

struct HandCase {
    const char *name;
    std::vector<Read> reads;
    std::string alt;
    std::vector<int> pl;
    std::string info;
    int dv;
};

// Single observations cost their quality for the homozygote they
// contradict and 10 log10 2 (rounded 3) per read for a heterozygote; two
// on one strand weigh the second less (26.99 + 0.8351 * 33.01 = 54.56),
// two on different strands not at all (60).
TEST_F(SnpCallTest, HandWorkedColumns) {
    const HandCase cases[] = {
        {"one read", {at(0)}, "X", {0, 3, 30},
         "DP=1;I16=1,0,0,0,30,900,0,0,60,3600,0,0,9,81,0,0;QS=1.000000,0.000000,0.000000,0.000000", 0},
        {"two on one strand", {at(0), at(5)}, "X", {0, 6, 55},
         "DP=2;I16=2,0,0,0,60,1800,0,0,120,7200,0,0,14,106,0,0;QS=1.000000,0.000000,0.000000,0.000000", 0},
        {"one per strand", {at(0), at(5, true)}, "X", {0, 6, 60},
         "DP=2;I16=1,1,0,0,60,1800,0,0,120,7200,0,0,14,106,0,0;QS=1.000000,0.000000,0.000000,0.000000", 0},
        // Only T seen: the unseen allele is G (the next by code among the
        // empty ones), genotypes CC CT TT CG TG GG.
        {"one mismatch", {at(0, false, 'T')}, "T,X", {30, 3, 0, 30, 3, 30},
         "DP=1;I16=0,0,1,0,0,0,30,900,0,0,60,3600,0,0,9,81;QS=0.000000,1.000000,0.000000,0.000000", 1},
        {"mapping quality 255 counts as 20", {[] { Read r = at(0); r.mapq = 255; return r; }()}, "X", {0, 3, 20},
         "DP=1;I16=1,0,0,0,30,900,0,0,20,400,0,0,9,81,0,0;QS=1.000000,0.000000,0.000000,0.000000", 0},
        {"mapping quality above 60 counts as 60", {[] { Read r = at(0); r.mapq = 70; return r; }()}, "X",
         {0, 3, 30}, "DP=1;I16=1,0,0,0,30,900,0,0,60,3600,0,0,9,81,0,0;QS=1.000000,0.000000,0.000000,0.000000", 0},
        {"a low mapping quality caps the base", {[] { Read r = at(0); r.mapq = 12; return r; }()}, "X", {0, 3, 12},
         "DP=1;I16=1,0,0,0,30,900,0,0,12,144,0,0,9,81,0,0;QS=1.000000,0.000000,0.000000,0.000000", 0},
        // The model sees 4, I16 the raw quality.
        {"quality below 4", {[] { Read r = at(0); r.baseq = 2; return r; }()}, "X", {0, 3, 4},
         "DP=1;I16=1,0,0,0,2,4,0,0,60,3600,0,0,9,81,0,0;QS=1.000000,0.000000,0.000000,0.000000", 0},
        // A stored "=" is the reference base.
        {"equals sign", {[] { Read r = at(0); r.seq = kRef.substr(0, 20); r.seq[10] = '='; return r; }()}, "X",
         {0, 3, 30}, "DP=1;I16=1,0,0,0,30,900,0,0,60,3600,0,0,9,81,0,0;QS=1.000000,0.000000,0.000000,0.000000",
         0},
        // Deletions, reads without a sequence and reads whose sequence is
        // shorter than their CIGAR take no part.
        {"unusable entries",
         {Read{0, "5M10D15M", ""}, at(0), Read{1, "20M", "*"}, Read{2, "20M", "ACGTACGTAC"}}, "X", {0, 3, 30},
         "DP=1;I16=1,0,0,0,30,900,0,0,60,3600,0,0,9,81,0,0;QS=1.000000,0.000000,0.000000,0.000000", 0},
    };
    for (const HandCase &c : cases) {
        SCOPED_TRACE(c.name);
        SnpCall out;
        call({c.reads}, out);
        EXPECT_EQ(out.rec.ref, "C");
        EXPECT_EQ(out.rec.alt, c.alt);
        EXPECT_EQ(out.rec.flt, "");
        EXPECT_EQ(out.rec.fmt, "PL:DP:DV:SP");
        ASSERT_EQ(out.rec.pl.size(), 1u);
        EXPECT_EQ(out.rec.pl[0], c.pl);
        EXPECT_EQ(out.rec.info, c.info);
        EXPECT_EQ(out.rec.dv, std::vector<int>{c.dv});
        EXPECT_EQ(out.rec.dp, std::vector<int>{out.r[0].depth});
        EXPECT_EQ(out.rec.sp, std::vector<int>{0});
    }
}

// The observations glfgen hands the model, as the test expects them.
TEST_F(SnpCallTest, ObservationsReachTheModel) {
    SnpCall out;
    call({{at(0), at(3, true, 'G'), at(5, true), at(9, false, 'T')}}, out);
    EXPECT_EQ(out.used[0], 4);
    EXPECT_EQ(out.r[0].depth, 4);
    EXPECT_EQ(out.r[0].ori_depth, 4);
    EXPECT_EQ(out.r[0].n_supp, 2);
    const std::vector<float> want = model({obs(30, 0, 1), obs(30, 1, 1), obs(30, 0, 3), obs(30, 1, 2)});
    EXPECT_EQ(std::vector<float>(out.r[0].p, out.r[0].p + 25), want);
    // C 60, T 30, G 30: T and G tie on quality and the higher code comes
    // first; A, never seen, is the unseen allele.
    EXPECT_EQ(out.rec.alt, "T,G,X");
    EXPECT_EQ(info_value(out.rec.info, "QS"), "0.500000,0.250000,0.250000,0.000000");
    // Genotypes (0,0) (0,1) (1,1) (0,2) ... over C T G A, each minus the
    // smallest, rounded in single precision.
    const int allele[4] = {1, 3, 2, 0};
    std::vector<float> gl;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j <= i; ++j) gl.push_back(want[static_cast<size_t>(allele[j] * 5 + allele[i])]);
    const float min = *std::min_element(gl.begin(), gl.end());
    std::vector<int> pl;
    for (float v : gl) pl.push_back(std::min(255, static_cast<int>(v - min + 0.499f)));
    EXPECT_EQ(out.rec.pl[0], pl);
}

// Three reads: RPB from the exact distribution of the small groups; the
// bins are 52 and 28 for the references (query offsets 10 and 5 of 20
// bases: 11/21 and 6/21 of 100) and 9 for the T (2/21).
TEST_F(SnpCallTest, ThreeReadsGiveTheReadPositionBias) {
    SnpCall out;
    call({{at(0), at(5, true), at(9, false, 'T')}}, out);
    EXPECT_EQ(out.rec.alt, "T,X");
    EXPECT_EQ(info_value(out.rec.info, "I16"), i16({1, 1, 1, 0, 60, 1800, 30, 900, 120, 7200, 60, 3600, 14, 106, 1, 1}));
    EXPECT_EQ(info_value(out.rec.info, "QS"), "0.666667,0.333333,0.000000,0.000000");
    EXPECT_EQ(info_value(out.rec.info, "VDB"), "");  // one alternative observation
    // U = 0 (no reference before the T); P = 1/3; var = 2 * 1 * 4 / 12.
    const double var = 2.0 * 1 * 4 / 12, P = mw_by_enumeration(1, 2, 0);
    ASSERT_DOUBLE_EQ(P, 1.0 / 3);
    const double rpb = -std::sqrt(-2 * std::log(std::sqrt(2 * M_PI * var) * P));
    char want[32];
    std::snprintf(want, sizeof want, "%e", static_cast<float>(rpb));
    EXPECT_EQ(info_value(out.rec.info, "RPB"), want);
    EXPECT_EQ(std::string(want).substr(0, 9), "-8.745357");
}

// Two alternative observations: VDB from the closed form for two.
TEST_F(SnpCallTest, TwoAlternativesGiveTheDistanceBias) {
    {
        // Both T at bin 52 (distance 48 from the far end): mdiff 0,
        // (2 * 100 + 4 * 99) / 100^2.
        SnpCall out;
        call({{at(0, false, 'T'), at(0, true, 'T')}}, out);
        EXPECT_EQ(info_value(out.rec.info, "VDB"), "5.960000e-02");
        EXPECT_EQ(info_value(out.rec.info, "RPB"), "");  // no reference observation
    }
    {
        // Bins 52 and 9: distances 48 and 9, mdiff 19.5, 8 (100 - 78) / 100^2.
        SnpCall out;
        call({{at(0, false, 'T'), at(9, true, 'T')}}, out);
        EXPECT_EQ(info_value(out.rec.info, "VDB"), "1.760000e-02");
    }
}

TEST_F(SnpCallTest, StrandBiasIsPhredScaledFisher) {
    {
        // (3 ref fwd, 0, 0, 3 alt rev): two-sided P = 2 / 20, SP = 10.
        SnpCall out;
        call({{at(0), at(1), at(2), at(3, true, 'T'), at(4, true, 'T'), at(5, true, 'T')}}, out);
        EXPECT_EQ(out.rec.sp, std::vector<int>{10});
        EXPECT_EQ(out.rec.dv, std::vector<int>{3});
    }
    {
        // Deep tables: (30, 0, 0, 30) has P = 2 / C(60, 30), SP 168; at
        // (5000, 0, 0, 5000) P underflows to 0 and SP is the cap.
        for (auto [n, sp] : {std::pair{30u, 168}, std::pair{5000u, 255}}) {
            bcf_callret1_t r{};
            r.anno[0] = r.anno[3] = n;
            r.qsum[1] = r.qsum[3] = 10;
            r.depth = static_cast<int>(2 * n);
            bcf_call_t bc{};
            ASSERT_EQ(bcf_call_combine(1, &r, bca_, kRefC, &bc), 0);
            bcf1Ptr b(bcf_init1());
            ASSERT_EQ(bcf_call2bcf(0, kPos, &bc, b.get(), &r, B2B_FMT_SP, nullptr, nullptr, 0), 0);
            EXPECT_EQ(call_record(b.get()).sp, std::vector<int>{sp});
            std::free(bc.PL);
        }
    }
    {
        // A heterozygote seen on both strands: no bias, and the PL row
        // has its 0 at the heterozygote.
        SnpCall out;
        call({{at(0), at(1, true), at(2, false, 'T'), at(3, true, 'T')}}, out);
        EXPECT_EQ(out.rec.sp, std::vector<int>{0});
        EXPECT_EQ(out.rec.pl[0][1], 0);
        EXPECT_GT(out.rec.pl[0][0], 0);
        EXPECT_GT(out.rec.pl[0][2], 0);
    }
}

// A reference N: every observed base is an alternative, and an unseen
// fifth allele fits; only the first three alternatives have a QS share.
TEST_F(SnpCallTest, ReferenceN) {
    std::string ref = kRef;
    ref[kPos] = 'N';
    auto read = [&](int start, char base, int q) {
        Read r{start, "20M", ref.substr(static_cast<size_t>(start), 20)};
        r.seq[static_cast<size_t>(kPos - start)] = base;
        r.baseq = q;
        return r;
    };
    {
        SnpCall out;
        call({{read(0, 'A', 30), read(1, 'A', 30), read(2, 'C', 30), read(3, 'G', 20)}}, out, 15, ref);
        EXPECT_EQ(out.call.ori_ref, 4);
        EXPECT_EQ(out.rec.ref, "N");
        EXPECT_EQ(out.rec.alt, "A,C,G,X");
        EXPECT_EQ(out.rec.n_alleles, 5);
        EXPECT_EQ(out.rec.pl[0].size(), 15u);
        EXPECT_EQ(info_value(out.rec.info, "QS"), "0.000000,0.545455,0.272727,0.181818");
        EXPECT_EQ(out.r[0].n_supp, 4);
    }
    {
        SnpCall out;
        call({{read(0, 'T', 30), read(1, 'A', 30), read(2, 'C', 25), read(3, 'G', 20)}}, out, 15, ref);
        EXPECT_EQ(out.rec.alt, "T,A,C,G");  // T and A tie: the higher code first
        EXPECT_EQ(out.call.unseen, -1);
        EXPECT_EQ(info_value(out.rec.info, "QS"), "0.000000,0.285714,0.285714,0.238095");
    }
}

// Nothing passes the quality filter: no observation, QS all 0 rather than
// 0/0, and a likelihood row of zeros; entries below the filter still count
// in DP.
TEST_F(SnpCallTest, NoObservationPassing) {
    Read low = at(0);
    low.baseq = 12;
    SnpCall some, none;
    bca_->min_baseQ = 13;
    call({{low, at(3, true, 'T')}}, some);
    EXPECT_EQ(some.used[0], 1);
    EXPECT_EQ(info_value(some.rec.info, "QS"), "0.000000,1.000000,0.000000,0.000000");
    bca_->min_baseQ = 40;
    call({{low, at(3, true, 'T')}}, none);
    EXPECT_EQ(none.used[0], 0);
    EXPECT_EQ(none.r[0].ori_depth, 2);
    EXPECT_EQ(none.rec.info, "DP=2;I16=0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0;QS=0.000000,0.000000,0.000000,0.000000");
    EXPECT_EQ(none.rec.pl[0], (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(none.rec.dp, std::vector<int>{0});
}

// Several samples: rows side by side; a sample with no entries has an
// all-zero row and depth 0.
TEST_F(SnpCallTest, SamplesHaveTheirOwnRows) {
    SnpCall out;
    call({{at(0)}, {}, {at(2, false, 'T'), at(4, true, 'T')}}, out);
    EXPECT_EQ(out.used, (std::vector<int>{1, -1, 2}));
    EXPECT_EQ(out.rec.alt, "T,X");
    ASSERT_EQ(out.rec.pl.size(), 3u);
    EXPECT_EQ(out.rec.pl[1], std::vector<int>(6, 0));
    EXPECT_EQ(out.rec.pl[0][0], 0);  // CC for the reference read
    EXPECT_EQ(out.rec.pl[2][2], 0);  // TT
    EXPECT_EQ(out.rec.dp, (std::vector<int>{1, 0, 2}));
    EXPECT_EQ(out.rec.dv, (std::vector<int>{0, 0, 2}));
    EXPECT_EQ(info_value(out.rec.info, "DP"), "3");
    EXPECT_EQ(info_value(out.rec.info, "I16").substr(0, 8), "1,0,1,1,");
}

TEST_F(SnpCallTest, FormatFieldsFollowTheFlag) {
    const std::vector<Read> reads = {at(0)};
    std::vector<bam1Ptr> recs = make_reads(kRef, reads);
    ColumnAt col(recs, kPos);
    bcf_callret1_t r;
    ASSERT_EQ(bcf_call_glfgen(1, col.entries.data(), kRefC, bca_, &r), 1);
    bcf_call_t bc{};
    ASSERT_EQ(bcf_call_combine(1, &r, bca_, kRefC, &bc), 0);
    const struct {
        int flag;
        bool give_results;
        const char *fmt;
    } cases[] = {{0, true, "PL"},  {B2B_FMT_DP, true, "PL:DP"}, {B2B_FMT_SP, true, "PL:SP"},
                 {B2B_FMT_DV | B2B_FMT_SP, true, "PL:DV:SP"}, {7, false, "PL"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fmt);
        bcf1Ptr b(bcf_init1());
        ASSERT_EQ(bcf_call2bcf(3, 77, &bc, b.get(), c.give_results ? &r : nullptr, c.flag, nullptr, nullptr, 0), 0);
        EXPECT_EQ(std::string(b->fmt), c.fmt);
        expect_as_synced(b.get());
        EXPECT_EQ(b->tid, 3);
        EXPECT_EQ(b->pos, 77);
        EXPECT_EQ(b->qual, 0.0f);
        EXPECT_EQ(std::string(b->str, 1), std::string(1, '\0'));  // empty ID
    }
    std::free(bc.PL);
}

// Every way out of combine leaves the bins empty, so one position's reads
// never reach the next position's VDB and RPB.
TEST_F(SnpCallTest, BinsAreClearedOnEveryPath) {
    auto bins_empty = [] {
        for (int i = 0; i < bca_->npos; ++i)
            if (bca_->ref_pos[i] || bca_->alt_pos[i]) return false;
        return true;
    };
    std::vector<bam1Ptr> recs = make_reads(kRef, {at(0), at(3, true, 'T'), at(6, false, 'T')});
    ColumnAt col(recs, kPos);
    bcf_callret1_t r;
    bcf_call_t bc{};
    ASSERT_EQ(bcf_call_glfgen(3, col.entries.data(), kRefC, bca_, &r), 3);
    EXPECT_FALSE(bins_empty());
    ASSERT_EQ(bcf_call_combine(1, &r, bca_, kRefC, &bc), 0);
    EXPECT_TRUE(bins_empty());
    // Indel mode with nothing but reference-type reads (aux 0): no call.
    std::vector<bam_pileup1_t> entries = col.entries;
    for (bam_pileup1_t &p : entries) p.aux = 40 << 8 | 40;
    ASSERT_EQ(bcf_call_glfgen(3, entries.data(), -1, bca_, &r), 3);
    EXPECT_FALSE(bins_empty());
    EXPECT_EQ(bcf_call_combine(1, &r, bca_, -1, &bc), -1);
    EXPECT_TRUE(bins_empty());
    std::free(bc.PL);
}

// Invariants over random columns of several samples.
TEST_F(SnpCallTest, RandomColumns) {
    std::mt19937 rng(7);
    const std::string bases = "ACGTN";
    for (int trial = 0; trial < 300; ++trial) {
        const int n_smpl = 1 + static_cast<int>(rng() % 3);
        std::vector<std::vector<Read>> samples(static_cast<size_t>(n_smpl));
        for (auto &reads : samples) {
            const int depth = static_cast<int>(rng() % 12);
            std::vector<int> starts;
            for (int i = 0; i < depth; ++i) starts.push_back(static_cast<int>(rng() % 11));
            std::sort(starts.begin(), starts.end());
            for (int s : starts) {
                Read r = at(s, rng() % 2, bases[rng() % (trial % 2 ? 5 : 2)]);
                r.baseq = static_cast<int>(rng() % 45);
                r.mapq = static_cast<int>(rng() % 80);
                if (rng() % 10 == 0) r.mapq = 255;
                reads.push_back(r);
            }
        }
        bca_->min_baseQ = static_cast<int>(rng() % 20);
        const int ref_base = trial % 7 == 0 ? 15 : kRefC;
        SnpCall out;
        call(samples, out, ref_base);
        if (testing::Test::HasFatalFailure()) return;
        SCOPED_TRACE(trial);
        int passed = 0, quality_total = 0;
        for (int s = 0; s < n_smpl; ++s) {
            const bcf_callret1_t &r = out.r[static_cast<size_t>(s)];
            EXPECT_EQ(r.anno[0] + r.anno[1] + r.anno[2] + r.anno[3], static_cast<unsigned>(r.depth));
            EXPECT_EQ(out.used[static_cast<size_t>(s)], samples[static_cast<size_t>(s)].empty() ? -1 : r.depth);
            EXPECT_EQ(std::count(out.rec.pl[static_cast<size_t>(s)].begin(), out.rec.pl[static_cast<size_t>(s)].end(),
                                 0) > 0,
                      true);
            passed += r.depth;
            for (int q : r.qsum) quality_total += q;
        }
        float qs = 0;
        for (float v : out.call.qsum) qs += v;
        // N observations carry no quality share; a reference N has no
        // share of its own, and only three alternatives are given one.
        if (quality_total && ref_base != 15) {
            EXPECT_NEAR(qs, 1.0f, 1e-5f);
        }
        if (!quality_total) {
            EXPECT_EQ(qs, 0.0f);
        }
        EXPECT_EQ(out.rec.n_alleles, out.call.n_alleles);
        EXPECT_EQ(info_value(out.rec.info, "DP"), std::to_string(out.call.ori_depth));
    }
    bca_->min_baseQ = 0;
}

TEST(MannWhitney, MatchesEnumeration) {
    for (int n = 0; n <= 7; ++n)
        for (int m = 0; m <= 7; ++m)
            for (int u = -1; u <= n * m + 1; ++u) {
                const double want = n + m == 0 ? (u == 0) : (u < 0 || u > n * m ? 0 : mw_by_enumeration(n, m, u));
                EXPECT_NEAR(mann_whitney_1947(n, m, u), want, 1e-12) << n << " " << m << " " << u;
            }
}

// Fisher's test against the sums over every table with the same margins.
TEST(FisherExact, MatchesDirectSums) {
    auto lc = [](int n, int k) { return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0); };
    std::mt19937 rng(3);
    for (int trial = 0; trial < 2000; ++trial) {
        const int a = static_cast<int>(rng() % 15), b = static_cast<int>(rng() % 15),
                  c = static_cast<int>(rng() % 15), d = static_cast<int>(rng() % 15);
        const int r1 = a + b, c1 = a + c, n = a + b + c + d;
        auto prob = [&](int k) { return std::exp(lc(r1, k) + lc(n - r1, c1 - k) - lc(n, c1)); };
        const int lo = std::max(0, a - d), hi = std::min(r1, c1);
        const double q = prob(a);
        double left = 0, right = 0, two = 0;
        for (int k = lo; k <= hi; ++k) {
            const double p = prob(k);
            if (k <= a) left += p;
            if (k >= a) right += p;
            if (p <= q * (1 + 1e-7)) two += p;
        }
        double l, r, t;
        const double got = kt_fisher_exact(a, b, c, d, &l, &r, &t);
        SCOPED_TRACE(::testing::Message() << a << " " << b << " " << c << " " << d);
        if (lo == hi) {
            EXPECT_EQ(got, 1.0);
            EXPECT_EQ(l, 1.0);
            EXPECT_EQ(r, 1.0);
            EXPECT_EQ(t, 1.0);
            continue;
        }
        EXPECT_NEAR(got, q, 1e-9 * std::max(q, 1e-300));
        EXPECT_NEAR(l, left, 1e-9);
        EXPECT_NEAR(r, right, 1e-9);
        EXPECT_NEAR(t, std::min(1.0, two), 1e-9);
    }
}

TEST(DistanceBias, DensityOfTheMeanDistance) {
    // dp 2: the closed forms; 3-23: the table (dp 3: mean 9.108, sd 1.2 *
    // 4.934, in percent of L); 24 and up: mean L/8 and a spread that
    // shrinks with depth up to 100.
    EXPECT_FLOAT_EQ(mean_diff_to_prob(0, 2, 100), 0.0596f);
    EXPECT_FLOAT_EQ(mean_diff_to_prob(10, 2, 100), 0.048f);
    auto normal = [](double x, double mean, double sd) {
        return std::exp(-0.5 * (x - mean) * (x - mean) / (sd * sd)) / (sd * std::sqrt(2 * M_PI));
    };
    EXPECT_NEAR(mean_diff_to_prob(12, 3, 100), normal(12, 9.108, 1.2 * 4.934), 1e-6);
    EXPECT_NEAR(mean_diff_to_prob(20, 3, 200), normal(20, 18.216, 2.4 * 4.934), 1e-6);
    const double sd30 = 1.476 / (0.182 * std::pow(30, 0.514));
    EXPECT_NEAR(mean_diff_to_prob(11, 30, 100), normal(11, 12.5, sd30), 1e-5);
    const double sd100 = 1.476 / (0.182 * std::pow(100, 0.514));
    EXPECT_FLOAT_EQ(mean_diff_to_prob(11, 500, 100), mean_diff_to_prob(11, 100, 100));
    EXPECT_NEAR(mean_diff_to_prob(11, 100, 100), normal(11, 12.5, sd100), 1e-5);
}

}  // namespace
