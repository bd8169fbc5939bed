// End-to-end tests of `alnkit depth -@ N` and `alnkit bedcov -@ N`: the
// bytes, messages and status of one thread at every thread count, with
// chunks made tiny (ALNKIT_PILEUP_CHUNK) so that reads and the depth cap
// straddle chunk boundaries everywhere and every BED line is a job of its
// own; a read error ends the run as on one thread; depth's inputs that
// cannot be cut up are read on one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/mpileup_model.h"
#include "support/bam_fixture.h"
#include "support/env.h"
#include "support/run.h"
#include "support/thread_runs.h"

namespace {

using namespace mpileup_test;

class DepthThreads : public ::testing::Test {
protected:
    void SetUp() override {
        genome_ = make_genome(21);
        a_ = write_input(dir_.file("a.bam"), genome_, random_reads(genome_, 41, 900));
        b_ = write_input(dir_.file("b.bam"), genome_, random_reads(genome_, 42, 300));
    }
    // Every chunking and thread count against one thread, which must have
    // printed something.
    void expect_same(std::vector<std::string> args, int want_status = 0) {
        args.insert(args.begin(), "depth");
        expect_same_in_every_chunking(args, want_status);
    }
    TempDir dir_;
    Genome genome_;
    std::string a_, b_;
};

TEST_F(DepthThreads, EveryOptionIsTheSameAtEveryThreadCount) {
    write_file(dir_.file("sites.txt"), "chr1\t3\nchr1\t40\nchr1\t41\nchr1\t150\nchr2\t7\nchr2\t199\n");
    write_file(dir_.file("sites.bed"), "chr1\t20\t60\nchr1\t140\t141\nchr2\t0\t90\n");
    write_file(dir_.file("regions.txt"), "chr2:150-200\nchr1\t10\t120\nchr1:100-300\n");
    const std::vector<std::vector<std::string>> cases = {
        {a_},
        {a_, b_},                                      // several inputs, a column may show 0 for one
        {"-q", "30", "-Q", "20", "-l", "40", a_, b_},  // base and mapping quality, query length
        {"-r", "chr1:30-250", a_, b_},                 // a region
        {"-r", "chr2", "-r", "chr1:5-60", "-r", "chr1:40-299", a_, b_},  // several, overlapping, in the order given
        {"--region-file", dir_.file("regions.txt"), b_, a_},
        {"-b", dir_.file("sites.txt"), a_, b_},        // positions
        {"-b", dir_.file("sites.bed"), "-r", "chr1", "-q", "13", a_},
    };
    for (const auto &args : cases) expect_same(args);

    // A compressed output file: the same bytes.
    ScopedEnv env("ALNKIT_PILEUP_CHUNK", "7,3");
    const std::string one = dir_.file("one.tsv.gz"), many = dir_.file("many.tsv.gz");
    ASSERT_EQ(run_alnkit({"depth", "-o", one, a_, b_}).status, 0);
    ASSERT_EQ(run_alnkit({"depth", "-@", "3", "-o", many, a_, b_}).status, 0);
    EXPECT_TRUE(read_file(one) == read_file(many));
}

// Reads stacked above the pileup's cap of 8000 reads per input on both
// sides of boundaries: which reads the cap dropped before a chunk decides
// what the chunk prints.
TEST_F(DepthThreads, TheDepthCapDropsTheSameReads) {
    std::vector<bam1Ptr> recs;
    const std::string &seq = genome_.seqs[0];
    int i = 0;
    auto add = [&](int pos, int len) {
        recs.push_back(make_bam("d" + std::to_string(i++), 0, 0, pos, 60, std::to_string(len) + "M", -1, -1, 0,
                                seq.substr(static_cast<size_t>(pos), static_cast<size_t>(len)),
                                std::string(static_cast<size_t>(len), 'I')));
    };
    // Two piles far deeper than the cap with a shallow stretch between,
    // and reads of many lengths so that some dropped ones reach far.
    for (int pos = 10; pos < 200; ++pos) {
        const int n = pos < 40 || (pos >= 120 && pos < 135) ? 450 : 3;
        for (int k = 0; k < n; ++k) add(pos, 5 + (k * 7 + pos) % 60);
    }
    const std::string deep = write_input(dir_.file("deep.bam"), genome_, recs);
    for (const char *chunking : {"1,1", "13,2"}) {
        SCOPED_TRACE(std::string("chunks ") + chunking);
        ScopedEnv env("ALNKIT_PILEUP_CHUNK", chunking);
        const RunResult plain = expect_same_with_threads({"depth", deep}, {2, 3, 8});
        ASSERT_EQ(plain.status, 0) << plain.err;
        expect_same_with_threads({"depth", "-r", "chr1:30-150", deep}, {3});

        // The cap did bite: no column shows more than it, while more
        // reads than that cover some.
        std::istringstream lines(plain.out);
        int max_depth = 0;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream f(line);
            std::string name;
            int pos = 0, depth = 0;
            f >> name >> pos >> depth;
            max_depth = std::max(max_depth, depth);
        }
        EXPECT_GT(max_depth, 7000);
        EXPECT_LE(max_depth, 8000);
    }
}

