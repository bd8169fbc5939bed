// End-to-end tests of `alnkit mpileup` over several regions (-r repeated,
// --region-file) and into a named file (--output), on one thread and on
// several.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/mpileup_model.h"
#include "support/bam_fixture.h"
#include "support/env.h"
#include "support/run.h"
#include "support/thread_runs.h"

namespace {

using namespace mpileup_test;

class MpileupRegions : public ::testing::Test {
protected:
    void SetUp() override {
        genome_ = make_genome(41);
        ref_ = write_fasta(dir_.file("ref.fa"), genome_);
        a_ = write_input(dir_.file("a.bam"), genome_, random_reads(genome_, 42, 600));
        b_ = write_input(dir_.file("b.bam"), genome_, random_reads(genome_, 43, 200));
    }
    RunResult pileup(const std::vector<std::string> &args) {
        std::vector<std::string> all = {"mpileup"};
        all.insert(all.end(), args.begin(), args.end());
        return run_alnkit(all);
    }
    TempDir dir_;
    Genome genome_;
    std::string ref_, a_, b_;
};

// Each region in turn, as separate runs would print them, overlaps and a
// reference given twice included; a region file adds its lines after the
// -r regions, BED lines 0-based.
TEST_F(MpileupRegions, RegionsArePiledUpInTheOrderGiven) {
    const std::vector<std::string> regions = {"chr2:5-80", "chr1:100-150", "chr2:50-60", "chr1"};
    std::string want;
    for (const std::string &r : regions) {
        const RunResult one = pileup({"-f", ref_, "-r", r, a_, b_});
        ASSERT_EQ(one.status, 0) << one.err;
        want += one.out;
    }
    std::vector<std::string> args = {"-f", ref_};
    for (const std::string &r : regions) args.insert(args.end(), {"-r", r});
    args.insert(args.end(), {a_, b_});
    const RunResult all = pileup(args);
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_TRUE(all.out == want) << first_difference(all.out, want);

    write_file(dir_.file("regions.txt"), "# two more\nchr1:100-150\n\nchr2\t49\t60\n");
    const RunResult listed = pileup({"-f", ref_, "-r", "chr2:5-80", "--region-file", dir_.file("regions.txt"), a_, b_});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(listed.out == pileup({"-f", ref_, "-r", "chr2:5-80", "-r", "chr1:100-150", "-r", "chr2:50-60", a_,
                                      b_})
                                  .out);

    // An empty region file asks for no region: nothing but the header.
    write_file(dir_.file("none.txt"), "");
    const RunResult none = pileup({"--vcf", "-f", ref_, "--region-file", dir_.file("none.txt"), a_});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out.find("\nchr"), std::string::npos);
    EXPECT_NE(none.out.find("#CHROM"), std::string::npos);
}

TEST_F(MpileupRegions, RegionsAreTheSameOnThreads) {
    write_file(dir_.file("regions.txt"), "chr1:100-150\nchr2\t0\t30\nchr1:140-290\n");
    ScopedEnv env("ALNKIT_PILEUP_CHUNK", "9,4");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"mpileup", "-f", ref_, "-r", "chr2:5-80", "-r", "chr1", "-r", "chr2:50-60", a_, b_},
          {"mpileup", "-g", "-f", ref_, "--region-file", dir_.file("regions.txt"), a_, b_},
          {"mpileup", "--vcf", "-f", ref_, "-r", "chr2", "--region-file", dir_.file("regions.txt"), a_}}) {
        SCOPED_TRACE(alnkit_command_line(args));
        const RunResult plain = expect_same_with_threads(args, {2, 5});
        EXPECT_EQ(plain.status, 0) << plain.err;
    }
}

// --output writes what standard output would get (text, BGZF text for .gz,
// BCF), on one thread or several; a failed run leaves no file.
TEST_F(MpileupRegions, OutputFileHoldsWhatStandardOutputGets) {
    for (const std::vector<std::string> &mode :
         {std::vector<std::string>{"-f", ref_}, {"-g", "-f", ref_}, {"-u", "-B", "-f", ref_}, {"--vcf", "-f", ref_}}) {
        std::vector<std::string> args = mode;
        args.insert(args.end(), {a_, b_});
        const RunResult out = pileup(args);
        ASSERT_EQ(out.status, 0) << out.err;
        for (const std::string threads : {"1", "3"}) {
            SCOPED_TRACE(mode.front() + " -@ " + threads);
            const std::string file = dir_.file("out" + threads);
            std::vector<std::string> with = {"-@", threads, "--output", file};
            with.insert(with.end(), args.begin(), args.end());
            const RunResult r = pileup(with);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, out.err);
            EXPECT_TRUE(r.out.empty());
            EXPECT_TRUE(read_file(file) == out.out);
        }
    }
    const std::string gz = dir_.file("pileup.txt.gz");
    ASSERT_EQ(pileup({"--output", gz, "-f", ref_, a_}).status, 0);
    const RunResult unzipped = run_shell("gzip -dc '" + gz + "'");
    EXPECT_EQ(unzipped.status, 0);
    EXPECT_TRUE(unzipped.out == pileup({"-f", ref_, a_}).out);
    EXPECT_EQ(read_file(gz).substr(0, 4), std::string("\x1f\x8b\x08\x04", 4));  // BGZF blocks

    // A cut-short input fails the run: the file is not left behind.
    const std::string cut = dir_.file("cut.bam");
    std::filesystem::copy_file(a_, cut);
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
    const std::string failed = dir_.file("failed.txt");
    const RunResult r = pileup({"--output", failed, "-f", ref_, cut});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(std::filesystem::exists(failed));
}

}  // namespace
