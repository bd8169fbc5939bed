// End-to-end tests of `alnkit rmdup`: which pairs and single reads survive,
// per library; the messages and summaries; refused, unsorted, damaged and
// unwritable files; the single-end queue past its flush limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bam/bam.h"
#include "e2e/rewrite_fixture.h"
#include "io/bgzf.h"
#include "support/bam_fixture.h"
#include "support/run.h"

namespace {

const std::string kHeader =
    "@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:100000\n"
    "@RG\tID:g1\tLB:lib1\n@RG\tID:g2\tLB:lib2\n@RG\tID:g3\tSM:x\n";

// One SAM line; the bases are all A, as many as the quality string has.
std::string sam_line(const std::string &name, int flag, const std::string &ref, int pos, const std::string &cigar,
                     const std::string &mref, int mpos, int isize, const std::string &qual,
                     const std::string &rg = "") {
    const std::string seq = qual == "*" ? "*" : std::string(qual.size(), 'A');
    std::string l = name + "\t" + std::to_string(flag) + "\t" + ref + "\t" + std::to_string(pos) + "\t60\t" + cigar +
                    "\t" + mref + "\t" + std::to_string(mpos) + "\t" + std::to_string(isize) + "\t" + seq + "\t" +
                    qual;
    if (!rg.empty()) l += "\tRG:Z:" + rg;
    return l + "\n";
}

// The leftmost and the rightmost read of a pair on chr1 (4 bases each).
std::string left(const std::string &name, int pos, int isize, const std::string &qual, const std::string &rg = "") {
    return sam_line(name, 99, "chr1", pos, "4M", "=", pos + isize - 4, isize, qual, rg);
}
std::string right(const std::string &name, int pos, int isize, const std::string &rg = "") {
    return sam_line(name, 147, "chr1", pos, "4M", "=", pos - isize + 4, -isize, "IIII", rg);
}

// "name:flag" of each line.
std::vector<std::string> names_of(const std::vector<std::string> &lines) {
    std::vector<std::string> names;
    for (const std::string &l : lines) {
        const std::vector<std::string> f = sam_fields(l);
        names.push_back(f[0] + ":" + f[1]);
    }
    return names;
}

class Rmdup : public ::testing::Test {
protected:
    TempDir dir;
    std::string out = dir.file("out.bam");