// A file cut short after it was indexed: one thread stops at the cut with
// a message; with threads the same message, status and output.
TEST_F(DepthThreads, AReadErrorEndsTheRunAsOnOneThread) {
    const std::string whole = write_input(dir_.file("cut.bam"), genome_, random_reads(genome_, 43, 3000));
    const auto size = std::filesystem::file_size(whole);
    std::filesystem::resize_file(whole, size * 2 / 3);
    for (const char *chunking : {"5", "50,4"}) {
        ScopedEnv env("ALNKIT_PILEUP_CHUNK", chunking);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"depth", whole}, {"depth", "-r", "chr1", "-r", "chr2", a_, whole}}) {
            SCOPED_TRACE(alnkit_command_line(args) + " chunks " + std::string(chunking));
            const RunResult one = expect_same_with_threads(args, {2, 3, 8});
            EXPECT_EQ(one.status, 1);
            EXPECT_NE(one.err.find("truncated"), std::string::npos) << one.err;
            EXPECT_FALSE(one.out.empty());
        }
    }
}

// Chunks need every input's index; a stream or a file without one is read
// on one thread (the others inflate it), with the same output.
TEST_F(DepthThreads, WithoutAnIndexOrFromAStreamOneThreadServes) {
    ScopedEnv env("ALNKIT_PILEUP_CHUNK", "7");
    const std::string bare = dir_.file("bare.bam");
    std::filesystem::copy_file(b_, bare);
    expect_same_with_threads({"depth", a_, bare}, {4});

    const RunResult direct = run_alnkit({"depth", "-"}, read_file(a_));
    ASSERT_EQ(direct.status, 0);
    EXPECT_FALSE(direct.out.empty());
    const RunResult piped = run_alnkit({"depth", "-@", "3", "-"}, read_file(a_));
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(piped.out == direct.out);
    EXPECT_EQ(piped.err, direct.err);
}

// Lines of every kind, good and bad, cut into jobs of one line, of a few
// and of all: the sums, the line messages and their order are those of
// one thread.
TEST_F(DepthThreads, BedcovIsTheSameAtEveryThreadCount) {
    std::string bed;
    for (int i = 0; i < 60; ++i) {
        const int tid = i % 3 == 0 ? 1 : 0;
        const int beg = (i * 37) % 250, len = 1 + (i * 53) % 90;
        bed += std::string(tid ? "chr2" : "chr1") + "\t" + std::to_string(beg) + "\t" + std::to_string(beg + len) +
               (i % 4 == 0 ? "\tname" + std::to_string(i) : "") + (i % 5 == 0 ? "\r" : "") + "\n";
        if (i % 9 == 0) bed += "chr1 5 10\n";           // not tab-separated
        if (i % 11 == 0) bed += "chrX\t1\t5\n";        // no such reference
        if (i % 13 == 0) bed += "chr2\t180\t100000\n";  // past the end
        if (i % 17 == 0) bed += "chr1\t200\t100\n\n";   // reversed, and an empty line
    }
    write_file(dir_.file("lines.bed"), bed);
    for (const char *chunking : {"1", "40", ""}) {
        SCOPED_TRACE(std::string("chunks ") + chunking);
        ScopedEnv env("ALNKIT_PILEUP_CHUNK", chunking);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"bedcov", dir_.file("lines.bed"), a_, b_},
              {"bedcov", "-Q", "30", dir_.file("lines.bed"), b_}}) {
            SCOPED_TRACE(alnkit_command_line(args));
            const RunResult one = expect_same_with_threads(args, {2, 3, 8});
            EXPECT_EQ(one.status, 0) << one.err;
            EXPECT_NE(one.err.find("Errors in BED line 'chrX\t1\t5'\n"), std::string::npos) << one.err;
            EXPECT_NE(one.out.find("\tname12\t"), std::string::npos) << one.out;
        }
    }
}

// A cut input ends the run at the line that met the cut, as on one
// thread; a failed write is reported.
TEST_F(DepthThreads, BedcovStopsWhereOneThreadStops) {
    const std::string whole = write_input(dir_.file("cut.bam"), genome_, random_reads(genome_, 44, 3000));
    std::filesystem::resize_file(whole, std::filesystem::file_size(whole) * 2 / 3);
    std::string bed;
    for (int tid = 0; tid < 2; ++tid)
        for (int beg = 0; beg < 190; beg += 10)
            bed += std::string(tid ? "chr2" : "chr1") + "\t" + std::to_string(beg) + "\t" +
                   std::to_string(beg + 15) + "\n";
    write_file(dir_.file("tiles.bed"), bed);
    for (const char *chunking : {"1", "60"}) {
        SCOPED_TRACE(std::string("chunks ") + chunking);
        ScopedEnv env("ALNKIT_PILEUP_CHUNK", chunking);
        const RunResult one = expect_same_with_threads({"bedcov", dir_.file("tiles.bed"), a_, whole}, {2, 3, 8});
        EXPECT_EQ(one.status, 1);
        EXPECT_NE(one.err.find("truncated"), std::string::npos) << one.err;
        EXPECT_FALSE(one.out.empty());
    }
    const RunResult full = run_shell(alnkit_command_line({"bedcov", "-@", "3", dir_.file("tiles.bed"), a_}) +
                                     " > /dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("[bedcov] failed to write the output.\n"), std::string::npos) << full.err;
}

}  // namespace
