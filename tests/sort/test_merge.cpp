// The k-way merge engine: order of ties, exhausted inputs, headers, RG
// tags, and outputs it must refuse.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "bam/bam_aux.h"
#include "io/bgzf.h"
#include "sort/bam_merge.h"
#include "sort/sort_fixture.h"
#include "support/bam_fixture.h"
#include "support/run.h"

namespace {

const std::vector<RefSeq> kRefs = {{"chr1", 1000}, {"chr2", 1000}};

// `id` ends up in the XI tag and is what the expected orders below list; it takes no part in the
// ordering itself.
struct Rec {
    int id;
    std::string name;
    int32_t tid, pos;
    uint16_t flag = 0;
};

// A test writes its inputs with bam(), merges them into `out` with merge(), and reads the
// resulting order back with merged_ids(). All files live in one temporary directory, so a listing
// of it also shows whether an output was created.
class MergeEngine : public ::testing::Test {
protected:
    TempDir dir;
    // Initialised from `dir`, so it must stay declared after it.
    std::string out = dir.file("out.bam");

    // Records are written in the order given, without sorting, so each list has to be in the order
    // the merge will assume already. The same goes for name order.
    std::string bam(const std::string &name, const std::vector<Rec> &recs,
                    const std::vector<RefSeq> &refs = kRefs, const std::string &text = "") {
        std::vector<bam1Ptr> records;
        for (const Rec &r : recs) records.push_back(tagged_record(r.id, r.name, r.tid, r.pos, r.flag));
        const std::string path = dir.file(name);
        EXPECT_TRUE(write_bam(path, refs, text, records));
        return path;
    }

    // The inputs are taken by value because the engine wants writable `char *`; the pointers in
    // `fn` refer to these copies, which last until the call returns.
    int merge(int by_qname, std::vector<std::string> inputs, int flag = 0) {
        std::vector<char *> fn;
        for (std::string &s : inputs) fn.push_back(s.data());
        return bam_merge_core2(by_qname, out.c_str(), nullptr, static_cast<int>(fn.size()), fn.data(), flag,
                               nullptr, 0, -1);
    }