    // Runs rmdup with the options on the SAM records (under kHeader).
    RunResult rmdup(const std::vector<std::string> &opts, const std::string &records) {
        const std::string in = sam_to_bam(dir, "in", kHeader + records);
        std::vector<std::string> args = {"rmdup"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(in);
        args.push_back(out);
        return run_alnkit(args);
    }
};

TEST_F(Rmdup, FewerThanTwoFilesPrintsUsage) {
    const RunResult r = run_alnkit({"rmdup", "-s", dir.file("in.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "\nUsage:  alnkit rmdup [-sS] <input.srt.bam> <output.bam>\n\n"
              "Option: -s    rmdup for SE reads\n"
              "        -S    treat PE reads as SE in rmdup (force -s)\n\n");
}

// Four pairs share position and template length in lib1 and one in lib2:
// of lib1 the best quality sum wins (the first of equal ones), the others
// and their mates go; lib2 is apart; another template length is another key.
TEST_F(Rmdup, PairedKeepsBestPairPerLibrary) {
    const RunResult r = rmdup({}, left("a", 100, 150, "5555", "g1") + left("b", 100, 150, "IIII", "g1") +
                                      left("c", 100, 150, "IIII", "g2") + left("d", 100, 150, "IIII", "g1") +
                                      left("e", 100, 151, "5555", "g1") + right("a", 246, 150, "g1") +
                                      right("b", 246, 150, "g1") + right("c", 246, 150, "g2") +
                                      right("d", 246, 150, "g1") + right("e", 247, 151, "g1"));
    ASSERT_EQ(r.status, 0) << r.err;
    // Leftmost reads kept at a position go out when the next one begins, in
    // the order they became best (b took a's place).
    EXPECT_EQ(names_of(bam_lines(out)),
              (std::vector<std::string>{"b:99", "c:99", "e:99", "b:147", "c:147", "e:147"}));
    // Hash order of the two names: "lib1" falls in bucket 0 of 3, "lib2" in 1.
    EXPECT_EQ(lines_starting(r.err, "[bam_rmdup_core]"),
              (std::vector<std::string>{"[bam_rmdup_core] processing reference chr1...",
                                        "[bam_rmdup_core] 2 / 4 = 0.5000 in library 'lib1'",
                                        "[bam_rmdup_core] 0 / 1 = 0.0000 in library 'lib2'"}));
}

// None of these is examined, so none is a duplicate of its twin.
TEST_F(Rmdup, PairedPassesReadsItDoesNotExamine) {
    const std::string records =
        sam_line("unpaired1", 0, "chr1", 100, "4M", "*", 0, 0, "IIII") +
        sam_line("unpaired2", 0, "chr1", 100, "4M", "*", 0, 0, "IIII") +
        sam_line("munmap1", 73, "chr1", 100, "4M", "=", 100, 0, "IIII") +
        sam_line("munmap2", 73, "chr1", 100, "4M", "=", 100, 0, "IIII") +
        sam_line("unmap1", 133, "chr1", 100, "*", "=", 100, 0, "IIII") +
        sam_line("other1", 97, "chr1", 100, "4M", "chr2", 500, 0, "IIII") +
        sam_line("other2", 97, "chr1", 100, "4M", "chr2", 500, 0, "IIII") +
        sam_line("zero1", 99, "chr1", 100, "4M", "=", 100, 0, "IIII") +
        sam_line("zero1", 147, "chr1", 100, "4M", "=", 100, 0, "IIII") +
        sam_line("zero2", 99, "chr1", 100, "4M", "=", 100, 0, "IIII") +
        sam_line("zero2", 147, "chr1", 100, "4M", "=", 100, 0, "IIII");
    const RunResult r = rmdup({}, records);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bam_lines(out), sam_records(records));
    // No library had a read examined, so none is listed.
    EXPECT_EQ(r.err.find("in library"), std::string::npos) << r.err;
}

// x loses twice, so its name enters the delete set twice; its mate never
// comes, so the name is still there when chr2 begins.
TEST_F(Rmdup, PairedReportsInconsistentAndUnmatchedPairs) {
    const RunResult r = rmdup({}, left("x", 100, 150, "5555") + left("y", 100, 150, "IIII") +
                                      left("x", 100, 150, "!!!!") + right("y", 246, 150) +
                                      sam_line("z", 0, "chr2", 10, "4M", "*", 0, 0, "IIII") +
                                      sam_line("u", 4, "*", 0, "*", "*", 0, 0, "IIII"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_of(bam_lines(out)), (std::vector<std::string>{"y:99", "y:147", "z:0", "u:4"}));
    EXPECT_EQ(lines_starting(r.err, "[bam_rmdup_core]"),
              (std::vector<std::string>{"[bam_rmdup_core] processing reference chr1...",
                                        "[bam_rmdup_core] inconsistent BAM file for pair 'x'. Continue anyway.",
                                        "[bam_rmdup_core] 1 unmatched pairs",
                                        "[bam_rmdup_core] processing reference chr2...",
                                        "[bam_rmdup_core] 2 / 3 = 0.6667 in library '\t'"}));
}

struct SingleCase {
    const char *name;
    std::vector<std::string> opts;
    std::string records;
    std::vector<std::string> kept;  // name:flag in output order
    std::vector<std::string> summary;
};

const SingleCase kSingleCases[] = {
    // Forward reads are keyed by their start, whatever their end; the
    // better one takes the place of the first.
    {"forward_same_start",
     {"-s"},
     sam_line("f1", 0, "chr1", 100, "4M", "*", 0, 0, "5555") +
         sam_line("other", 0, "chr1", 100, "4M", "*", 0, 0, "5555", "g2") +
         sam_line("f2", 0, "chr1", 100, "2M2D2M", "*", 0, 0, "IIII") +
         sam_line("next", 0, "chr1", 101, "4M", "*", 0, 0, "5555"),
     {"f2:0", "other:0", "next:0"},
     {"[bam_rmdupse_core] 1 / 3 = 0.3333 in library '\t'", "[bam_rmdupse_core] 0 / 1 = 0.0000 in library 'lib2'"}},
    // Reverse reads are keyed by their end: 6M from 100 and 4M from 102
    // both end at 105. The better one is written where it was read.
    {"reverse_same_end",
     {"-s"},
     sam_line("r1", 16, "chr1", 100, "6M", "*", 0, 0, "555555") +
         sam_line("mid", 0, "chr1", 101, "4M", "*", 0, 0, "5555") +
         sam_line("r2", 16, "chr1", 102, "4M", "*", 0, 0, "IIII") +
         sam_line("r3", 16, "chr1", 103, "3M", "*", 0, 0, "!!!"),
     {"mid:0", "r2:16"},
     {"[bam_rmdupse_core] 2 / 4 = 0.5000 in library '\t'"}},
    // A forward and a reverse read never match; neither do libraries.
    {"strands_and_libraries_apart",
     {"-s"},
     sam_line("r", 16, "chr1", 97, "4M", "*", 0, 0, "IIII") + sam_line("f", 0, "chr1", 100, "4M", "*", 0, 0, "IIII") +
         sam_line("g", 0, "chr1", 100, "4M", "*", 0, 0, "IIII", "g2"),
     {"r:16", "f:0", "g:0"},
     {"[bam_rmdupse_core] 0 / 2 = 0.0000 in library '\t'", "[bam_rmdupse_core] 0 / 1 = 0.0000 in library 'lib2'"}},
    // Without -S paired reads are kept unexamined; unmapped ones always.
    {"pairs_kept_without_S",
     {"-s"},
     left("p", 100, 150, "IIII") + left("q", 100, 150, "5555") +
         sam_line("u1", 4, "chr1", 100, "*", "*", 0, 0, "IIII") +
         sam_line("u2", 4, "chr1", 100, "*", "*", 0, 0, "IIII") + right("p", 246, 150) + right("q", 246, 150),
     {"p:99", "q:99", "u1:4", "u2:4", "p:147", "q:147"},
     {}},
    {"pairs_as_single_with_S",
     {"-S"},
     left("p", 100, 150, "5555") + left("q", 100, 150, "IIII") + right("p", 246, 150) + right("q", 246, 150),
     {"q:99", "p:147"},
     {"[bam_rmdupse_core] 2 / 4 = 0.5000 in library '\t'"}},
    // A new reference writes everything held; equal positions on two
    // references are not duplicates.
    {"references_apart",
     {"-s"},
     sam_line("a", 0, "chr1", 100, "4M", "*", 0, 0, "IIII") + sam_line("b", 0, "chr2", 100, "4M", "*", 0, 0, "IIII") +
         sam_line("u", 4, "*", 0, "*", "*", 0, 0, "IIII"),
     {"a:0", "b:0", "u:4"},
     {"[bam_rmdupse_core] 0 / 2 = 0.0000 in library '\t'"}},
};

class RmdupSingle : public Rmdup, public ::testing::WithParamInterface<SingleCase> {};

TEST_P(RmdupSingle, KeepsBestReadPerStrandAndEnd) {
    const SingleCase &c = GetParam();
    const RunResult r = rmdup(c.opts, c.records);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_of(bam_lines(out)), c.kept);
    std::vector<std::string> summary = lines_starting(r.err, "[bam_rmdupse_core]");
    std::vector<std::string> expected = c.summary;
    // Summary lines follow the hash table; which library comes first is
    // not what these cases are about.
    std::sort(summary.begin(), summary.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(summary, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RmdupSingle, testing::ValuesIn(kSingleCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- random data, sorted and shuffled ----------------------------------------

struct Pair {
    std::string name, rg;
    int pos, isize, score;
};

// Pairs crowded on few positions and template lengths, over two libraries
// and none, with qualities drawn from a small range so that ties occur.
std::vector<Pair> random_pairs(int n, unsigned seed) {
    std::mt19937 rng(seed);
    const char *groups[] = {"g1", "g2", ""};
    std::vector<Pair> pairs;
    for (int i = 0; i < n; ++i) {
        Pair p{"p" + std::to_string(i), groups[rng() % 3], 100 + static_cast<int>(rng() % 30),
               20 + static_cast<int>(rng() % 4), 0};
        pairs.push_back(p);
    }
    return pairs;
}

std::string qual_for(const Pair &p, unsigned salt) {
    return std::string(4, static_cast<char>('#' + (salt + p.pos * 7 + p.isize) % 5));
}

struct Read {
    int pos;
    std::string line;
};

std::vector<Read> reads_of(const std::vector<Pair> &pairs, std::vector<Pair> *scored) {
    std::vector<Read> reads;
    for (size_t i = 0; i < pairs.size(); ++i) {
        Pair p = pairs[i];
        const std::string q = qual_for(p, static_cast<unsigned>(i));
        p.score = 0;
        for (char ch : q) p.score += ch - 33;
        if (scored) scored->push_back(p);
        reads.push_back({p.pos, left(p.name, p.pos, p.isize, q, p.rg)});
        reads.push_back({p.pos + p.isize - 4, right(p.name, p.pos + p.isize - 4, p.isize, p.rg)});
    }
    return reads;
}

std::string joined(const std::vector<Read> &reads) {
    std::string s;
    for (const Read &r : reads) s += r.line;
    return s;
}

// What survives, worked out by grouping rather than by streaming: of each
// (library, position, template length) the first pair with the highest sum.
std::set<std::string> expected_survivors(const std::vector<Pair> &pairs) {
    std::map<std::tuple<std::string, int, int>, const Pair *> best;
    for (const Pair &p : pairs) {
        const Pair *&b = best[{p.rg, p.pos, p.isize}];
        if (!b || p.score > b->score) b = &p;
    }
    std::set<std::string> names;
    for (const auto &[key, p] : best) names.insert(p->name);
    return names;
}

TEST_F(Rmdup, PairedOnRandomSortedPairsKeepsOnePairPerKey) {
    std::vector<Pair> pairs;
    std::vector<Read> reads = reads_of(random_pairs(600, 11), &pairs);
    std::stable_sort(reads.begin(), reads.end(), [](const Read &a, const Read &b) { return a.pos < b.pos; });
    const RunResult r = rmdup({}, joined(reads));
    ASSERT_EQ(r.status, 0) << r.err;
    std::multiset<std::string> got;
    for (const std::string &l : bam_lines(out)) got.insert(l.substr(0, l.find('\t')));
    std::multiset<std::string> want;
    for (const std::string &n : expected_survivors(pairs)) want.insert({n, n});
    EXPECT_EQ(got, want);
}

// With -S every read stands alone: of each (library, strand, 5' end) the
// first read with the highest sum survives.
TEST_F(Rmdup, SingleOnRandomSortedReadsKeepsOneReadPerEnd) {
    std::vector<Pair> pairs;
    std::vector<Read> reads = reads_of(random_pairs(600, 13), &pairs);
    std::stable_sort(reads.begin(), reads.end(), [](const Read &a, const Read &b) { return a.pos < b.pos; });
    const RunResult r = rmdup({"-S"}, joined(reads));
    ASSERT_EQ(r.status, 0) << r.err;
    std::multiset<std::string> got;
    for (const std::string &n : names_of(bam_lines(out)))
        got.insert(n.substr(0, n.find(':')) + (n.ends_with(":147") ? "/2" : "/1"));
    // Leftmost reads are forward, keyed by their start; mates are reverse,
    // keyed by their end, and all score the same 4 x 40.
    std::map<std::tuple<std::string, int, int>, std::pair<int, std::string>> best;
    for (const Read &rd : reads) {
        const std::string name = rd.line.substr(0, rd.line.find('\t'));
        const Pair &p = pairs[static_cast<size_t>(std::stoi(name.substr(1)))];
        const bool mate = rd.pos != p.pos;
        const auto key = std::make_tuple(p.rg, mate ? 1 : 0, mate ? rd.pos + 4 : p.pos);
        const int score = mate ? 160 : p.score;
        auto it = best.find(key);
        if (it == best.end() || score > it->second.first) best[key] = {score, name + (mate ? "/2" : "/1")};
    }
    std::multiset<std::string> want;
    for (const auto &[key, v] : best) want.insert(v.second);
    EXPECT_EQ(got, want);
}

// Input out of coordinate order is refused before any held read can be
// matched against a position already written; the output is left without
// its end-of-file marker.
struct UnsortedCase {
    const char *name;
    std::string records;
};

const UnsortedCase kUnsortedCases[] = {
    {"position_backwards",
     left("a", 200, 50, "IIII") + left("b", 100, 50, "IIII") + right("a", 246, 50) + right("b", 146, 50)},
    {"reference_backwards",
     sam_line("a", 0, "chr2", 100, "4M", "*", 0, 0, "IIII") + sam_line("b", 0, "chr1", 100, "4M", "*", 0, 0, "IIII")},
    {"placed_after_unplaced",
     sam_line("u", 4, "*", 0, "*", "*", 0, 0, "IIII") + sam_line("b", 0, "chr1", 100, "4M", "*", 0, 0, "IIII")},
};

class RmdupUnsorted : public Rmdup, public ::testing::WithParamInterface<UnsortedCase> {};

TEST_P(RmdupUnsorted, IsRefusedByBothEngines) {
    for (const char *opt : {"", "-s", "-S"}) {
        std::vector<std::string> opts;
        if (*opt) opts.push_back(opt);
        const RunResult r = rmdup(opts, GetParam().records);
        EXPECT_EQ(r.status, 1) << opt << r.err;
        EXPECT_NE(r.err.find("the input is not sorted by coordinate: 'b' at chr1:100 comes after"), std::string::npos)
            << opt << r.err;
        EXPECT_FALSE(has_eof_marker(out)) << opt;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RmdupUnsorted, testing::ValuesIn(kUnsortedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Shuffled crowded data: every engine stops in order at the first read
// that goes backwards. Run under the sanitizers this shows that no held or
// queued record is touched after it was written.
TEST_F(Rmdup, ShuffledInputStopsCleanly) {
    std::vector<Read> reads = reads_of(random_pairs(3000, 5), nullptr);
    std::mt19937 rng(3);
    std::shuffle(reads.begin(), reads.end(), rng);
    for (const char *opt : {"", "-s", "-S"}) {
        std::vector<std::string> opts;
        if (*opt) opts.push_back(opt);
        const RunResult r = rmdup(opts, joined(reads));
        EXPECT_EQ(r.status, 1) << opt;
        EXPECT_NE(r.err.find("not sorted by coordinate"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    }
}

// ---- damaged inputs and outputs ----------------------------------------------

TEST_F(Rmdup, RefusesOutputThatIsTheInput) {
    const std::string in = sam_to_bam(dir, "in", kHeader + left("a", 100, 50, "IIII"));
    const std::string before = read_file(in);
    const RunResult r = run_alnkit({"rmdup", in, dir.path().string() + "/./in.bam"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(in), before);
}

TEST_F(Rmdup, UnreadableInputOrHeaderFails) {
    write_file(dir.file("junk.bam"), "not a BAM file at all");
    for (const std::string &in : {dir.file("missing.bam"), dir.file("junk.bam")}) {
        const RunResult r = run_alnkit({"rmdup", in, out});
        EXPECT_EQ(r.status, 1) << in;
        EXPECT_NE(r.err.find("[bam_rmdup]"), std::string::npos) << r.err;
    }
}

// A cut-off input stops the run; the partial output must not pass for a
// whole file.
TEST_F(Rmdup, TruncatedInputFailsWithoutEndMarker) {
    std::string records;
    for (int i = 0; i < 3000; ++i)
        records += sam_line("r" + std::to_string(i), 0, "chr1", 100 + i, "4M", "*", 0, 0, "IIII");
    const std::string in = sam_to_bam(dir, "in", kHeader + records);
    const std::string whole = read_file(in);
    write_file(in, whole.substr(0, whole.size() / 2));
    for (const char *opt : {"-s", "-S"}) {
        const RunResult r = run_alnkit({"rmdup", opt, in, out});
        EXPECT_EQ(r.status, 1) << opt;
        EXPECT_NE(r.err.find("truncated or corrupt input"), std::string::npos) << r.err;
        EXPECT_FALSE(has_eof_marker(out)) << opt;
    }
    const RunResult r = run_alnkit({"rmdup", in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_rmdup_core] truncated or corrupt input."), std::string::npos) << r.err;
}

// A record whose reference id lies beyond the header is an error, not a
// lookup out of range.
TEST_F(Rmdup, RecordOutsideTheHeaderFails) {
    const bamHeaderPtr h = make_header({{"chr1", 1000}});
    bam1Ptr good = make_bam("good", 0, 0, 10, 60, "4M", -1, -1, 0, "ACGT", "IIII");
    bam1Ptr bad = make_bam("bad", 0, 3, 20, 60, "4M", -1, -1, 0, "ACGT", "IIII");
    bam1Ptr bad_mate = make_bam("badmate", 1, 0, 20, 60, "4M", 5, 7, 0, "ACGT", "IIII");
    for (const bam1_t *rec : {bad.get(), bad_mate.get()}) {
        const std::string in = dir.file("in.bam");
        ASSERT_TRUE(write_bam(in, h.get(), {good.get(), rec}));
        for (const char *opt : {"", "-s", "-S"}) {
            std::vector<std::string> args = {"rmdup", in, out};
            if (*opt) args.insert(args.begin() + 1, opt);
            const RunResult r = run_alnkit(args);
            EXPECT_EQ(r.status, 1) << bam_name_of(rec) << opt;
            EXPECT_NE(r.err.find("invalid record '" + bam_name_of(rec) + "'"), std::string::npos) << r.err;
            EXPECT_FALSE(has_eof_marker(out));
        }
    }
}

// ---- the single-end queue past its limit -------------------------------------

constexpr int kQueueLimit = 1048576;

// kQueueLimit + 1 forward reads at consecutive positions fill the queue;
// the next read, at the last position, makes the queue flush everything
// before it looks for its duplicate, so the best read of its key has already
// been written. A better read is then kept beside it, a worse one dropped;
// nothing is lost, repeated or reordered.
TEST(RmdupQueue, FlushPastTheLimitLosesNothing) {
    TempDir dir;
    const std::string in = dir.file("big.bam"), out = dir.file("out.bam");
    const int n = kQueueLimit + 1;
    {
        const bamHeaderPtr h = make_header({{"chr1", 1u << 28}});
        BGZF *fp = bgzf_open(in.c_str(), "w1");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(bam_header_write(fp, h.get()), 0);
        bool ok = true;
        for (int i = 0; i < n && ok; ++i)
            ok = bam_write1(fp, make_bam("r" + std::to_string(i), 0, 0, i, 60, "1M", -1, -1, 0, "A", "5").get()) >= 0;
        ok = ok && bam_write1(fp, make_bam("better", 0, 0, n - 1, 60, "1M", -1, -1, 0, "A", "I").get()) >= 0;
        ok = ok && bam_write1(fp, make_bam("worse", 0, 0, n - 1, 60, "1M", -1, -1, 0, "A", "!").get()) >= 0;
        ASSERT_TRUE(ok);
        ASSERT_EQ(bgzf_close(fp), 0);
    }
    const RunResult r = run_alnkit({"rmdup", "-s", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_starting(r.err, "[bam_rmdupse_core]"),
              (std::vector<std::string>{"[bam_rmdupse_core] 1 / 1048579 = 0.0000 in library '\t'"}));

    BGZFPtr fp(bgzf_open(out.c_str(), "r"));
    ASSERT_TRUE(fp);
    bamHeaderPtr h(bam_header_read(fp.get()));
    ASSERT_TRUE(h);
    bam1Ptr b(bam_init1());
    int i = 0, mismatches = 0;
    while (bam_read1(fp.get(), b.get()) >= 0) {
        const std::string want = i < n ? "r" + std::to_string(i) : i == n ? "better" : "extra";
        if (bam1_qname(b.get()) != want && mismatches++ < 5)
            ADD_FAILURE() << "record " << i << ": " << bam1_qname(b.get());
        ++i;
    }
    EXPECT_EQ(i, n + 1);
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
