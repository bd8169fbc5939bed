// End-to-end tests of `alnkit view` with regions, counting and subsampling,
// checked against brute-force filters over the records the test wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "e2e/view_fixture.h"
#include "support/bam_fixture.h"
#include "support/run.h"
#include "support/servers.h"
#include "support/tls.h"

namespace {

// Checks region queries, counting, filters and subsampling of the view command against answers the
// tests work out themselves. The region fixture writes a random but reproducible sorted BAM file,
// indexes it and remembers the extent of each placed record; a linear scan over those extents then
// gives the expected names for an interval. Tests run the command as a separate process and
// compare the read names in its output, in order, with that scan. The subsampling test builds its
// own file of read pairs and recomputes the selection from the read names.
const std::vector<RefSeq> kRefs = {{"chr1", 200000}, {"chr2", 100000}, {"empty", 5000}};

// What the tests remember of one written record, with a 0-based start and an exclusive end.
struct Placed {
    std::string name;
    int tid, beg, end;  // end as the index sees it: CIGAR extent, or one base
};

// Coordinate-sorted records with mixed CIGARs, some placed unmapped, some
// long deletions and skips reaching across many index windows.
class ViewRegionsTest : public ::testing::Test {
protected:
    // Runs before each region test. The fixed seed makes the records the same every time, so a
    // failing region can be reproduced.
    void SetUp() override {
        std::mt19937 rng(20240601);
        struct Raw {
            int tid, pos;
            std::string cigar;
            int ref_len;
            int qlen;
        };
        std::vector<Raw> raws;
        const char *shapes[] = {"%dM", "5S%dM", "%dM3I4M", "4M%dD6M", "3M%dN3M"};
        for (int i = 0; i < 600; ++i) {
            Raw r;
            // Only the first two references get records; the third stays in the header without
            // any, for the queries that must find nothing.
            r.tid = static_cast<int>(rng() % 2);
            r.pos = static_cast<int>(rng() % (r.tid == 0 ? 199000 : 99000));
            // Shapes 0 to 4 index the CIGAR patterns above, and 5 stands for a read that has a
            // position but is unmapped. Deletions and skips draw lengths up to 40000, so that one
            // record can span several 16 kb index windows.
            const int shape = static_cast<int>(rng() % 6);
            const int n = 1 + static_cast<int>(rng() % (shape >= 3 ? 40000 : 100));
            if (shape == 5) {
                r.cigar = "*";
                // An unmapped read has no CIGAR to give it an extent, so it counts as covering the
                // one base at its position.
                r.ref_len = 1;
                r.qlen = 4;
            } else {
                char buf[64];
                std::snprintf(buf, sizeof buf, shapes[shape], shape >= 3 ? n : 1 + n % 60);
                r.cigar = buf;
                // This must be the same number that was printed into the CIGAR. For shape 1 and n
                // = 75 it is 1 + 75 % 60 = 16, giving 5S16M with 16 reference bases and 21 read
                // bases.
                const int m = shape >= 3 ? n : 1 + n % 60;
                // Both tables follow the order of the patterns: deletions and skips add to the
                // reference length only, insertions and soft clips to the read length only. A new
                // pattern needs an entry in each.
                const int ref_len[] = {m, m, m + 4, 10 + m, 6 + m};
                const int qlen[] = {m, m + 5, m + 7, 10, 6};
                r.ref_len = ref_len[shape];
                r.qlen = qlen[shape];
            }
            raws.push_back(r);
        }
        std::sort(raws.begin(), raws.end(),
                  [](const Raw &a, const Raw &b) { return a.tid != b.tid ? a.tid < b.tid : a.pos < b.pos; });
        std::vector<bam1Ptr> recs;
        for (size_t i = 0; i < raws.size(); ++i) {
            const Raw &r = raws[i];
            // Names are given after sorting, so they follow file order even where records share a
            // position and the sort leaves their order open.
            const std::string name = "r" + std::to_string(i);
            recs.push_back(make_bam(name, r.cigar == "*" ? BAM_FUNMAP : 0, r.tid, r.pos, 60, r.cigar, -1, -1, 0,
                                    std::string(r.qlen, 'A'), "*"));
            placed_.push_back({name, r.tid, r.pos, r.pos + r.ref_len});
        }
        // Records without a reference come last in a sorted file.
        for (int i = 0; i < 5; ++i)
            recs.push_back(make_bam("u" + std::to_string(i), BAM_FUNMAP, -1, -1, 0, "*", -1, -1, 0, "AC", "*"));
        path_ = dir_.file("sorted.bam");
        // A fatal failure here or at the indexing step keeps GoogleTest from running the test body
        // on a missing file.
        ASSERT_TRUE(write_bam(path_, kRefs, "", recs));
        const RunResult idx = run_alnkit({"index", path_});
        ASSERT_EQ(idx.status, 0) << idx.err;
    }

