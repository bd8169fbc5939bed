// Every face of the pileup engine against a direct walk of each record's
// CIGAR, over random sorted records with every operation, clips, padding,
// zero-length operations and reads, reads past the reference end, several
// references and masked flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "pileup/pileup_model.h"
#include "support/bam_fixture.h"
#include "support/run.h"

using namespace pileup_test;

namespace {

// A tid is an index into this table. chr2 is short, so long reference skips easily carry a read on
// it past the end.
const std::vector<RefSeq> kRefs = {{"chr1", 3000}, {"chr2", 400}, {"chr3", 2500}};

// recs borrows the pointers held by owned, in the same order, so it is usable only while owned
// lives.
struct Reads {
    std::vector<bam1Ptr> owned;
    std::vector<const bam1_t *> recs;
};

class Draw {
public:
    explicit Draw(uint32_t seed) : rng_(seed) {}
    // The standard leaves this distribution's algorithm to the library, so a seed repeats its
    // reads only with the same standard library.
    int uni(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool one_in(int n) { return uni(0, n - 1) == 0; }
    char pick(const std::string &s) { return s[uni(0, static_cast<int>(s.size()) - 1)]; }

    // One length in fifteen is zero, whatever the operation. Skips run up to 200 bases so that
    // they open wide gaps between the aligned parts.
    int len(char op) {
        if (one_in(15)) return 0;
        return op == 'N' ? uni(1, 200) : uni(1, 25);
    }

    std::string op(char c) { return std::to_string(len(c)) + c; }

    // Mostly well-formed alignments, with a share of every odd shape the
    // engine must survive: lone operations, no CIGAR, clips only, a
    // reference skip first, padding before insertions.
    std::string cigar() {
        // Values 0 to 3 give the odd shapes, so one CIGAR in five is odd; the other sixteen values
        // go on to the builder below.
        switch (uni(0, 19)) {
        case 0: return op(pick("MIDNSHP=X"));
        case 1: return "*";
        case 2: return (one_in(2) ? op('S') : "") + op('N') + op('M');
        case 3: return (one_in(2) ? op('H') : "") + op('S');
        default: break;
        }
        std::string s;
        if (one_in(4)) s += op('H');
        if (one_in(3)) s += op('S');
        if (one_in(6)) s += op(pick("ID"));
        s += op(pick("M=X"));
        for (int n = uni(0, 5); n > 0; --n) {
            // Repeated letters are weights: M comes up three times in fourteen, P once. S can land
            // in the middle of the CIGAR here.
            const char c = pick("MMM==XXIIDDNPS");
            if (c == 'P') {
                s += op('P');
                if (!one_in(3)) s += op('I');
            } else {
                s += op(c);
            }
            // Without this M, which is left out one time in three, neighbours such as an insertion
            // and a deletion touch directly.
            if (c != 'M' && !one_in(3)) s += op('M');
        }
        if (one_in(3)) s += op('S');
        if (one_in(4)) s += op('H');
        return s;
    }

    // One read in eight carries one of the masked flags, enough to test filtering without thinning
    // the columns much.
    uint16_t flag() {
        static const uint16_t masked[] = {BAM_FUNMAP, BAM_FSECONDARY, BAM_FQCFAIL, BAM_FDUP};
        static const uint16_t plain[] = {0, BAM_FREVERSE, BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FREAD1, 0x800};
        return one_in(8) ? masked[uni(0, 3)] : plain[uni(0, 3)];
    }

private:
    std::mt19937 rng_;
};

Reads random_reads(uint32_t seed, int n) {
    Draw d(seed);
    struct Shape {
        int tid, pos;
        std::string cigar;
        uint16_t flag;
    };
    std::vector<Shape> shapes;
    for (int i = 0; i < n; ++i) {
        const int tid = d.uni(0, static_cast<int>(kRefs.size()) - 1);
        const int len = static_cast<int>(kRefs[tid].len);
        int pos = d.one_in(10) ? d.uni(len - 20, len - 1) : d.uni(0, len - 1);
        // The copied position may come from a longer reference, so a read on chr2 can even start
        // beyond its 400 bases.
        if (!shapes.empty() && d.one_in(4)) pos = shapes.back().pos;  // piles at one start
        shapes.push_back({tid, pos, d.cigar(), d.flag()});
    }
    // Sorting comes after all the draws, and the stable sort keeps reads with equal starts in the
    // order drawn.
    std::stable_sort(shapes.begin(), shapes.end(),
                     [](const Shape &a, const Shape &b) { return a.tid != b.tid ? a.tid < b.tid : a.pos < b.pos; });
    // Records without a reference are ignored wherever they stand.
    for (int i = d.uni(0, 3); i > 0; --i)
        shapes.insert(shapes.begin() + d.uni(0, static_cast<int>(shapes.size())),
                     {-1, d.one_in(2) ? -1 : d.uni(0, 100), "10M", static_cast<uint16_t>(d.one_in(2) ? 0 : BAM_FUNMAP)});
    Reads r;
    for (size_t i = 0; i < shapes.size(); ++i) {
        const Shape &s = shapes[i];
        // Some reads store no sequence, or one that disagrees with the CIGAR.
        const int q = query_length(s.cigar), v = d.uni(0, 11);
        // For a CIGAR that consumes 25 bases, the stored length is 0, 12, 28 or, nine times in
        // twelve, 25. A CIGAR that consumes none can still get 3 bases.
        const int l = v == 0 ? 0 : v == 1 ? q / 2 : v == 2 ? q + 3 : q;
        const std::string seq = l ? pseudo_random_bases(seed * 7919 + static_cast<unsigned>(i), l) : "*";
        // The quality must be as long as the sequence or make_bam throws. It is constant within a
        // read and cycles through Phred 0 to 39 between reads.
        const std::string qual = l ? std::string(l, static_cast<char>('!' + i % 40)) : "*";
        r.owned.push_back(make_bam("r" + std::to_string(i), s.flag, s.tid, s.pos, 60, s.cigar, -1, -1, 0, seq, qual,
                                   aux_i("XI", static_cast<int32_t>(i))));
        r.recs.push_back(r.owned.back().get());
    }
    return r;
}

// The parameter is the seed. Each test rebuilds its own reads from it, so tests share no state.
class PileupModel : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PileupModel, EveryFaceGivesTheColumnsOfTheCigarWalk) {
    const Reads r = random_reads(GetParam(), 250);
    const std::vector<Column> want = model_columns(r.recs);
    // Without this check, engines that return nothing would match an empty expectation.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(push_pull_columns(r.recs, GetParam()), want) << describe(want);
    EXPECT_EQ(auto_columns(r.recs), want);
    EXPECT_EQ(plbuf_columns(r.recs), want);
}

TEST_P(PileupModel, AUserMaskAlwaysKeepsOutUnmappedReads) {
    const Reads r = random_reads(GetParam(), 150);
    // Masks 0 and BAM_FDUP leave out BAM_FUNMAP, yet the expected columns add it. BAM_FREVERSE
    // shows that a flag kept by default can be masked too.
    for (int mask : {0, int{BAM_FDUP}, BAM_FREVERSE | BAM_FSECONDARY}) {
        const std::vector<Column> want = model_columns(r.recs, mask | BAM_FUNMAP);
        EXPECT_EQ(push_pull_columns(r.recs, GetParam(), mask), want) << "mask " << mask;
        EXPECT_EQ(auto_columns(r.recs, mask), want) << "mask " << mask;
        EXPECT_EQ(plbuf_columns(r.recs, mask), want) << "mask " << mask;
    }
    // A negative mask is the default one.
    EXPECT_EQ(auto_columns(r.recs, -5), model_columns(r.recs));
}

TEST_P(PileupModel, SeveralInputsAreAlignedByPosition) {
    const Reads r = random_reads(GetParam(), 300);
    std::mt19937 rng(GetParam());
    for (int n = 1; n <= 4; ++n) {
        std::vector<std::vector<const bam1_t *>> inputs(n);
        // Each read goes to exactly one input and order is kept, so every input stays sorted. The
        // generator runs on between rounds, giving each n a new split.
        for (const bam1_t *b : r.recs) inputs[rng() % n].push_back(b);
        EXPECT_EQ(mplp_columns(inputs), model_multi(inputs)) << n << " inputs";
    }
}

TEST_P(PileupModel, AWholeBamFileThroughTheCallback) {
    const Reads r = random_reads(GetParam(), 200);
    TempDir dir;
    const std::string path = dir.file("in.bam");
    ASSERT_TRUE(write_bam(path, kRefs, "", r.owned));
    for (int mask : {-1, 0}) {
        // The file is reopened for each mask because the previous pass consumed it, and the header
        // must be read before the records.
        BGZFPtr fp(bgzf_open(path.c_str(), "r"));
        ASSERT_TRUE(fp);
        bamHeaderPtr h(bam_header_read(fp.get()));
        ASSERT_TRUE(h);
        std::vector<Column> got;
        // The lambda captures nothing and reaches got through data, the last argument of
        // bam_pileup_file.
        auto collect = [](uint32_t tid, uint32_t pos, int n, const bam_pileup1_t *pl, void *data) {
            static_cast<std::vector<Column> *>(data)->push_back(column_of(static_cast<int>(tid), static_cast<int>(pos), n, pl));
            return 0;
        };
        EXPECT_EQ(bam_pileup_file(fp.get(), mask, collect, &got), 0);
        EXPECT_EQ(got, model_columns(r.recs, mask < 0 ? BAM_PLP_DEFAULT_MASK : BAM_FUNMAP)) << "mask " << mask;
    }
}

// Range excludes its end, so the seeds are 1 to 30.
INSTANTIATE_TEST_SUITE_P(Seeds, PileupModel, ::testing::Range(1u, 31u));

}  // namespace
