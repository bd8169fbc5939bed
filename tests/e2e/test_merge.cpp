// End-to-end tests of `alnkit merge`: options, refused outputs, output
// compression and failed writes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bam/bam_aux.h"
#include "index/bam_index.h"
#include "sort/sort_fixture.h"
#include "support/bam_fixture.h"
#include "support/run.h"

namespace {

const std::vector<RefSeq> kRefs = {{"chr1", 100000}, {"chr2", 100000}};

RunResult run_shell(const std::string &script) { return run_program({"/bin/bash", "-c", script}); }

// Gives each test two sorted inputs with 3000 records in all: record i goes to b.bam when i is a
// multiple of 3 and to a.bam otherwise, so 1000 and 2000 records. The tests use this rule, and the
// XI tag that holds i, to work out what a merge must write.
class MergeTest : public ::testing::Test {
protected:
    TempDir dir;
    // dir has to be declared before these, because members are built in declaration order and the
    // paths come from it. out.bam is only named here, which lets tests check that a refused merge
    // did not create it.
    std::string a = dir.file("a.bam"), b = dir.file("b.bam"), out = dir.file("out.bam");

    void SetUp() override {
        // Enough records with varied bases that compression levels differ.
        std::vector<bam1Ptr> ra, rb;
        // The reference alternates with i while the position rises, so records leave this loop
        // unsorted: 0 is on chr1, 1 on chr2, 2 on chr1 again.
        for (int i = 0; i < 3000; ++i) {
            std::string seq;
            for (int j = 0; j < 40; ++j) seq += "ACGT"[(i * 7 + j * j + i / 3) % 4];
            BamFields f{.name = "q" + std::to_string(i), .tid = i % 2, .pos = i, .cigar = "40M",
                        .seq = seq, .qual = std::string(40, static_cast<char>('!' + i % 40)),
                        .aux = aux_i("XI", i)};
            (i % 3 ? ra : rb).push_back(make_bam(f));
        }
        // Each input sorted by position on its own.
        auto by_pos = [](const bam1Ptr &x, const bam1Ptr &y) {
            return std::make_pair(x->core.tid, x->core.pos) < std::make_pair(y->core.tid, y->core.pos);
        };
        std::stable_sort(ra.begin(), ra.end(), by_pos);
        std::stable_sort(rb.begin(), rb.end(), by_pos);
        // The two comment lines differ so that a test can tell whose header the output carries. A
        // fatal failure here makes GoogleTest skip the test body.
        ASSERT_TRUE(write_bam(a, kRefs, "@CO\ta\n", ra));
        ASSERT_TRUE(write_bam(b, kRefs, "@CO\tb\n", rb));
    }

    RunResult merge(std::vector<std::string> args) {
        args.insert(args.begin(), "merge");
        return run_alnkit(args);
    }
};

TEST_F(MergeTest, FewerThanTwoInputsPrintsUsage) {
    RunResult r = merge({out, a});
    EXPECT_EQ(r.status, 1);
    // Searching backwards from position 0 can match only at the start, so nothing may be printed
    // ahead of the usage text.
    EXPECT_EQ(r.err.rfind("\nUsage:   alnkit merge [-nr] [-h inh.sam] <out.bam> <in1.bam> <in2.bam> [...]\n\n", 0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("         -h FILE  copy the header in FILE to <out.bam> [in1.bam]\n\n"), std::string::npos);
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"a.bam", "b.bam"}));
}

TEST_F(MergeTest, MergedRecordsAreInPositionOrder) {
    RunResult r = merge({out, a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    BamContents c = read_bam(out);
    ASSERT_EQ(c.records.size(), 3000u);
    for (size_t i = 1; i < c.records.size(); ++i) {
        const bam1_core_t &p = c.records[i - 1]->core, &q = c.records[i]->core;
        EXPECT_LE(std::make_pair(p.tid, p.pos), std::make_pair(q.tid, q.pos)) << "record " << i;
    }
    // The header text is that of the first input alone; b's comment line is not carried over.
    EXPECT_EQ(std::string(c.header->text, c.header->l_text), "@CO\ta\n");
}

TEST_F(MergeTest, ExistingOutputNeedsForce) {
    write_file(out, "keep");
    RunResult r = merge({out, a, b});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[bam_merge] File '" + out + "' exists. Please apply '-f' to overwrite. Abort.\n");
    EXPECT_EQ(read_file(out), "keep");
    r = merge({"-f", out, a, b});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bam(out).records.size(), 3000u);
    // Standard output is never refused.
    r = merge({"-", a, b});
    EXPECT_EQ(r.status, 0) << r.err;
    write_file(dir.file("stdout.bam"), r.out);
    // Compares the uncompressed bytes. The plain boolean keeps binary data out of a failure
    // message.
    EXPECT_TRUE(inflate_file(dir.file("stdout.bam")) == inflate_file(out));
}

TEST_F(MergeTest, OutputThatIsAnInputIsRefusedEvenWithForce) {
    // The link gives b.bam a second name, so comparing path strings would not show that output and
    // input are one file. With -f an existing output is allowed, so the refusal has to come from
    // the input check.
    ASSERT_EQ(symlink(b.c_str(), dir.file("link.bam").c_str()), 0);
    const std::string before = read_file(b);
    for (const std::string &target : {b, dir.file("link.bam")}) {
        RunResult r = merge({"-f", target, a, b});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("is the input"), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(b) == before);
    }
    // Appending matters: with a single > the shell would empty b.bam before the merge even
    // started, and the unchanged content could not be checked.
    RunResult r = run_shell("exec " ALNKIT_BIN " merge - '" + a + "' '" + b + "' >> '" + b + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(b) == before);
}