    std::vector<int> merged_ids() { return ids_of(read_bam(out).records); }
};

TEST_F(MergeEngine, PositionTiesFollowInputThenFileOrder) {
    const std::string a = bam("a.bam", {{1, "x", 0, 10}, {2, "y", 0, 10}, {3, "z", 0, 20, BAM_FREVERSE}});
    const std::string b = bam("b.bam", {{4, "x", 0, 10}, {5, "w", 0, 10}, {6, "v", 0, 15}, {7, "u", 0, 20}});
    const std::string c = bam("c.bam", {{8, "t", 1, 0}, {9, "s", -1, -1, BAM_FUNMAP}});
    ASSERT_EQ(merge(0, {a, b, c}), 0);
    // At position 10 input a gives 1, 2 before b gives 4, 5. At position 20 record 7 comes before
    // 3 although b is the later input, because 3 is on the reverse strand and strand counts before
    // input order. The record without a reference goes last.
    EXPECT_EQ(merged_ids(), (std::vector<int>{1, 2, 4, 5, 6, 7, 3, 8, 9}));
    ASSERT_EQ(merge(0, {c, b, a}), 0);
    // Swapping the inputs turns round only the real tie, so 4, 5 now lead 1, 2, while 7 and 3 stay
    // as they were.
    EXPECT_EQ(merged_ids(), (std::vector<int>{4, 5, 1, 2, 6, 7, 3, 8, 9}));
}

TEST_F(MergeEngine, NameTiesFollowInputOrder) {
    const uint16_t r1 = BAM_FPAIRED | BAM_FREAD1, r2 = BAM_FPAIRED | BAM_FREAD2;
    const std::string a = bam("a.bam", {{1, "q2", 0, 5, r1}, {2, "q2", 0, 9, r2}, {3, "q10", 0, 1, 0}});
    const std::string b = bam("b.bam", {{5, "q02", 1, 7, r2}, {4, "q2", 1, 5, r1}, {6, "q10", 1, 1, 0}});
    ASSERT_EQ(merge(1, {a, b}), 0);
    // "q02" precedes "q2" because more leading zeros go first, and both precede "q10" because
    // digits compare as numbers. Records 1 and 4 share name and mate, so input order decides; 2 is
    // the second mate and follows both.
    EXPECT_EQ(merged_ids(), (std::vector<int>{5, 1, 4, 2, 3, 6}));
    ASSERT_EQ(merge(1, {b, a}), 0);
    EXPECT_EQ(merged_ids(), (std::vector<int>{5, 4, 1, 2, 6, 3}));
}

TEST_F(MergeEngine, EmptyInputContributesNothing) {
    const std::string e = bam("e.bam", {});
    const std::string a = bam("a.bam", {{1, "a", 0, 1}, {2, "b", 0, 2}});
    for (int by_qname : {0, 1}) {
        // The same empty file stands at both ends, so inputs run dry at once before and after the
        // one that has records.
        ASSERT_EQ(merge(by_qname, {e, a, e}), 0);
        EXPECT_EQ(merged_ids(), (std::vector<int>{1, 2}));
        ASSERT_EQ(merge(by_qname, {e, e}), 0);
        EXPECT_EQ(merged_ids(), std::vector<int>{});
    }
}

// No reference, the largest position, reverse strand: every key bit set.
// An input holding such a record is not finished.
TEST_F(MergeEngine, RecordWithTheLargestKeyIsKept) {
    // The position goes into the key plus one: 0x7ffffffe becomes 0x7fffffff, and shifted left
    // with the strand bit added it fills the low 32 bits. Tid -1 fills the high 32. Records 2, 3
    // and 4 therefore tie, and input order settles them.
    const int32_t far = 0x7ffffffe;
    const std::string a = bam("a.bam", {{1, "a", 0, 1}, {2, "b", -1, far, BAM_FREVERSE | BAM_FUNMAP}});
    const std::string b = bam("b.bam", {{3, "c", -1, far, BAM_FREVERSE | BAM_FUNMAP}, {4, "d", -1, far, BAM_FREVERSE}});
    ASSERT_EQ(merge(0, {a, b}), 0);
    EXPECT_EQ(merged_ids(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(MergeEngine, LongerReferenceListWinsAndTextStaysTheFirsts) {
    const std::string a = bam("a.bam", {{1, "a", 0, 1}}, {{"chr1", 1000}}, "@CO\tfirst\n");
    // Record 2 lies on the third reference, which only this list has, so the output needs the
    // longer list for its tid to mean anything.
    const std::string b = bam("b.bam", {{2, "b", 2, 1}}, {{"chr1", 1000}, {"chr2", 5}, {"chr3", 7}}, "@CO\tb\n");
    ASSERT_EQ(merge(0, {a, b}), 0);
    BamContents c = read_bam(out);
    ASSERT_TRUE(c.header);
    ASSERT_EQ(c.header->n_targets, 3);
    EXPECT_STREQ(c.header->target_name[2], "chr3");
    EXPECT_EQ(c.header->target_len[1], 5u);
    EXPECT_EQ(std::string(c.header->text, c.header->l_text), "@CO\tfirst\n");
    EXPECT_EQ(ids_of(c.records), (std::vector<int>{1, 2}));
}

TEST_F(MergeEngine, DifferentReferenceNamesFail) {
    const std::string a = bam("a.bam", {{1, "a", 0, 1}}, {{"chr1", 1000}, {"chr2", 10}});
    const std::string b = bam("b.bam", {{2, "b", 0, 1}}, {{"chr1", 1000}, {"chrX", 10}});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(merge(0, {a, b}), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[bam_merge_core] different target sequence name: 'chr2' != 'chrX' in file '" + b + "'\n");
    // Only the two inputs remain, so the mismatch was found before any output was created.
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"a.bam", "b.bam"}));
}

TEST_F(MergeEngine, ReadGroupsNamedAfterInputsReplaceExistingTags) {
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0777), 0);
    std::vector<bam1Ptr> withrg;
    withrg.push_back(make_bam(BamFields{.name = "a", .tid = 0, .pos = 1, .aux = aux_z("RG", "old") + aux_i("XI", 1)}));
    ASSERT_TRUE(write_bam(dir.file("dir/a.bam"), kRefs, "", withrg));
    // Still a BAM file by content; only the name lacks the usual ending.
    const std::string b = bam("b.sam", {{2, "b", 0, 2}});
    const std::string c = bam("c.bam.bam", {{3, "c", 0, 3}});
    ASSERT_EQ(merge(0, {dir.file("dir/a.bam"), b, c}, MERGE_RG), 0);
    BamContents got = read_bam(out);
    ASSERT_EQ(got.records.size(), 3u);
    // The directory is dropped and a single trailing ".bam" removed: "dir/a.bam" gives "a",
    // "c.bam.bam" gives "c.bam", and "b.sam" stays whole.
    const char *want[] = {"a", "b.sam", "c.bam"};
    for (size_t i = 0; i < 3; ++i) {
        const bam1_t *rec = got.records[i].get();
        uint8_t *rg = bam_aux_get(rec, "RG");
        ASSERT_NE(rg, nullptr);
        EXPECT_STREQ(bam_aux2Z(rg), want[i]);
        // Exactly one RG entry, and the other tags kept.
        const std::string aux = bam_aux_of(rec);
        // An aux entry starts with its two tag letters and a type byte, so equal first and last
        // matches of "RGZ" mean that the old value in record 1 was replaced, not joined by a
        // second one.
        EXPECT_EQ(aux.find("RGZ"), aux.rfind("RGZ"));
        EXPECT_NE(bam_aux_get(rec, "XI"), nullptr);
    }
}

