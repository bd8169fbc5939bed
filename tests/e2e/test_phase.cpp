// End-to-end tests of `alnkit phase` on a diploid sample simulated at test
// time: two haplotypes that differ at known sites, reads drawn from each.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

// Markers linked by reads in two sets, and one site no read links to any
// other.
const std::vector<int> kSet1 = {100, 110, 120, 130, 140, 150, 160, 170, 180, 190};
const std::vector<int> kSet2 = {2000, 2040, 2080};
const int kLonely = 2600;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
    return f;
}

class PhaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        uint32_t x = 99;
        for (int i = 0; i < 3000; ++i) {
            x = x * 1103515245u + 12345u;
            ref_ += "ACGT"[x >> 16 & 3];
        }
        hap_[0] = hap_[1] = ref_;
        std::vector<int> sites = kSet1;
        sites.insert(sites.end(), kSet2.begin(), kSet2.end());
        sites.push_back(kLonely);
        // Alternate alleles between the haplotypes: marker m carries the
        // other base on haplotype m % 2.
        for (size_t m = 0; m < sites.size(); ++m)
            hap_[m % 2][static_cast<size_t>(sites[m])] = other(ref_[static_cast<size_t>(sites[m])]);
        auto add = [&](const std::string &name, int pos, const std::string &seq) {
            reads_.push_back({pos, name + "\t0\tc1\t" + std::to_string(pos + 1) + "\t60\t" +
                                       std::to_string(seq.size()) + "M\t*\t0\t0\t" + seq + "\t" +
                                       std::string(seq.size(), '?')});
        };
        int k = 0;
        for (const auto &[from, to] : std::vector<std::pair<int, int>>{{20, 300}, {1920, 2150}, {2520, 2650}})
            for (int p = from; p < to; p += 5, ++k)
                add("r" + std::to_string(k), p, hap_[k % 2].substr(static_cast<size_t>(p), 100));
        // A chimera: haplotype 0 over six markers, then haplotype 1 over four.
        add("chim", 100, hap_[0].substr(100, 60) + hap_[1].substr(160, 40));
        // Two markers of one haplotype and one of the other: ambiguous.
        add("amb", 100, hap_[0].substr(100, 20) + hap_[1].substr(120, 10));
        std::stable_sort(reads_.begin(), reads_.end());
        std::string sam = "@SQ\tSN:c1\tLN:3000\n";
        for (const auto &r : reads_) sam += r.second + "\n";
        write_file(dir_.file("in.sam"), sam);
        bam_ = dir_.file("in.bam");
        ASSERT_EQ(run_alnkit({"view", "-S", "-b", "-o", bam_, dir_.file("in.sam")}).status, 0);
    }
    static char other(char b) { return "CGTA"[std::string("ACGT").find(b)]; }
    // The allele0 column of a set's marker lines must spell one haplotype.
    void expect_one_haplotype(const std::vector<std::vector<std::string>> &markers, const std::vector<int> &sites) {
        ASSERT_EQ(markers.size(), sites.size());
        std::string a0, h0, h1;
        for (size_t i = 0; i < sites.size(); ++i) {
            EXPECT_EQ(markers[i][3], std::to_string(sites[i] + 1));
            a0 += markers[i][4];
            h0 += hap_[0][static_cast<size_t>(sites[i])];
            h1 += hap_[1][static_cast<size_t>(sites[i])];
        }
        EXPECT_TRUE(a0 == h0 || a0 == h1) << a0 << " vs " << h0 << " / " << h1;
    }
    // The names of the reads of a BAM file, with the count of each.
    std::map<std::string, int> names_in(const std::string &bam) {
        const RunResult r = run_alnkit({"view", bam});
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, int> n;
        for (const auto &l : lines_of(r.out)) ++n[fields(l)[0]];
        return n;
    }
    TempDir dir_;
    std::string ref_, hap_[2], bam_;
    std::vector<std::pair<int, std::string>> reads_;
};

