// The read-ahead reader against the single-threaded one: every script of
// reads, seeks and checks is replayed on both, and every observable result
// (returned values, bytes, virtual offsets, error bits) must agree.
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <functional>
#include <thread>

#include "io/bgzf_fixture.h"

using namespace bgzf_test;

namespace {

struct Op {
    enum Kind { Read, Getc, Seek, CheckEOF, Threads } kind;
    int64_t arg = 0;  // Read: length; Seek: virtual offset; Threads: count
};

// Runs one op; the line tells everything it showed.
std::string run_op(BGZF *fp, const Op &op) {
    std::string out, buf;
    int64_t r = 0;
    switch (op.kind) {
        case Op::Read:
            buf.assign(static_cast<size_t>(op.arg), '\0');
            r = bgzf_read(fp, buf.data(), op.arg);
            if (r > 0) out.append(buf.data(), static_cast<size_t>(r));
            break;
        case Op::Getc: r = bgzf_getc(fp); break;
        case Op::Seek: r = bgzf_seek(fp, op.arg, SEEK_SET); break;
        case Op::CheckEOF: r = bgzf_check_EOF(fp); break;
        case Op::Threads: r = bgzf_mt_read(fp, static_cast<int>(op.arg)); break;
    }
    return out + " -> " + std::to_string(r) + " @" + std::to_string(bgzf_voffset(fp)) + " e" +
           std::to_string(fp->errcode) + "\n";
}

// Replays `ops` on a fresh handle; `threads` > 1 starts the workers before
// the first op. Returns one line per op with everything it showed.
std::string trace(const std::string &path, const std::vector<Op> &ops, int threads, int cache = 0) {
    BGZFPtr fp(bgzf_open(path.c_str(), "r"));
    EXPECT_NE(fp, nullptr);
    if (!fp) return "";
    bgzf_set_cache_size(fp.get(), cache);
    if (threads > 1) {
        EXPECT_EQ(bgzf_mt_read(fp.get(), threads), 0);
    }
    std::string out;
    for (const Op &op : ops) out += run_op(fp.get(), op);
    return out;
}

// Record-sized reads to the end, then a few more at the end.
std::vector<Op> read_script(unsigned seed, size_t total) {
    std::mt19937 rng(seed);
    std::vector<Op> ops;
    for (size_t at = 0; at < total + 3;) {
        int64_t n = rng() % 16 == 0 ? 70000 + rng() % 100000 : 1 + rng() % 700;
        ops.push_back({rng() % 50 == 0 ? Op::Getc : Op::Read, n});
        at += static_cast<size_t>(n);
    }
    for (int i = 0; i < 3; ++i) ops.push_back({Op::Read, 100});
    return ops;
}

// Several BGZF files back to back: their markers become empty blocks
// inside the stream, which readers must pass over.
std::string write_concatenated(const TempDir &dir, const std::vector<std::string> &parts, const char *mode = "w") {
    std::string all;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string p = dir.file("part" + std::to_string(i));
        write_bgzf(p, mode, parts[i]);
        all += read_file(p);
    }
    std::string path = dir.file("all.gz");
    write_file(path, all);
    return path;
}

void expect_same(const std::string &path, const std::vector<Op> &ops, int cache = 0) {
    const std::string single = trace(path, ops, 1, cache);
    for (int threads : {2, 3, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        EXPECT_EQ(trace(path, ops, threads, cache), single);
    }
}

}  // namespace

