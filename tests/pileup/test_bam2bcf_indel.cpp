// Indel candidates and their calls, for columns the real pileup engine
// builds from hand-made reads: the alleles written, the support filters,
// the sequence-context quality, the retained types, the platform table and
// windows at the ends of a reference.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pileup/bam2bcf.h"
#include "pileup/bam2bcf_rg.h"
#include "pileup/call_fixture.h"
#include "pileup/pileup_model.h"
#include "support/verbosity.h"

using namespace call_test;
using pileup_test::query_length;

namespace {

constexpr int kPos = 100;

// Reads of 100 aligned bases around kPos whose last base before the indel
// is kPos.
Read gapped(const std::string &ref, const std::string &op, const std::string &ins = "", int start = kPos - 49) {
    Read r{start, "50M" + op + "50M", ""};
    r.seq = aligned_sequence(ref, start, r.cigar, ins.empty() ? "A" : ins);
    return r;
}
Read plain(int start = kPos - 49) { return Read{start, "100M", ""}; }

std::vector<Read> sorted(std::vector<Read> v) {
    std::stable_sort(v.begin(), v.end(), [](const Read &a, const Read &b) { return a.pos < b.pos; });
    return v;
}

struct IndelCall {
    int prep = -2, combined = -2;
    std::vector<std::vector<uint32_t>> aux;  // per sample, per entry, after gap_prep
    bcf_call_t call{};
    CallRecord rec;
    ~IndelCall() { std::free(call.PL); }
};

class IndelCallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bca_ = bcf_call_init(-1, 13); }
    static void TearDownTestSuite() {
        bcf_call_destroy(bca_);
        bca_ = nullptr;
    }
    void SetUp() override {
        bca_->min_support = 1;
        bca_->min_frac = 0.002;
        bca_->per_sample_flt = 0;
        bca_->openQ = 40;
        bca_->extQ = 20;
        bca_->tandemQ = 100;
        bca_->min_baseQ = 13;
    }

    // gap_prep over the samples' columns at pos, then (when it says so)
    // glfgen and combine in indel mode and the record.
    static void call(const std::string &ref, const std::vector<std::vector<Read>> &samples, IndelCall &out,
                     int pos = kPos, const void *rghash = nullptr, int ref_len = -1) {
        std::vector<std::vector<bam1Ptr>> recs;
        std::vector<std::unique_ptr<ColumnAt>> cols;
        std::vector<std::vector<bam_pileup1_t>> entries;
        for (const auto &reads : samples) {
            recs.push_back(make_reads(ref, sorted(reads)));
            cols.push_back(std::make_unique<ColumnAt>(recs.back(), pos));
            entries.push_back(cols.back()->entries);
        }
        std::vector<int> n_plp;
        std::vector<bam_pileup1_t *> plp;
        for (auto &e : entries) {
            n_plp.push_back(static_cast<int>(e.size()));
            plp.push_back(e.data());
        }
        // The reference in a buffer of exactly ref_len bytes, without a NUL,
        // so that the sanitizer catches any access beyond it.
        if (ref_len < 0) ref_len = static_cast<int>(ref.size());
        const std::unique_ptr<char[]> exact(new char[static_cast<size_t>(ref_len)]);
        std::memcpy(exact.get(), ref.data(), static_cast<size_t>(ref_len));
        out.prep = bcf_call_gap_prep(static_cast<int>(samples.size()), n_plp.data(), plp.data(), pos, bca_,
                                     exact.get(), ref_len, rghash);
        for (auto &e : entries) {
            out.aux.emplace_back();
            for (const bam_pileup1_t &p : e) out.aux.back().push_back(p.aux);
        }
        if (out.prep != 0) return;
        std::vector<bcf_callret1_t> r(samples.size());
        for (size_t s = 0; s < samples.size(); ++s)
            bcf_call_glfgen(n_plp[s], plp[s], -1, bca_, &r[s]);
        out.combined = bcf_call_combine(static_cast<int>(samples.size()), r.data(), bca_, -1, &out.call);
        if (out.combined != 0) return;
        bcf1Ptr b(bcf_init1());
        ASSERT_EQ(bcf_call2bcf(0, pos, &out.call, b.get(), r.data(), B2B_FMT_DP | B2B_FMT_DV | B2B_FMT_SP, bca_,
                               exact.get(), ref_len),
                  0);
        out.rec = call_record(b.get());
    }

    static bcf_callaux_t *bca_;
};
bcf_callaux_t *IndelCallTest::bca_ = nullptr;

