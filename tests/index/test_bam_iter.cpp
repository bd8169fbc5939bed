// Region queries against a brute-force overlap filter, and the corner cases
// of iterating: empty regions, touching records, records without CIGAR,
// block boundaries, a mismatched index, null iterators.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>

#include "index/index_fixture.h"

using namespace index_test;

namespace {

struct Region {
    int tid, beg, end;
};

std::string describe(const Region &r) {
    return std::to_string(r.tid) + ":" + std::to_string(r.beg) + "-" + std::to_string(r.end);
}

// Regions of every shape the iterator must get right, drawn around the
// records so that boundaries meet record starts and ends exactly.
std::vector<Region> random_regions(const BamFile &f, uint32_t seed, int n) {
    std::mt19937 rng(seed);
    auto uni = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    std::vector<Region> regions;
    for (int i = 0; i < n; ++i) {
        const bam1_t *b = f.recs[uni(0, static_cast<int64_t>(f.recs.size()) - 1)].b.get();
        int tid = b->core.tid >= 0 ? b->core.tid : 0;
        int64_t beg;
        switch (uni(0, 5)) {
        case 0: beg = extent_end(b); break;  // starts where a record ends
        case 1: beg = b->core.pos; break;
        case 2: beg = uni(0, 40) << 14; break;
        case 3: beg = kBinned - uni(-20000, 20000); break;
        default: beg = uni(0, f.refs[tid].len); break;
        }
        int64_t len;
        switch (uni(0, 5)) {
        case 0: len = 0; break;
        case 1: len = 1; break;
        case 2: len = uni(1, 100); break;
        case 3: len = uni(1, 200000); break;
        case 4: len = uni(1, 50000000); break;
        default: len = kBinned; break;
        }
        if (uni(0, 19) == 0) tid = 2;  // the empty reference
        if (uni(0, 49) == 0) tid = static_cast<int>(f.refs.size() + uni(0, 3));  // beyond the index
        if (uni(0, 29) == 0) beg = -uni(1, 1000);
        const int64_t end = std::min<int64_t>(beg + len, INT32_MAX);
        regions.push_back({tid, static_cast<int>(beg), static_cast<int>(end)});
    }
    return regions;
}

class RandomRegions : public ::testing::TestWithParam<uint32_t> {};

// One stream serves all queries in turn, so a query cannot rely on where
// the previous one left it.
TEST_P(RandomRegions, MatchBruteForce) {
    TempDir dir;
    const BamFile f = write_file(dir.file("r.bam"), random_refs(), random_records(GetParam(), 12000));
    bamIndexPtr idx = build_index(f.path);
    ASSERT_NE(idx, nullptr);
    BGZFPtr fp(bgzf_open(f.path.c_str(), "r"));
    ASSERT_NE(fp, nullptr);
    for (const Region &r : random_regions(f, GetParam() * 7 + 1, 600)) {
        const QueryResult got = query(fp.get(), idx.get(), r.tid, r.beg, r.end);
        EXPECT_EQ(got.last, -1) << describe(r);
        EXPECT_EQ(got.names, brute_force(f, r.tid, r.beg, r.end)) << describe(r);
    }
}

// The first base of every record, and the base just before it: where the
// linear index decides alone whether a record is read at all.
TEST_P(RandomRegions, EveryRecordStart) {
    TempDir dir;
    const BamFile f = write_file(dir.file("p.bam"), random_refs(), random_records(GetParam() + 100, 5000));
    bamIndexPtr idx = build_index(f.path);
    ASSERT_NE(idx, nullptr);
    BGZFPtr fp(bgzf_open(f.path.c_str(), "r"));
    bgzf_set_cache_size(fp.get(), 64 << 20);  // thousands of seeks into a few blocks
    for (const Placed &p : f.recs) {
        const bam1_core_t &c = p.b->core;
        if (c.tid < 0) continue;
        for (const Region r : {Region{c.tid, c.pos, c.pos + 1}, Region{c.tid, c.pos - 1, c.pos}}) {
            const QueryResult got = query(fp.get(), idx.get(), r.tid, r.beg, r.end);
            EXPECT_EQ(got.names, brute_force(f, r.tid, r.beg, r.end)) << describe(r);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomRegions, ::testing::Values(1u, 2u, 3u));

// The file spans many blocks and the whole-reference query crosses all of
// them; a saved and reloaded index must give the same answers.
TEST(RegionQuery, SavedIndexAnswersLikeTheBuiltOne) {
    TempDir dir;
    const BamFile f = write_file(dir.file("s.bam"), random_refs(), random_records(11, 8000));
    std::set<uint64_t> blocks;
    for (const Placed &p : f.recs) blocks.insert(p.beg_off >> 16);
    ASSERT_GE(blocks.size(), 6u) << "the fixture should span many blocks";
    bamIndexPtr built = build_index(f.path);
    ASSERT_NE(built, nullptr);
    FILE *out = std::fopen((f.path + ".bai").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(bam_index_save(built.get(), out), 0);
    std::fclose(out);
    bamIndexPtr loaded(bam_index_load(f.path.c_str()));
    ASSERT_NE(loaded, nullptr);

    BGZFPtr fp(bgzf_open(f.path.c_str(), "r"));
    std::vector<Region> regions = random_regions(f, 99, 300);
    for (int tid = 0; tid < static_cast<int>(f.refs.size()); ++tid) regions.push_back({tid, 0, kBinned});
    for (const Region &r : regions) {
        const QueryResult a = query(fp.get(), built.get(), r.tid, r.beg, r.end);
        const QueryResult b = query(fp.get(), loaded.get(), r.tid, r.beg, r.end);
        EXPECT_EQ(a.names, b.names) << describe(r);
        EXPECT_EQ(a.names, brute_force(f, r.tid, r.beg, r.end)) << describe(r);
    }
}

// Whatever a damaged index says, the iterator filters what it reads: it
// may miss records but never returns one outside the region, and every
// iteration ends.
TEST(RegionQuery, DamagedIndexNeverYieldsForeignRecords) {
    TempDir dir;
    const BamFile f = write_file(dir.file("d.bam"), random_refs(), random_records(21, 1500));
    bamIndexPtr built = build_index(f.path);
    ASSERT_NE(built, nullptr);
    const std::string bai = f.path + ".bai";
    FILE *out = std::fopen(bai.c_str(), "wb");
    ASSERT_EQ(bam_index_save(built.get(), out), 0);
    std::fclose(out);
    const std::string good = read_file(bai);
    std::mt19937 rng(5);
    BGZFPtr fp(bgzf_open(f.path.c_str(), "r"));
    const std::vector<Region> regions = random_regions(f, 8, 20);
    int loaded = 0;
    for (int trial = 0; trial < 100; ++trial) {
        std::string bad = good;
        for (int k = 0; k < 4; ++k)
            bad[std::uniform_int_distribution<size_t>(4, bad.size() - 1)(rng)] ^=
                static_cast<char>(1 << std::uniform_int_distribution<int>(0, 7)(rng));
        write_file(bai, bad);
        testing::internal::CaptureStderr();
        bamIndexPtr idx(bam_index_load_local(f.path.c_str()));
        testing::internal::GetCapturedStderr();
        if (!idx) continue;
        ++loaded;
        for (const Region &r : regions) {
            const QueryResult got = query(fp.get(), idx.get(), r.tid, r.beg, r.end);
            EXPECT_LE(got.last, -1);
            const std::vector<std::string> want = brute_force(f, r.tid, r.beg, r.end);
            for (const std::string &name : got.names)
                EXPECT_NE(std::find(want.begin(), want.end(), name), want.end()) << name << " in " << describe(r);
        }
    }
    EXPECT_GT(loaded, 0) << "no damaged index loaded: the trial exercised nothing";
}

// Small files where each case shows one way a query can go wrong.
struct EdgeCase {
    const char *what;
    std::vector<RecordShape> recs;
    Region region;
};

const std::vector<RefSeq> kTwoRefs = {{"a", 1 << 30}, {"b", 1000}};

TEST(RegionQuery, EdgeCases) {
    const std::vector<EdgeCase> cases = {
        {"record ending exactly at the start is out, one running past it is in",
         {{0, 100, "50M"}, {0, 120, "31M"}, {0, 200, "5M"}},
         {0, 150, 160}},
        {"zero-length region", {{0, 100, "50M"}}, {0, 120, 120}},
        {"record without CIGAR covers one base", {{0, 99, "*"}, {0, 100, "*"}, {0, 101, "*"}}, {0, 100, 101}},
        {"record without CIGAR at a window start, before a longer record",
         {{0, 16384, "*"}, {0, 16384, "20000M"}},
         {0, 16384, 16385}},
        {"unmapped record placed before its mate",
         {{0, 1000, "*", BAM_FUNMAP}, {0, 1000, "20000M"}},
         {0, 1000, 1001}},
        {"unmapped record placed after its mate", {{0, 1000, "20000M"}, {0, 1000, "*", BAM_FUNMAP}}, {0, 1000, 1001}},
        {"record covering no reference base at a window start",
         {{0, 16000, "10M"}, {0, 16384, "5I"}, {0, 16384, "40000M"}},
         {0, 16300, 16385}},
        {"region past the binned range meets a record reaching into it",
         {{0, kBinned - 10, "100M"}},
         {0, kBinned + 5, kBinned + 50}},
        {"region ending past the binned range", {{0, kBinned - 10, "5M"}}, {0, kBinned - 100, INT32_MAX}},
        {"empty reference", {{0, 10, "5M"}}, {1, 0, 1000}},
        {"reference beyond the index", {{0, 10, "5M"}}, {5, 0, 1000}},
        {"negative reference", {{0, 10, "5M"}, {-1, -1, "*", BAM_FUNMAP}}, {-1, 0, 1000}},
        {"negative start counts from 0", {{0, 0, "5M"}, {0, 3, "5M"}}, {0, -50, 2}},
        {"records of the next reference end the region", {{0, 10, "5M"}, {1, 0, "5M"}}, {0, 0, kBinned}},
    };
    for (const EdgeCase &c : cases) {
        TempDir dir;
        const BamFile f = write_file(dir.file("e.bam"), kTwoRefs, make_records(c.recs));
        bamIndexPtr idx = build_index(f.path);
        ASSERT_NE(idx, nullptr) << c.what;
        BGZFPtr fp(bgzf_open(f.path.c_str(), "r"));
        const QueryResult got = query(fp.get(), idx.get(), c.region.tid, c.region.beg, c.region.end);
        EXPECT_EQ(got.last, -1) << c.what;
        EXPECT_EQ(got.names, brute_force(f, c.region.tid, c.region.beg, c.region.end)) << c.what;
    }
}

// Records of exactly 120 bytes fill a block exactly, so the last record of
// a bin ends on a block boundary and the next bin's chunk starts the next
// block.
TEST(RegionQuery, RecordEndingAtBlockBoundary) {
    const int per_block = BGZF_BLOCK_SIZE / 120;
    std::vector<RecordShape> shapes;
    for (int i = 0; i < per_block; ++i) shapes.push_back({0, i * 20, "50M", 0, std::string(50, 'A')});
    for (int i = 0; i < 300; ++i) shapes.push_back({0, 20000 + i * 20, "50M", 0, std::string(50, 'C')});
    std::vector<bam1Ptr> recs;
    for (size_t i = 0; i < shapes.size(); ++i) {
        BamFields fl;
        fl.name = "b" + std::string(3 - std::to_string(i % 1000).size(), '0') + std::to_string(i % 1000);
        fl.tid = 0;
        fl.pos = shapes[i].pos;
        fl.cigar = shapes[i].cigar;
        fl.seq = shapes[i].seq;
        recs.push_back(make_bam(fl));
        ASSERT_EQ(bam_file_size(recs.back().get()), 120);
    }
    TempDir dir;
    const BamFile f = write_file(dir.file("blk.bam"), kTwoRefs, recs);
    ASSERT_EQ(f.recs[per_block - 1].end_off & 0xffff, 0u) << "the fixture should end a block with a record";
    ASSERT_EQ(f.recs[per_block].beg_off, f.recs[per_block - 1].end_off);
    bamIndexPtr idx = build_index(f.path);
    ASSERT_NE(idx, nullptr);
    BGZFPtr fp(bgzf_open(f.path.c_str(), "r"));
    const int last_a = (per_block - 1) * 20;
    for (const Region r : {Region{0, last_a, last_a + 1}, Region{0, last_a + 49, 20001}, Region{0, 0, 20001},
                           Region{0, 19990, 20010}, Region{0, 0, kBinned}}) {
        const QueryResult got = query(fp.get(), idx.get(), r.tid, r.beg, r.end);
        EXPECT_EQ(got.last, -1) << describe(r);
        EXPECT_EQ(got.names, brute_force(f, r.tid, r.beg, r.end)) << describe(r);
    }
}

// An index of another file puts chunk ends inside records: the iteration
// must stop with an error rather than read on.
TEST(RegionQuery, IndexOfAnotherFileEndsWithAnError) {
    TempDir dir;
    const std::vector<RecordShape> shapes = {{0, 0, "100M"}, {0, 20000, "10M"}, {0, 40000, "10M"}};
    const BamFile a = write_file(dir.file("a.bam"), kTwoRefs, make_records(shapes));
    std::vector<bam1Ptr> longer = make_records(shapes);
    longer[1] = make_bam(BamFields{"r1", 0, 0, 20000, 0, "10M", -1, -1, 0, "ACGTACGTAC", "*", aux_z("XX", "pad")});
    const BamFile b = write_file(dir.file("b.bam"), kTwoRefs, longer);
    bamIndexPtr idx = build_index(a.path);
    ASSERT_NE(idx, nullptr);
    BGZFPtr fp(bgzf_open(b.path.c_str(), "r"));
    const QueryResult got = query(fp.get(), idx.get(), 0, 20000, 20001);
    EXPECT_EQ(got.names, std::vector<std::string>{"r1"});
    EXPECT_EQ(got.last, BAM_ITER_EINDEX);
}

// The record that ends the region is checked before its code is trusted.
TEST(RegionQuery, InvalidRecordEndingTheRegion) {
    TempDir dir;
    std::vector<bam1Ptr> recs = make_records({{0, 10, "5M"}});
    recs.push_back(make_bam(BamFields{"bad", 0, 0, 100, 0, "5M", -7, -1, 0, "*", "*", ""}));
    const BamFile f = write_file(dir.file("v.bam"), kTwoRefs, recs);
    bamIndexPtr idx = build_index(f.path);
    ASSERT_NE(idx, nullptr);
    BGZFPtr fp(bgzf_open(f.path.c_str(), "r"));
    const QueryResult got = query(fp.get(), idx.get(), 0, 0, 50);
    EXPECT_EQ(got.names, std::vector<std::string>{"r0"});
    EXPECT_EQ(got.last, -5);
}

TEST(RegionQuery, FinishedIteratorKeepsReturningEnd) {
    TempDir dir;
    const BamFile f = write_file(dir.file("f.bam"), kTwoRefs, make_records({{0, 10, "5M"}, {0, 50, "5M"}}));
    bamIndexPtr idx = build_index(f.path);
    BGZFPtr fp(bgzf_open(f.path.c_str(), "r"));
    bamIterPtr iter(bam_iter_query(idx.get(), 0, 0, 20));
    bam1Ptr b(bam_init1());
    EXPECT_GE(bam_iter_read(fp.get(), iter.get(), b.get()), 0);
    EXPECT_EQ(bam_iter_read(fp.get(), iter.get(), b.get()), -1);
    EXPECT_TRUE(iter->finished);
    EXPECT_EQ(bam_iter_read(fp.get(), iter.get(), b.get()), -1);
}

TEST(RegionQuery, ReversedRegionGivesNullIterator) {
    TempDir dir;
    const BamFile f = write_file(dir.file("n.bam"), kTwoRefs, make_records({{0, 10, "5M"}}));
    bamIndexPtr idx = build_index(f.path);
    EXPECT_EQ(bam_iter_query(idx.get(), 0, 100, 50), nullptr);
    // A negative start is raised to 0 first, so this one is not reversed.
    bamIterPtr iter(bam_iter_query(idx.get(), 0, -100, 0));
    ASSERT_NE(iter, nullptr);
    EXPECT_EQ(iter->beg, 0);
}

// A reversed region has no iterator, and fetching then hands over every
// remaining record of the stream.
TEST(RegionQuery, FetchCallsBackForEachRecord) {
    TempDir dir;
    const BamFile f = write_file(dir.file("c.bam"), kTwoRefs,
                                 make_records({{0, 10, "5M"}, {0, 100, "5M"}, {0, 200, "5M"}, {1, 5, "5M"}}));
    bamIndexPtr idx = build_index(f.path);
    auto collect = [](const bam1_t *b, void *data) {
        static_cast<std::vector<std::string> *>(data)->push_back(bam_name_of(b));
        return 0;
    };
    BGZFPtr fp(bgzf_open(f.path.c_str(), "r"));
    std::vector<std::string> names;
    EXPECT_EQ(bam_fetch(fp.get(), idx.get(), 0, 50, 201, &names, collect), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"r1", "r2"}));

    BGZFPtr seq(bgzf_open(f.path.c_str(), "r"));
    bamHeaderPtr h(bam_header_read(seq.get()));
    bam1Ptr first(bam_init1());
    ASSERT_GE(bam_read1(seq.get(), first.get()), 0);
    names.clear();
    EXPECT_EQ(bam_fetch(seq.get(), idx.get(), 0, 300, 10, &names, collect), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"r1", "r2", "r3"}));
}

}  // namespace