    // Names of the records overlapping [beg, end) of tid, in file order.
    std::vector<std::string> brute_force(int tid, int beg, int end) const {
        // Both comparisons are strict because the intervals are half-open: a record covering [10,
        // 20) overlaps [19, 30) but not [20, 30).
        std::vector<std::string> out;
        for (const Placed &p : placed_)
            if (p.tid == tid && p.beg < end && beg < p.end) out.push_back(p.name);
        return out;
    }

    TempDir dir_;
    std::string path_;
    // Holds the placed records in file order; the reads without a reference are left out, as no
    // region can return them.
    std::vector<Placed> placed_;
};

std::string join(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v) s += (s.empty() ? "" : " ") + x;
    return s;
}

// Queries each region alone, once for records and once for the count, and collects the regions and
// their expected names for one combined run at the end.
TEST_F(ViewRegionsTest, RandomRegionsMatchABruteForceOverlapFilter) {
    std::mt19937 rng(7);
    std::vector<std::string> args = {"view", path_};
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        const int tid = static_cast<int>(rng() % 2);
        const int beg = static_cast<int>(rng() % (tid == 0 ? 200000 : 100000));
        const int len = static_cast<int>(rng() % 30000);
        const std::string name = kRefs[tid].name;
        std::string region;
        int b0 = beg, e0 = beg + len;  // 0-based half-open
        switch (i % 4) {
        // Region strings are 1-based with an inclusive end, so beg = 100 and len = 50 are written
        // 101-150 and mean [100, 150).
        case 0: region = name + ":" + std::to_string(beg + 1) + "-" + std::to_string(beg + len); break;
        case 1: {
            // Thousands separators, as people write them.
            std::string a = std::to_string(beg + 1), b = std::to_string(beg + len);
            // One separator is enough, since the largest possible number here is below a million:
            // 150001 becomes 150,001.
            if (a.size() > 3) a.insert(a.size() - 3, ",");
            if (b.size() > 3) b.insert(b.size() - 3, ",");
            region = name + ":" + a + "-" + b;
            break;
        }
        // With no end given the region runs to the end of the reference. 1 << 29 is 536870912,
        // beyond the end of any record written here.
        case 2: region = name + ":" + std::to_string(beg + 1); e0 = 1 << 29; break;
        default: region = name; b0 = 0; e0 = 1 << 29; break;
        }
        SCOPED_TRACE(region);
        const RunResult one = run_alnkit({"view", path_, region});
        ASSERT_EQ(one.status, 0) << one.err;
        const std::vector<std::string> want = brute_force(tid, b0, e0);
        EXPECT_EQ(sam_names(one.out), join(want));
        const RunResult n = run_alnkit({"view", "-c", path_, region});
        EXPECT_EQ(n.out, std::to_string(want.size()) + "\n");
        args.push_back(region);
        expected.insert(expected.end(), want.begin(), want.end());
    }
    // All regions at once: each region's records in turn, a record that
    // overlaps several regions once per region.
    EXPECT_GT(expected.size(), 200u);  // the regions do hold records
    const RunResult all = run_alnkit(args);
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(sam_names(all.out), join(expected));
    // The option goes right after the subcommand name, ahead of the file and the regions.
    args.insert(args.begin() + 1, "-c");
    EXPECT_EQ(run_alnkit(args).out, std::to_string(expected.size()) + "\n");
}

// A region file (region strings and BED lines) is read after the regions on
// the command line, each region in turn; an empty one reads nothing.
TEST_F(ViewRegionsTest, RegionFileFollowsTheCommandLineRegions) {
    const std::string file = dir_.file("regions.txt");
    // The two notations differ by one at the start: chr2:50001-60000 means [50000, 60000), while
    // the tab-separated BED line is already 0-based and means [100, 20000).
    write_file(file, "chr2:50001-60000\n# comment\nchr1\t100\t20000\nchr2:1-10\n");
    // The region given as an argument comes first in the expected names, although the file option
    // stands before it on the command line.
    std::vector<std::string> want = brute_force(0, 150000, 160000);
    for (const auto &v : {brute_force(1, 50000, 60000), brute_force(0, 100, 20000), brute_force(1, 0, 10)})
        want.insert(want.end(), v.begin(), v.end());
    ASSERT_GT(want.size(), 20u);
    const RunResult r = run_alnkit({"view", "--region-file", file, path_, "chr1:150001-160000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sam_names(r.out), join(want));
    const RunResult n = run_alnkit({"view", "-c", "--region-file", file, path_, "chr1:150001-160000"});
    EXPECT_EQ(n.out, std::to_string(want.size()) + "\n");

    // A region file without regions must still count as a region request; otherwise the whole BAM
    // file would be printed.
    write_file(file, "# nothing to do\n");
    const RunResult none = run_alnkit({"view", "--region-file", file, path_});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "");
    const RunResult missing = run_alnkit({"view", "--region-file", dir_.file("absent"), path_});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("failed to open the region file"), std::string::npos) << missing.err;
}