int slot(uint32_t aux) { return static_cast<int>(aux >> 16); }
int seq_q(uint32_t aux) { return static_cast<int>(aux >> 8 & 0xff); }
int indel_q(uint32_t aux) { return static_cast<int>(aux & 0xff); }

// A reference whose bases around kPos are set: `at` is written from kPos.
std::string reference(const std::string &at = "", int len = 200) {
    std::string ref = pseudo_random_bases(11, len);
    ref.replace(kPos, at.size(), at);
    return ref;
}

// Two of four reads delete the two bases after kPos (CT, not repeated
// after them): REF is the base and the deleted ones, ALT the base alone.
TEST_F(IndelCallTest, DeletionInHalfTheReads) {
    const std::string ref = reference("GCTAG");
    IndelCall out;
    call(ref, {{gapped(ref, "2D"), gapped(ref, "2D", "", kPos - 49), plain(), plain(kPos - 40)}}, out);
    ASSERT_EQ(out.prep, 0);
    ASSERT_EQ(out.combined, 0);
    EXPECT_EQ(bca_->indel_types[0], 0);
    EXPECT_EQ(bca_->indel_types[1], -2);
    EXPECT_EQ(bca_->indel_types[2], B2B_INDEL_NULL);
    EXPECT_EQ(bca_->indelreg, 2);
    EXPECT_EQ(out.rec.ref, "GCT");
    EXPECT_EQ(out.rec.alt, "G");
    EXPECT_EQ(out.rec.info.substr(0, 30), "INDEL;IS=2,0.500000;DP=4;I16=2");
    ASSERT_EQ(out.rec.pl.size(), 1u);
    ASSERT_EQ(out.rec.pl[0].size(), 3u);
    EXPECT_EQ(out.rec.pl[0][1], 0);
    EXPECT_GT(out.rec.pl[0][0], 0);
    EXPECT_GT(out.rec.pl[0][2], 0);
    EXPECT_EQ(out.rec.dv, std::vector<int>{2});
    // The gapped reads are slot 1, the others the reference; with no
    // homopolymer the context quality is the gap cost, 40 + 20.
    for (size_t i = 0; i < 4; ++i) {
        const bool gap = i < 2;
        EXPECT_EQ(slot(out.aux[0][i]), gap ? 1 : 0) << i;
        EXPECT_EQ(seq_q(out.aux[0][i]), 60) << i;
        EXPECT_GT(indel_q(out.aux[0][i]), 20) << i;
    }
}

// Two of four reads insert TTG after kPos; the next reference base (A)
// does not continue it, so REF is the base and ALT the base and the
// insertion.
TEST_F(IndelCallTest, InsertionInHalfTheReads) {
    const std::string ref = reference("CAGGT");
    IndelCall out;
    call(ref, {{plain(), gapped(ref, "3I", "TTG"), plain(kPos - 30), gapped(ref, "3I", "TTG", kPos - 49)}}, out);
    ASSERT_EQ(out.prep, 0);
    ASSERT_EQ(out.combined, 0);
    EXPECT_EQ(bca_->indel_types[1], 3);
    EXPECT_EQ(bca_->maxins, 3);
    EXPECT_EQ(std::string(bca_->inscns + 3, 3), std::string("\3\3\2", 3));  // slot 1
    EXPECT_EQ(bca_->indelreg, 0);
    EXPECT_EQ(out.rec.ref, "C");
    EXPECT_EQ(out.rec.alt, "CTTG");
    EXPECT_EQ(info_value(out.rec.info, "IS"), "2,0.500000");
    EXPECT_EQ(out.rec.pl[0][1], 0);
    EXPECT_GT(out.rec.pl[0][0], 0);
    EXPECT_GT(out.rec.pl[0][2], 0);
}

