// Records with names of every length, 1 to 254 characters (so every amount
// of padding the record takes in memory), through the commands that read,
// copy and write whole records: what they write is exactly what the same
// records give when written directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bam/aux_bytes.h"
#include "bam/bam.h"
#include "e2e/view_fixture.h"
#include "io/bgzf_fixture.h"
#include "support/bam_fixture.h"
#include "support/run.h"

namespace {

// The length must agree with the LN in the header text below, and it leaves ample room: the
// largest start used is 12800.
const std::vector<RefSeq> kRefs = {{"chr1", 100000}};
const std::string kText = "@SQ\tSN:chr1\tLN:100000\n";
constexpr int kLongestName = 254;

// Name lengths in an order unrelated to positions or names.
int position_of(int len) { return (len * 97) % 257 * 50; }

bam1Ptr record_named(int len) {
    std::string name;
    // Names differ in length, so none repeats. Lengths 26 apart begin with the same letters: the
    // name of length 1 is "h" and that of length 27 starts with "h", so sorting by name also has
    // to order a name against its own prefix.
    for (int i = 0; i < len; ++i) name += static_cast<char>('a' + (len * 7 + i) % 26);
    const std::string seq = pseudo_random_bases(static_cast<unsigned>(len), 10);
    // The tags must come through SAM text unchanged, since one test compares the bytes after such
    // a trip. 0.25 is exact in binary, and the array holds a negative number next to a positive
    // one.
    const std::string aux = aux_num("NM", 'C', static_cast<uint8_t>(len % 3)) +
                            aux_array<int32_t>("XB", 'i', {len, -len}) + aux_num("XF", 'f', 0.25f);
    return make_bam(name, len % 2 ? 0 : BAM_FREVERSE, 0, position_of(len), 40, "4M1I5M", -1, -1, 0, seq,
                    std::string(10, 'F'), aux);
}

class NameLengths : public ::testing::Test {
protected:
    void SetUp() override {
        // Records are stored by length, so the input is sorted neither by position nor by name.
        for (int len = 1; len <= kLongestName; ++len) recs_.push_back(record_named(len));
        ASSERT_TRUE(write_bam(in_, kRefs, kText, recs_));
    }

    // The decompressed BAM of the records in the order `less` gives, with
    // this header text.
    template <typename Less>
    std::string written_in_order(const std::string &text, Less less) {
        std::vector<const bam1_t *> v;
        for (const bam1Ptr &b : recs_) v.push_back(b.get());
        std::stable_sort(v.begin(), v.end(), less);
        const std::string path = dir_.file("expected.bam");
        EXPECT_TRUE(write_bam(path, make_header(kRefs, text).get(), v));
        // Comparing the decompressed bytes leaves out how each writer cuts and compresses its
        // blocks.
        return bgzf_test::gunzip(read_file(path));
    }
    std::string by_position(const std::string &text = kText) {
        return written_in_order(text, [](const bam1_t *x, const bam1_t *y) { return x->core.pos < y->core.pos; });
    }

    void run_ok(const std::vector<std::string> &args) {
        const RunResult r = run_alnkit(args);
        // ASSERT leaves only this helper. The test goes on after a failed command and its later
        // checks run too.
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string content(const std::string &name) { return bgzf_test::gunzip(read_file(dir_.file(name))); }

    TempDir dir_;
    // Built from dir_, which therefore has to be declared before it.
    std::string in_ = dir_.file("in.bam");
    std::vector<bam1Ptr> recs_;
};

TEST_F(NameLengths, ViewBamToSamAndBack) {
    const RunResult sam = run_alnkit({"view", "-h", in_});
    ASSERT_EQ(sam.status, 0) << sam.err;
    ASSERT_EQ(sam_records(sam.out).size(), static_cast<size_t>(kLongestName));
    EXPECT_NE(sam.out.find("\tXB:B:i,254,-254\tXF:f:0.25\n"), std::string::npos);
    const RunResult bam = run_alnkit({"view", "-Sb", "-o", dir_.file("back.bam"), "-"}, sam.out);
    ASSERT_EQ(bam.status, 0) << bam.err;
    EXPECT_EQ(content("back.bam"), content("in.bam"));
}

TEST_F(NameLengths, SortByPositionAndByName) {
    run_ok({"sort", in_, dir_.file("pos")});
    // sort records the order in the header.
    EXPECT_EQ(content("pos.bam"), by_position("@HD\tVN:1.3\tSO:coordinate\n" + kText));
    // A budget that forces temporary files, which hold the records too.
    run_ok({"sort", "-n", "-m", "4K", in_, dir_.file("name")});
    // Plain byte order is enough as the expected order because the names consist of lower-case
    // letters only.
    auto by_name = [](const bam1_t *x, const bam1_t *y) { return std::string(bam1_qname(x)) < bam1_qname(y); };
    EXPECT_EQ(content("name.bam"), written_in_order("@HD\tVN:1.3\tSO:queryname\n" + kText, by_name));
}

TEST_F(NameLengths, MergeOfTwoHalves) {
    std::vector<bam1Ptr> odd, even;
    // Odd and even lengths go to different files, so neighbouring lengths meet only in the merge.
    // Each half is then sorted, as merge needs sorted inputs.
    for (int len = 1; len <= kLongestName; ++len) (len % 2 ? odd : even).push_back(record_named(len));
    auto by_pos = [](const bam1Ptr &x, const bam1Ptr &y) { return x->core.pos < y->core.pos; };
    std::sort(odd.begin(), odd.end(), by_pos);
    std::sort(even.begin(), even.end(), by_pos);
    ASSERT_TRUE(write_bam(dir_.file("odd.bam"), kRefs, kText, odd));
    ASSERT_TRUE(write_bam(dir_.file("even.bam"), kRefs, kText, even));
    run_ok({"merge", dir_.file("merged.bam"), dir_.file("odd.bam"), dir_.file("even.bam")});
    EXPECT_EQ(content("merged.bam"), by_position());
}

TEST_F(NameLengths, BamshufKeepsEveryRecord) {
    run_ok({"bamshuf", in_, dir_.file("shuf")});
    const RunResult in = run_alnkit({"view", in_}), out = run_alnkit({"view", dir_.file("shuf.bam")});
    ASSERT_EQ(out.status, 0) << out.err;
    std::vector<std::string> want = sam_records(in.out), got = sam_records(out.out);
    // bamshuf changes the order on purpose, so both sides are sorted and only the set of records
    // is compared.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
}

TEST_F(NameLengths, IndexAndRegionQuery) {
    run_ok({"sort", in_, dir_.file("sorted")});
    const std::string sorted = dir_.file("sorted.bam");
    run_ok({"index", sorted});
    const RunResult all = run_alnkit({"view", sorted});
    const RunResult some = run_alnkit({"view", sorted, "chr1:3001-6000"});
    ASSERT_EQ(some.status, 0) << some.err;
    // Each record covers 9 bases from its position: those from 2992 to 5999
    // overlap the region.
    std::vector<std::string> want;
    for (const std::string &line : sam_records(all.out)) {
        // Column 3, counted from 0, is the 1-based position. The newline ends the line again for
        // sam_column.
        const int pos = std::stoi(sam_column(line + "\n", 3)) - 1;
        if (pos + 9 > 3000 && pos < 6000) want.push_back(line);
    }
    // An empty selection would let a query that finds nothing pass.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(sam_records(some.out), want);
}

}  // namespace
