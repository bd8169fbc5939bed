// End-to-end tests of `alnkit tview -d T` and `-d H`: whole pages of a
// small fixture into a pipe (with and without COLUMNS, at a start given by
// -p, through the sample filter, with and without the reference), ANSI
// escapes only on a terminal, and the failures: usage, unreadable inputs,
// a truncated file, a full device.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/bam_fixture.h"
#include "support/run.h"
#include "tview/tview_fixture.h"

using namespace tview_test;

namespace {

std::string page(const std::vector<std::string> &rows, size_t width) {
    std::string s;
    for (const std::string &r : rows) s += pad(r, width) + "\n";
    return s;
}

// `env` settings (like "COLUMNS=120" or "-u COLUMNS") then alnkit.
RunResult tview(const std::string &env, const std::vector<std::string> &args) {
    std::vector<std::string> all = {"tview"};
    all.insert(all.end(), args.begin(), args.end());
    return run_shell("env " + env + " " + alnkit_command_line(all));
}

// The consensus of the first window. G at 4 and C at 22 are the only
// high-quality observations there and differ from the reference; where no
// base passes the minimum quality 13 (bravo's and delta's, or only
// delta's skip) the call is K unless the reference is G or T.
const std::string kConsensus = "...G...   .......KKKK...C.......K.";

// The first window of the fixture at 80 columns: bravo's insertion after
// position 7 takes three columns.
std::string first_window_80() {
    return page({ruler(80, {{0, "1"}, {13, "11"}, {23, "21"}, {33, "31"}, {43, "41"}, {53, "51"}, {63, "61"}}),
                 kChr1.substr(0, 7) + "***" + kChr1.substr(7) + std::string(17, 'N'), kConsensus,
                 "...G...***...   ....>>>>>>>>>>....", "  ,,,,,ttt,,,,,       ..C.......", "    ...*****....."},
                80);
}

TEST(TviewText, WholeWindowIntoAPipe) {
    Fixture fx;
    const RunResult r = tview("-u COLUMNS", {"-d", "T", fx.bam, fx.fa});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, first_window_80());
    EXPECT_EQ(r.err, "");

    const RunResult wide = tview("COLUMNS=120", {"-d", "t", fx.bam, fx.fa});
    ASSERT_EQ(wide.status, 0) << wide.err;
    EXPECT_EQ(wide.out, page({ruler(120, {{0, "1"},
                                          {13, "11"},
                                          {23, "21"},
                                          {33, "31"},
                                          {43, "41"},
                                          {53, "51"},
                                          {63, "61"},
                                          {73, "71"},
                                          {83, "81"},
                                          {93, "91"},
                                          {103, "101"}}),
                              kChr1.substr(0, 7) + "***" + kChr1.substr(7) + std::string(57, 'N'), kConsensus,
                              "...G...***...   ....>>>>>>>>>>....", "  ,,,,,ttt,,,,,       ..C.......",
                              "    ...*****....."},
                             120));
}

// Reads that start before the window are drawn from its first column;
// delta takes bravo's row and echo charlie's once they have ended.
TEST(TviewText, StartPositionAndReadsFromBeforeIt) {
    Fixture fx;
    const RunResult r = tview("-u COLUMNS", {"-d", "T", "-p", "chr1:11", fx.bam, fx.fa});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, page({ruler(80, {{0, "11"}, {10, "21"}, {20, "31"}, {30, "41"}, {40, "51"}, {50, "61"},
                                      {60, "71"}, {70, "81"}}),
                           kChr1.substr(10) + std::string(30, 'N'), kConsensus.substr(13), ",, ....>>>>>>>>>>....",
                           "....     ..C......."},
                          80));
}

struct StartCase {
    const char *position;
    std::string first_rows;  // ruler and reference
};