// An indel sequence that the following reference repeats: the alleles
// carry the repeat. Deleting CA from CACAG: +1, +2, +3, +4, then G vs C.
TEST_F(IndelCallTest, AllelesCarryTheRepeatAfterTheIndel) {
    const std::string ref = reference("TCACAGT");
    IndelCall out;
    call(ref, {{gapped(ref, "2D"), gapped(ref, "2D"), plain(), plain()}}, out);
    ASSERT_EQ(out.combined, 0);
    EXPECT_EQ(bca_->indelreg, 4);
    EXPECT_EQ(out.rec.ref, "TCACA");
    EXPECT_EQ(out.rec.alt, "TCA");
}

TEST_F(IndelCallTest, SupportBelowTheLimitsGivesNoCall) {
    const std::string ref = reference("GCTAG");
    const std::vector<Read> one_of_four = {gapped(ref, "2D"), plain(), plain(), plain()};
    struct Case {
        int min_support;
        double min_frac;
        int prep;
    } cases[] = {{1, 0.002, 0}, {2, 0.002, -1}, {1, 0.25, 0}, {1, 0.26, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.min_support);
        SCOPED_TRACE(c.min_frac);
        bca_->min_support = c.min_support;
        bca_->min_frac = c.min_frac;
        IndelCall out;
        call(ref, {one_of_four}, out);
        EXPECT_EQ(out.prep, c.prep);
    }
}

// Support over all samples, or (per_sample_flt) in any one of them.
TEST_F(IndelCallTest, PerSampleFiltering) {
    const std::string ref = reference("GCTAG");
    std::vector<Read> many(30, plain());
    const std::vector<std::vector<Read>> samples = {{gapped(ref, "2D"), gapped(ref, "2D"), plain()}, many};
    bca_->min_frac = 0.1;  // 2 of 33 overall; 2 of 3 in the first sample
    IndelCall pooled, per_sample;
    call(ref, samples, pooled);
    EXPECT_EQ(pooled.prep, -1);
    bca_->per_sample_flt = 1;
    call(ref, samples, per_sample);
    ASSERT_EQ(per_sample.prep, 0);
    EXPECT_EQ(info_value(per_sample.rec.info, "IS"), "2,0.666667");
    ASSERT_EQ(per_sample.rec.pl.size(), 2u);
    EXPECT_EQ(per_sample.rec.pl[1][0], 0);  // the second sample is homozygous reference
    bca_->min_support = 3;  // neither sample has three
    IndelCall none;
    call(ref, samples, none);
    EXPECT_EQ(none.prep, -1);
}

// In a homopolymer run of l bases the context quality of an indel of
// length L is at most tandemQ * L / l (rounded), else openQ + extQ (L - 1).
TEST_F(IndelCallTest, HomopolymerLowersTheContextQuality) {
    struct Case {
        const char *at;  // from kPos
        const char *op;
        int openQ, tandemQ, seqQ;
    } cases[] = {
        {"CAAAAAG", "1D", 40, 100, 20},   // run 5: 100 / 5
        {"CAAAAAG", "1D", 40, 300, 40},   // 300 / 5 is above the gap cost
        {"CAAAAAG", "2D", 40, 100, 40},   // 200 / 5 against 40 + 20
        {"CAAAG", "2D", 100, 100, 67},    // run 3: 200 / 3 = 66.7
        {"CAAAG", "1D", 40, 100, 33},     // 100 / 3
        {"CAAGT", "1D", 40, 100, 40},     // a run of 2 does not count
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at);
        SCOPED_TRACE(c.op);
        SCOPED_TRACE(c.tandemQ);
        bca_->openQ = c.openQ;
        bca_->tandemQ = c.tandemQ;
        const std::string ref = reference(c.at);
        IndelCall out;
        call(ref, {{gapped(ref, c.op), gapped(ref, c.op), plain(), plain()}}, out);
        ASSERT_EQ(out.prep, 0);
        for (uint32_t aux : out.aux[0]) EXPECT_EQ(seq_q(aux), c.seqQ);
    }
}

