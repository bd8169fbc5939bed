/*
 * Checks that a writer with compression workers yields byte for byte the file of a single-threaded
 * writer. A script of writes and flushes is replayed on both kinds of handle, with the workers
 * started at the outset or partway, and the finished files are compared. The remaining tests cover
 * refused starts, errors that surface at close, and what a flush guarantees while workers are
 * running.
 */
#include "io/bgzf_fixture.h"

using namespace bgzf_test;

namespace {

// One caller action on a writer, replayed identically on every handle.
struct Op {
    enum Kind { Write, FlushTry, Flush } kind;
    // Bytes to write for Write, the length announced in advance for FlushTry; Flush leaves it at
    // 0.
    size_t size = 0;
};

// Record-like traffic: flush_try before each record as the BAM writer
// does, occasional explicit flushes and writes larger than a block.
std::vector<Op> record_script(size_t total, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Op> ops;
    for (size_t written = 0; written < total;) {
        size_t n = 20 + rng() % 1500;
        unsigned r = rng() % 200;
        if (r == 0) {
            ops.push_back({Op::Flush});
        } else if (r == 1) {
            // Gives 70000 to 269999 bytes, more than one block can hold, so a single write has to
            // be split.
            n = 70000 + rng() % 200000;
        }
        // Trims the last record so that the writes add up to exactly `total`, which replay()
        // checks against the data size.
        n = std::min(n, total - written);
        ops.push_back({Op::FlushTry, n});
        ops.push_back({Op::Write, n});
        written += n;
    }
    return ops;
}

// Runs `ops` on a new writer, starting `threads` workers after `before`
// bytes (0: none), and returns the file written.
std::string replay(const std::string &path, const char *mode, int threads, const std::string &data,
                   const std::vector<Op> &ops, size_t before = 0) {
    BGZF *fp = bgzf_open(path.c_str(), mode);
    EXPECT_NE(fp, nullptr);
    size_t at = 0;
    bool started = false;
    auto start = [&] {
        // Workers start between ops, at the first point where `at` has reached `before`, so
        // possibly some bytes later. The flag matters because a second bgzf_mt on the same handle
        // returns -1.
        if (threads > 1 && !started && at >= before) {
            EXPECT_EQ(bgzf_mt(fp, threads, 256), 0);
            started = true;
        }
    };
    // With `before` at 0 this starts the workers ahead of the first byte; otherwise the call after
    // a write does it.
    start();
    for (const Op &op : ops) {
        switch (op.kind) {
            case Op::Write:
                EXPECT_EQ(bgzf_write(fp, data.data() + at, static_cast<int64_t>(op.size)),
                          static_cast<int64_t>(op.size));
                at += op.size;
                start();
                break;
            case Op::FlushTry: bgzf_flush_try(fp, static_cast<int64_t>(op.size)); break;
            case Op::Flush: EXPECT_EQ(bgzf_flush(fp), 0); break;
        }
    }
    EXPECT_EQ(at, data.size());
    EXPECT_EQ(bgzf_close(fp), 0);
    return read_file(path);
}

}  // namespace

TEST(BgzfMt, OutputEqualsTheSingleThreadedWriter) {
    struct Case {
        const char *mode;
        size_t size;
    };
    // 65280 bytes fill one block exactly and 65281 spill a single byte into a second, while size 0
    // leaves a file with the marker alone.
    const Case cases[] = {
        {"w", 0}, {"w", 1}, {"w", 65280}, {"w", 65281}, {"w", 3000000}, {"wu", 700000}, {"w1", 2000000},
    };
    TempDir dir;
    for (const auto &c : cases) {
        std::string data = test_data(c.size, static_cast<unsigned>(c.size) + 3);
        for (bool records : {false, true}) {
            std::vector<Op> ops = records ? record_script(c.size, 7) : std::vector<Op>{{Op::Write, c.size}};
            std::string single = replay(dir.file("st.gz"), c.mode, 1, data, ops);
            // Anchors the reference: equal files would prove little if the single-threaded one did
            // not unpack to the data.
            ASSERT_EQ(gunzip(single), data);
            // 1000 workers far outnumber the roughly 46 blocks that the largest case fills.
            for (int threads : {2, 3, 8, 1000}) {
                SCOPED_TRACE(std::string(c.mode) + " size " + std::to_string(c.size) + " threads " +
                             std::to_string(threads) + (records ? " records" : " one write"));
                std::string multi = replay(dir.file("mt.gz"), c.mode, threads, data, ops);
                EXPECT_EQ(multi.size(), single.size());
                // A plain comparison keeps a failure from printing megabytes of binary; the size
                // check above gives the readable hint.
                EXPECT_TRUE(multi == single);
            }
        }
    }
}