TEST_F(ViewRegionsTest, RegionsCombineWithFiltersAndBamOutput) {
    const RunResult r = run_alnkit({"view", "-F", "4", "-m", "20", path_, "chr1:1-50000"});
    // Expected from the full region output, filtered here by the same rules.
    const RunResult full = run_alnkit({"view", path_, "chr1:1-50000"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> kept;
    for (const std::string &line : sam_records(full.out)) {
        const int flag = std::atoi(line.substr(line.find('\t') + 1).c_str());
        const std::string cigar = sam_column(line + "\n", 5);
        if (flag & BAM_FUNMAP) continue;
        // The length tested by -m is taken from the CIGAR: operations that consume the read, plus
        // hard clips, which the type table does not count as read bases. 5S16M gives 21 and is
        // kept; 4M300D6M gives 10 and is dropped.
        int q = 0;
        for (uint32_t c : parse_cigar(cigar))
            if ((bam_cigar_type(bam_cigar_op(c)) & 1) || bam_cigar_op(c) == BAM_CHARD_CLIP) q += bam_cigar_oplen(c);
        if (q >= 20) kept.push_back(sam_column(line + "\n", 0));
    }
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(sam_names(r.out), join(kept));

    const std::string out = dir_.file("part.bam");
    ASSERT_EQ(run_alnkit({"view", "-b", "-o", out, path_, "chr2:10,000-20,000"}).status, 0);
    EXPECT_EQ(sam_names(run_alnkit({"view", out}).out), join(brute_force(1, 9999, 20000)));
}

TEST_F(ViewRegionsTest, RegionsThatDoNotResolveGiveNothingAndTheOthersStillRun) {
    const std::string good = "chr2:1-30000";
    const std::string want = join(brute_force(1, 0, 30000));
    ASSERT_FALSE(want.empty());
    // Reversed bounds, a missing end, unknown names and a surplus dash all get the same warning,
    // even where the reference itself exists.
    for (const char *bad : {"chr1:200-100", "chr1:100-", "nochr", "nochr:1-100", "chr1:1-2-3"}) {
        SCOPED_TRACE(bad);
        const RunResult r = run_alnkit({"view", path_, bad, good});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(sam_names(r.out), want);
        EXPECT_NE(r.err.find(std::string("[main_samview] region \"") + bad +
                             "\" specifies an unknown reference name. Continue anyway.\n"),
                  std::string::npos)
            << r.err;
        // With no usable region left the output must be empty, not fall back to the whole file.
        const RunResult alone = run_alnkit({"view", path_, bad});
        EXPECT_EQ(alone.out, "");
        const RunResult counted = run_alnkit({"view", "-c", path_, bad});
        EXPECT_EQ(counted.out, "0\n");
    }
    // Empty intervals and references without records give no records.
    for (const char *empty : {"empty", "chr1:0-0", "chr2:500-499"}) {
        // 500-499 becomes [499, 499), an empty interval that is not an error, whereas 200-100
        // above is refused.
        const RunResult r = run_alnkit({"view", path_, empty});
        EXPECT_EQ(r.out, "") << empty;
    }
}

TEST_F(ViewRegionsTest, RegionsNeedAnIndexedBam) {
    const std::string unindexed = dir_.file("copy.bam");
    // Copies only the BAM data, so no index lies beside the new file.
    write_file(unindexed, read_file(path_));
    const std::string sam = dir_.file("in.sam");
    write_file(sam, "@SQ\tSN:chr1\tLN:100\nr\t0\tchr1\t1\t60\t4M\t*\t0\t0\tACGT\t*\n");
    const char *msg = "[main_samview] random alignment retrieval only works for indexed BAM files.\n";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"view", unindexed, "chr1"}, {"view", "-S", sam, "chr1"},
          {"view", "-c", unindexed, "chr1"}}) {
        const RunResult r = run_alnkit(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_NE(r.err.find(msg), std::string::npos) << r.err;
        // Nothing may reach standard output, so the counting run must not print even a 0.
        EXPECT_EQ(r.out, "");
    }
}

