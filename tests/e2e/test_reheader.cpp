// End-to-end tests of `alnkit reheader` on BAM files built at test time.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "bam/bam.h"
#include "io/bgzf.h"
#include "support/bam_fixture.h"
#include "support/bgzf_bytes.h"
#include "support/run.h"

namespace {

// Must agree with the @SQ lines of kOldText: a BAM header stores its text and its binary reference
// list separately, and the input is built from both.
const std::vector<RefSeq> kRefs = {{"chr1", 100000}, {"chr2", 50000}};
const std::string kOldText = "@HD\tVN:1.0\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:50000\n@CO\told\n";
// Both references are renamed, but their number, order and lengths stay. Records name a reference
// only by index, so ids 0 and 1 still point to the right sequences.
const std::string kNewText =
    "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:1\tLN:100000\tAS:x\n@SQ\tSN:2\tLN:50000\n@RG\tID:g\tSM:s\n@CO\tnew\n";

// A failed ASSERT here leaves only this helper; the calling test is marked failed but runs on.
// gzclose is checked too, because it flushes the last compressed data.
void write_gzip(const std::string &path, const std::string &data) {
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzwrite(f, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
    ASSERT_EQ(gzclose(f), Z_OK);
}

// Serialises the records so that comparing two lists compares contents, not the addresses held by
// the pointers.
std::vector<std::string> record_list(const std::vector<bam1Ptr> &recs) {
    std::vector<std::string> out;
    for (const auto &b : recs) out.push_back(bam_record_bytes(b.get()));
    return out;
}

class ReheaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        input_ = dir_.file("in.bam");
        // At about 106 bytes a record, the 2000 records take some 212,000 bytes, more than three
        // 64 KiB BGZF blocks can hold. The reference alternates with i, so the file is not in
        // coordinate order.
        for (int i = 0; i < 2000; ++i)
            recs_.push_back(make_bam("r" + std::to_string(i), 0, i % 2, 7 * i, 20, "40M", -1, -1, 0,
                                     pseudo_random_bases(static_cast<unsigned>(i), 40), std::string(40, '?')));
        ASSERT_TRUE(write_bam(input_, kRefs, kOldText, recs_));
    }
    // The BAM file that reheader printed, as read back.
    BamContents read_output(const std::string &bytes) {
        const std::string path = dir_.file("out.bam");
        write_file(path, bytes);
        return read_bam(path);
    }

    TempDir dir_;
    std::string input_;
    std::vector<bam1Ptr> recs_;
};

TEST_F(ReheaderTest, ReplacesTheHeaderAndKeepsEveryRecord) {
    const std::string plain = dir_.file("new.sam");
    // The record line after the header must not reach the new header text; the exact comparison
    // with kNewText below would show it.
    write_file(plain, kNewText + "r0\t0\t1\t1\t20\t40M\t*\t0\t0\t*\t*\n");
    const std::string gzipped = dir_.file("new.sam.gz");
    write_gzip(gzipped, kNewText);
    const std::string reblocked = dir_.file("reblocked.bam");
    // Here the first records begin in the middle of a block, so copying whole blocks is not enough
    // to carry them over.
    ASSERT_TRUE(write_bgzf_file(reblocked, inflate_file(input_)));
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string input;
    };
    const std::vector<Case> cases = {
        {"SAM text with records after the header", {plain, input_}, ""},
        {"gzip-compressed SAM header", {gzipped, input_}, ""},
        {"header sharing its block with records", {plain, reblocked}, ""},
        {"BAM from standard input", {plain, "-"}, read_file(input_)},
        {"SAM header from standard input", {"-", input_}, kNewText},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"reheader"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run_alnkit(args, c.input);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        BamContents out = read_output(r.out);
        ASSERT_TRUE(out.header) << c.what;
        // Building the string from l_text compares the full stored length; stray bytes after a NUL
        // would otherwise go unnoticed.
        EXPECT_EQ(std::string(out.header->text, out.header->l_text), kNewText) << c.what;
        ASSERT_EQ(out.header->n_targets, 2) << c.what;
        // These two checks read the binary reference list, which has to follow the new @SQ lines
        // just as the text does.
        EXPECT_STREQ(out.header->target_name[0], "1") << c.what;
        EXPECT_EQ(out.header->target_len[1], 50000u) << c.what;
        EXPECT_EQ(out.last, -1) << c.what;
        EXPECT_EQ(record_list(out.records), record_list(recs_)) << c.what;
        EXPECT_TRUE(is_eof_block(bgzf_blocks(r.out).back())) << c.what;
    }
}

