// End-to-end tests of `alnkit targetcut` on BAM files built at test time:
// covered stretches become regions once they pay for the entry penalty.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

struct Block {
    int beg, end;  // 0-based half-open coverage, by 100-base reads every 10 bases
};

class TargetcutTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A reference without long repeats, so that BAQ leaves the reads alone.
        uint32_t x = 12345;
        for (int i = 0; i < 20000; ++i) {
            x = x * 1103515245u + 12345u;
            ref_ += "ACGT"[x >> 16 & 3];
        }
    }
    // A BAM of reads that match the reference at quality 30 over the blocks
    // of one 20 kb reference (and an uncovered second reference).
    std::string bam(const std::vector<Block> &blocks) {
        std::string sam = "@SQ\tSN:t1\tLN:20000\n@SQ\tSN:t2\tLN:500\n";
        int k = 0;
        for (const Block &b : blocks)
            for (int p = b.beg; p + 100 <= b.end; p += 10)
                sam += "r" + std::to_string(k++) + "\t0\tt1\t" + std::to_string(p + 1) + "\t60\t100M\t*\t0\t0\t" +
                       ref_.substr(static_cast<size_t>(p), 100) + "\t" + std::string(100, '?') + "\n";
        const std::string in = dir_.file("in.sam"), out = dir_.file("in.bam");
        write_file(in, sam);
        EXPECT_EQ(run_alnkit({"view", "-S", "-b", "-o", out, in}).status, 0);
        return out;
    }
    // The region, CIGAR and bases of each line; the qualities checked apart.
    std::vector<std::string> regions(const std::string &out) {
        std::vector<std::string> r;
        size_t p = 0;
        while (p < out.size()) {
            const size_t nl = out.find('\n', p);
            const std::string line = out.substr(p, nl - p);
            p = nl + 1;
            std::vector<std::string> f;
            size_t q = 0;
            for (size_t t; (t = line.find('\t', q)) != std::string::npos; q = t + 1) f.push_back(line.substr(q, t - q));
            f.push_back(line.substr(q));
            EXPECT_EQ(f.size(), 11u) << line;
            if (f.size() != 11) continue;
            EXPECT_EQ(f[9].size(), f[10].size());
            EXPECT_EQ(f[1] + f[4] + f[6] + f[7] + f[8], "060*00");
            const int beg = std::stoi(f[3]) - 1;
            // Where the consensus first differs from the reference.
            size_t diff = 0;
            while (diff < f[9].size() && f[9][diff] == ref_[static_cast<size_t>(beg) + diff]) ++diff;
            r.push_back(f[0] + " " + f[2] + ":" + f[3] + " " + f[5] + " " + std::to_string(diff));
        }
        return r;
    }
    TempDir dir_;
    std::string ref_;
};


TEST_F(TargetcutTest, RegionsPayForTheirEntry) {
    struct Case {
        const char *name;
        std::vector<Block> blocks;
        std::vector<std::string> args;
        std::vector<std::string> regions;
    };
    // Scores start level in both states, so a region may reach back to the
    // second position when that is cheaper than paying the entry; blocks
    // start late enough for the entry to be cheaper.
    const std::vector<Case> cases = {
        {"one_block", {{5000, 8000}}, {}, {"t1:5001-8000 t1:5001 3000M 3000"}},
        // A short gap costs less than entering again: one region across it.
        {"short_gap", {{5000, 8000}, {10000, 13000}}, {}, {"t1:5001-13000 t1:5001 8000M 3000"}},
        {"long_gap", {{5000, 8000}, {12100, 15100}}, {},
         {"t1:5001-8000 t1:5001 3000M 3000", "t1:12101-15100 t1:12101 3000M 3000"}},
        // 6 per covered position: 2000 positions do not pay 14000, 500 pay 1000.
        {"too_short", {{5000, 7000}}, {}, {}},
        {"cheap_entry", {{5000, 5500}, {7500, 8000}}, {"-i", "1000"},
         {"t1:5001-5500 t1:5001 500M 500", "t1:7501-8000 t1:7501 500M 500"}},
        // The first position of a chromosome is never in a region.
        {"from_the_start", {{0, 3000}}, {}, {"t1:2-3000 t1:2 2999M 2999"}},
        // With uncovered positions free in a target, the whole chromosome
        // but its first position is one.
        {"free_gaps", {{5000, 8000}}, {"-0", "0"}, {"t1:2-20000 t1:2 19999M 0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"targetcut"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(bam(c.blocks));
        const RunResult r = run_alnkit(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(regions(r.out), c.regions) << r.out.substr(0, 200);
    }
}

TEST_F(TargetcutTest, ConsensusBasesAndQualities) {
    const RunResult r = run_alnkit({"targetcut", bam({{5000, 6500}, {7500, 9500}})});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t tab = r.out.rfind('\t'), tab2 = r.out.rfind('\t', tab - 1);
    const std::string bases = r.out.substr(tab2 + 1, tab - tab2 - 1);
    const std::string quals = r.out.substr(tab + 1, r.out.size() - tab - 2);
    ASSERT_EQ(bases.size(), 4500u);
    // Covered positions call the reads' bases, deep ones at the highest
    // quality; the gap has no usable base: N at quality 0.
    EXPECT_EQ(bases.substr(0, 1500), ref_.substr(5000, 1500));
    EXPECT_EQ(bases.substr(1500, 1000), std::string(1000, 'N'));
    EXPECT_EQ(bases.substr(2500), ref_.substr(7500, 2000));
    EXPECT_EQ(quals.substr(1500, 1000), std::string(1000, '!'));
    EXPECT_EQ(quals.substr(100, 300), std::string(300, '`'));
    EXPECT_GT(quals[0], '!');
}

TEST_F(TargetcutTest, ReferenceForBaqAndFailures) {
    const std::string in = bam({{5000, 8000}});
    write_file(dir_.file("ref.fa"), ">t1\n" + ref_ + "\n>t2\n" + ref_.substr(0, 500) + "\n");
    RunResult r = run_alnkit({"targetcut", "-f", dir_.file("ref.fa"), in});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(regions(r.out), std::vector<std::string>{"t1:5001-8000 t1:5001 3000M 3000"});

    // A FASTA that cannot be loaded is reported and the run goes on.
    r = run_alnkit({"targetcut", "-f", dir_.file("none.fa"), in});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("[main_cut_target] fail to load the fasta index.\n"), std::string::npos);

    r = run_alnkit({"targetcut"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Usage: alnkit targetcut [-Q minQ] [-i inPen] [-0 em0] [-1 em1] [-2 em2] [-f ref] <in.bam>\n");
    EXPECT_EQ(run_alnkit({"targetcut", dir_.file("none.bam")}).status, 1);

    const std::string whole = read_file(in);
    write_file(dir_.file("cut.bam"), whole.substr(0, whole.size() / 2));
    r = run_alnkit({"targetcut", dir_.file("cut.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
    EXPECT_EQ(run_alnkit({"targetcut", "-o", "x", "-Q", "20", in}).status, 0);
    EXPECT_EQ(run_shell(alnkit_command_line({"targetcut", in}) + " > /dev/full").status, 1);
}

}  // namespace
