// End-to-end tests of `alnkit mpileup -@ N`: every output mode gives the
// bytes and messages of one thread at every thread count, with chunks made
// tiny (ALNKIT_PILEUP_CHUNK) so that reads, indels, deep columns and the
// depth cap straddle chunk boundaries everywhere; read errors end the run
// as on one thread; inputs that cannot be cut up are read on one thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/mpileup_model.h"
#include "bam/bam_aux.h"
#include "support/bam_fixture.h"
#include "support/env.h"
#include "support/run.h"
#include "support/thread_runs.h"

namespace {

using namespace mpileup_test;

class MpileupThreads : public ::testing::Test {
protected:
    void SetUp() override {
        genome_ = make_genome(21);
        ref_ = write_fasta(dir_.file("ref.fa"), genome_);
        const std::string rg = "@RG\tID:x1\tSM:sx\n@RG\tID:x2\tSM:sy\n";
        // Two samples in one file: every read names its read group.
        std::vector<bam1Ptr> grouped = random_reads(genome_, 31, 900, {"x1", "x2"});
        std::erase_if(grouped, [](const bam1Ptr &b) { return bam_aux_get(b.get(), "RG") == nullptr; });
        a_ = write_input(dir_.file("a.bam"), genome_, grouped, rg);
        b_ = write_input(dir_.file("b.bam"), genome_, random_reads(genome_, 32, 300));
    }
    // Every chunking and thread count against one thread; the run of one
    // thread must have printed something (and usually succeeded).
    void expect_same(std::vector<std::string> args, int want_status = 0) {
        args.insert(args.begin(), "mpileup");
        expect_same_in_every_chunking(args, want_status);
    }
    TempDir dir_;
    Genome genome_;
    std::string ref_, a_, b_;
};

TEST_F(MpileupThreads, EveryModeIsTheSameAtEveryThreadCount) {
    write_file(dir_.file("sites.txt"), "chr1\t3\nchr1\t40\nchr1\t41\nchr1\t150\nchr2\t7\nchr2\t199\n");
    write_file(dir_.file("sites.bed"), "chr1\t20\t60\nchr1\t140\t141\nchr2\t0\t90\n");
    const std::vector<std::vector<std::string>> cases = {
        {"-f", ref_, "-s", "-O", a_, b_},                  // text, BAQ
        {"-B", "-Q", "0", a_, b_},                         // text without a reference
        {"-f", ref_, "-C", "50", "-q", "20", "-E", a_},    // capped mapping qualities, BAQ redone
        {"-g", "-f", ref_, a_, b_},                        // BCF
        {"-u", "-B", "-D", "-S", "-f", ref_, a_, b_},      // uncompressed BCF with per-sample fields
        {"--vcf", "-f", ref_, "-m", "1", "-F", "0", a_, b_},
        {"--vcf", "-f", ref_, "-R", "-p", a_, b_},
        {"-f", ref_, "-r", "chr1:30-250", a_, b_},         // a region
        {"-g", "-f", ref_, "-r", "chr2", a_, b_},
        {"-f", ref_, "-l", dir_.file("sites.txt"), a_, b_},  // positions
        {"--vcf", "-f", ref_, "-l", dir_.file("sites.bed"), "-r", "chr1", a_, b_},
    };
    for (const auto &args : cases) expect_same(args);
}

// Reads stacked above the depth cap on both sides of every boundary: with
// a thousand samples and -d 1 the cap is 8 reads per file, so which reads the cap
// dropped before a chunk decides what the chunk prints.
TEST_F(MpileupThreads, TheDepthCapDropsTheSameReads) {
    std::string rg;
    for (int s = 0; s < 1000; ++s) rg += "@RG\tID:g" + std::to_string(s) + "\tSM:s" + std::to_string(s) + "\n";
    std::vector<bam1Ptr> recs;
    int i = 0;
    for (int pos = 0; pos < 150; pos += pos % 40 < 25 ? 2 : 9) {  // stretches of depth, then gaps
        for (int k = 0; k < 6; ++k, ++i) {
            const int len = 4 + (i * 7) % 13;
            recs.push_back(make_bam("d" + std::to_string(i), k % 2 ? BAM_FREVERSE : 0, 0, pos, 60,
                                    std::to_string(len) + "M", -1, -1, 0,
                                    genome_.seqs[0].substr(static_cast<size_t>(pos), static_cast<size_t>(len)),
                                    std::string(static_cast<size_t>(len), 'I'), aux_z("RG", "g" + std::to_string(k))));
        }
    }
    const std::string deep = write_input(dir_.file("deep.bam"), genome_, recs, rg);
    expect_same({"-d", "1", "-B", "-Q", "0", deep});
    expect_same({"-d", "1", "-g", "-B", "-f", ref_, "-r", "chr1:10-90", deep});

    // The cap did bite: no column shows all the reads that cover it.
    const RunResult r = run_alnkit({"mpileup", "-d", "1", "-B", "-Q", "0", deep});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("<mpileup> Set max per-file depth to 8\n"), std::string::npos) << r.err;
    std::istringstream lines(r.out);
    int max_depth = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string name, pos, base;
        int depth = 0;
        f >> name >> pos >> base >> depth;
        max_depth = std::max(max_depth, depth);
    }
    EXPECT_GT(max_depth, 0);
    EXPECT_LE(max_depth, 8);
}