// Flag 2 (uncompressed) over flag 4 (level 1) over the level; threads do
// not change the bytes.
TEST_F(MergeTest, CompressionPrecedence) {
    // Puts the options between -f and the file names, so {"-l", "0"} runs merge -f -l 0 out a b.
    // -f is needed because each call rewrites the same output.
    auto bytes = [&](std::vector<std::string> opts) {
        opts.insert(opts.begin(), "-f");
        opts.insert(opts.end(), {out, a, b});
        RunResult r = merge(opts);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(out);
    };
    const std::string l0 = bytes({"-l", "0"}), l1 = bytes({"-l", "1"}), l9 = bytes({"-l", "9"});
    EXPECT_FALSE(l0 == l1);
    // Level 0 keeps the data at full size, and the headers and trailers of the blocks come on top
    // of it.
    EXPECT_GT(l0.size(), inflate_file(out).size());  // stored blocks
    EXPECT_TRUE(bytes({"-u"}) == l0);
    EXPECT_TRUE(bytes({"-u", "-1", "-l", "9"}) == l0);
    EXPECT_TRUE(bytes({"-1", "-l", "5"}) == l1);
    // A level above 9 gives the same bytes as 9.
    EXPECT_TRUE(bytes({"-l", "12"}) == l9);
    EXPECT_TRUE(bytes({"-@", "4", "-l", "9"}) == l9);
    EXPECT_TRUE(bytes({"-u", "-@", "4"}) == l0);
}

TEST_F(MergeTest, ReadGroupOption) {
    RunResult r = merge({"-r", out, a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const bam1Ptr &rec : read_bam(out).records) {
        const uint8_t *x = bam_aux_get(rec.get(), "XI");
        const uint8_t *rg = bam_aux_get(rec.get(), "RG");
        ASSERT_NE(rg, nullptr);
        // The group is named after the input file without its .bam ending. A record with XI 6 came
        // from b.bam, one with XI 7 from a.bam.
        EXPECT_STREQ(bam_aux2Z(rg), bam_aux2i(x) % 3 ? "a" : "b");
    }
}

TEST_F(MergeTest, NameOrderOption) {
    // Inputs sorted by name on their own.
    auto by_name = [](std::vector<int> ids, const std::string &path) {
        std::vector<bam1Ptr> recs;
        for (int i : ids) recs.push_back(tagged_record(i, "n" + std::to_string(i / 2), 0, i, 0));
        return write_bam(path, kRefs, "", recs);
    };
    ASSERT_TRUE(by_name({0, 4, 9, 20}, a));
    ASSERT_TRUE(by_name({1, 2, 21, 30}, b));
    RunResult r = merge({"-n", "-f", out, a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    // Digits in names compare as numbers: 9 (n4) precedes 20 (n10), where plain text order would
    // put n10 before n2. For equal names the record of a.bam comes first.
    EXPECT_EQ(ids_of(read_bam(out).records), (std::vector<int>{0, 1, 2, 4, 9, 20, 21, 30}));
}

TEST_F(MergeTest, WriteFailuresFail) {
    const std::string in = "'" + a + "' '" + b + "'";
    // /dev/full fails every write for lack of space, and needs -f when given as a path because it
    // exists. The last script caps file size at 8 blocks, far below the uncompressed output.
    // Passing that cap raises SIGXFSZ, which by default kills a process, yet status 1 and a
    // message are expected.
    const std::vector<std::string> scripts = {
        "exec " ALNKIT_BIN " merge - " + in + " > /dev/full",
        "exec " ALNKIT_BIN " merge -@ 3 - " + in + " > /dev/full",
        "exec " ALNKIT_BIN " merge -f /dev/full " + in,
        "ulimit -f 8; exec " ALNKIT_BIN " merge -u '" + out + "' " + in,
    };
    for (const std::string &s : scripts) {
        SCOPED_TRACE(s);
        RunResult r = run_shell(s);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("fail to write"), std::string::npos) << r.err;
    }
}

TEST_F(MergeTest, MissingInputFails) {
    RunResult r = merge({out, a, dir.file("none.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_merge_core] fail to open file " + dir.file("none.bam")), std::string::npos);
    // An input that cannot be opened must not leave an output behind.
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"a.bam", "b.bam"}));
}