// Five types: the reference and the three with the largest quality sums
// are kept; the reads of the fourth get slot 4 and no quality.
TEST_F(IndelCallTest, OnlyFourTypesAreRetained) {
    const std::string ref = reference("GCTAGGATC");
    std::vector<Read> reads;
    for (int i = 0; i < 3; ++i) reads.push_back(gapped(ref, "2D"));
    for (int i = 0; i < 3; ++i) reads.push_back(gapped(ref, "2I", "TT"));
    for (int i = 0; i < 2; ++i) reads.push_back(gapped(ref, "4D"));
    reads.push_back(gapped(ref, "1I", "G"));
    for (int i = 0; i < 4; ++i) reads.push_back(plain());
    IndelCall out;
    call(ref, {reads}, out);
    ASSERT_EQ(out.prep, 0);
    EXPECT_EQ(bca_->indel_types[0], 0);
    std::set<int> kept(bca_->indel_types + 1, bca_->indel_types + 4);
    EXPECT_EQ(kept, (std::set<int>{-2, 2, -4}));
    // The single +1 read is the only one of its type.
    EXPECT_EQ(out.aux[0][8], 4u << 16);
    int slot4 = 0;
    for (uint32_t aux : out.aux[0]) slot4 += slot(aux) == 4;
    EXPECT_EQ(slot4, 1);
}

// The consensus of an inserted base is the most frequent (A, C, G, T, N
// on ties); a mostly-N insertion is no insertion, and with nothing else
// there is no call.
TEST_F(IndelCallTest, InsertionConsensus) {
    const std::string ref = reference("CAGGT");
    {
        IndelCall out;
        call(ref, {{gapped(ref, "2I", "GT"), gapped(ref, "2I", "CA"), plain(), plain()}}, out);
        ASSERT_EQ(out.prep, 0);
        EXPECT_EQ(out.rec.alt, "CCA");  // C beats G, A beats T
    }
    {
        IndelCall out;
        call(ref, {{gapped(ref, "2I", "NN"), gapped(ref, "2I", "NN"), gapped(ref, "2I", "TN"), plain()}}, out);
        EXPECT_EQ(out.prep, -1);
    }
}

// Qualities from before base alignment quality (ZQ) are used for
// realignment, clamped into 7..30.
TEST_F(IndelCallTest, RealignmentUsesPreBaqQualities) {
    const std::string ref = reference("GCTAG");
    auto reads = [&](int q, const std::string &zq) {
        std::vector<Read> v = {gapped(ref, "2D"), gapped(ref, "2D"), plain(), plain()};
        for (Read &r : v) {
            r.baseq = q;
            if (!zq.empty()) r.aux = aux_z("ZQ", std::string(100, zq[0]));
        }
        return v;
    };
    IndelCall high, restored, low, low_alone;
    bca_->min_baseQ = 0;
    call(ref, {reads(30, "")}, high);
    call(ref, {reads(2, std::string(1, static_cast<char>(64 + 28)))}, restored);
    call(ref, {reads(2, "")}, low);
    call(ref, {reads(7, "")}, low_alone);
    ASSERT_EQ(high.prep, 0);
    EXPECT_EQ(restored.aux, high.aux);
    EXPECT_NE(low.aux, high.aux);
    EXPECT_EQ(low.aux, low_alone.aux);  // 2 is clamped up to 7
}

TEST_F(IndelCallTest, NoIndelLeavesTheEntriesAlone) {
    const std::string ref = reference();
    std::vector<bam1Ptr> recs = make_reads(ref, {plain(), plain(kPos - 20)});
    ColumnAt col(recs, kPos);
    std::vector<bam_pileup1_t> e = col.entries;
    for (bam_pileup1_t &p : e) p.aux = 12345;
    const int n = static_cast<int>(e.size());
    bam_pileup1_t *plp = e.data();
    EXPECT_EQ(bcf_call_gap_prep(1, &n, &plp, kPos, bca_, ref.c_str(), static_cast<int>(ref.size()), nullptr), -1);
    for (const bam_pileup1_t &p : e) EXPECT_EQ(p.aux, 12345u);
    EXPECT_EQ(bcf_call_gap_prep(1, &n, &plp, kPos, bca_, nullptr, 0, nullptr), -1);
}