// Positions past the end of a reference are taken back to its last base; a
// region naming no reference leaves the start at the first one.
TEST(TviewText, StartPositionsAreKeptOnTheReference) {
    Fixture fx;
    const StartCase cases[] = {
        {"chr1:1000", page({ruler(80, {{1, "61"}, {11, "71"}, {21, "81"}, {31, "91"}, {41, "101"}, {51, "111"},
                                       {61, "121"}}),
                            "T" + std::string(79, 'N')},
                           80)},
        {"chr2:3", page({ruler(80, {{8, "11"}, {18, "21"}, {28, "31"}, {38, "41"}, {48, "51"}, {58, "61"},
                                    {68, "71"}}),
                         kChr2.substr(2) + std::string(52, 'N'), "  ......", "  ......"},
                        80)},
        {"nosuch:5", first_window_80()},
    };
    for (const StartCase &c : cases) {
        const RunResult r = tview("-u COLUMNS", {"-d", "T", "-p", c.position, fx.bam, fx.fa});
        ASSERT_EQ(r.status, 0) << c.position << ": " << r.err;
        EXPECT_EQ(r.out.substr(0, c.first_rows.size()), c.first_rows) << c.position;
        if (c.first_rows.size() < 200) {
            EXPECT_EQ(r.out, c.first_rows) << c.position;
        }
    }
}

// COLUMNS below 10 or not a number means 80; a huge one is capped, so no
// width makes the grid grow without bound.
TEST(TviewText, ColumnsFromTheEnvironment) {
    Fixture fx;
    const std::pair<const char *, size_t> cases[] = {
        {"COLUMNS=5", 80}, {"COLUMNS=abc", 80}, {"COLUMNS=10", 10}, {"COLUMNS=120", 120}, {"COLUMNS=999999999", 10000}};
    for (const auto &[env, width] : cases) {
        const RunResult r = tview(env, {"-d", "T", fx.bam, fx.fa});
        ASSERT_EQ(r.status, 0) << env << ": " << r.err;
        const std::string first = r.out.substr(0, r.out.find('\n'));
        EXPECT_EQ(first.size(), width) << env;
        EXPECT_EQ(r.out.find('\n', first.size() + 1) - first.size() - 1, width) << env;
    }
}

// Without a reference every base is compared with N, so only an N would be
// dotted and the consensus spells the bases it calls; a FASTA file that
// lacks the reference reads the same.
TEST(TviewText, MissingReference) {
    Fixture fx;
    const std::string other = fx.dir.file("other.fa");
    write_file(other, ">chr2\n" + kChr2 + "\n");
    const std::string expected =
        page({ruler(80, {{0, "1"}, {13, "11"}, {23, "21"}, {33, "31"}, {43, "41"}, {53, "51"}, {63, "61"}}),
              "NNNNNNN***" + std::string(70, 'N'), "ACGGACG   TACGTAAKKKKKGGCTTACGTAKK",
              "ACGGACG***TAC   AACC>>>>>>>>>>TACG",
              "  gtacgttttacgt       GGCTTACGTA", "    ACG*****CGTAA"},
             80);
    for (const std::vector<std::string> &files : {std::vector<std::string>{fx.bam}, {fx.bam, other}}) {
        std::vector<std::string> args = {"-d", "T"};
        args.insert(args.end(), files.begin(), files.end());
        const RunResult r = tview("-u COLUMNS", args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected) << files.size();
    }
}

struct SampleCase {
    const char *sample;
    bool insertion;  // bravo, and with it the insertion columns, is shown
    std::string consensus;
    std::vector<std::string> reads;
};