// Past the header the compressed blocks are the input's own.
TEST_F(ReheaderTest, CopiesTheRecordBlocksUnchanged) {
    const std::string sam = dir_.file("new.sam");
    write_file(sam, kNewText);
    RunResult r = run_alnkit({"reheader", sam, input_});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> in_blocks = bgzf_blocks(read_file(input_));
    std::vector<std::string> out_blocks = bgzf_blocks(r.out);
    // With n input blocks, the output needs a new header block, the n - 1 blocks after the input's
    // header, and a closing marker, so n + 1 at least. This also keeps the iterator arithmetic for
    // out_tail in range.
    ASSERT_GE(out_blocks.size(), in_blocks.size() + 1);
    ASSERT_TRUE(is_eof_block(out_blocks.back()));
    out_blocks.pop_back();  // the writer's own marker, after the input's
    // Skips one block, which relies on the input's header having the first block to itself. The
    // tail still includes the input's own end marker.
    const std::vector<std::string> in_tail(in_blocks.begin() + 1, in_blocks.end());
    const std::vector<std::string> out_tail(out_blocks.end() - static_cast<long>(in_tail.size()), out_blocks.end());
    EXPECT_EQ(out_tail, in_tail);
}

TEST_F(ReheaderTest, RefusedCommandLines) {
    const std::string sam = dir_.file("new.sam");
    write_file(sam, kNewText);
    const std::string not_bam = dir_.file("text.bam");
    // This file opens but holds no BAM header, which separates the header error from the open
    // error of none.bam.
    write_file(not_bam, "plain text");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{sam}, "Usage: alnkit reheader <in.header.sam> <in.bam>\n"},
        {{sam, input_, input_}, "Usage: alnkit reheader <in.header.sam> <in.bam>\n"},
        {{dir_.file("none.sam"), input_}, "[main_reheader] fail to read the header from " + dir_.file("none.sam") + ".\n"},
        {{sam, dir_.file("none.bam")}, "[main_reheader] fail to open file " + dir_.file("none.bam") + ".\n"},
        {{sam, not_bam}, "[bam_reheader] fail to read the header of the input.\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"reheader"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run_alnkit(args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

TEST_F(ReheaderTest, FailedOrRefusedWritesEndWithStatusOne) {
    const std::string sam = dir_.file("new.sam");
    write_file(sam, kNewText);
    const std::string original = read_file(input_);
    struct Case {
        std::string what, script, err;
    };
    // The first two scripts use >> because > would make the shell empty the file before alnkit
    // could refuse it. In the last, the limit is 4 or 8 KiB depending on the shell's unit, while
    // the pseudo-random bases alone pack into 40,000 bytes that hardly compress. Crossing it
    // raises SIGXFSZ, which kills a process by default, so status 1 with a message also shows that
    // the program outlives the signal.
    const std::vector<Case> cases = {
        {"appending to the input", alnkit_command_line({"reheader", sam, input_}) + " >> " + input_, "refusing"},
        {"appending to the header file", alnkit_command_line({"reheader", sam, input_}) + " >> " + sam, "refusing"},
        {"device full", alnkit_command_line({"reheader", sam, input_}) + " > /dev/full", "fail to write"},
        {"file size limit",
         "ulimit -f 8; exec " + alnkit_command_line({"reheader", sam, input_}) + " > " + dir_.file("out.bam"),
         "fail to write"},
    };
    for (const Case &c : cases) {
        RunResult r = run_shell(c.script);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
        // Checked after each case, since the cases share both files and damage from one would
        // spoil the next.
        EXPECT_EQ(read_file(input_), original) << c.what;
        EXPECT_EQ(read_file(sam), kNewText) << c.what;
    }
}

}  // namespace