TEST(BgzfMtRead, SameBytesAndOffsetsAtEveryReadBoundary) {
    TempDir dir;
    struct Case {
        const char *name;
        std::vector<std::string> parts;
        const char *mode;
    };
    const Case cases[] = {
        {"empty file", {""}, "w"},
        {"one short block", {"hello"}, "w"},
        {"many blocks", {test_data(3000000, 2)}, "w"},
        {"stored blocks", {test_data(500000, 3)}, "wu"},
        {"empty blocks inside", {test_data(200000, 4), "", test_data(70000, 5), test_data(1, 6)}, "w"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = write_concatenated(dir, c.parts, c.mode);
        size_t total = 0;
        for (const auto &p : c.parts) total += p.size();
        expect_same(path, read_script(7, total));
        // And the bytes are the data, not merely equal garbage.
        std::string joined;
        for (const auto &p : c.parts) joined += p;
        BGZFPtr fp(bgzf_open(path.c_str(), "r"));
        ASSERT_EQ(bgzf_mt_read(fp.get(), 4), 0);
        EXPECT_EQ(read_all(fp.get(), 1000), joined);
    }
}

TEST(BgzfMtRead, SeeksDiscardTheReadAheadAndRereadTheSame) {
    TempDir dir;
    const std::string data = test_data(2500000, 8);
    std::string path = dir.file("s.gz");
    write_bgzf(path, "w", data);

    // Virtual offsets as a single-threaded reader sees them between reads.
    std::vector<int64_t> offsets;
    {
        BGZFPtr fp(bgzf_open(path.c_str(), "r"));
        std::mt19937 rng(3);
        std::string buf(1000, '\0');
        while (bgzf_read(fp.get(), buf.data(), 1 + rng() % 999) > 0) offsets.push_back(bgzf_voffset(fp.get()));
    }
    ASSERT_GT(offsets.size(), 100u);
    std::mt19937 rng(9);
    std::vector<Op> ops = {{Op::Seek, offsets[offsets.size() / 2]}, {Op::Read, 5000}};
    for (int i = 0; i < 60; ++i) {
        ops.push_back({Op::Seek, offsets[rng() % offsets.size()]});
        ops.push_back({Op::Read, static_cast<int64_t>(rng() % 300000)});
        if (i % 7 == 0) ops.push_back({Op::Getc});
    }
    ops.push_back({Op::Seek, offsets.back()});  // the end: nothing more to read
    ops.push_back({Op::Read, 10});
    ops.push_back({Op::Seek, 0});
    ops.push_back({Op::Read, 200000});
    expect_same(path, ops);

    // A failed seek leaves the stream reading on from where it was.
    std::vector<Op> bad = {{Op::Read, 100000}, {Op::Seek, -(int64_t{1} << 16)}, {Op::Read, 100000}};
    expect_same(path, bad);
}

TEST(BgzfMtRead, BlockCacheServesTheSameBlocks) {
    TempDir dir;
    // Small blocks, so that the cache holds a good part of the file.
    std::string data = test_data(400000, 12);
    std::string path = dir.file("c.gz");
    {
        BGZF *w = bgzf_open(path.c_str(), "w");
        for (size_t at = 0; at < data.size(); at += 1000) {
            ASSERT_EQ(bgzf_write(w, data.data() + at, 1000), 1000);
            ASSERT_EQ(bgzf_flush(w), 0);
        }
        ASSERT_EQ(bgzf_close(w), 0);
    }
    std::vector<Op> ops = {{Op::Read, 150000}, {Op::Seek, 0}, {Op::Read, 120000}, {Op::Read, 400000}};
    for (int cache : {0, 8 * 65536, 8388608}) {
        SCOPED_TRACE(cache);
        expect_same(path, ops, cache);
    }

    // With the file's bytes replaced in place, only the cache can deliver
    // the original data; past what it holds both readers fail alike.
    std::string original = read_file(path);
    const int cache = 200 * 65536;
    for (int threads : {1, 4}) {
        write_file(path, original);
        BGZFPtr fp(bgzf_open(path.c_str(), "r"));
        bgzf_set_cache_size(fp.get(), cache);
        if (threads > 1) {
            ASSERT_EQ(bgzf_mt_read(fp.get(), threads), 0);
        }
        std::string head(150000, '\0');
        ASSERT_EQ(bgzf_read(fp.get(), head.data(), 150000), 150000);
        write_file(path, std::string(original.size(), '\x55'));
        ASSERT_EQ(bgzf_seek(fp.get(), 0, SEEK_SET), 0);
        std::string again(120000, '\0');
        EXPECT_EQ(bgzf_read(fp.get(), again.data(), 120000), 120000);
        EXPECT_EQ(again, data.substr(0, 120000));
        std::string rest(400000, '\0');
        EXPECT_EQ(bgzf_read(fp.get(), rest.data(), 400000), -1);
        EXPECT_EQ(fp->errcode, static_cast<unsigned>(BGZF_ERR_HEADER));
    }
}

TEST(BgzfMtRead, EndOfFileCheckLeavesTheReadAheadInPlace) {
    TempDir dir;
    std::string data = test_data(900000, 13);
    std::string path = dir.file("e.gz");
    write_bgzf(path, "w", data);
    std::vector<Op> ops = {{Op::CheckEOF}, {Op::Read, 300000}, {Op::CheckEOF}, {Op::Read, 1000000}, {Op::CheckEOF}};
    expect_same(path, ops);

    std::string file = read_file(path);
    write_file(path, file.substr(0, file.size() - 28));
    expect_same(path, ops);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], BGZF_EOF_MARKER, 28), 28);
    ::close(fds[1]);
    BGZFPtr fp(bgzf_dopen(fds[0], "r"));
    ASSERT_EQ(bgzf_mt_read(fp.get(), 3), 0);
    errno = 0;
    EXPECT_EQ(bgzf_check_EOF(fp.get()), -1);
    EXPECT_EQ(errno, ESPIPE);
    char c;
    EXPECT_EQ(bgzf_read(fp.get(), &c, 1), 0);
    EXPECT_EQ(fp->errcode, 0u);
}