TEST(TviewText, OnlyReadsOfOneSampleOrGroup) {
    Fixture fx;
    const SampleCase cases[] = {
        // Position 13 holds no read of g2, so it does not count as a column
        // between bravo's end and delta's start: delta gets a fresh row.
        // None of their bases reaches quality 13.
        {"g2", true, "  ..KK.   .KK.. KKKKK......KK..KK.", {"  ,,,,,ttt,,,,,", "                ....>>>>>>>>>>...."}},
        // Sample s1 is group g1: echo reuses alpha's row.
        {"s1", false, "...G..........     ..C.......", {"...G......         ..C.......", "    ...**....."}},
        // A group without a sample is found by its ID; its read is on chr2.
        {"g3", false, "", {}},
    };
    for (const SampleCase &c : cases) {
        const RunResult r = tview("-u COLUMNS", {"-d", "T", "-s", c.sample, fx.bam, fx.fa});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> rows = {
            ruler(80, {{0, "1"}, {13, "11"}, {23, "21"}, {33, "31"}, {43, "41"}, {53, "51"}, {63, "61"}}),
            kChr1.substr(0, 7) + "***" + kChr1.substr(7) + std::string(17, 'N')};
        if (!c.insertion)
            rows = {ruler(80, {{0, "1"}, {10, "11"}, {20, "21"}, {30, "31"}, {40, "41"}, {50, "51"}, {60, "61"},
                               {70, "71"}}),
                    kChr1 + std::string(20, 'N')};
        if (!c.reads.empty()) rows.push_back(c.consensus);
        rows.insert(rows.end(), c.reads.begin(), c.reads.end());
        EXPECT_EQ(r.out, page(rows, 80)) << c.sample;
    }
}

// Deep columns: four reads with A and four with G over a reference A are
// called heterozygous (R), eight T over a reference C homozygous T.
TEST(TviewText, ConsensusOfDeepColumns) {
    TempDir dir;
    const std::string ref = "ACGTACGCACGTACGTACGT";
    std::string sam = "@SQ\tSN:c\tLN:20\n";
    for (int i = 0; i < 8; ++i)
        sam += "r" + std::to_string(i) + "\t0\tc\t1\t60\t10M\t*\t0\t0\t" + (i < 4 ? "ACGTACGTAC" : "ACGTGCGTAC") +
               "\tIIIIIIIIII\n";
    const std::string bam = dir.file("deep.bam"), fa = dir.file("deep.fa");
    make_indexed_bam(dir.file("deep.sam"), sam, bam);
    write_file(fa, ">c\n" + ref + "\n");
    ASSERT_EQ(run_alnkit({"faidx", fa}).status, 0);
    const RunResult r = tview("COLUMNS=20", {"-d", "T", bam, fa});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> rows = {ruler(20, {{0, "1"}, {10, "11"}}), ref, "....R..T.."};
    for (int i = 0; i < 8; ++i) rows.push_back(i < 4 ? ".......T.." : "....G..T..");
    EXPECT_EQ(r.out, page(rows, 20));
}