// A remote BAM file over HTTPS, named directly or by an http:// URL that
// the server redirects: its index is downloaded into the working directory
// and each region is fetched with range requests.
TEST_F(ViewRegionsTest, RegionsOfAnHttpsBamGiveTheLocalRecords) {
    SKIP_WITHOUT_OPENSSL();
    // Has to start before the HTTP server, whose redirect rule contains this server's port.
    HttpsServer https(dir_.path());
    NginxServer http(dir_.path(), NginxOptions{nullptr, "    location ~ ^/moved/(.*)$ { return 301 https://localhost:" +
                                                            std::to_string(https.port()) + "/$1; }\n"});
    const std::vector<std::string> regions = {"chr2:50,000-60,000", "chr1:1-20000", "chr1:150000", "empty"};
    std::vector<std::string> local = {"view", path_};
    local.insert(local.end(), regions.begin(), regions.end());
    const RunResult want = run_alnkit(local);
    ASSERT_EQ(want.status, 0);
    ASSERT_GT(sam_records(want.out).size(), 50u);
    for (const std::string &url : {https.url("sorted.bam"), http.url("moved/sorted.bam")}) {
        SCOPED_TRACE(url);
        // A new working directory for each URL makes the second run download the index again
        // instead of finding the first one's copy.
        TempDir cwd;
        std::vector<std::string> remote = {"view", url};
        remote.insert(remote.end(), regions.begin(), regions.end());
        const RunResult got = run_shell("cd '" + cwd.path().string() + "' && " + alnkit_command_line(remote));
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(read_file(cwd.file("sorted.bam.bai")), read_file(path_ + ".bai"));
    }
}

// The string hash and template rule, written out independently.
uint32_t x31(const std::string &s) {
    // The casts sign-extend bytes from 0x80 up on every platform, whether or not plain char is
    // signed. Arithmetic wraps at 32 bits; "ab" gives 97 * 31 + 98 = 3105.
    uint32_t h = static_cast<uint32_t>(static_cast<signed char>(s[0]));
    for (size_t i = 1; i < s.size(); ++i) h = h * 31 + static_cast<uint32_t>(static_cast<signed char>(s[i]));
    return h;
}

// Both reads of a pair carry the same name, and the selection depends only on name and seed, so a
// pair is kept or dropped as a whole.
TEST(ViewSubsampleE2eTest, SubsamplingKeepsWholeTemplatesDeterministically) {
    TempDir dir;
    std::vector<bam1Ptr> recs;
    std::vector<std::string> names;
    for (int i = 0; i < 500; ++i) {
        const std::string n = std::to_string(i * 7919) + ":sim:lane1:" + std::to_string(i % 13);
        names.push_back(n);
        recs.push_back(make_bam(n, BAM_FPAIRED | BAM_FREAD1, 0, i, 60, "4M", 0, i + 100, 0, "ACGT", "*"));
    }
    for (int i = 0; i < 500; ++i)
        recs.push_back(make_bam(names[i], BAM_FPAIRED | BAM_FREAD2, 0, i + 100, 60, "4M", 0, i, 0, "ACGT", "*"));
    ASSERT_TRUE(write_bam(dir.file("p.bam"), {{"chr1", 10000}}, "", recs));

    std::set<std::string> selections;
    for (const char *arg : {"1.5", "2.5", "0.5", "42.25"}) {
        SCOPED_TRACE(arg);
        char *rest;
        // The integer part is the seed and the rest the fraction to keep: 42.25 splits into 42 and
        // .25.
        const long seed = std::strtol(arg, &rest, 10);
        const double frac = std::strtod(rest, nullptr);
        uint32_t s = 0;
        // Seed 0 leaves the name hash unchanged. Any other seed adds the first rand() value after
        // srand, so the expected names hold only if the command draws from the same C library
        // generator.
        if (seed) {
            std::srand(static_cast<unsigned>(seed));
            s = static_cast<uint32_t>(std::rand());
        }
        std::string want;
        // Two passes, because the file holds all first reads and then all second reads. The low 24
        // bits are scaled to [0, 1): 0x400000 gives 0.25, which is kept for a fraction of 0.5 but
        // not for 0.25.
        for (int pass = 0; pass < 2; ++pass)
            for (const std::string &n : names)
                if (static_cast<double>((x31(n) + s) & 0xffffff) / 16777216.0 < frac) want += (want.empty() ? "" : " ") + n;

        const RunResult r = run_alnkit({"view", "-s", arg, dir.file("p.bam")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sam_names(r.out), want);
        EXPECT_EQ(run_alnkit({"view", "-s", arg, dir.file("p.bam")}).out, r.out);
        // Two records make one template. For a fraction of 0.5 the count must lie strictly between
        // 200 and 300 of the 500.
        const size_t kept = sam_records(r.out).size() / 2;
        EXPECT_GT(kept, names.size() * (frac - 0.1));
        EXPECT_LT(kept, names.size() * (frac + 0.1));
        selections.insert(r.out);
    }
    EXPECT_EQ(selections.size(), 4u);  // 1.5 and 2.5 differ, and so on
}

}  // namespace