// Damage far enough into the file that the workers read past good blocks
// first: the reader must see every good byte, then the same failure at the
// same point, and the same results on the calls after it.
TEST(BgzfMtRead, DamagedBlocksFailAtTheSamePointWithTheSameBits) {
    TempDir dir;
    std::string path = dir.file("d.gz");
    write_bgzf(path, "w", test_data(1500000, 14));
    const std::string good = read_file(path);
    const auto blocks = parse_blocks(good);
    ASSERT_GT(blocks.size(), 12u);
    const size_t at = blocks[10].offset;  // the damaged block

    struct Case {
        const char *name;
        std::function<std::string()> make;
        unsigned bit;
    };
    const Case cases[] = {
        {"cut inside a header", [&] { return good.substr(0, at + 7); }, BGZF_ERR_HEADER},
        {"cut inside a body", [&] { return good.substr(0, at + 300); }, BGZF_ERR_IO},
        {"wrong magic",
         [&] {
             std::string s = good;
             s[at + 1] = 'x';
             return s;
         },
         BGZF_ERR_HEADER},
        {"BSIZE below header and footer",
         [&] {
             std::string s = good;
             s[at + 16] = 20;
             s[at + 17] = 0;
             return s;
         },
         BGZF_ERR_HEADER},
        {"corrupt deflate data",
         [&] {
             std::string s = good;
             for (size_t i = at + 18; i < at + 60; ++i) s[i] = static_cast<char>(0xff);
             return s;
         },
         BGZF_ERR_ZLIB},
        {"trailing garbage", [&] { return good + "garbage"; }, BGZF_ERR_HEADER},
    };
    std::vector<Op> ops;
    for (int i = 0; i < 40; ++i) ops.push_back({Op::Read, 50000});
    ops.push_back({Op::Getc});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.make());
        std::string single = trace(path, ops, 1);
        EXPECT_NE(single.find(" -> -1 "), std::string::npos) << "no failure to compare";
        EXPECT_NE(single.find("e" + std::to_string(c.bit) + "\n"), std::string::npos);
        for (int threads : {2, 8}) {
            EXPECT_EQ(trace(path, ops, threads), single);
        }
    }
}

TEST(BgzfMtRead, CanStartAtAnyPointOfReading) {
    TempDir dir;
    std::string path = dir.file("m.gz");
    write_bgzf(path, "w", test_data(1200000, 15));
    // Started after part of a block, after a seek, and at the end.
    std::vector<std::vector<Op>> scripts = {
        {{Op::Read, 100}, {Op::Threads, 4}, {Op::Read, 2000000}},
        {{Op::Read, 65280}, {Op::Threads, 2}, {Op::Read, 1}, {Op::Read, 2000000}},
        {{Op::Seek, 5}, {Op::Threads, 3}, {Op::Read, 2000000}},
        {{Op::Read, 2000000}, {Op::Threads, 4}, {Op::Read, 10}},
    };
    for (const auto &ops : scripts) {
        std::string with = trace(path, ops, 1);
        std::vector<Op> without = ops;
        for (Op &op : without)
            if (op.kind == Op::Threads) op = {Op::Read, 0};
        std::string plain = trace(path, without, 1);
        // The Threads line reports 0 where the plain script read 0 bytes.
        EXPECT_EQ(with, plain);
    }
}

