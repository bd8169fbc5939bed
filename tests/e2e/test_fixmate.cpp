// End-to-end tests of `alnkit fixmate`: mate fields, template lengths, mate
// flag bits and the CT tag for each kind of pair; -r; a second run over its
// own output; refused, damaged and unwritable files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bam/bam.h"
#include "e2e/rewrite_fixture.h"
#include "support/bam_fixture.h"
#include "support/run.h"

namespace {

const std::string kHeader = "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:1000\n";

// One SAM line without bases; mate fields and template length are left for
// fixmate to fill in.
std::string rec(const std::string &name, int flag, const std::string &ref, int pos, const std::string &cigar,
                const std::string &mate = "*\t0\t0", const std::string &tags = "") {
    return name + "\t" + std::to_string(flag) + "\t" + ref + "\t" + std::to_string(pos) + "\t60\t" + cigar + "\t" +
           mate + "\t*\t*" + (tags.empty() ? "" : "\t" + tags) + "\n";
}
std::string rec_mc(const std::string &name, int flag, const std::string &ref, int pos, const std::string &cigar,
                   const std::string &mc) {
    return rec(name, flag, ref, pos, cigar, "*\t0\t0", "MC:Z:" + mc);
}

// "name flag ref pos mref mpos isize", then the CT value and "MC=" the MC
// value when there are.
std::vector<std::string> mate_fields(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &l : lines) {
        const std::vector<std::string> f = sam_fields(l);
        std::string s = f[0] + " " + f[1] + " " + f[2] + " " + f[3] + " " + f[6] + " " + f[7] + " " + f[8];
        for (size_t i = 11; i < f.size(); ++i)
            if (f[i].rfind("CT:Z:", 0) == 0) s += " " + f[i].substr(5);
        for (size_t i = 11; i < f.size(); ++i)
            if (f[i].rfind("MC:Z:", 0) == 0) s += " MC=" + f[i].substr(5);
        out.push_back(s);
    }
    return out;
}

struct FixCase {
    const char *name;
    std::vector<std::string> opts;
    std::string records;
    std::vector<std::string> expected;
};