// On a terminal every cell carries its colour escape; into a pipe none.
TEST(TviewText, EscapesOnlyOnATerminal) {
    if (run_shell("command -v script").status != 0) GTEST_SKIP() << "script (util-linux) is not installed";
    Fixture fx;
    const RunResult r =
        run_shell("COLUMNS=40 script -qec " + shell_quote(alnkit_command_line({"tview", "-d", "T", fx.bam, fx.fa})) +
                  " /dev/null");
    ASSERT_EQ(r.status, 0) << r.err;
    // Bravo (mapping quality 20) in yellow after two plain blanks; the
    // reference's inserted columns red; delta underlined without colour.
    EXPECT_NE(r.out.find(" \033[0m \033[0m\033[33m,\033[0m\033[33m,\033[0m"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("G\033[0m\033[31m*\033[0m\033[31m*\033[0m\033[31m*\033[0mT"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\033[4m.\033[0m\033[0m\033[4m>\033[0m\033[0m"), std::string::npos) << r.out;

    const RunResult piped = tview("COLUMNS=40", {"-d", "T", fx.bam, fx.fa});
    ASSERT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out.find('\033'), std::string::npos);
}

TEST(TviewHtml, WholePage) {
    Fixture fx;
    const RunResult r = tview("COLUMNS=20", {"-d", "H", "-p", "chr1:11", fx.bam, fx.fa});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected =
        "<html><head><title>chr1:11</title><style type='text/css'>\n"
        ".tviewbody { margin:5px; background-color:white;text-align:center;}\n"
        ".tviewtitle {text-align:center;}\n"
        ".tviewpre { margin:5px; background-color:white;}\n";
    const char *colours[] = {"black", "green", "blue", "yellow", "black", "green", "cyan", "yellow", "red", "blue"};
    colours[1] = "blue";
    colours[2] = "green";
    for (int n = 0; n < 10; ++n)
        expected += ".tviewc" + std::to_string(n) + " {color:" + colours[n] + ";}\n.tviewcu" + std::to_string(n) +
                    " {color:" + colours[n] + ";text-decoration:underline;}\n";
    expected +=
        "</style></head><body><div class='tviewbody'><div class='tviewtitle'>chr1:11</div><pre class='tviewpre'>"
        "<span>11        21        </span><br/>"
        "<span>GTAAACCCGGGTTTACGTAC</span><br/>"
        "<span class='tviewcu4'>....</span><span class='tviewcu1'>KKKK</span><span class='tviewcu4'>...</span>"
        "<span class='tviewcu1'>C</span><span class='tviewcu4'>.......</span><span class='tviewcu1'>K</span><br/>"
        "<span class='tviewc3'>,,</span><span> </span><span class='tviewcu4'>....&gt;&gt;&gt;&gt;&gt;&gt;&gt;&gt;"
        "&gt;&gt;...</span><br/>"
        "<span class='tviewc1'>....</span><span>     </span><span class='tviewc4'>..C.......</span><span> </span>"
        "</pre></div></body></html>";
    EXPECT_EQ(r.out, expected);
}

TEST(TviewErrors, UsageAndInputs) {
    Fixture fx;
    const std::string usage =
        "\nUsage: alnkit tview [options] <aln.bam> [ref.fasta]\nOptions:\n"
        "   -d display      output as (H)tml or (C)urses or (T)ext \n"
        "   -p chr:pos      go directly to this position\n"
        "   -s STR          display only reads from this sample or group\n\n\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"tview"}, {"tview", "-x", fx.bam}, {"tview", "-d", "T"}}) {
        const RunResult r = run_alnkit(args);
        EXPECT_EQ(r.status, 255) << args.size();
        // After getopt's own word on an unknown option.
        ASSERT_GE(r.err.size(), usage.size());
        EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage);
    }

    const RunResult absent = run_alnkit({"tview", "-d", "T", fx.dir.file("none.bam"), fx.fa});
    EXPECT_EQ(absent.status, 1);
    EXPECT_NE(absent.err.find("bam_open " + fx.dir.file("none.bam") + ". " + fx.fa + "\n"), std::string::npos)
        << absent.err;

    const std::string text = fx.dir.file("text.bam");
    write_file(text, "not a BAM file\n");
    const RunResult bad = run_alnkit({"tview", "-d", "T", text});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("Cannot read '" + text + "'.\n"), std::string::npos) << bad.err;

    std::filesystem::remove(fx.bam + ".bai");
    const RunResult noidx = run_alnkit({"tview", "-d", "T", fx.bam});
    EXPECT_EQ(noidx.status, 1);
    EXPECT_NE(noidx.err.find("Cannot read index for '" + fx.bam + "'.\n"), std::string::npos) << noidx.err;
    EXPECT_EQ(noidx.out, "");
}

TEST(TviewErrors, UnknownSample) {
    Fixture fx;
    const RunResult r = run_alnkit({"tview", "-d", "T", "-s", "nosuch", fx.bam, fx.fa});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "The sample or read group \"nosuch\" not present.\n");
    EXPECT_EQ(r.out, "");
}

// Records out of order behind an index that fits them (two records of one
// size swapped after indexing): the view says so instead of drawing.
TEST(TviewErrors, UnsortedRecords) {
    TempDir dir;
    const std::string head = "@SQ\tSN:c\tLN:100\n";
    const std::string r1 = "r1\t0\tc\t10\t60\t5M\t*\t0\t0\tACGTA\tIIIII\n";
    const std::string r2 = "r2\t0\tc\t20\t60\t5M\t*\t0\t0\tACGTA\tIIIII\n";
    const std::string bam = dir.file("swapped.bam");
    make_indexed_bam(dir.file("sorted.sam"), head + r1 + r2, bam);
    write_file(dir.file("swapped.sam"), head + r2 + r1);
    ASSERT_EQ(run_alnkit({"view", "-Sb", "-o", bam, dir.file("swapped.sam")}).status, 0);
    const RunResult r = run_alnkit({"tview", "-d", "T", bam});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[bam_tview] the alignments of '" + bam + "' are not sorted by coordinate.\n");
    EXPECT_EQ(r.out, "");
}

// The records of the window cut off after the file was indexed.
TEST(TviewErrors, TruncatedFile) {
    TempDir dir;
    const std::string bam = dir.file("cut.bam");
    make_indexed_bam(dir.file("cut.sam"), tiled_reads_sam(), bam);
    const RunResult whole = run_alnkit({"tview", "-d", "T", "-p", "chr1:95000", bam});
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::filesystem::resize_file(bam, std::filesystem::file_size(bam) / 2);
    const RunResult start = run_alnkit({"tview", "-d", "T", bam});
    EXPECT_EQ(start.status, 0) << start.err;
    EXPECT_NE(start.out, "");
    const RunResult cut = run_alnkit({"tview", "-d", "T", "-p", "chr1:95000", bam});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("[bam_tview] the alignments of '" + bam + "' are truncated or corrupt.\n"), std::string::npos)
        << cut.err;
    EXPECT_EQ(cut.out, "");
}

// A window without reads is drawn as ruler and reference even when a read
// follows later in the same index chunk: at the default start before a
// read at 200, and at -p windows before and between reads.
TEST(TviewText, EmptyWindowsBeforeALaterRead) {
    TempDir dir;
    const std::string bam = dir.file("late.bam");
    make_indexed_bam(dir.file("late.sam"),
                     "@SQ\tSN:c0\tLN:1000\nr1\t0\tc0\t200\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n"
                     "r2\t0\tc0\t500\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n",
                     bam);
    const struct {
        std::vector<std::string> at;
        int first;  // 1-based first column
    } windows[] = {{{}, 1}, {{"-p", "c0:101"}, 101}, {{"-p", "c0:301"}, 301}};
    for (const auto &w : windows) {
        SCOPED_TRACE(w.first);
        std::vector<std::string> args = {"-d", "T"};
        args.insert(args.end(), w.at.begin(), w.at.end());
        args.push_back(bam);
        const RunResult text = tview("COLUMNS=40", args);
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_EQ(text.err, "");
        std::vector<std::pair<size_t, std::string>> labels;
        for (size_t c = 0; c < 40; c += 10) labels.push_back({c, std::to_string(w.first + static_cast<int>(c))});
        EXPECT_EQ(text.out, page({ruler(40, labels), std::string(40, 'N')}, 40));

        args[1] = "H";
        const RunResult html = tview("COLUMNS=40", args);
        ASSERT_EQ(html.status, 0) << html.err;
        EXPECT_EQ(html.err, "");
        EXPECT_NE(html.out.find("<span>" + std::string(40, 'N') + "</span></pre></div></body></html>"),
                  std::string::npos)
            << html.out;
    }
}

TEST(TviewErrors, FullDevice) {
    Fixture fx;
    for (const char *mode : {"T", "H"}) {
        const RunResult r =
            run_shell(alnkit_command_line({"tview", "-d", mode, fx.bam, fx.fa}) + " > /dev/full");
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.err, "[bam_tview] failed to write the view to standard output.\n") << mode;
    }
}

}  // namespace
