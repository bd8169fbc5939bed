// The parts of duplicate marking that stand alone: the unclipped 5' end and
// score of a read, flow-cell positions from read names and optical
// clusters, the library-size estimate, and the sorter that spills.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "commands/markdup/dup_keys.h"
#include "commands/markdup/library_size.h"
#include "commands/markdup/optical.h"
#include "commands/markdup/spill_sorter.h"
#include "support/bam_fixture.h"

namespace {

struct EndCase {
    uint16_t flag;
    int32_t pos;
    const char *cigar;
    int32_t five_prime;
};

TEST(MarkdupKeys, UnclippedFivePrimeAddsClipsBack) {
    const EndCase cases[] = {
        {0, 100, "50M", 100},         {0, 100, "5S45M", 95},          {0, 100, "3H5S45M", 92},
        {0, 100, "45M5S", 100},       {16, 100, "50M", 149},          {16, 100, "45M5S", 149},
        {16, 100, "45M5S2H", 151},    {16, 100, "5S45M", 144},        {16, 100, "20M10D20M", 149},
        {16, 100, "20M100N20M4S", 243},
    };
    for (const EndCase &c : cases) {
        const std::vector<uint32_t> cig = parse_cigar(c.cigar);
        int qlen = 0;
        for (uint32_t op : cig)
            if (bam_cigar_op(op) <= BAM_CSOFT_CLIP && bam_cigar_op(op) != BAM_CDEL && bam_cigar_op(op) != BAM_CREF_SKIP)
                qlen += static_cast<int>(bam_cigar_oplen(op));
        bam1Ptr b = make_bam("r", c.flag, 0, c.pos, 60, c.cigar, -1, -1, 0, std::string(qlen, 'A'),
                             std::string(qlen, 'I'));
        EXPECT_EQ(unclipped_five_prime(b.get()), c.five_prime) << c.flag << " " << c.cigar;
    }
}

TEST(MarkdupKeys, ScoreCountsQualitiesOfFifteenAndMore) {
    // '/' is 14, '0' is 15, 'I' is 40.
    bam1Ptr b = make_bam("r", 0, 0, 0, 60, "4M", -1, -1, 0, "ACGT", "/0I!");
    EXPECT_EQ(base_quality_score(b.get()), 15u + 40u);
    bam1Ptr none = make_bam("r", 0, 0, 0, 60, "4M", -1, -1, 0, "ACGT", "*");
    EXPECT_EQ(base_quality_score(none.get()), 0u);
    // Every length and value, the word-at-a-time path included: against
    // the plain sum.
    std::mt19937 rng(3);
    for (int len = 1; len < 1200; len += 1 + len / 8) {
        bam1Ptr b2 = make_bam("r", 0, 0, 0, 60, std::to_string(len) + "M", -1, -1, 0, std::string(len, 'A'),
                              std::string(len, 'I'));
        uint8_t *q = bam1_qual(b2.get());
        uint32_t expected = 0;
        for (int i = 0; i < len; ++i) {
            q[i] = static_cast<uint8_t>(len % 3 == 0 ? rng() % 256 : rng() % 60);
            if (q[i] >= 15) expected += q[i];
        }
        if (q[0] == 0xff) continue;
        EXPECT_EQ(base_quality_score(b2.get()), expected) << len;
    }
}

TEST(MarkdupOptical, ParsesTileAndCoordinates) {
    const tile_position a = parse_tile_position("M1:7:FC1:2:1101:15000:2050");
    ASSERT_TRUE(a.known);
    EXPECT_EQ(a.x, 15000);
    EXPECT_EQ(a.y, 2050);
    const tile_position suffix = parse_tile_position("M1:7:FC1:2:1101:15000:2050#0/1");
    EXPECT_TRUE(suffix.known);
    EXPECT_EQ(suffix.tile, a.tile);
    EXPECT_EQ(suffix.y, 2050);
    // Another lane with the same tile number is another tile.
    EXPECT_NE(parse_tile_position("M1:7:FC1:3:1101:15000:2050").tile, a.tile);
    EXPECT_TRUE(parse_tile_position("1101:5:6").known);
    for (const char *name : {"read1", "a:b:c", "1:2", "M1:7:FC1:2:1101:x15:20", ":1:2", "1101:5:"})
        EXPECT_FALSE(parse_tile_position(name).known) << name;
}

TEST(MarkdupOptical, CountsCopiesPerLinkedCluster) {
    const tile_position t1 = parse_tile_position("M:1:1101:0:0");
    auto at = [](tile_position t, int x, int y) {
        t.x = x;
        t.y = y;
        return t;
    };
    const tile_position other = parse_tile_position("M:1:1102:0:0");
    struct Case {
        std::vector<tile_position> reads;
        int distance;
        int64_t optical;
    } cases[] = {
        {{at(t1, 1000, 1000), at(t1, 1100, 1100)}, 100, 1},
        {{at(t1, 1000, 1000), at(t1, 1101, 1000)}, 100, 0},
        {{at(t1, 1000, 1000), at(t1, 1000, 1101)}, 100, 0},
        {{at(t1, 1000, 1000), at(other, 1000, 1000)}, 100, 0},
        // A chain of three is one cluster with two copies; a far one adds none.
        {{at(t1, 1000, 1000), at(t1, 1080, 1000), at(t1, 1160, 1000), at(t1, 9000, 9000)}, 100, 2},
        {{at(t1, 1000, 1000), at(t1, 1080, 1000)}, 50, 0},
        {{at(t1, 5, 5), at(tile_position{}, 5, 5)}, 100, 0},
    };
    for (Case &c : cases) EXPECT_EQ(count_optical(c.reads, c.distance), c.optical);
}

// The estimate x solves c/x = 1 - exp(-n/x): f(x) = c/x - 1 + exp(-n/x)
// falls through zero between x and x + 1.
TEST(MarkdupLibrarySize, SolvesTheEquation) {
    const int64_t cases[][2] = {{4, 2}, {100, 90}, {1000000, 999000}, {500, 10}, {2500000, 2480000}};
    for (const auto &nc : cases) {
        const double n = static_cast<double>(nc[0]), c = static_cast<double>(nc[1]);
        const int64_t x = estimate_library_size(nc[0], nc[1]);
        ASSERT_GT(x, 0);
        auto f = [&](double v) { return c / v - 1 + std::exp(-n / v); };
        EXPECT_GE(f(static_cast<double>(x)), -1e-12) << n << " " << c;
        EXPECT_LE(f(static_cast<double>(x + 1)), 1e-12) << n << " " << c;
    }
    EXPECT_EQ(estimate_library_size(4, 2), 2);
    EXPECT_EQ(estimate_library_size(10, 10), -1);  // no duplicates
    EXPECT_EQ(estimate_library_size(0, 0), -1);
}

struct Less {
    bool operator()(uint64_t a, uint64_t b) const { return a < b; }
};

// Whether in memory or merged from runs on disk, the entries come back in
// order, every one of them.
TEST(MarkdupSpillSorter, SortsAcrossRuns) {
    for (size_t n : {size_t{0}, size_t{10}, size_t{1024}, size_t{1025}, size_t{50000}}) {
        std::mt19937_64 rng(n);
        std::vector<uint64_t> values(n);
        for (uint64_t &v : values) v = rng() % 1000;
        spill_sorter<uint64_t, Less> s(1);  // the smallest buffer: 1024 entries
        for (uint64_t v : values) ASSERT_TRUE(s.add(v));
        ASSERT_TRUE(s.finish());
        EXPECT_EQ(s.runs_on_disk(), n > 1024 ? (n + 1023) / 1024 : 0) << n;
        std::vector<uint64_t> out;
        for (uint64_t v; s.next(v);) out.push_back(v);
        EXPECT_FALSE(s.failed());
        std::sort(values.begin(), values.end());
        EXPECT_EQ(out, values) << n;
    }
}

// Sorting with threads: shares sorted apart and merged as they are read,
// in memory and spilled.
TEST(MarkdupSpillSorter, SortsWithThreads) {
    for (int threads : {2, 3, 8}) {
        for (size_t mem : {size_t{1} << 30, size_t{1} << 20}) {
            std::mt19937_64 rng(threads);
            std::vector<uint64_t> values(300000);
            for (uint64_t &v : values) v = rng() % 100000;
            spill_sorter<uint64_t, Less> s(mem, threads);
            for (uint64_t v : values) ASSERT_TRUE(s.add(v));
            ASSERT_TRUE(s.finish());
            EXPECT_EQ(s.runs_on_disk() > 0, mem < (size_t{1} << 30));
            std::vector<uint64_t> out;
            for (uint64_t v; s.next(v);) out.push_back(v);
            std::sort(values.begin(), values.end());
            EXPECT_TRUE(out == values) << threads << " threads, " << mem;
        }
    }
}

}  // namespace