const FixCase kCases[] = {
    // 5' ends 100 and 350 (1-based): template lengths +-250; the forward
    // read learns that its mate is reversed.
    {"forward_then_reverse",
     {},
     rec("p", 65, "chr1", 100, "50M") + rec("p", 145, "chr1", 300, "50M"),
     {"p 97 chr1 100 = 300 250 1F50M150T2R50M", "p 145 chr1 300 = 100 -250"}},
    {"both_forward",
     {},
     rec("q", 65, "chr1", 100, "50M") + rec("q", 129, "chr1", 200, "50M"),
     {"q 65 chr1 100 = 200 100 1F50M50T2F50M", "q 129 chr1 200 = 100 -100"}},
    {"both_reverse",
     {},
     rec("q", 81, "chr1", 100, "50M") + rec("q", 145, "chr1", 200, "10S40M"),
     {"q 113 chr1 100 = 200 90 1R50M50T2R10S40M", "q 177 chr1 200 = 100 -90"}},
    // The leftmost read is the second of the pair, reversed, and overlaps
    // its mate: a negative gap.
    {"reverse_second_overlapping",
     {},
     rec("o", 145, "chr1", 100, "50M") + rec("o", 65, "chr1", 120, "30M"),
     {"o 145 chr1 100 = 120 -30 2R50M-30T1F30M", "o 97 chr1 120 = 100 30"}},
    // Same start: the pending (earlier) record is the leftmost.
    {"same_start",
     {},
     rec("s", 129, "chr1", 100, "20M5D20M") + rec("s", 81, "chr1", 100, "50M"),
     {"s 161 chr1 100 = 100 50 2F20M5D20M-45T1R50M", "s 81 chr1 100 = 100 -50"}},
    {"across_references",
     {},
     rec("x", 67, "chr1", 100, "50M") + rec("x", 147, "chr2", 300, "50M"),
     {"x 99 chr1 100 chr2 300 0", "x 147 chr2 300 chr1 100 0"}},
    // The unmapped mate is placed at its mate's position; the mapped one
    // learns that its mate is unmapped and is no longer a proper pair.
    {"one_mate_unmapped",
     {},
     rec("u", 67, "chr1", 100, "50M") + rec("u", 133, "chr1", 100, "*"),
     {"u 73 chr1 100 = 100 0 1F50M-50T2F", "u 133 chr1 100 = 100 0"}},
    // Unplaced records pass unchanged and leave the pending record alone.
    {"both_unplaced",
     {},
     rec("n", 77, "*", 0, "*") + rec("n", 141, "*", 0, "*"),
     {"n 77 * 0 * 0 0", "n 141 * 0 * 0 0"}},
    {"second_unplaced",
     {},
     rec("w", 65, "chr1", 100, "50M") + rec("w", 133, "*", 0, "*") + rec("z", 0, "chr1", 500, "50M"),
     {"w 133 * 0 * 0 0", "w 73 chr1 100 * 0 0", "z 0 chr1 500 * 0 0"}},
    {"single_record",
     {},
     rec("s", 99, "chr1", 100, "50M", "=\t300\t250"),
     {"s 73 chr1 100 * 0 0"}},
    {"three_with_one_name",
     {},
     rec("t", 65, "chr1", 100, "50M") + rec("t", 129, "chr1", 200, "50M") + rec("t", 65, "chr1", 300, "50M") +
         rec("v", 0, "chr1", 400, "50M"),
     {"t 65 chr1 100 = 200 100 1F50M50T2F50M", "t 129 chr1 200 = 100 -100", "t 73 chr1 300 * 0 0",
      "v 0 chr1 400 * 0 0"}},
    // A read that runs past the end of its reference counts as unmapped.
    {"past_reference_end",
     {},
     rec("e", 65, "chr1", 900, "50M") + rec("e", 145, "chr1", 980, "50M"),
     {"e 105 chr1 900 = 980 0 1F50M30T2R50M", "e 149 chr1 980 = 900 0"}},
    {"secondary_kept",
     {},
     rec("a", 65, "chr1", 100, "50M") + rec("a", 321, "chr1", 150, "50M") + rec("a", 129, "chr1", 200, "50M") +
         rec("b", 4, "*", 0, "*") + rec("m", 4, "chr1", 300, "*"),
     {"a 321 chr1 150 * 0 0", "a 65 chr1 100 = 200 100 1F50M50T2F50M", "a 129 chr1 200 = 100 -100",
      "b 4 * 0 * 0 0", "m 4 chr1 300 * 0 0"}},
    {"remove_reads",
     {"-r"},
     rec("a", 65, "chr1", 100, "50M") + rec("a", 321, "chr1", 150, "50M") + rec("a", 129, "chr1", 200, "50M") +
         rec("b", 4, "*", 0, "*") + rec("m", 4, "chr1", 300, "*"),
     {"a 65 chr1 100 = 200 100 1F50M50T2F50M", "a 129 chr1 200 = 100 -100", "m 4 chr1 300 * 0 0"}},
    // Supplementary alignments (0x800) of a chimeric read, before, between
    // and after the mates: passed through unchanged, never taken as the
    // mate, kept by -r.
    {"supplementary_before",
     {},
     rec("c", 2113, "chr2", 500, "30H20M") + rec("c", 65, "chr1", 100, "50M") + rec("c", 145, "chr1", 300, "50M"),
     {"c 2113 chr2 500 * 0 0", "c 97 chr1 100 = 300 250 1F50M150T2R50M", "c 145 chr1 300 = 100 -250"}},
    {"supplementary_between",
     {"-r"},
     rec("c", 65, "chr1", 100, "50M") + rec("c", 2193, "chr2", 500, "20M30H") + rec("c", 145, "chr1", 300, "50M"),
     {"c 2193 chr2 500 * 0 0", "c 97 chr1 100 = 300 250 1F50M150T2R50M", "c 145 chr1 300 = 100 -250"}},
    {"supplementary_after",
     {},
     rec("c", 65, "chr1", 100, "50M") + rec("c", 145, "chr1", 300, "50M") + rec("c", 2129, "chr2", 500, "20M30S") +
         rec("d", 65, "chr1", 600, "50M") + rec("d", 2129, "chr2", 700, "20M30S"),
     {"c 97 chr1 100 = 300 250 1F50M150T2R50M", "c 145 chr1 300 = 100 -250", "c 2129 chr2 500 * 0 0",
      "d 2129 chr2 700 * 0 0", "d 73 chr1 600 * 0 0"}},
    // MC follows the mate: replaced from the mate's CIGAR, removed when the
    // mate is unmapped or absent; -m adds it wherever the mate is mapped.
    {"mate_cigar_replaced",
     {},
     rec_mc("p", 65, "chr1", 100, "50M", "10M") + rec_mc("p", 145, "chr1", 300, "5S45M", "99M"),
     {"p 97 chr1 100 = 300 245 1F50M150T2R5S45M MC=5S45M", "p 145 chr1 300 = 100 -245 MC=50M"}},
    {"mate_cigar_removed",
     {},
     rec_mc("u", 67, "chr1", 100, "50M", "50M") + rec_mc("u", 133, "chr1", 100, "*", "50M") +
         rec_mc("s", 65, "chr1", 400, "50M", "50M"),
     {"u 73 chr1 100 = 100 0 1F50M-50T2F", "u 133 chr1 100 = 100 0 MC=50M", "s 73 chr1 400 * 0 0"}},
    {"mate_cigar_added",
     {"-m"},
     rec("p", 65, "chr1", 100, "50M") + rec("p", 145, "chr2", 300, "3H47M") + rec("u", 67, "chr1", 100, "50M") +
         rec("u", 133, "chr1", 100, "*") + rec("s", 65, "chr1", 400, "50M") + rec("t", 2113, "chr1", 500, "20M"),
     {"p 97 chr1 100 chr2 300 0 MC=3H47M", "p 145 chr2 300 chr1 100 0 MC=50M", "u 73 chr1 100 = 100 0 1F50M-50T2F",
      "u 133 chr1 100 = 100 0 MC=50M", "t 2113 chr1 500 * 0 0", "s 73 chr1 400 * 0 0"}},
};