// Columns deeper than the error model takes are shuffled by a generator
// that runs on from column to column: each chunk must start where the
// chunks before left it.
TEST_F(MpileupThreads, DeepColumnsDrawWhatOneThreadDraws) {
    std::vector<bam1Ptr> recs;
    for (int i = 0; i < 1400; ++i) {
        const int pos = i < 1000 ? (i * 7) % 60 : 60 + (i * 13) % 180;
        const std::string seq = genome_.seqs[0].substr(static_cast<size_t>(pos), 30);
        // Low qualities and a second allele in every column keep the
        // likelihoods from saturating, so the bases picked show in them.
        std::string s = seq, q;
        for (int k = 0; k < 30; ++k) {
            if ((i + k) % 3 == 0) s[static_cast<size_t>(k)] = s[static_cast<size_t>(k)] == 'A' ? 'C' : 'A';
            q += static_cast<char>(33 + 5 + (i * 7 + k * 3) % 11);
        }
        recs.push_back(make_bam("p" + std::to_string(i), i % 2 ? BAM_FREVERSE : 0, 0, pos, 60, "30M", -1, -1, 0, s, q));
    }
    std::stable_sort(recs.begin(), recs.end(), [](const bam1Ptr &x, const bam1Ptr &y) {
        return x->core.pos < y->core.pos;
    });
    const std::string deep = write_input(dir_.file("pile.bam"), genome_, recs);
    const RunResult text = run_alnkit({"mpileup", "-B", "-Q", "0", "-r", "chr1:40-40", deep});
    ASSERT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("chr1\t40\t"), std::string::npos);
    EXPECT_GT(std::stoi(text.out.substr(text.out.find('\t', text.out.find('\t', 5) + 1) + 1)), 255) << text.out;
    expect_same({"-g", "-B", "-Q", "0", "-f", ref_, deep});
    expect_same({"--vcf", "-Q", "0", "-f", ref_, "-r", "chr1:20-200", deep});
}

// A file cut short after it was indexed: one thread stops at the cut with
// a message; with threads the same message and status, and the output is
// what one thread wrote or a part of it from the start.
TEST_F(MpileupThreads, AReadErrorEndsTheRunAsOnOneThread) {
    const std::string whole = write_input(dir_.file("cut.bam"), genome_, random_reads(genome_, 33, 3000));
    const auto size = std::filesystem::file_size(whole);
    std::filesystem::resize_file(whole, size * 2 / 3);
    for (const char *chunking : {"5", "50,4"}) {
        ScopedEnv env("ALNKIT_PILEUP_CHUNK", chunking);
        for (const std::vector<std::string> &mode :
             {std::vector<std::string>{"-B"}, {"-f", ref_}, {"--vcf", "-B", "-f", ref_}}) {
            std::vector<std::string> args = {"mpileup"};
            args.insert(args.end(), mode.begin(), mode.end());
            args.push_back(whole);
            SCOPED_TRACE(alnkit_command_line(args) + " chunks " + std::string(chunking));
            const RunResult one = run_alnkit(args);
            ASSERT_EQ(one.status, 1);
            EXPECT_NE(one.err.find("[mpileup] truncated or corrupt input.\n[mpileup] failed to read " + whole + "\n"),
                      std::string::npos)
                << one.err;
            for (int n : {2, 3, 8}) {
                std::vector<std::string> with = args;
                with.insert(with.begin() + 1, {"-@", std::to_string(n)});
                const RunResult r = run_alnkit(with);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, one.err);
                EXPECT_EQ(one.out.compare(0, r.out.size(), r.out), 0) << "not a beginning of the one-thread output";
                EXPECT_GT(r.out.size(), one.out.size() / 2);
            }
        }
    }
}

// Threads need every input's index; a stream or a file without one is
// read on one thread, after a note, with the same output.
TEST_F(MpileupThreads, WithoutAnIndexOrFromAStreamOneThreadServes) {
    ScopedEnv env("ALNKIT_PILEUP_CHUNK", "7");
    const std::string bare = dir_.file("bare.bam");
    std::filesystem::copy_file(b_, bare);
    const RunResult one = run_alnkit({"mpileup", "-f", ref_, a_, bare});
    ASSERT_EQ(one.status, 0);
    const RunResult r = run_alnkit({"mpileup", "-@", "4", "-f", ref_, a_, bare});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == one.out);
    EXPECT_EQ(r.err, "[mpileup] 3 samples in 2 input files\n<mpileup> Set max per-file depth to 2666\n[mpileup] " +
                         bare + " has no index: the inputs are read on one thread\n");

    const RunResult piped = run_shell(alnkit_command_line({"mpileup", "-@", "3", "-g", "-f", ref_, "-"}) + " < '" +
                                      a_ + "'");
    const RunResult direct = run_alnkit({"mpileup", "-g", "-f", ref_, "-"}, read_file(a_));
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(piped.out == direct.out);
    EXPECT_NE(piped.err.find("[mpileup] standard input is read on one thread\n"), std::string::npos) << piped.err;
}

}  // namespace
