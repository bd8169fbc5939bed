// End-to-end tests of how `alnkit mpileup` takes its inputs: usage,
// start-up messages and the depth cap, file lists, read-group exclusion,
// and every way an input or the output can fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/mpileup_model.h"
#include "support/bam_fixture.h"
#include "support/run.h"

namespace {

using namespace mpileup_test;

// GoogleTest builds a fresh fixture for each test, so a test may add or overwrite files in its own
// temporary directory without touching another's. The two BAMs share one genome and so one
// reference list, which mpileup demands of inputs given together.
class MpileupInputs : public ::testing::Test {
protected:
    void SetUp() override {
        genome_ = make_genome(3);
        reads_ = random_reads(genome_, 5, 400);
        bam_ = write_input(dir_.file("a.bam"), genome_, reads_);
        bam_b_ = write_input(dir_.file("b.bam"), genome_, random_reads(genome_, 6, 100));
    }
    TempDir dir_;
    Genome genome_;
    std::vector<bam1Ptr> reads_;
    std::string bam_, bam_b_;
};

// The second argument set has options but no input: "0" is the value of -Q and must not be taken
// for a file name. The first set spells out its vector type because the element type of the loop's
// braced list is deduced from it.
TEST_F(MpileupInputs, UsageWithoutInputs) {
    for (const std::vector<std::string> &args : {std::vector<std::string>{"mpileup"}, {"mpileup", "-B", "-Q", "0"}}) {
        const RunResult r = run_alnkit(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.empty());
        // rfind with position 0 can only match at the very start, so a result of 0 means that
        // stderr begins with this text.
        EXPECT_EQ(r.err.rfind("\nUsage: alnkit mpileup [options] in1.bam [in2.bam [...]]\n\nInput options:\n\n"
                              "       -6           assume the quality is in the Illumina-1.3+ encoding\n",
                              0),
                  0u)
            << r.err;
        EXPECT_NE(r.err.find("       -d INT       max per-BAM depth to avoid excessive memory usage [250]\n"),
                  std::string::npos);
        EXPECT_NE(r.err.find("       -F FLOAT     minimum fraction of gapped reads for candidates [0.002]\n"),
                  std::string::npos);
        EXPECT_TRUE(r.err.ends_with("\nNotes: Assuming diploid individuals.\n\n"));
    }
}

// Reads that start together at one position, in a file of S samples.
std::string stacked_bam(const std::string &path, int n_samples, int n_reads) {
    // Each sample gets one read group, g0 for s0 and so on. The header alone decides how many
    // samples there are, even when some have no reads.
    std::string rg;
    for (int s = 0; s < n_samples; ++s) rg += "@RG\tID:g" + std::to_string(s) + "\tSM:s" + std::to_string(s) + "\n";
    std::vector<bam1Ptr> recs;
    // Reads go round the groups. With 20 reads and 1000 samples only g0 to g19 are used, and the
    // other 980 samples exist in the header only. The 0-based start 10 is position 11 in the
    // output.
    for (int i = 0; i < n_reads; ++i)
        recs.push_back(make_bam("r" + std::to_string(i), 0, 0, 10, 60, "5M", -1, -1, 0, "ACGTA", "IIIII",
                                aux_z("RG", "g" + std::to_string(i % n_samples))));
    const std::vector<RefSeq> refs = {{"chr1", 100}};
    if (!write_bam(path, refs, "@SQ\tSN:chr1\tLN:100\n" + rg, recs)) ADD_FAILURE() << path;
    return path;
}

TEST_F(MpileupInputs, DepthCapMessagesAndEffect) {
    const std::string many = stacked_bam(dir_.file("many.bam"), 1000, 20);
    struct Case {
        std::vector<std::string> args;
        std::string messages;
        bool capped;
    };
    // The messages follow from depth times samples. Below 8000 the depth is raised to 8000 /
    // samples: 250 x 1 gives 8000, 100 x 2 gives 4000 and 5 x 1000 gives 8. The default 250 x 1000
    // = 250,000 needs no message, while 1100 x 1000 = 1,100,000 brings the memory warning. The
    // last case shows that the divisor is samples and not read groups: -R makes the file one
    // sample, so -d 5 becomes 8000. The -d options come after the inputs, so option parsing must
    // accept them there.
    const std::vector<Case> cases = {
        {{bam_}, "[mpileup] 1 samples in 1 input files\n<mpileup> Set max per-file depth to 8000\n", false},
        {{bam_, bam_b_, "-d", "100"}, "[mpileup] 2 samples in 2 input files\n<mpileup> Set max per-file depth to 4000\n",
         false},
        {{many}, "[mpileup] 1000 samples in 1 input files\n", false},
        {{many, "-d", "1100"}, "[mpileup] 1000 samples in 1 input files\n(mpileup) Max depth is above 1M. Potential memory hog!\n",
         false},
        {{many, "-d", "5"}, "[mpileup] 1000 samples in 1 input files\n<mpileup> Set max per-file depth to 8\n", true},
        {{many, "-R", "-d", "5"}, "[mpileup] 1 samples in 1 input files\n<mpileup> Set max per-file depth to 8000\n", false},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"mpileup", "-B", "-r", "chr1:11-11"};
        // The region fits only the stacked file, where the one column of interest is 11. The
        // fixture's inputs are run whole, for their messages.
        if (c.args[0] != many) args = {"mpileup", "-B"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        // -r needs an index, and stacked_bam writes the BAM alone.
        run_alnkit({"index", many});
        const RunResult r = run_alnkit(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Full equality, so an extra message on stderr fails the case as much as a missing one.
        EXPECT_EQ(r.err, c.messages);
        if (c.args[0] != many) continue;
        // Of 20 reads starting at one position, the cap lets fewer than 8 in.
        const int depth = std::stoi(r.out.substr(r.out.find('\t', 5) + 3));
        if (c.capped) {
            EXPECT_LT(depth, 8);
            EXPECT_GT(depth, 0);
        } else {
            EXPECT_EQ(depth, 20);
        }
    }
}

TEST_F(MpileupInputs, FileListGivesTheSameAsArguments) {
    const RunResult direct = run_alnkit({"mpileup", bam_, bam_b_});
    ASSERT_EQ(direct.status, 0);
    // Trailing blanks after a name and an empty line between names must not become part of a file
    // name or an input of their own.
    write_file(dir_.file("list"), bam_ + "  \n\n" + bam_b_ + "\n");
    const RunResult listed = run_alnkit({"mpileup", "-b", dir_.file("list")});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, direct.out);

    // The first entry exists and only the second is missing. The exact stderr shows that the whole
    // list is checked before any start-up message is printed.
    write_file(dir_.file("broken"), bam_ + "\n" + dir_.file("nope.bam") + "\n");
    RunResult r = run_alnkit({"mpileup", "-b", dir_.file("broken")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "The file list \"" + dir_.file("broken") + "\" appears broken, could not locate: " +
                         dir_.file("nope.bam") + "\n");
    r = run_alnkit({"mpileup", "-b", dir_.file("absent")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("absent"), std::string::npos);
    EXPECT_TRUE(r.out.empty());
}

TEST_F(MpileupInputs, ExclusionListThatCannotBeReadExcludesNothing) {
    const RunResult plain = run_alnkit({"mpileup", bam_});
    const RunResult r = run_alnkit({"mpileup", "-G", dir_.file("absent.txt"), bam_});
    EXPECT_EQ(r.status, 0);
    // Only the start of stderr is compared, because the usual start-up messages follow the
    // warning.
    EXPECT_EQ(r.err.rfind("(bam_mpileup) Fail to open file " + dir_.file("absent.txt") + ". Continue anyway.\n", 0), 0u);
    EXPECT_EQ(r.out, plain.out);
}

// Reads without a sequence, or whose sequence is shorter or longer than
// their CIGAR, would be read past their end: they are left out.
TEST_F(MpileupInputs, ReadsWhoseSequenceDisagreesWithTheCigarAreLeftOut) {
    std::vector<bam1Ptr> recs = copies(reads_);
    // The insertions run from the highest index down, so an earlier one does not shift the places
    // of those still to come. Each new record takes the start of the read it is put in front of.
    // This one has no bases for a CIGAR that uses 20.
    recs.insert(recs.begin() + 100, make_bam("noseq", 0, 0, recs[100]->core.pos, 60, "20M", -1, -1, 0, "*", "*"));
    // 30M uses 30 read bases and only 4 are there; flag 16 puts the case on the reverse strand.
    recs.insert(recs.begin() + 50, make_bam("short", 16, 0, recs[50]->core.pos, 60, "30M", -1, -1, 0, "ACGT", "IIII"));
    // 2M1D2M uses 4 read bases, since a deletion takes none, but 8 are given.
    recs.insert(recs.begin() + 10, make_bam("long", 0, 0, recs[10]->core.pos, 60, "2M1D2M", -1, -1, 0, "ACGTACGT", "IIIIIIII"));
    const std::string odd = write_input(dir_.file("odd.bam"), genome_, recs);
    const std::string fa = write_fasta(dir_.file("ref.fa"), genome_);
    // The three option sets take the reads down different paths: plain pileup, BAQ once a
    // reference is given, and the mapping-quality cap on top of it. None of them may let an odd
    // read change the output.
    for (const std::vector<std::string> &opts : {std::vector<std::string>{}, {"-f", fa}, {"-f", fa, "-C", "50"}}) {
        std::vector<std::string> a = {"mpileup"}, b = {"mpileup"};
        a.insert(a.end(), opts.begin(), opts.end());
        b.insert(b.end(), opts.begin(), opts.end());
        a.push_back(odd);
        b.push_back(bam_);
        const RunResult with = run_alnkit(a), without = run_alnkit(b);
        EXPECT_EQ(with.status, 0) << with.err;
        EXPECT_EQ(with.out, without.out);
    }
}

TEST_F(MpileupInputs, InputsThatCannotBeUsed) {
    // Same names, another length: the reference lists differ.
    Genome other = genome_;
    // Only the header length changes. The reads are still drawn from the original genome.
    other.refs[1].len = 250;
    const std::string differs = write_input(dir_.file("other.bam"), other, random_reads(genome_, 9, 10));
    const std::string unindexed = dir_.file("plain.bam");
    // write_bam makes no index, which the -r case on this file relies on. The chrZ case uses bam_
    // instead, so it gets past loading the index and fails on the region.
    ASSERT_TRUE(write_bam(unindexed, genome_.refs, genome_.header_text(), reads_));
    write_file(dir_.file("junk.bam"), "this is not BGZF\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{dir_.file("nope.bam")}, "[mpileup] failed to open " + dir_.file("nope.bam") + ": No such file or directory\n"},
        {{dir_.file("junk.bam")}, "fail to read the header of " + dir_.file("junk.bam")},
        {{bam_, differs}, "[mpileup] " + bam_ + " and " + differs + " do not have the same reference sequences\n"},
        {{"-r", "chr1:10-20", unindexed}, "[mpileup] fail to load index for " + unindexed + "\n"},
        {{"-r", "chrZ:10-20", bam_}, "[mpileup] malformatted region or wrong seqname for " + bam_ + "\n"},
        {{"-f", dir_.file("absent.fa"), bam_}, "absent.fa"},
        {{"-l", dir_.file("absent.bed"), bam_}, "absent.bed"},
        {{"--vcf", "-g", bam_}, "[mpileup] --vcf cannot be combined with -g or -u\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"mpileup"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.message);
        const RunResult r = run_alnkit(args);
        EXPECT_EQ(r.status, 1);
        // The message is searched for anywhere in stderr. For the missing FASTA and BED only the
        // file name is required, not the wording around it.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Empty output means that every one of these failures is found before the first column is
        // written.
        EXPECT_TRUE(r.out.empty());
    }
}

// A broken input ends the command with status 1, after the columns before
// the break have been written and with a message naming the file.
TEST_F(MpileupInputs, BrokenInputStopsTheRunAfterWhatWasWritten) {
    const RunResult whole = run_alnkit({"mpileup", bam_, bam_b_});
    ASSERT_EQ(whole.status, 0);
    // Truncated: the file loses its end marker and part of its last block.
    std::vector<bam1Ptr> many;
    // The 4000 reads fall on two references with 150 starts each, about 13 reads per start. At 76
    // bytes a record they come to about 300 KB, while a BGZF block holds at most 64 KB, so there
    // are whole blocks, and columns, before the damaged one.
    for (int i = 0; i < 4000; ++i)
        many.push_back(make_bam("t" + std::to_string(i), 0, i % 2, (i / 2) % 150, 60, "20M", -1, -1, 0,
                                pseudo_random_bases(static_cast<unsigned>(i), 20), std::string(20, 'I')));
    // The loop above alternates references and wraps its starts, so the records must be put in
    // coordinate order before writing.
    std::stable_sort(many.begin(), many.end(), [](const bam1Ptr &a, const bam1Ptr &b) {
        return a->core.tid != b->core.tid ? a->core.tid < b->core.tid : a->core.pos < b->core.pos;
    });
    const std::string full = write_input(dir_.file("full.bam"), genome_, many);
    const std::string bytes = read_file(full);
    const std::string cut = dir_.file("cut.bam");
    write_file(cut, bytes.substr(0, bytes.size() - 28 - 100));
    RunResult r = run_alnkit({"mpileup", cut});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[mpileup] truncated or corrupt input.\n[mpileup] failed to read " + cut + "\n"),
              std::string::npos)
        << r.err;
    const RunResult good = run_alnkit({"mpileup", full});
    // An empty output would pass the prefix check below, so it is ruled out first. The size check
    // then makes sure that something was lost.
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(good.out.rfind(r.out, 0), 0u) << "not a prefix of the full output";
    EXPECT_LT(r.out.size(), good.out.size());

    // Out of order, in the second input: two reads that reach the pileup
    // (not masked, not anomalous pairs) change places.
    std::vector<bam1Ptr> unsorted = copies(reads_);
    // 0x704 is unmapped, secondary, failed quality control and duplicate. A paired read must also
    // be a proper pair: flag 0 passes, flag 1 alone does not.
    auto plain = [&](size_t i) {
        const int f = unsorted[i]->core.flag;
        return !(f & 0x704) && (!(f & BAM_FPAIRED) || (f & BAM_FPROPER_PAIR));
    };
    // The two reads must also differ in position, or exchanging them would leave the file in
    // order.
    size_t first = 0, later = unsorted.size() / 2;
    while (!plain(first)) ++first;
    while (!plain(later) || unsorted[later]->core.pos == unsorted[first]->core.pos) ++later;
    std::swap(unsorted[first], unsorted[later]);
    const std::string bad = dir_.file("unsorted.bam");
    ASSERT_TRUE(write_bam(bad, genome_.refs, genome_.header_text(), unsorted));
    // The unsorted file comes second, so the message must name the input at fault and not simply
    // the first.
    r = run_alnkit({"mpileup", bam_b_, bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[mpileup] the input " + bad + " is not sorted by coordinate\n"), std::string::npos) << r.err;

    // A record naming a reference the header does not have.
    std::vector<bam1Ptr> outside = copies(reads_);
    // Reference number 7 lies past the end of the header's list. The record is appended last, so
    // reading gets through the valid ones first.
    outside.push_back(make_bam("x", 0, 7, 10, 60, "5M", -1, -1, 0, "ACGTA", "IIIII"));
    const std::string invalid = dir_.file("invalid.bam");
    ASSERT_TRUE(write_bam(invalid, genome_.refs, genome_.header_text(), outside));
    r = run_alnkit({"mpileup", invalid});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[mpileup] invalid record 'x'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[mpileup] failed to read " + invalid + "\n"), std::string::npos) << r.err;
}

TEST_F(MpileupInputs, FailedWritesAreErrors) {
    // Enough columns to fill a pipe that nobody reads any more.
    std::vector<bam1Ptr> recs;
    // Starts every 10 bases with 50 bases each cover positions 1 to 200040 without a gap. Even at
    // a dozen bytes a line that is over 2 MB of text, far more than a pipe buffers.
    for (int i = 0; i < 20000; ++i)
        recs.push_back(make_bam("w" + std::to_string(i), 0, 0, i * 10, 60, "50M", -1, -1, 0,
                                pseudo_random_bases(static_cast<unsigned>(i), 50), std::string(50, 'I')));
    const std::string big = dir_.file("big.bam");
    ASSERT_TRUE(write_bam(big, {{"chr1", 200100}}, "@SQ\tSN:chr1\tLN:200100\n", recs));
    const std::string cmd = alnkit_command_line({"mpileup", big});
    // On Linux every write to /dev/full fails with "no space left on device".
    RunResult r = run_shell(cmd + " > /dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[mpileup] failed to write the output"), std::string::npos) << r.err;
    // head leaves after 10 bytes, which breaks the pipe. A pipeline returns the status of its last
    // command, so the braces save mpileup's own status to a file. The expected 1 also means that
    // the program sees a failed write and is not killed by SIGPIPE, for which the shell would
    // report 141.
    r = run_shell("{ " + cmd + "; echo $? > " + dir_.file("status") + "; } | head -c 10 > /dev/null");
    EXPECT_EQ(read_file(dir_.file("status")), "1\n");
}

}  // namespace