class Fixmate : public testing::TestWithParam<FixCase> {};

TEST_P(Fixmate, RewritesMateFields) {
    const FixCase &c = GetParam();
    TempDir dir;
    const std::string in = sam_to_bam(dir, "in", kHeader + c.records), out = dir.file("out.bam");
    std::vector<std::string> args = {"fixmate"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    args.push_back(in);
    args.push_back(out);
    const RunResult r = run_alnkit(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mate_fields(bam_lines(out)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Fixmate, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FixmateCommand, FewerThanTwoFilesPrintsUsage) {
    const RunResult r = run_alnkit({"fixmate", "-r", "in.bam"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Usage: alnkit fixmate <in.nameSrt.bam> <out.nameSrt.bam>\nOptions:\n"
              "       -r    remove unmapped reads and secondary alignments\n"
              "       -m    add the mate's CIGAR (MC tag) to every record whose mate is mapped\n");
}

// A second run over its own output changes nothing: the CT tag is replaced,
// not added again.
TEST(FixmateCommand, SecondRunGivesTheSameOutput) {
    TempDir dir;
    const std::string coord = dir.file("coord.bam"), byname = dir.file("byname");
    const std::string example = std::string(ALNKIT_SOURCE_DIR) + "/examples/example.sam";
    ASSERT_EQ(run_alnkit({"view", "-Sb", "-o", coord, example}).status, 0);
    ASSERT_EQ(run_alnkit({"sort", "-n", coord, byname}).status, 0);
    const std::string once = dir.file("once.bam"), twice = dir.file("twice.bam");
    ASSERT_EQ(run_alnkit({"fixmate", byname + ".bam", once}).status, 0);
    ASSERT_EQ(run_alnkit({"fixmate", once, twice}).status, 0);
    const std::vector<std::string> lines = bam_lines(twice);
    EXPECT_EQ(lines, bam_lines(once));
    size_t with_ct = 0;
    for (const std::string &l : lines) {
        const size_t first = l.find("\tCT:Z:");
        if (first == std::string::npos) continue;
        ++with_ct;
        EXPECT_EQ(l.find("\tCT:Z:", first + 1), std::string::npos) << l;
    }
    EXPECT_GT(with_ct, lines.size() / 3);
}

// MC tags only where asked for: without them in the input and without -m
// the output has none, and -m changes nothing but adding them (after a
// second run over its own output, still one each).
TEST(FixmateCommand, MateCigarOnlyWithDashM) {
    TempDir dir;
    const std::string coord = dir.file("coord.bam"), byname = dir.file("byname");
    const std::string example = std::string(ALNKIT_SOURCE_DIR) + "/examples/example.sam";
    ASSERT_EQ(run_alnkit({"view", "-Sb", "-o", coord, example}).status, 0);
    ASSERT_EQ(run_alnkit({"sort", "-n", coord, byname}).status, 0);
    const std::string plain = dir.file("plain.bam"), with_mc = dir.file("mc.bam"), again = dir.file("again.bam");
    ASSERT_EQ(run_alnkit({"fixmate", byname + ".bam", plain}).status, 0);
    ASSERT_EQ(run_alnkit({"fixmate", "-m", byname + ".bam", with_mc}).status, 0);
    ASSERT_EQ(run_alnkit({"fixmate", with_mc, again}).status, 0);
    const std::vector<std::string> lines = bam_lines(with_mc);
    EXPECT_EQ(bam_lines(again), lines);
    std::vector<std::string> stripped;
    size_t with_tag = 0;
    for (const std::string &l : lines) {
        const size_t at = l.find("\tMC:Z:");
        if (at == std::string::npos) {
            stripped.push_back(l);
            continue;
        }
        ++with_tag;
        const size_t end = l.find('\t', at + 1);
        EXPECT_EQ(l.find("\tMC:Z:", at + 1), std::string::npos) << l;
        stripped.push_back(l.substr(0, at) + (end == std::string::npos ? "" : l.substr(end)));
    }
    EXPECT_GT(with_tag, lines.size() / 2);
    for (const std::string &l : bam_lines(plain)) EXPECT_EQ(l.find("MC:Z:"), std::string::npos) << l;
    EXPECT_EQ(stripped, bam_lines(plain));
}

TEST(FixmateCommand, RefusesOutputThatIsTheInput) {
    TempDir dir;
    const std::string in = sam_to_bam(dir, "in", kHeader + rec("p", 65, "chr1", 100, "50M"));
    const std::string before = read_file(in);
    const RunResult r = run_alnkit({"fixmate", in, dir.path().string() + "//in.bam"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(in), before);
}

TEST(FixmateCommand, UnreadableInputFails) {
    TempDir dir;
    write_file(dir.file("junk.bam"), "not BAM");
    for (const std::string &in : {dir.file("missing.bam"), dir.file("junk.bam")}) {
        const RunResult r = run_alnkit({"fixmate", in, dir.file("out.bam")});
        EXPECT_EQ(r.status, 1) << in;
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(FixmateCommand, TruncatedInputFailsWithoutEndMarker) {
    TempDir dir;
    std::string records;
    for (int i = 0; i < 4000; ++i) records += rec("r" + std::to_string(i), 65, "chr1", 1 + i % 900, "50M");
    const std::string in = sam_to_bam(dir, "in", kHeader + records), out = dir.file("out.bam");
    const std::string whole = read_file(in);
    write_file(in, whole.substr(0, whole.size() / 2));
    const RunResult r = run_alnkit({"fixmate", in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_mating_core] truncated or corrupt input."), std::string::npos) << r.err;
    EXPECT_FALSE(has_eof_marker(out));
}

// The reference length of a record outside the header would be read past
// the end of the list.
TEST(FixmateCommand, RecordOutsideTheHeaderFails) {
    TempDir dir;
    const bamHeaderPtr h = make_header({{"chr1", 1000}});
    bam1Ptr good = make_bam("a", 65, 0, 10, 60, "4M", -1, -1, 0, "ACGT", "IIII");
    bam1Ptr bad = make_bam("a", 129, 2, 20, 60, "4M", -1, -1, 0, "ACGT", "IIII");
    const std::string in = dir.file("in.bam"), out = dir.file("out.bam");
    ASSERT_TRUE(write_bam(in, h.get(), {good.get(), bad.get()}));
    const RunResult r = run_alnkit({"fixmate", in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_mating_core] invalid record 'a'"), std::string::npos) << r.err;
    EXPECT_FALSE(has_eof_marker(out));
}

}  // namespace