TEST_F(MergeEngine, TruncatedInputIsReportedAndTheOthersFinish) {
    const std::string a = bam("a.bam", {{1, "a", 0, 1}, {2, "b", 0, 5}, {3, "c", 0, 9}});
    // The contents must be read before the file is reopened for writing, which empties it.
    const std::string raw = inflate_file(a);
    BGZF *fp = bgzf_open(a.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    // Dropping three uncompressed bytes cuts into the last record, while the compressed file is
    // still closed properly. The damage is thus one incomplete record, and only id 3 is missing
    // from the merged order.
    bgzf_write(fp, raw.data(), static_cast<int64_t>(raw.size() - 3));
    ASSERT_EQ(bgzf_close(fp), 0);
    const std::string b = bam("b.bam", {{4, "d", 0, 2}, {5, "e", 0, 20}});
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(merge(0, {a, b}), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[bam_merge_core] '" + a + "' is truncated. Continue anyway.\n");
    EXPECT_EQ(merged_ids(), (std::vector<int>{1, 4, 2, 5}));
}

TEST_F(MergeEngine, MissingInputFailsBeforeTheOutputIsCreated) {
    const std::string a = bam("a.bam", {{1, "a", 0, 1}});
    ::testing::internal::CaptureStderr();
    // The readable input comes first, so failing on the second one must still leave no output
    // behind.
    EXPECT_EQ(merge(0, {a, dir.file("none.bam")}), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[bam_merge_core] fail to open file " +
                                                            dir.file("none.bam") + "\n"),
              std::string::npos);
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"a.bam"});
}

TEST_F(MergeEngine, OutputThatIsAnInputIsRefused) {
    const std::string a = bam("a.bam", {{1, "a", 0, 1}});
    const std::string b = bam("b.bam", {{2, "b", 0, 1}});
    const std::string before = read_file(b);
    // merge() writes to `out`, so from here on the second input is also the destination.
    out = b;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(merge(0, {a, b}), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("is the input"), std::string::npos);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two binary files. Equal bytes
    // show that the input was not opened for writing before the refusal.
    EXPECT_TRUE(read_file(b) == before);
}

}  // namespace
