/*
 * Exercises the reader's block cache through the number of entries it holds and the bytes it
 * returns. The tests write a small file of known blocks, set a budget on a fresh reader and read
 * to fill the cache. Two of them then overwrite the file on disk and seek back, so a correct
 * second read proves that the blocks came from memory. The budget must be set before the first
 * read, or the early blocks would not be there to hit.
 */
#include "io/bgzf_cache.h"
#include "io/bgzf_fixture.h"

using namespace bgzf_test;

namespace {

constexpr size_t PIECE = 100;

// `n` data blocks of PIECE bytes each, then the marker.
std::string write_small_blocks(const std::string &path, int n) {
    std::string data = test_data(PIECE * static_cast<size_t>(n), 11);
    BGZF *fp = bgzf_open(path.c_str(), "w");
    EXPECT_NE(fp, nullptr);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(bgzf_write(fp, data.data() + PIECE * static_cast<size_t>(i), PIECE), static_cast<int64_t>(PIECE));
        // Without the flush, successive pieces would be packed into one block, and block counts
        // would no longer follow from n.
        EXPECT_EQ(bgzf_flush(fp), 0);
    }
    EXPECT_EQ(bgzf_close(fp), 0);
    return data;
}

khint_t entries(const BGZF *fp) { return kh_size(fp->cache->map.get()); }

// Replaces the file's bytes in place (same inode, same length), so that
// only cached blocks can still deliver the original data.
void scribble_over(const std::string &path) {
    std::string bytes = read_file(path);
    write_file(path, std::string(bytes.size(), '\x55'));
}

}  // namespace

TEST(BgzfCache, BudgetBoundsTheNumberOfEntries) {
    struct Case {
        int budget;
        int blocks_read;
        khint_t entries;
    };
    // A block costs a full 65536 of budget although it holds just 100 bytes here: 8388608 / 65536
    // = 128, so reading 129 blocks leaves 128 entries, and 3 * 65536 + 1 leaves 3.
    const Case cases[] = {
        {8388608, 129, 128},
        {8388608, 5, 5},
        {3 * 65536 + 1, 10, 3},
        {65536, 10, 0},  // caching starts only above one block
        {20, 10, 0},
        {0, 10, 0},
    };
    TempDir dir;
    std::string path = dir.file("c.gz");
    std::string data = write_small_blocks(path, 129);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.budget) + " / " + std::to_string(c.blocks_read));
        BGZFPtr fp(bgzf_open(path.c_str(), "r"));
        bgzf_set_cache_size(fp.get(), c.budget);
        std::string buf(PIECE * static_cast<size_t>(c.blocks_read), '\0');
        ASSERT_EQ(bgzf_read(fp.get(), buf.data(), static_cast<int64_t>(buf.size())),
                  static_cast<int64_t>(buf.size()));
        EXPECT_EQ(buf, data.substr(0, buf.size()));
        EXPECT_EQ(entries(fp.get()), c.entries);
    }
    bgzf_set_cache_size(nullptr, 100);  // ignored
}

TEST(BgzfCache, HitsDeliverTheCachedBlocksAtSavedOffsets) {
    TempDir dir;
    std::string path = dir.file("h.gz");
    std::string data = write_small_blocks(path, 40);
    BGZFPtr fp(bgzf_open(path.c_str(), "r"));
    bgzf_set_cache_size(fp.get(), 64 * 65536);
    std::vector<std::pair<int64_t, size_t>> marks;  // voffset, data position
    // Steps of 33 don't divide the 100-byte blocks, so marks fall inside blocks and some reads
    // cross a border, such as bytes 99 to 131.
    for (size_t at = 0; at < data.size(); at += 33) {
        marks.emplace_back(bgzf_voffset(fp.get()), at);
        char buf[33];
        ASSERT_EQ(bgzf_read(fp.get(), buf, 33), static_cast<int64_t>(std::min<size_t>(33, data.size() - at)));
    }
    scribble_over(path);
    for (size_t k = 0; k < marks.size(); ++k) {
        // There are 122 marks for 4000 bytes, and 17 shares no factor with 122, so the jumps visit
        // each mark once, out of file order.
        auto [voffset, at] = marks[(k * 17) % marks.size()];
        ASSERT_EQ(bgzf_seek(fp.get(), voffset, SEEK_SET), 0);
        std::string got(250, '\0');
        int64_t n = bgzf_read(fp.get(), got.data(), 250);
        ASSERT_GE(n, 0);
        got.resize(static_cast<size_t>(n));
        EXPECT_EQ(got, data.substr(at, 250)) << "voffset " << voffset;
    }
    // Without the cache the same file is now unreadable.
    BGZFPtr plain(bgzf_open(path.c_str(), "r"));
    char c;
    EXPECT_EQ(bgzf_read(plain.get(), &c, 1), -1);
}

TEST(BgzfCache, CachedEmptyBlocksArePassedOver) {
    TempDir dir;
    std::string a = test_data(500, 12), b = test_data(800, 13);
    write_bgzf(dir.file("a.gz"), "w", a);
    write_bgzf(dir.file("b.gz"), "w", b);
    std::string path = dir.file("ab.gz");
    write_file(path, read_file(dir.file("a.gz")) + read_file(dir.file("b.gz")));
    BGZFPtr fp(bgzf_open(path.c_str(), "r"));
    bgzf_set_cache_size(fp.get(), 8388608);
    EXPECT_EQ(read_all(fp.get()), a + b);
    // Each part fits in one data block, so two data blocks and two markers make 4.
    EXPECT_EQ(entries(fp.get()), 4u);  // both markers included
    scribble_over(path);
    ASSERT_EQ(bgzf_seek(fp.get(), 0, SEEK_SET), 0);
    std::string buf(a.size() + b.size(), '\0');
    EXPECT_EQ(bgzf_read(fp.get(), buf.data(), static_cast<int64_t>(buf.size())), static_cast<int64_t>(buf.size()));
    EXPECT_EQ(buf, a + b);
}
