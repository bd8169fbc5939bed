/*
 * Checks the region sets that bed_read builds from text against answers worked out by other means.
 * Text goes to a temporary file, plain or gzipped, is loaded through the fixture, and the
 * resulting set is queried with bed_overlap. Small inputs are compared base by base through
 * covered, boundaries and distant queries by single calls, and random sets against brute_overlap,
 * a linear scan that shares nothing with the loaded index.
 */
#include "index/bedidx.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/run.h"

namespace {

// Coordinates are 0-based and half-open, so 100-200 holds bases 100 to 199.
struct Interval {
    std::string chr;
    int64_t beg, end;
};

// The overlap rule stated directly: half-open intervals that share a base,
// or a region strictly containing an empty query's point.
bool brute_overlap(const std::vector<Interval> &regs, const std::string &chr, int beg, int end) {
    // An empty query at 150 matches region 100-200, since 100 < 150 and 200 > 150, but not region
    // 150-200, whose start is not below 150.
    for (const Interval &r : regs)
        if (r.chr == chr && r.beg < end && r.end > beg) return true;
    return false;
}

void write_gz(const std::string &fn, const std::string &data) {
    gzFile f = gzopen(fn.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // gzwrite returns the number of uncompressed bytes taken, so it is compared with the size of
    // the input. Errors in flushing the tail show up only in gzclose. A failed ASSERT leaves just
    // this helper, not the test that called it.
    ASSERT_EQ(gzwrite(f, data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
    ASSERT_EQ(gzclose(f), Z_OK);
}

class BedTest : public ::testing::Test {
protected:
    TempDir dir;
    // Numbers the files, so several loads within one test do not overwrite each other.
    int n_ = 0;

    bed_ptr load(const std::string &text) {
        const std::string fn = dir.file("r" + std::to_string(n_++) + ".bed");
        write_file(fn, text);
        // A failed read gives an empty bed_ptr, which is why tests assert that the set is not null
        // before they query it.
        return bed_ptr(bed_read(fn.c_str()));
    }
    bed_ptr load_gz(const std::string &text) {
        const std::string fn = dir.file("r" + std::to_string(n_++) + ".bed.gz");
        write_gz(fn, text);
        return bed_ptr(bed_read(fn.c_str()));
    }
};

// 0-based bases p in [lo, hi) for which the set overlaps [p, p + 1).
std::vector<int> covered(const void *set, const char *chr, int lo, int hi) {
    // Asking for one base at a time turns the yes-or-no answer of bed_overlap into a list, so a
    // failure shows exactly which bases are wrong.
    std::vector<int> out;
    for (int p = lo; p < hi; ++p)
        if (bed_overlap(set, chr, p, p + 1)) out.push_back(p);
    return out;
}

std::vector<int> range(int beg, int end) {
    std::vector<int> v;
    for (int p = beg; p < end; ++p) v.push_back(p);
    return v;
}

struct LineCase {
    const char *what;
    const char *text;
    std::vector<int> bases;  // covered bases of chr1 within [0, 300)
};

// A line with a usable begin and end is taken as a 0-based half-open region; otherwise its one
// number is a 1-based position. So "100 200" covers bases 100 to 199, while "100" alone covers
// base 99, and "200 100" falls back to position 200, which is base 199. Equal ends cover nothing
// and are not read as a position.
TEST_F(BedTest, LinesBecomeRegionsAsTheColumnsSay) {
    const std::vector<LineCase> cases = {
        {"three columns", "chr1\t100\t200\n", range(100, 200)},
        {"spaces separate too", "chr1 100 200\n", range(100, 200)},
        {"two columns are a 1-based position", "chr1\t100\n", {99}},
        {"position 0 adds nothing", "chr1\t0\n", {}},
        {"end before begin reads as a position", "chr1\t200\t100\n", {199}},
        {"zero-length region adds nothing", "chr1\t150\t150\n", {}},
        {"begin 0 with an end", "chr1\t0\t3\n", range(0, 3)},
        {"extra columns are skipped", "chr1\t10\t12\tname\t0\t+\nchr1\t20\t21\n", {10, 11, 20}},
        {"track and browser lines add no region",
         "track name=x\nbrowser position chr1:1-10\nchr1\t5\t7\n", {5, 6}},
        {"comment-like first word", "#chr1\t5\t7\nchr1\t8\t9\n", {8}},
        {"non-numeric end drops to a position", "chr1\t50\tx\n", {49}},
        {"no trailing newline", "chr1\t1\t3", {1, 2}},
        {"CRLF line ends", "chr1\t1\t3\r\nchr1\t5\t6\r\n", {1, 2, 5}},
        {"blank lines between regions", "\nchr1\t1\t2\n\n\nchr1\t4\t5\n", {1, 4}},
        {"other sequences stay apart", "chr2\t0\t300\nchr1\t7\t8\n", {7}},
        {"unsorted and overlapping", "chr1\t250\t260\nchr1\t5\t20\nchr1\t10\t12\nchr1\t15\t30\n",
         [] { auto v = range(5, 30); auto w = range(250, 260); v.insert(v.end(), w.begin(), w.end()); return v; }()},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.what);
        bed_ptr set = load(c.text);
        ASSERT_NE(set, nullptr);
        // Only chr1 is probed, so a row with lines for another sequence passes only if those lines
        // leave chr1 untouched.
        EXPECT_EQ(covered(set.get(), "chr1", 0, 300), c.bases);
    }
}

TEST_F(BedTest, HalfOpenBoundaries) {
    bed_ptr set = load("chr1\t100\t200\n");
    ASSERT_NE(set, nullptr);
    // Base 199 is the last one inside the region, so a query starting there meets it and one
    // starting at 200 does not. At the other side, a query ending at 100 stops at base 99 and one
    // ending at 101 takes in base 100.
    EXPECT_EQ(bed_overlap(set.get(), "chr1", 199, 300), 1);
    EXPECT_EQ(bed_overlap(set.get(), "chr1", 200, 300), 0);
    EXPECT_EQ(bed_overlap(set.get(), "chr1", 50, 100), 0);
    EXPECT_EQ(bed_overlap(set.get(), "chr1", 50, 101), 1);
    EXPECT_EQ(bed_overlap(set.get(), "chr1", 0, 1 << 29), 1);
}

TEST_F(BedTest, UnknownSequenceAndNullSetAnswerZero) {
    bed_ptr set = load("chr1\t100\t200\n");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(bed_overlap(set.get(), "chr2", 100, 200), 0);
    EXPECT_EQ(bed_overlap(nullptr, "chr1", 100, 200), 0);
}

TEST_F(BedTest, FarQueriesAndLongRegionsAcrossWindows) {
    // A long region starting many windows before the query, followed by
    // short ones; and a sequence whose regions all lie far from the query.
    bed_ptr set = load("chr1\t1000\t500000\nchr1\t600000\t600010\nchr1\t2000\t2001\nchr2\t10\t20\n");
    ASSERT_NE(set, nullptr);
    // Region 2000-2001 sorts between the long region and this query, so a search that looks only
    // at the nearest earlier start would miss the hit.
    EXPECT_EQ(bed_overlap(set.get(), "chr1", 400000, 400001), 1);
    // The query fills the gap between two regions: 500000 is the excluded end of the first, and
    // the second starts at 600000.
    EXPECT_EQ(bed_overlap(set.get(), "chr1", 500000, 599999), 0);
    EXPECT_EQ(bed_overlap(set.get(), "chr1", 600009, 700000), 1);
    EXPECT_EQ(bed_overlap(set.get(), "chr1", 50000000, 50000100), 0);
    EXPECT_EQ(bed_overlap(set.get(), "chr2", 1 << 28, (1 << 28) + 5), 0);
    EXPECT_EQ(bed_overlap(set.get(), "chr2", 19, 1 << 28), 1);
}

TEST_F(BedTest, LongRegionSortedBeforeShortOnesStillFoundFarAway) {
    // Sorted by start, the last region is short, so the window index ends
    // long before the first region does.
    bed_ptr set = load("chr1\t10\t20\nchr1\t0\t1000000\n");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(bed_overlap(set.get(), "chr1", 900000, 900001), 1);
    EXPECT_EQ(bed_overlap(set.get(), "chr1", 1000000, 1000001), 0);
}

TEST_F(BedTest, GzipInputReadsLikePlain) {
    const std::string text = "chr1\t5\t9\nchr1\t3\nchr1\t40\t20\n";
    bed_ptr plain = load(text);
    bed_ptr gz = load_gz(text);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(gz, nullptr);
    EXPECT_EQ(covered(gz.get(), "chr1", 0, 60), covered(plain.get(), "chr1", 0, 60));
    // The fixed list keeps the test from passing when both readers are wrong in the same way. It
    // holds base 2 from position 3, bases 5 to 8 from the region, and base 39 from the line whose
    // end lies before its begin.
    EXPECT_EQ(covered(gz.get(), "chr1", 0, 60), (std::vector<int>{2, 5, 6, 7, 8, 39}));
}

TEST_F(BedTest, RandomSetsAgreeWithBruteForce) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(12345);
    const char *names[] = {"chrA", "chrB", "chrC"};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::vector<Interval> regs;
        std::string text;
        const int n = 50 + round * 100;
        for (int i = 0; i < n; ++i) {
            const std::string chr = names[rng() % 3];
            // A mix of short regions and a few that span many windows.
            const int64_t beg = rng() % 2000000;
            // About one region in ten may reach 299999 bases; the rest stay below 500, and a
            // length of 0 is possible.
            const int64_t len = (rng() % 10 == 0) ? rng() % 300000 : rng() % 500;
            text += chr + "\t" + std::to_string(beg) + "\t" + std::to_string(beg + len) + "\n";
            // Zero-length lines stay in the text but not in the model, because the loader must
            // drop them.
            if (len > 0) regs.push_back({chr, beg, beg + len});
        }
        bed_ptr set = round % 2 ? load_gz(text) : load(text);
        ASSERT_NE(set, nullptr);
        for (int q = 0; q < 3000; ++q) {
            const std::string chr = names[rng() % 3];
            // Regions end at 2299998 at the latest, so starts up to 2599999 also test queries
            // behind the last region.
            const int beg = static_cast<int>(rng() % 2600000);
            // Every third query may be up to 49999 bases long, the others up to 99. A length of 0
            // is allowed too and counts as a hit when a region strictly contains the point.
            const int end = beg + static_cast<int>(rng() % (q % 3 == 0 ? 50000 : 100));
            ASSERT_EQ(bed_overlap(set.get(), chr.c_str(), beg, end) != 0, brute_overlap(regs, chr, beg, end))
                << chr << ":" << beg << "-" << end;
        }
    }
}

TEST_F(BedTest, UnreadableFileIsNullWithMessage) {
    // A directory opens but cannot be read; a cut gzip member reads part way.
    std::string whole;
    // Many lines are needed so that half of the compressed file still decodes to some regions
    // before the data breaks off. The reader must then discard them and return null, not a partial
    // set.
    for (int i = 0; i < 20000; ++i) whole += "chr1\t" + std::to_string(i * 10) + "\t" + std::to_string(i * 10 + 5) + "\n";
    write_gz(dir.file("full.bed.gz"), whole);
    const std::string gz = read_file(dir.file("full.bed.gz"));
    write_file(dir.file("cut.bed.gz"), gz.substr(0, gz.size() / 2));
    std::filesystem::create_directory(dir.file("subdir"));
    for (const char *name : {"missing.bed", "subdir", "cut.bed.gz"}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        void *set = bed_read(dir.file(name).c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(set, nullptr);
        EXPECT_NE(err.find("[bed_read]"), std::string::npos);
        EXPECT_NE(err.find(name), std::string::npos);
        // On the expected path this passes null, so bed_destroy has to accept it.
        bed_destroy(set);
    }
}

}  // namespace