TEST(BgzfMt, BlockCutsSurviveSwitchingOnMidBlock) {
    // The header is written single-threaded and may still sit in the
    // current block when the workers start.
    TempDir dir;
    std::string data = test_data(1500000, 21);
    std::vector<Op> ops = record_script(data.size(), 22);
    std::string single = replay(dir.file("st.gz"), "w", 1, data, ops);
    for (size_t before : {size_t{1}, size_t{100}, size_t{65280}, size_t{200000}}) {
        SCOPED_TRACE(before);
        EXPECT_TRUE(replay(dir.file("mt.gz"), "w", 4, data, ops, before) == single);
    }
    auto blocks = parse_blocks(single);
    // 1500000 bytes need at least 23 blocks of 65280, so the comparison above covers many block
    // cuts.
    ASSERT_GT(blocks.size(), 20u);
    EXPECT_EQ(blocks.back().isize, 0u);
}

TEST(BgzfMt, RefusedWithoutChange) {
    TempDir dir;
    write_bgzf(dir.file("r.gz"), "w", "x");
    BGZFPtr r(bgzf_open(dir.file("r.gz").c_str(), "r"));
    EXPECT_EQ(bgzf_mt(r.get(), 4, 256), -1);
    EXPECT_EQ(r->mt, nullptr);
    EXPECT_EQ(bgzf_mt(nullptr, 4, 256), -1);

    BGZF *w = bgzf_open(dir.file("w.gz").c_str(), "w");
    for (int n : {1, 0, -3}) {
        EXPECT_EQ(bgzf_mt(w, n, 256), -1);
        EXPECT_EQ(w->mt, nullptr);
    }
    ASSERT_EQ(bgzf_mt(w, 2, 256), 0);
    // Kept to show that the refused second start leaves the running workers in place rather than
    // replacing them.
    bgzf_mtaux *mt = w->mt;
    EXPECT_NE(mt, nullptr);
    EXPECT_EQ(bgzf_mt(w, 4, 256), -1);
    EXPECT_EQ(w->mt, mt);
    EXPECT_EQ(bgzf_close(w), 0);
    EXPECT_EQ(read_file(dir.file("w.gz")), eof_marker());
}

TEST(BgzfMt, FailedWritesAreReportedByClose) {
    // With 0 bytes only the marker is left to fail, 5000 bytes stay within one block until close,
    // and 2000000 fill about 30 blocks for the workers.
    for (size_t n : {size_t{0}, size_t{5000}, size_t{2000000}}) {
        SCOPED_TRACE(n);
        // This Linux device opens normally but fails every write with ENOSPC.
        BGZF *fp = bgzf_open("/dev/full", "w");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(bgzf_mt(fp, 4, 256), 0);
        std::string data = test_data(n);
        // The write still reports its full length, so a caller learns of the failure only from
        // bgzf_close.
        EXPECT_EQ(bgzf_write(fp, data.data(), static_cast<int64_t>(n)), static_cast<int64_t>(n));
        EXPECT_EQ(bgzf_close(fp), -1);
    }
}

TEST(BgzfMt, FlushWritesEverythingQueuedSoFar) {
    TempDir dir;
    std::string path = dir.file("f.gz");
    std::string data = test_data(800000, 31);
    BGZF *fp = bgzf_open(path.c_str(), "w");
    ASSERT_EQ(bgzf_mt(fp, 3, 256), 0);
    ASSERT_EQ(bgzf_write(fp, data.data(), static_cast<int64_t>(data.size())), static_cast<int64_t>(data.size()));
    ASSERT_EQ(bgzf_flush(fp), 0);
    // bgzf_flush hands the blocks to the stdio stream, which has a buffer of its own; without
    // fflush, read_file could miss the tail.
    ASSERT_EQ(std::fflush(static_cast<FILE *>(fp->fp)), 0);
    // Everything is on disk before close: a reader sees all of it, just no marker.
    std::string partial = read_file(path);
    EXPECT_EQ(gunzip(partial), data);
    auto blocks = parse_blocks(partial);
    ASSERT_FALSE(blocks.empty());
    EXPECT_NE(blocks.back().isize, 0u);
    ASSERT_EQ(bgzf_close(fp), 0);
    // Close may add just the marker; a block still queued after the flush would show up here as
    // extra bytes.
    EXPECT_EQ(read_file(path), partial + eof_marker());
}