TEST_F(PhaseTest, ReportsEachSetInPhase) {
    const RunResult r = run_alnkit({"phase", bam_});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 20u);
    EXPECT_EQ(lines[0], "CC");
    EXPECT_EQ(lines[1], "CC\tDescriptions:");
    std::vector<std::string> ps;
    std::vector<std::vector<std::vector<std::string>>> sets(1);
    std::map<std::string, std::vector<std::string>> ev_by_start;
    for (const auto &l : lines) {
        const auto f = fields(l);
        if (f[0] == "PS") ps.push_back(l);
        if (f[0] == "M1" || f[0] == "M0") sets.back().push_back(f);
        if (f[0] == "//") sets.emplace_back();
        if (f[0] == "EV") ev_by_start[f.back()].push_back(l);
    }
    EXPECT_EQ(ps, (std::vector<std::string>{"PS\tc1\t101\t191", "PS\tc1\t2001\t2081", "PS\tc1\t2601\t2601"}));
    ASSERT_EQ(sets.size(), 4u);
    expect_one_haplotype(sets[0], kSet1);
    expect_one_haplotype(sets[1], kSet2);
    // The lonely site: one M0 line, no evidence; marker numbers run on
    // across the sets of the chromosome.
    ASSERT_EQ(sets[2].size(), 1u);
    EXPECT_EQ(sets[2][0][0], "M0");
    EXPECT_EQ(sets[2][0][6], "14");
    EXPECT_EQ(sets[1][2][6], "13");
    // The chimera is split: it agrees with one haplotype over six markers
    // and the other over four.
    bool chimera_flipped = false;
    for (const auto &l : lines)
        if (l.find("\tYF:i:1\t") != std::string::npos) chimera_flipped = l.find("YI:i:6\tYO:i:4") != std::string::npos;
    EXPECT_TRUE(chimera_flipped);

    // -F leaves it whole.
    const RunResult f = run_alnkit({"phase", "-F", bam_});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out.find("\tYF:i:1\t"), std::string::npos);
}

TEST_F(PhaseTest, SplitFilesHoldEveryReadOnce) {
    for (const bool drop_ambiguous : {false, true}) {
        SCOPED_TRACE(drop_ambiguous);
        const std::string pre = dir_.file(drop_ambiguous ? "a" : "b");
        std::vector<std::string> args = {"phase", "-b", pre};
        if (drop_ambiguous) args.push_back("-A");
        args.push_back(bam_);
        const RunResult r = run_alnkit(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto h0 = names_in(pre + ".0.bam"), h1 = names_in(pre + ".1.bam"), ch = names_in(pre + ".chimera.bam");
        std::map<std::string, int> all;
        for (const auto *m : {&h0, &h1, &ch})
            for (const auto &[n, c] : *m) all[n] += c;
        EXPECT_EQ(all.size(), reads_.size());
        for (const auto &[n, c] : all) EXPECT_EQ(c, 1) << n;
        EXPECT_EQ(ch.count("chim"), 1u);
        EXPECT_EQ(ch.count("amb"), drop_ambiguous ? 1u : 0u);
        // Reads of one haplotype that cover markers of the first set share
        // a file (reads past its last marker have no phase).
        std::set<int> files_of_hap[2];
        for (int k = 2; k < 30; ++k) {
            const std::string name = "r" + std::to_string(k);
            files_of_hap[k % 2].insert(h0.count(name) ? 0 : h1.count(name) ? 1 : 2);
        }
        EXPECT_EQ(files_of_hap[0].size(), 1u);
        EXPECT_EQ(files_of_hap[1].size(), 1u);
        EXPECT_NE(*files_of_hap[0].begin(), *files_of_hap[1].begin());
    }
}

TEST_F(PhaseTest, SiteListsAndDepth) {
    write_file(dir_.file("sites"), "c1 101\nc1\t131 extra words\nchrX 5\nc1 2601\n");
    // With -e only the listed sites are markers.
    RunResult r = run_alnkit({"phase", "-l", dir_.file("sites"), "-e", bam_});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> ps;
    for (const auto &l : lines_of(r.out))
        if (l.rfind("PS\t", 0) == 0) ps.push_back(l);
    EXPECT_EQ(ps, (std::vector<std::string>{"PS\tc1\t101\t131", "PS\tc1\t2601\t2601"}));
    // Columns deeper than -D give nothing.
    r = run_alnkit({"phase", "-D", "5", bam_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("PS\t"), std::string::npos);
}

TEST_F(PhaseTest, Failures) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string message;
    };
    write_file(dir_.file("x.0.bam"), read_file(bam_));
    const std::string whole = read_file(bam_);
    write_file(dir_.file("cut.bam"), whole.substr(0, whole.size() / 2));
    const std::vector<Case> cases = {
        {"usage", {}, "Usage:   alnkit phase [options] <in.bam>\n"},
        {"k_too_small", {"-k", "1", bam_}, "-k"},
        {"k_too_large", {"-k", "17", bam_}, "-k"},
        {"depth", {"-D", "0", bam_}, "-D"},
        {"missing_input", {dir_.file("none.bam")}, "none.bam"},
        {"missing_list", {"-l", dir_.file("none.txt"), bam_}, "none.txt"},
        {"output_is_input", {"-b", dir_.file("x"), dir_.file("x.0.bam")}, "refusing"},
        {"unwritable_prefix", {"-b", dir_.file("no/such/dir"), bam_}, "fail to create"},
        {"truncated", {dir_.file("cut.bam")}, "truncated"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"phase"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = run_alnkit(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(dir_.file("x.0.bam")), whole);
    EXPECT_FALSE(std::ifstream(dir_.file("x.1.bam")).good());
    EXPECT_EQ(run_shell(alnkit_command_line({"phase", bam_}) + " > /dev/full").status, 1);
}

}  // namespace
