// Reads whose stored sequence does not match their CIGAR (none stored, too
// few, too many, or a CIGAR whose query length only matches modulo 2^32)
// through every command that piles up columns. Such a read covers its
// positions and counts where reads are counted, and adds nothing where a
// base or a quality is needed: each command's output is compared with its
// output for the same well-formed reads without it (or, for the viewer,
// with a read of N bases of quality 0 in its place). Under the sanitizer
// build any byte read outside a record ends the command.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/bam_fixture.h"
#include "support/run.h"

namespace {

constexpr int kRefLen = 1000;
const std::string kHeader = "@SQ\tSN:c0\tLN:1000\n@RG\tID:g\tSM:s\n";

// 16 insertions of 2^28 - 1 bases: with 26 more query bases the CIGAR's
// query length is 2^32 + 10, which a 32-bit sum takes for 10.
std::string wrapping_cigar() {
    std::string c = "10M";
    for (int i = 0; i < 16; ++i) c += "268435455I";
    return c + "16M";
}

struct BadRead {
    const char *what;
    std::string cigar, seq;
    int span;       // reference positions the read covers
    bool drawable;  // whether a read of N bases can stand in for it in the viewer
};

const std::vector<BadRead> &bad_reads() {
    static const std::vector<BadRead> reads = {
        {"no sequence", "10M", "*", 10, true},
        {"shorter sequence", "10M", "ACGT", 10, true},
        {"longer sequence", "4M", "ACGTACGTAC", 4, true},
        {"query length past 32 bits", wrapping_cigar(), "ACGTACGTAC", 26, false},
    };
    return reads;
}

// Twelve 40-base reads from 110 on, half of them with two linked
// differences (at 150 and 160, where they reach), so that every command
// has something to say.
std::vector<bam1Ptr> good_reads(const std::string &ref) {
    std::vector<bam1Ptr> reads;
    for (int i = 0; i < 12; ++i) {
        const int pos = 110 + 2 * i;
        std::string seq = ref.substr(pos, 40);
        if (i % 2) {
            if (150 < pos + 40) seq[150 - pos] = ref[150] == 'A' ? 'C' : 'A';
            if (160 < pos + 40) seq[160 - pos] = ref[160] == 'G' ? 'T' : 'G';
        }
        reads.push_back(make_bam("g" + std::to_string(i), i % 3 ? 0 : BAM_FREVERSE, 0, pos, 60, "40M", -1, -1, 0, seq,
                                 std::string(40, 'I'), aux_z("RG", "g")));
    }
    return reads;
}

class ReadsWithoutBasesFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ref_ = pseudo_random_bases(29, kRefLen);
        fa_ = dir_.file("ref.fa");
        write_file(fa_, ">c0\n" + ref_ + "\n");
        ASSERT_EQ(run_alnkit({"faidx", fa_}).status, 0);
        bg_ = bam("bg", nullptr);
    }

    // The good reads and, when given, one more read at 120 (inside them).
    std::string bam(const std::string &name, bam1Ptr extra) {
        std::vector<bam1Ptr> reads = good_reads(ref_);
        if (extra) reads.insert(reads.begin() + 6, std::move(extra));  // the last good read at or before 120
        const std::string path = dir_.file(name + ".bam");
        EXPECT_TRUE(write_bam(path, {{"c0", kRefLen}}, kHeader, reads));
        EXPECT_EQ(run_alnkit({"index", path}).status, 0);
        return path;
    }

    std::string run(const std::vector<std::string> &args) {
        const RunResult r = run_alnkit(args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        return r.out;
    }

    TempDir dir_;
    std::string ref_, fa_, bg_;
};

// Position -> depth column of `depth`'s output.
std::map<int, int> depths(const std::string &out) {
    std::map<int, int> d;
    size_t p = 0;
    while (p < out.size()) {
        const size_t nl = out.find('\n', p);
        const std::string line = out.substr(p, nl - p);
        const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        d[std::stoi(line.substr(t1 + 1, t2 - t1 - 1))] = std::stoi(line.substr(t2 + 1));
        p = nl + 1;
    }
    return d;
}

int query_length_of(const std::string &cigar) {
    const std::vector<uint32_t> words = parse_cigar(cigar);
    bam1_core_t core{};
    core.n_cigar = static_cast<uint32_t>(words.size());
    return bam_cigar2qlen(&core, words.data());
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    for (size_t p = 0, nl; p < text.size(); p = nl + 1) {
        nl = text.find('\n', p);
        out.push_back(text.substr(p, nl - p));
    }
    return out;
}

class ReadsWithoutBases : public ReadsWithoutBasesFixture, public ::testing::WithParamInterface<BadRead> {};