TEST_F(MergeTest, UncreatableOutputIsNamedByTheMerge) {
    RunResult r = merge({dir.file("no/such/dir/out.bam"), a, b});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[bam_merge_core2] fail to create the output file.\n");
}

TEST_F(MergeTest, HeaderFileTextReplacesTheFirstInputs) {
    struct Case {
        const char *what;
        std::string text;
        std::vector<std::string> opts;
        int status;
        std::string err;  // a line the messages must contain
    };
    const std::string sq = "@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:100000\n";
    const std::string h = dir.file("h.sam");
    // Only the case with -R needs the indexes, but building them once before the loop serves it
    // without touching the inputs.
    ASSERT_EQ(bam_index_build(a.c_str()), 0);
    ASSERT_EQ(bam_index_build(b.c_str()), 0);
    // A wrong count or name of @SQ lines stops a full merge. With a region the wrong name is still
    // reported, but the merge goes on and succeeds.
    const std::vector<Case> cases = {
        {"matching @SQ lines", "@HD\tVN:1.0\n" + sq + "@RG\tID:x\n", {}, 0, ""},
        {"no @SQ lines", "@CO\tonly a comment\n", {}, 0, ""},
        {"fewer @SQ lines", "@SQ\tSN:chr1\tLN:100000\n", {}, 1,
         "[bam_merge_core] number of @SQ headers in '" + h + "' differs from number of target sequences\n"},
        {"another name", "@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chrZ\tLN:100000\n", {}, 1,
         "[bam_merge_core] @SQ header 'chrZ' in '" + h + "' differs from target sequence\n"},
        {"another name, with a region", "@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chrZ\tLN:100000\n",
         {"-R", "chr1"}, 0, "[bam_merge_core] @SQ header 'chrZ' in '" + h + "' differs from target sequence\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(h, c.text);
        std::vector<std::string> args = c.opts;
        // Earlier cases leave out.bam in place, hence -f.
        args.insert(args.end(), {"-f", "-h", h, out, a, b});
        RunResult r = merge(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.status != 0) continue;
        BamContents got = read_bam(out);
        ASSERT_TRUE(got.header);
        EXPECT_EQ(std::string(got.header->text, got.header->l_text), c.text);
        ASSERT_EQ(got.header->n_targets, 2);  // the references stay the inputs'
        // In the chrZ case with a region the header text says chrZ while the binary reference name
        // is still chr2.
        EXPECT_STREQ(got.header->target_name[1], "chr2");
    }
    RunResult r = merge({"-f", "-h", dir.file("none.sam"), out, a, b});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_merge_core] cannot open '" + dir.file("none.sam") + "': No such file or directory\n"),
              std::string::npos)
        << r.err;
}

TEST_F(MergeTest, RegionTakesOnlyOverlappingRecords) {
    RunResult r = merge({"-R", "chr1:100-200", out, a, b});
    EXPECT_EQ(r.status, 1) << "inputs without an index";
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"a.bam", "b.bam"}));
    ASSERT_EQ(bam_index_build(a.c_str()), 0);
    ASSERT_EQ(bam_index_build(b.c_str()), 0);
    r = merge({"-R", "chr1:100-200", out, a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    // Records on chr1 (even ids) at position id, 40 bases long, overlapping
    // the 0-based interval [99, 200).
    std::vector<int> want;
    // The id must satisfy i + 40 > 99, so the first match is 60, whose last base is at 99. The
    // last is 198, which makes 70 records, taken from both inputs in position order.
    for (int i = 0; i < 3000; i += 2)
        if (i < 200 && i + 40 > 99) want.push_back(i);
    EXPECT_EQ(ids_of(read_bam(out).records), want);
    // -f lets the run get past the output of the previous merge, so that the failure is about
    // chrX, a name the inputs lack.
    r = merge({"-f", "-R", "chrX:1-5", out, a, b});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_merge_core2] Malformated region string or undefined reference name\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