TEST_F(IndelCallTest, TooManyTypes) {
    const std::string ref = reference();
    std::vector<Read> reads;
    for (int l = 1; l <= 64; ++l) reads.push_back(gapped(ref, std::to_string(l) + "I", "A"));
    testing::internal::CaptureStderr();
    IndelCall out;
    call(ref, {reads}, out);
    EXPECT_EQ(out.prep, -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[bcf_call_gap_prep] excessive INDEL alleles at position 101. Skip the position.\n");
    Verbosity quiet(1);
    testing::internal::CaptureStderr();
    call(ref, {reads}, out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Windows that reach the first or the last base of the reference, reads
// that run past its end, and positions past it.
TEST_F(IndelCallTest, WindowsAtTheEndsOfTheReference) {
    const std::string ref = pseudo_random_bases(5, 120);
    {
        // A deletion right after the second base.
        std::vector<Read> reads;
        for (int i = 0; i < 2; ++i) {
            Read r{0, "2M2D40M", ""};
            r.seq = aligned_sequence(ref, 0, r.cigar);
            reads.push_back(r);
            reads.push_back(Read{0, "44M", ""});
        }
        IndelCall out;
        call(ref, {reads}, out, 1);
        ASSERT_EQ(out.prep, 0);
        EXPECT_EQ(out.rec.alt, ref.substr(1, 1) + ref.substr(4, static_cast<size_t>(bca_->indelreg) - 2));
    }
    {
        // An insertion four bases before the end, reads that end at the
        // last base and one that runs 10 bases past it.
        std::vector<Read> reads;
        for (int i = 0; i < 2; ++i) {
            Read r{70, "46M3I4M", ""};
            r.seq = ref.substr(70, 46) + "GGG" + ref.substr(116);
            reads.push_back(r);
        }
        reads.push_back(Read{70, "50M", ""});
        reads.push_back(Read{80, "50M", ref.substr(80) + "ACGTACGTAC"});
        IndelCall out;
        call(ref, {reads}, out, 115);
        ASSERT_EQ(out.prep, 0);
        ASSERT_EQ(ref[116], 'T');  // not continuing the insertion
        EXPECT_EQ(bca_->indelreg, 0);
        EXPECT_EQ(out.rec.ref, ref.substr(115, 1));
        EXPECT_EQ(out.rec.alt, ref.substr(115, 1) + "GGG");
        // After the last base nothing aligned follows an insertion, so the
        // realigned reads cannot tell it from the reference: no call.
        for (Read &r : reads)
            if (r.cigar == "46M3I4M") {
                r.cigar = "50M3I";
                r.seq = ref.substr(70) + "GGG";
            }
        IndelCall last;
        call(ref, {reads}, last, 119);
        EXPECT_EQ(last.prep, -1);
    }
    {
        // A deletion that would run past the end of a shorter reference.
        std::vector<Read> reads;
        for (int i = 0; i < 2; ++i) {
            Read r{60, "50M8D5M", ""};
            r.seq = ref.substr(60, 50) + "ACGTA";
            reads.push_back(r);
        }
        reads.push_back(Read{60, "55M", ref.substr(60, 55)});
        IndelCall out;
        call(ref, {reads}, out, 109, nullptr, 114);
        ASSERT_EQ(out.prep, 0);
        EXPECT_LE(out.rec.ref.size(), 5u);
        EXPECT_EQ(out.rec.ref, ref.substr(109, out.rec.ref.size()));
    }
    {
        // Reads past the end of the reference given: no call.
        std::vector<Read> reads = {Read{60, "50M2D5M", ref.substr(60, 55)}, Read{60, "55M", ref.substr(60, 55)}};
        IndelCall out;
        call(ref, {reads}, out, 109, nullptr, 100);
        EXPECT_EQ(out.prep, -1);
    }
}

// Reads without a sequence, or whose sequence is shorter than the CIGAR
// says, take no part: they neither support an indel nor get scored.
TEST_F(IndelCallTest, UnreadableReadsTakeNoPart) {
    const std::string ref = reference("GCTAG");
    Read no_seq = gapped(ref, "2D");
    no_seq.seq = "*";
    Read short_seq = gapped(ref, "2D");
    short_seq.seq.resize(60);
    IndelCall out;
    call(ref, {{no_seq, short_seq, plain(), plain()}}, out);
    EXPECT_EQ(out.prep, -1);
    IndelCall mixed;
    call(ref, {{no_seq, gapped(ref, "2D"), plain(), plain()}}, mixed);
    ASSERT_EQ(mixed.prep, 0);
    EXPECT_EQ(info_value(mixed.rec.info, "IS"), "1,0.333333");
    EXPECT_EQ(info_value(mixed.rec.info, "DP"), "3");
}

// Random indel columns on short references, with reads that run past the
// ends, clipped reads, reads without a usable sequence and short ZQ tags:
// every access stays inside the reference and the reads (the sanitizer
// build checks), and what is written is consistent.
TEST_F(IndelCallTest, RandomColumnsStayInBounds) {
    std::mt19937 rng(17);
    auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
    int prepared = 0, called = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const int ref_len = pick(20, 160);
        const std::string ref = pseudo_random_bases(static_cast<unsigned>(trial), ref_len);
        const int pos = trial % 3 == 0 ? pick(0, 3) : trial % 3 == 1 ? pick(ref_len - 4, ref_len - 1) : pick(0, ref_len - 1);
        std::vector<std::vector<Read>> samples(static_cast<size_t>(pick(1, 3)));
        for (auto &reads : samples) {
            const int depth = pick(1, 8);
            for (int k = 0; k < depth; ++k) {
                const int start = std::max(0, pos - pick(0, 60));
                std::string cigar = rng() % 4 ? "" : std::to_string(pick(1, 4)) + "S";
                cigar += std::to_string(pos - start + 1) + "M";
                if (rng() % 2) cigar += std::to_string(pick(1, 6)) + (rng() % 2 ? "I" : "D");
                cigar += std::to_string(pick(1, 60)) + "M";
                if (rng() % 4 == 0) cigar += std::to_string(pick(1, 4)) + "S";
                Read r{start, cigar, ""};
                const int qlen = query_length(cigar);
                r.seq = pseudo_random_bases(rng(), qlen);
                // Mostly the reference where the read aligns, so that
                // realignment has something to find.
                const std::string along = aligned_sequence(ref + std::string(200, 'A'), start, cigar, "GT");
                if (rng() % 3) r.seq = along.substr(0, static_cast<size_t>(qlen));
                if (rng() % 20 == 0) r.seq = "*";
                if (rng() % 20 == 0) r.seq.resize(static_cast<size_t>(qlen / 2));
                if (rng() % 10 == 0) r.aux = aux_z("ZQ", std::string(static_cast<size_t>(pick(0, qlen)), 'B'));
                r.baseq = pick(0, 40);
                reads.push_back(r);
            }
        }
        bca_->min_baseQ = pick(0, 20);
        IndelCall out;
        call(ref, samples, out, pos);
        if (testing::Test::HasFatalFailure()) return;
        SCOPED_TRACE(trial);
        if (out.prep != 0) continue;
        ++prepared;
        for (const auto &v : out.aux)
            for (uint32_t aux : v) EXPECT_LE(slot(aux), 4);
        if (out.combined != 0) continue;
        ++called;
        EXPECT_EQ(out.rec.ref, ref.substr(static_cast<size_t>(pos), static_cast<size_t>(1 + bca_->indelreg)));
        for (const auto &row : out.rec.pl) EXPECT_NE(std::count(row.begin(), row.end(), 0), 0);
    }
    // Most columns do make it through to a record.
    EXPECT_GT(prepared, 150);
    EXPECT_GT(called, 100);
}

const char kHeader[] =
    "@HD\tVN:1.0\n"
    "@RG\tID:ill\tSM:a\tPL:ILLUMINA\n"
    "@RG\tID:sol\tPL:SOLID\tSM:b\n"
    "@RG\tID:nopl\tSM:c\n"
    "@RG\tID:ill2\tPL:ILLUMINA\n";

TEST(PlatformTable, ReadGroupsByPlatform) {
    struct Case {
        const char *text, *list;
        std::set<std::string> ids;
    } cases[] = {
        {kHeader, "ILLUMINA", {"ill", "ill2"}},
        {kHeader, "SOLID,ILLUMINA", {"ill", "sol", "ill2"}},
        {kHeader, "LS454", {}},
        // A line without PL does not borrow the next line's.
        {"@RG\tID:x\n@RG\tID:y\tPL:P\n", "P", {"y"}},
        {"@RG\tID:x\tPL:P\n@RG\tID:x\tPL:P\n", "P", {"x"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        void *h = bcf_call_add_rg(nullptr, c.text, c.list);
        ASSERT_NE(h, nullptr);
        std::set<std::string> got;
        const auto *t = static_cast<const kh_rg_t *>(h);
        for (khint_t k = kh_begin(t); k != kh_end(t); ++k)
            if (kh_exist(t, k)) got.insert(kh_key(t, k));
        EXPECT_EQ(got, c.ids);
        bcf_call_del_rghash(h);
    }
    EXPECT_EQ(bcf_call_add_rg(nullptr, kHeader, nullptr), nullptr);
    EXPECT_EQ(bcf_call_add_rg(nullptr, nullptr, "ILLUMINA"), nullptr);
    bcf_call_del_rghash(nullptr);
}

// Only reads of the table's read groups count as support; a string RG tag
// that ends inside the record is the only read group there is.
TEST_F(IndelCallTest, PlatformTableLimitsSupport) {
    const std::string ref = reference("GCTAG");
    auto with_rg = [](Read r, const std::string &aux) {
        r.aux = aux;
        return r;
    };
    const std::vector<Read> reads = {with_rg(gapped(ref, "2D"), aux_z("RG", "sol")),
                                     with_rg(gapped(ref, "2D"), aux_z("RG", "sol")),
                                     with_rg(plain(), aux_z("RG", "ill")), with_rg(plain(), aux_z("RG", "ill"))};
    void *ill = bcf_call_add_rg(nullptr, kHeader, "ILLUMINA");
    void *sol = bcf_call_add_rg(nullptr, kHeader, "SOLID");
    void *none = bcf_call_add_rg(nullptr, kHeader, "LS454");
    IndelCall a, b, c, d;
    call(ref, {reads}, a, kPos, ill);
    EXPECT_EQ(a.prep, -1);
    call(ref, {reads}, b, kPos, sol);
    EXPECT_EQ(b.prep, 0);
    EXPECT_EQ(info_value(b.rec.info, "IS"), "2,1.000000");
    call(ref, {reads}, c, kPos, none);
    EXPECT_EQ(c.prep, -1);
    // An RG of the wrong type is no read group.
    const std::vector<Read> typed = {with_rg(gapped(ref, "2D"), aux_a("RG", 's')),
                                     with_rg(gapped(ref, "2D"), aux_i("RG", 7)), with_rg(plain(), aux_z("RG", "sol"))};
    call(ref, {typed}, d, kPos, sol);
    EXPECT_EQ(d.prep, -1);
    bcf_call_del_rghash(ill);
    bcf_call_del_rghash(sol);
    bcf_call_del_rghash(none);
}

TEST(Tpos2qpos, MapsReferenceToQueryOffsets) {
    bam1Ptr b = make_bam("r", 0, 0, 100, 60, "5S10M2D10M3I4M", -1, -1, 0, std::string(32, 'A'), "*");
    struct Case {
        int tpos, is_left, qpos, tpos2;
    } cases[] = {
        {90, 0, 5, 100},    // before the read: its first aligned base
        {100, 0, 5, 100},   {105, 1, 10, 105}, {109, 0, 14, 109},
        {110, 1, 15, 110},  // inside the deletion: its start or its end
        {111, 0, 15, 112},  {112, 0, 15, 112}, {121, 0, 24, 121},
        {122, 0, 28, 122},  // after the insertion
        {125, 0, 31, 125},  {126, 1, 32, 126},  // past the end: the end, the last aligned offset
        {500, 0, 32, 126},
    };
    for (const Case &c : cases) {
        int32_t t2 = -1;
        EXPECT_EQ(tpos2qpos(&b->core, bam1_cigar(b.get()), c.tpos, c.is_left, &t2), c.qpos) << c.tpos;
        EXPECT_EQ(t2, c.tpos2) << c.tpos;
    }
}

}  // namespace