TEST_P(ReadsWithoutBases, EveryConsumerCountsTheReadAndReadsNoBaseOfIt) {
    const BadRead &c = GetParam();
    const std::string bed = dir_.file("all.bed");
    write_file(bed, "c0\t0\t1000\n");
    const std::map<int, int> bg_depth = depths(run({"depth", bg_}));
    const int bg_sum = std::stoi(run({"bedcov", bed, bg_}).substr(10));
    // Commands whose output the read must not change.
    const std::vector<std::vector<std::string>> unchanged = {
        {"depth", "-q", "30"}, {"phase"}, {"targetcut"}, {"mpileup", "-f", fa_}, {"mpileup", "--vcf", "-f", fa_}};
    auto with_input = [](std::vector<std::string> cmd, const std::string &in) {
        cmd.push_back(in);
        return cmd;
    };
    std::vector<std::string> bg_out;
    for (const auto &cmd : unchanged) bg_out.push_back(run(with_input(cmd, bg_)));
    const std::vector<std::string> bg_md = lines_of(run({"calmd", bg_, fa_}));
    const std::string qual = c.seq == "*" ? "*" : std::string(c.seq.size(), 'I');
    const std::string in = bam("with", make_bam("bad", 0, 0, 120, 60, c.cigar, -1, -1, 0, c.seq, qual,
                                                aux_z("RG", "g")));

    // Coverage: one more read over its span, in depth (without a base
    // quality filter) and in bedcov.
    std::map<int, int> want = bg_depth;
    for (int p = 121; p < 121 + c.span; ++p) ++want[p];
    EXPECT_EQ(depths(run({"depth", in})), want);
    EXPECT_EQ(run({"bedcov", bed, in}), "c0\t0\t1000\t" + std::to_string(bg_sum + c.span) + "\n");

    // Bases and qualities: nothing.
    for (size_t k = 0; k < unchanged.size(); ++k) {
        SCOPED_TRACE(unchanged[k][0] + (unchanged[k].size() > 1 ? " " + unchanged[k][1] : ""));
        EXPECT_EQ(run(with_input(unchanged[k], in)), bg_out[k]);
    }

    // calmd leaves the read as it is and the others as without it.
    std::vector<std::string> md = lines_of(run({"calmd", in, fa_}));
    const std::vector<std::string> view = lines_of(run({"view", in}));
    auto bad_line = [](const std::vector<std::string> &lines) {
        return std::find_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("bad\t", 0) == 0; });
    };
    const auto md_bad = bad_line(md), view_bad = bad_line(view);
    ASSERT_NE(md_bad, md.end());
    ASSERT_NE(view_bad, view.end());
    EXPECT_EQ(*md_bad, *view_bad);
    md.erase(md_bad);
    EXPECT_EQ(md, bg_md);

    // The viewer draws it as a read of N bases of quality 0.
    std::string n_in;
    if (c.drawable) {
        const int l = query_length_of(c.cigar);
        n_in = bam("n", make_bam("bad", 0, 0, 120, 60, c.cigar, -1, -1, 0, std::string(l, 'N'),
                                 std::string(l, '!'), aux_z("RG", "g")));
    }
    for (const char *mode : {"T", "H"}) {
        SCOPED_TRACE(mode);
        const std::vector<std::string> args = {"-d", mode, "-p", "c0:111"};
        auto view_of = [&](const std::string &bam) {
            std::vector<std::string> all = {"tview"};
            all.insert(all.end(), args.begin(), args.end());
            all.push_back(bam);
            all.push_back(fa_);
            const RunResult r = run_shell("COLUMNS=60 " + alnkit_command_line(all));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            return r.out;
        };
        const std::string drawn = view_of(in);
        if (c.drawable) {
            EXPECT_EQ(drawn, view_of(n_in));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadsWithoutBases, ::testing::ValuesIn(bad_reads()), [](const auto &info) {
    std::string name = info.param.what;
    for (char &ch : name)
        if (ch == ' ') ch = '_';
    return name;
});

// The smallest case: a mapped read with SEQ and QUAL "*" covers ten
// positions at depth 1; asked for base quality 30, it has none.
TEST_F(ReadsWithoutBasesFixture, DepthOfAReadWithoutSequence) {
    const std::string sam = dir_.file("min.sam"), in = dir_.file("min.bam");
    write_file(sam, "@SQ\tSN:c0\tLN:1000\nr1\t0\tc0\t1\t60\t10M\t*\t0\t0\t*\t*\n");
    ASSERT_EQ(run_alnkit({"view", "-Sb", "-o", in, sam}).status, 0);
    std::string ones, zeros;
    for (int p = 1; p <= 10; ++p) {
        ones += "c0\t" + std::to_string(p) + "\t1\n";
        zeros += "c0\t" + std::to_string(p) + "\t0\n";
    }
    EXPECT_EQ(run({"depth", in}), ones);
    EXPECT_EQ(run({"depth", "-q", "30", in}), zeros);
    EXPECT_EQ(run({"depth", "-q", "1", in}), zeros);
}

}  // namespace