TEST(BgzfMtRead, RefusesWhatItCannotDo) {
    TempDir dir;
    std::string path = dir.file("r.gz");
    write_bgzf(path, "w", "x");
    BGZF *w = bgzf_open(dir.file("w.gz").c_str(), "w");
    EXPECT_EQ(bgzf_mt_read(w, 4), -1);
    EXPECT_EQ(w->ra, nullptr);
    EXPECT_EQ(bgzf_set_threads(w, 1), 0);
    EXPECT_EQ(w->mt, nullptr);
    EXPECT_EQ(bgzf_set_threads(w, 3), 0);  // a writer gets the compressor
    EXPECT_NE(w->mt, nullptr);
    EXPECT_EQ(bgzf_close(w), 0);
    EXPECT_EQ(bgzf_mt_read(nullptr, 4), -1);

    BGZFPtr r(bgzf_open(path.c_str(), "r"));
    for (int n : {-1, 0, 1}) EXPECT_EQ(bgzf_mt_read(r.get(), n), -1);
    EXPECT_EQ(r->ra, nullptr);
    EXPECT_EQ(bgzf_set_threads(r.get(), 2), 0);
    EXPECT_NE(r->ra, nullptr);
    EXPECT_EQ(bgzf_mt_read(r.get(), 2), -1);  // already reading ahead
    EXPECT_EQ(bgzf_mt(r.get(), 2, 256), -1);
    EXPECT_EQ(bgzf_getc(r.get()), 'x');
    EXPECT_EQ(bgzf_getc(r.get()), -1);
}

namespace {

size_t thread_count();

// The threads once those that were joined are gone. The kernel lets a
// joining thread go on before it has removed the joined one from
// /proc/self/task, so a count taken at once may still see it: wait, a few
// seconds at most, for the count to come down to `want`.
size_t thread_count_after_stopping(size_t want) {
    size_t n = thread_count();
    for (int i = 0; i < 5000 && n != want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = thread_count();
    }
    return n;
}

// The threads of the process before a pool starts. One thread is started
// and joined first: a runtime that starts a helper thread of its own with
// the first thread (as the thread sanitizer does) has it then. The count
// waits until that thread has left /proc/self/task.
size_t threads_before() {
    pid_t tid = 0;
    std::thread([&tid] { tid = gettid(); }).join();
    const std::string entry = "/proc/self/task/" + std::to_string(tid);
    for (int i = 0; i < 5000 && access(entry.c_str(), F_OK) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return thread_count();
}

size_t thread_count() {
    DIR *d = opendir("/proc/self/task");
    if (!d) return 0;
    size_t n = 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

}  // namespace

// Many handles on one pool: the pool's workers are all the threads there
// are, whatever the number of handles, and every handle, read in turns
// with the others, seeking, damaged or empty, shows exactly what it shows
// on its own without threads. The workers stop with the last handle.
TEST(BgzfReadPool, HandlesShareTheWorkersAndReadAsOnTheirOwn) {
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<std::vector<Op>> scripts;
    for (unsigned i = 0; i < 9; ++i) {
        const std::string data = i == 0 ? std::string() : test_data(i == 1 ? 10 : 150000 * i, 40 + i);
        paths.push_back(dir.file("p" + std::to_string(i) + ".gz"));
        write_bgzf(paths.back(), "w", data);
        scripts.push_back(read_script(50 + i, data.size()));
        if (i % 3 == 2) scripts.back().insert(scripts.back().begin() + 5, {Op::Seek, 0});
        if (i == 7) scripts.back().insert(scripts.back().begin() + 9, {Op::CheckEOF});
    }
    const std::string whole = read_file(paths[8]);  // cut inside a block
    write_file(paths[8], whole.substr(0, whole.size() / 2));

    const size_t before = threads_before();
    bgzfReadPoolPtr pool(bgzf_read_pool_init(3, static_cast<int>(paths.size())));
    ASSERT_NE(pool, nullptr);
    std::vector<BGZFPtr> fps;
    for (const std::string &p : paths) {
        fps.emplace_back(bgzf_open(p.c_str(), "r"));
        ASSERT_EQ(bgzf_mt_read_shared(fps.back().get(), pool.get()), 0);
    }
    EXPECT_EQ(thread_count(), before + 3);
    pool.reset();  // the handles keep it going
    EXPECT_EQ(thread_count(), before + 3);

    std::mt19937 rng(3);
    std::vector<size_t> next(paths.size(), 0);
    std::vector<std::string> got(paths.size());
    for (size_t left = paths.size(); left > 0;) {
        const size_t h = rng() % paths.size();
        if (next[h] == scripts[h].size()) continue;
        got[h] += run_op(fps[h].get(), scripts[h][next[h]++]);
        if (next[h] == scripts[h].size()) --left;
    }
    for (size_t h = 0; h < paths.size(); ++h) {
        SCOPED_TRACE(paths[h]);
        EXPECT_EQ(got[h], trace(paths[h], scripts[h], 1));
    }
    EXPECT_NE(got[8].find(" e" + std::to_string(BGZF_ERR_IO)), std::string::npos) << "the cut file is not cut";

    std::shuffle(fps.begin(), fps.end(), rng);
    fps.pop_back();
    EXPECT_EQ(thread_count(), before + 3);
    fps.clear();
    EXPECT_EQ(thread_count_after_stopping(before), before);
}

TEST(BgzfReadPool, RefusesWhatItCannotServe) {
    TempDir dir;
    const size_t before = threads_before();
    EXPECT_EQ(bgzf_read_pool_init(0, 1), nullptr);
    bgzfReadPoolPtr pool(bgzf_read_pool_init(2, 1));
    ASSERT_NE(pool, nullptr);
    BGZF *w = bgzf_open(dir.file("w.gz").c_str(), "w");
    EXPECT_EQ(bgzf_mt_read_shared(w, pool.get()), -1);
    EXPECT_EQ(bgzf_close(w), 0);
    const std::string path = dir.file("r.gz");
    write_bgzf(path, "w", "xy");
    BGZFPtr r(bgzf_open(path.c_str(), "r"));
    EXPECT_EQ(bgzf_mt_read_shared(r.get(), nullptr), -1);
    EXPECT_EQ(bgzf_mt_read_shared(r.get(), pool.get()), 0);
    EXPECT_EQ(bgzf_mt_read_shared(r.get(), pool.get()), -1);  // already reading ahead
    EXPECT_EQ(bgzf_mt_read(r.get(), 2), -1);
    EXPECT_EQ(bgzf_getc(r.get()), 'x');
    r.reset();
    EXPECT_EQ(thread_count(), before + 2);
    pool.reset();  // no handle left: the workers stop at once
    EXPECT_EQ(thread_count_after_stopping(before), before);
}

// Handing blocks over whole: after a partial read, the buffers that come
// back hold the rest of the data in order, with or without the read-ahead
// workers; the buffer given in exchange serves the next block, and reading
// goes on after the block handed over.
TEST(BgzfSwapBlock, HandsOverTheRestOfEachBlock) {
    TempDir dir;
    const std::string data = test_data(300000, 9);
    const std::string path = dir.file("s.gz");
    write_bgzf(path, "w", data);
    for (int threads : {0, 3}) {
        SCOPED_TRACE(threads);
        BGZFPtr fp(bgzf_open(path.c_str(), "r"));
        if (threads) {
            ASSERT_EQ(bgzf_mt_read(fp.get(), threads), 0);
        }
        std::string got(10, '\0');
        ASSERT_EQ(bgzf_read(fp.get(), got.data(), 10), 10);
        auto *buf = static_cast<uint8_t *>(std::malloc(BGZF_MAX_BLOCK_SIZE));
        int begin = -1;
        int n = bgzf_swap_block(fp.get(), &buf, &begin);
        ASSERT_GT(n, 0);
        EXPECT_EQ(begin, 10) << "the bytes not yet read";
        got.append(reinterpret_cast<char *>(buf) + begin, static_cast<size_t>(n));
        // A plain read in between starts with the next block.
        std::string some(7, '\0');
        ASSERT_EQ(bgzf_read(fp.get(), some.data(), 7), 7);
        got += some;
        while ((n = bgzf_swap_block(fp.get(), &buf, &begin)) > 0)
            got.append(reinterpret_cast<char *>(buf) + begin, static_cast<size_t>(n));
        EXPECT_EQ(n, 0);
        EXPECT_TRUE(got == data);
        std::free(buf);
    }
}
