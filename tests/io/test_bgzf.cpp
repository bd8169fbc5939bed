/*
 * Exercises the BGZF writer and reader through their C interface, one handle at a time apart from
 * a single run with compressing threads. Most tests write a file into a temporary directory, then
 * judge it twice: parse_blocks shows where the blocks were cut, while gunzip or a reading handle
 * shows that the bytes survive. The helpers build inputs the ordinary writer would not give:
 * blocks cut at chosen places, ordinary gzip data, and a hand-made block around any payload.
 * Positions are virtual offsets, with the block's file address above the low 16 bits and the
 * offset inside the block in them. Writers are closed before their file is examined, since waiting
 * data and the end marker reach it only then.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "io/bgzf_fixture.h"

using namespace bgzf_test;

namespace {

// Builds a file of blocks cut where the caller flushes: each piece becomes
// one block. Returns the file's bytes.
std::string write_pieces(const std::string &path, const std::vector<std::string> &pieces) {
    // Pieces should be non-empty and no longer than 65280 bytes, because an empty one yields no
    // block and a longer one is split. Closing adds the marker, so two pieces parse as three
    // blocks.
    BGZF *fp = bgzf_open(path.c_str(), "w");
    EXPECT_NE(fp, nullptr);
    for (const auto &p : pieces) {
        EXPECT_EQ(bgzf_write(fp, p.data(), static_cast<int64_t>(p.size())), static_cast<int64_t>(p.size()));
        EXPECT_EQ(bgzf_flush(fp), 0);
    }
    EXPECT_EQ(bgzf_close(fp), 0);
    return read_file(path);
}

// Gives a valid gzip stream that is not BGZF, as it lacks the extra field that holds the block
// size.
std::string gzip_plain(const std::string &data) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The output must hold the whole result, because deflate is called only once and returns
    // Z_STREAM_END only if everything fitted. The spare 1024 bytes cover the wrapper and data that
    // does not shrink.
    std::string out(data.size() + 1024, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A hand-made block around an arbitrary raw deflate payload.
std::string make_block(const std::string &cdata) {
    static const char header[16] = {0x1f, '\x8b', 8, 4, 0, 0, 0, 0, 0, '\xff', 6, 0, 'B', 'C', 2, 0};
    std::string b(header, sizeof header);
    // 18 bytes of header (the 16 above and two for the size), then the payload, then 8 bytes of
    // footer.
    size_t total = 18 + cdata.size() + 8;
    // The size is stored less one, low byte first: a payload of 100 gives a total of 126, stored
    // as 125 and 0. Two bytes hold it only while the total is at most 65536.
    b += static_cast<char>((total - 1) & 0xff);
    b += static_cast<char>((total - 1) >> 8);
    b += cdata;
    // The checksum and length stay zero and do not describe the payload, so such a block suits
    // only cases that expect a failure.
    b += std::string(8, '\0');
    return b;
}

// Negative window bits leave out header and trailer, as make_block supplies its own around the
// payload.
std::string raw_deflate(const std::string &data) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(data.size() + 1024, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace

TEST(BgzfWrite, EmptyWriterWritesOnlyTheMarkerAtEveryLevel) {
    TempDir dir;
    for (const char *mode : {"w", "wu", "w0", "w1", "w9"}) {
        SCOPED_TRACE(mode);
        std::string path = dir.file("empty.gz");
        write_bgzf(path, mode, "");
        EXPECT_EQ(read_file(path), eof_marker());
    }
}

TEST(BgzfWrite, BlocksAreCutAt65280Bytes) {
    struct Case {
        size_t size;
        std::vector<size_t> blocks;  // uncompressed sizes, marker excluded
    };
    // The sizes sit on both sides of the limit: 65280 still makes one block, and one byte more
    // opens a second block of a single byte.
    const Case cases[] = {
        {1, {1}},
        {65279, {65279}},
        {65280, {65280}},
        {65281, {65280, 1}},
        {3 * 65280 + 17, {65280, 65280, 65280, 17}},
    };
    TempDir dir;
    for (const char *mode : {"w", "wu"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(mode) + " size " + std::to_string(c.size));
            std::string data = test_data(c.size, static_cast<unsigned>(c.size));
            std::string path = dir.file("cut.gz");
            write_bgzf(path, mode, data);
            std::string file = read_file(path);
            auto blocks = parse_blocks(file);
            // The extra block is the end marker. It parses with length zero, which is why the last
            // size is dropped before the comparison.
            ASSERT_EQ(blocks.size(), c.blocks.size() + 1);
            std::vector<size_t> sizes = block_sizes(blocks);
            sizes.pop_back();
            EXPECT_EQ(sizes, c.blocks);
            EXPECT_EQ(file.substr(file.size() - 28), eof_marker());
            EXPECT_EQ(gunzip(file), data);
        }
    }
}

TEST(BgzfWrite, ModeGivesTheCompressionLevel) {
    struct Case {
        const char *mode;
        int level;
    };
    // The first digit counts, so "w37" gives 3. A 'u' means level 0 whether it stands before or
    // after a digit, and without either the level is -1, zlib's default.
    const Case cases[] = {{"w", -1}, {"w3", 3}, {"wb9", 9}, {"w9u", 0}, {"wu9", 0}, {"w37", 3}, {"W", -1}};
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        BGZF *fp = bgzf_open(dir.file("lvl.gz").c_str(), c.mode);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(fp->is_write, 1u);
        EXPECT_EQ(fp->compress_level, c.level);
        EXPECT_EQ(bgzf_close(fp), 0);
    }
    // Level 0 stores: the data cannot shrink, and every block still inflates.
    std::string data(100000, 'A');
    write_bgzf(dir.file("u.gz"), "wu", data);
    write_bgzf(dir.file("6.gz"), "w", data);
    std::string stored = read_file(dir.file("u.gz")), packed = read_file(dir.file("6.gz"));
    EXPECT_GT(stored.size(), data.size());
    EXPECT_LT(packed.size(), 1000u);
    EXPECT_EQ(gunzip(stored), data);
    EXPECT_EQ(gunzip(packed), data);
}

TEST(BgzfWrite, FlushTryCutsOnlyWhenTheNextRecordWouldNotFit) {
    TempDir dir;
    std::string path = dir.file("try.gz");
    BGZF *fp = bgzf_open(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::string a(100, 'a');
    ASSERT_EQ(bgzf_write(fp, a.data(), 100), 100);
    // The try flushes only if the waiting bytes plus the next record exceed 65280. It returns -1
    // when it leaves the block open, which is not an error here.
    EXPECT_EQ(bgzf_flush_try(fp, 65180), -1);  // 100 + 65180 fits exactly
    EXPECT_EQ(fp->block_offset, 100);
    EXPECT_EQ(fp->block_address, 0);
    // 100 + 65181 is 65281, one byte too many, so the waiting 100 bytes go out as a short block.
    EXPECT_EQ(bgzf_flush_try(fp, 65181), 0);
    EXPECT_EQ(fp->block_offset, 0);
    int64_t first = fp->block_address;
    EXPECT_GT(first, 0);
    EXPECT_EQ(bgzf_voffset(fp), first << 16);
    // Nothing waiting: no empty block is ever written before the marker.
    EXPECT_EQ(bgzf_flush(fp), 0);
    EXPECT_EQ(bgzf_flush(fp), 0);
    EXPECT_EQ(fp->block_address, first);
    std::string b(70000, 'b');
    ASSERT_EQ(bgzf_write(fp, b.data(), 70000), 70000);
    // The first 65280 bytes went out as soon as the block was full; the other 4720 wait for the
    // close.
    EXPECT_EQ(fp->block_offset, 70000 - 65280);
    ASSERT_EQ(bgzf_close(fp), 0);

    std::string file = read_file(path);
    auto blocks = parse_blocks(file);
    // The two flushes with nothing waiting left no trace: the list goes straight from the 100-byte
    // block to the full one.
    EXPECT_EQ(block_sizes(blocks), (std::vector<size_t>{100, 65280, 70000 - 65280, 0}));
    EXPECT_EQ(blocks[1].offset, static_cast<size_t>(first));
    EXPECT_EQ(gunzip(file), a + b);
}

// Units of random sizes (a few larger than a block) written whole: however
// they are handed over, and with or without compressing threads, the file
// is the same, a unit crosses a block boundary only when it is larger than
// a block, and every block after a short one starts with a unit.
TEST(BgzfWrite, UnitsStartABlockWhenTheyDoNotFit) {
    std::mt19937 rng(7);
    std::string data;
    std::vector<uint32_t> ends;
    for (int i = 0; i < 3000; ++i) {
        // Units 7, 507, 1007 and so on up to 2507 are larger than a block; the others have 0 to
        // 299 bytes.
        const size_t len = i % 500 == 7 ? 70000 + rng() % 70000 : rng() % 300;  // some empty
        for (size_t j = 0; j < len; ++j) data += static_cast<char>('a' + rng() % 4);
        // Ends are running totals, so an empty unit shows up as two equal neighbours.
        ends.push_back(static_cast<uint32_t>(data.size()));
    }
    TempDir dir;
    // Hands the units over in groups of `group` (0: all at once).
    auto write = [&](const std::string &name, size_t group, int threads) {
        const std::string path = dir.file(name);
        BGZF *fp = bgzf_open(path.c_str(), "w");
        EXPECT_NE(fp, nullptr);
        if (threads > 1) bgzf_set_threads(fp, threads);
        size_t from = 0;
        for (size_t i = 0; i < ends.size();) {
            // The last group takes what is left: in sevens, 3000 units end with a group of 4.
            const size_t n = group ? std::min(group, ends.size() - i) : ends.size();
            std::vector<uint32_t> rel;
            // The writer wants ends counted from the pointer it is given, not from the start of
            // data. With ends 100 and 250 handed over singly, the second call starts at 100 and
            // passes 150.
            for (size_t j = i; j < i + n; ++j) rel.push_back(ends[j] - static_cast<uint32_t>(from));
            EXPECT_EQ(bgzf_write_units(fp, data.data() + from, rel.data(), rel.size()), rel.back());
            // This needs the old value of i, so it has to come before i moves on.
            from = ends[i + n - 1];
            i += n;
        }
        EXPECT_EQ(bgzf_close(fp), 0);
        return read_file(path);
    };
    const std::string whole = write("whole.gz", 0, 1);
    EXPECT_EQ(write("ones.gz", 1, 1), whole);
    EXPECT_EQ(write("sevens.gz", 7, 1), whole);
    EXPECT_EQ(write("threads.gz", 13, 4), whole);
    EXPECT_EQ(gunzip(whole), data);

    std::vector<size_t> starts{0};  // where each block starts in data
    for (const RawBlock &b : parse_blocks(whole)) starts.push_back(starts.back() + b.isize);
    const std::vector<RawBlock> blocks = parse_blocks(whole);
    // A unit's end is the next one's start, so zero and the ends together are the starts, already
    // sorted as binary_search requires.
    std::vector<uint32_t> unit_starts{0};
    unit_starts.insert(unit_starts.end(), ends.begin(), ends.end());
    // The bound leaves out the marker, which is the last block.
    for (size_t k = 1; k + 1 < blocks.size(); ++k) {
        // Only a short block was cut early for a unit that did not fit. After a full block the
        // next may well continue an oversized unit.
        if (blocks[k - 1].isize < BGZF_BLOCK_SIZE) {
            EXPECT_TRUE(std::binary_search(unit_starts.begin(), unit_starts.end(), starts[k]))
                << "block " << k << " starts inside a unit";
        }
    }
    // A unit that fits a block lies inside one.
    uint32_t prev = 0;
    for (uint32_t e : ends) {
        // An empty unit has no last byte, so e - 1 below would fall before its start, or wrap
        // round when e is 0.
        if (e - prev > 0 && e - prev <= BGZF_BLOCK_SIZE) {
            // upper_bound counts the blocks that start at or before a byte, so equal counts for
            // the first and last byte mean the same block. With starts 0 and 65280, byte 65279
            // gives 1 and byte 65280 gives 2.
            const auto first = std::upper_bound(starts.begin(), starts.end(), prev) - starts.begin();
            const auto last = std::upper_bound(starts.begin(), starts.end(), e - 1) - starts.begin();
            EXPECT_EQ(first, last) << "unit " << prev << "-" << e << " straddles a block boundary";
        }
        prev = e;
    }
}

TEST(BgzfWrite, FailedWritesAreReportedByClose) {
    // Large enough to overflow the stdio buffer before the close, and the
    // empty case where only the final flush of the marker can fail.
    for (size_t n : {size_t{0}, size_t{10}, size_t{300000}}) {
        SCOPED_TRACE(n);
        // Linux lets this device be opened for writing and then fails the writes with "no space
        // left".
        BGZF *fp = bgzf_open("/dev/full", "w");
        ASSERT_NE(fp, nullptr);
        std::string data = test_data(n);
        // The result is not checked, because the size decides where the failure shows: 10 bytes
        // merely wait in the open block and can fail only at the close.
        bgzf_write(fp, data.data(), static_cast<int64_t>(n));
        EXPECT_EQ(bgzf_close(fp), -1);
    }
    BGZF *fp = bgzf_open("/dev/full", "w");
    ASSERT_NE(fp, nullptr);
    std::string data = test_data(300000);
    EXPECT_LT(bgzf_write(fp, data.data(), static_cast<int64_t>(data.size())), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(fp->errcode & BGZF_ERR_IO);
    EXPECT_EQ(bgzf_close(fp), -1);
}

TEST(BgzfOpen, BadModesAndPathsGiveNull) {
    TempDir dir;
    EXPECT_EQ(bgzf_open(dir.file("x.gz").c_str(), "a"), nullptr);
    EXPECT_EQ(bgzf_open(dir.file("x.gz").c_str(), ""), nullptr);
    EXPECT_EQ(bgzf_open(dir.file("missing/x.gz").c_str(), "w"), nullptr);
    // A failed open for reading prints a message, which is caught here and checked below.
    testing::internal::CaptureStderr();
    EXPECT_EQ(bgzf_open(dir.file("missing.gz").c_str(), "r"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("open: "), std::string::npos);
    EXPECT_EQ(bgzf_close(nullptr), -1);
}

TEST(BgzfOpen, DescriptorsRoundTrip) {
    TempDir dir;
    std::string path = dir.file("fd.gz");
    std::string data = test_data(150000);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    BGZF *w = bgzf_dopen(fd, "w1");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->compress_level, 1);
    ASSERT_EQ(bgzf_write(w, data.data(), static_cast<int64_t>(data.size())), static_cast<int64_t>(data.size()));
    ASSERT_EQ(bgzf_close(w), 0);
    // This has to run before the next open, which may be given the same descriptor number.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closing the handle closed the descriptor

    fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    BGZF *r = bgzf_dopen(fd, "r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->is_write, 0u);
    EXPECT_EQ(read_all(r), data);
    EXPECT_EQ(bgzf_close(r), 0);
}

TEST(BgzfRead, ReadsBackAcrossBlocksInAnyChunkSize) {
    TempDir dir;
    std::string path = dir.file("r.gz");
    std::string data = test_data(4 * 65280 + 999);
    write_bgzf(path, "w", data);
    // Single bytes, a length that does not divide a block, exactly one block, slightly more than
    // one, and more than the 262119 bytes of the whole file.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{65280}, size_t{65536}, size_t{1000000}}) {
        SCOPED_TRACE(chunk);
        BGZFPtr fp(bgzf_open(path.c_str(), "r"));
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(read_all(fp.get(), chunk), data);
    }
    BGZFPtr fp(bgzf_open(path.c_str(), "r"));
    std::string got;
    // Bytes come back as 0 to 255, so a byte of 0xff is not mistaken for the -1 that marks the
    // end.
    for (int c; (c = bgzf_getc(fp.get())) >= 0;) got.push_back(static_cast<char>(c));
    EXPECT_EQ(got, data);
    EXPECT_EQ(bgzf_getc(fp.get()), -1);
    char buf[1];
    EXPECT_EQ(bgzf_read(fp.get(), buf, 0), 0);
    EXPECT_EQ(bgzf_read(fp.get(), buf, -5), 0);
}

TEST(BgzfRead, EndOfStreamReturnsZeroRepeatedly) {
    TempDir dir;
    std::string path = dir.file("end.gz");
    write_bgzf(path, "w", "hello");
    BGZFPtr fp(bgzf_open(path.c_str(), "r"));
    char buf[16];
    EXPECT_EQ(bgzf_read(fp.get(), buf, sizeof buf), 5);
    // The end of the stream is a lasting state and not an error: further calls give the same
    // answers and set no error bit.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bgzf_read(fp.get(), buf, sizeof buf), 0);
        EXPECT_EQ(bgzf_getc(fp.get()), -1);
    }
    EXPECT_EQ(fp->errcode, 0u);
}

TEST(BgzfRead, ConsumingABlockExactlyMovesToTheNextBlock) {
    TempDir dir;
    std::string path = dir.file("v.gz");
    std::string a = test_data(1000, 1), b = test_data(500, 2);
    std::string file = write_pieces(path, {a, b});
    auto blocks = parse_blocks(file);
    ASSERT_EQ(blocks.size(), 3u);
    const int64_t second = static_cast<int64_t>(blocks[1].offset);

    BGZFPtr fp(bgzf_open(path.c_str(), "r"));
    std::string buf(1000, '\0');
    ASSERT_EQ(bgzf_read(fp.get(), buf.data(), 999), 999);
    EXPECT_EQ(bgzf_voffset(fp.get()), 999);
    ASSERT_EQ(bgzf_read(fp.get(), buf.data(), 1), 1);
    // The position moves on with the last byte of a block. It names offset 0 of the second block,
    // not offset 1000 of the first.
    EXPECT_EQ(bgzf_voffset(fp.get()), second << 16);
    // The same rule through getc, and across a whole-block read.
    ASSERT_EQ(bgzf_read(fp.get(), buf.data(), 499), 499);
    EXPECT_EQ(bgzf_voffset(fp.get()), second << 16 | 499);
    // The cast matters where char is signed, since bgzf_getc never returns a data byte as a
    // negative number.
    EXPECT_EQ(bgzf_getc(fp.get()), static_cast<uint8_t>(b[499]));
    // After the last data byte the position names the marker block.
    EXPECT_EQ(bgzf_voffset(fp.get()), static_cast<int64_t>(blocks[2].offset) << 16);
}

TEST(BgzfRead, EmptyBlocksInsideTheStreamArePassedOver) {
    // Two complete files back to back: the first marker sits mid-stream.
    TempDir dir;
    std::string a = test_data(3000, 3), b = test_data(70000, 4);
    write_bgzf(dir.file("a.gz"), "w", a);
    write_bgzf(dir.file("b.gz"), "w", b);
    write_file(dir.file("ab.gz"), read_file(dir.file("a.gz")) + read_file(dir.file("b.gz")));
    BGZFPtr fp(bgzf_open(dir.file("ab.gz").c_str(), "r"));
    // Ten bytes more than the first file holds, so the read must cross the marker in the middle; a
    // reader that stopped at the empty block would return too little.
    std::string buf(a.size() + 10, '\0');
    EXPECT_EQ(bgzf_read(fp.get(), buf.data(), static_cast<int64_t>(buf.size())),
              static_cast<int64_t>(buf.size()));
    EXPECT_EQ(buf + read_all(fp.get()), a + b);
}

TEST(BgzfSeek, ReturnsToSavedVirtualOffsets) {
    TempDir dir;
    std::string path = dir.file("s.gz");
    std::string data = test_data(5 * 65280 + 123, 9);
    // Uneven pieces so that blocks differ in length.
    std::vector<std::string> pieces;
    // Lengths run 1, 8, 57, 400, 2801 and so on, starting again from a remainder once they pass
    // 65281. The offset advances by the old length before the new one is computed, so that order
    // has to stay.
    for (size_t at = 0, n = 1; at < data.size(); at += n, n = n * 7 % 65281 + 1)
        pieces.push_back(data.substr(at, n));
    write_pieces(path, pieces);

    BGZFPtr fp(bgzf_open(path.c_str(), "r"));
    struct Mark {
        int64_t voffset;
        size_t at;
    };
    std::vector<Mark> marks;
    std::string buf(1111, '\0');
    for (size_t at = 0;;) {
        // The mark is taken before the read, so the end of the data gets one too. Seeking there
        // must give an empty read, and substr accepts a start equal to the size.
        marks.push_back({bgzf_voffset(fp.get()), at});
        int64_t n = bgzf_read(fp.get(), buf.data(), static_cast<int64_t>(buf.size()));
        ASSERT_GE(n, 0);
        if (n == 0) break;
        at += static_cast<size_t>(n);
    }
    ASSERT_GT(marks.size(), 100u);
    for (size_t k = marks.size(); k-- > 0;) {
        // Steps of 37 scatter the seeks backwards and forwards over the file. The 295 marks share
        // no factor with 37, so each is visited once.
        const Mark &m = marks[k * 37 % marks.size()];
        ASSERT_EQ(bgzf_seek(fp.get(), m.voffset, SEEK_SET), 0);
        std::string got(200, '\0');
        int64_t n = bgzf_read(fp.get(), got.data(), 200);
        // Near the end fewer than 200 bytes come back, and substr shortens the expected text in
        // the same way.
        got.resize(static_cast<size_t>(n));
        EXPECT_EQ(got, data.substr(m.at, 200)) << "voffset " << m.voffset;
    }
    // An offset equal to a block's length names the start of the next block.
    auto blocks = parse_blocks(read_file(path));
    // The first piece is one byte long, so this seeks to offset 1 of the block at address 0 and
    // must deliver the first byte of the second block.
    ASSERT_EQ(bgzf_seek(fp.get(), static_cast<int64_t>(blocks[0].isize), SEEK_SET), 0);
    EXPECT_EQ(bgzf_getc(fp.get()), static_cast<uint8_t>(data[blocks[0].isize]));
}

TEST(BgzfSeek, MisuseSetsBit8) {
    TempDir dir;
    std::string path = dir.file("m.gz");
    write_bgzf(path, "w", "data");
    BGZFPtr r(bgzf_open(path.c_str(), "r"));
    for (int where : {SEEK_CUR, SEEK_END}) {
        EXPECT_EQ(bgzf_seek(r.get(), 0, where), -1);
        // Equality, not a bit test, so that no other error bit may be set.
        EXPECT_EQ(r->errcode, static_cast<unsigned>(BGZF_ERR_MISUSE));
    }
    char c[4];
    EXPECT_EQ(bgzf_read(r.get(), c, 4), 4);  // the handle still reads

    BGZF *w = bgzf_open(dir.file("w.gz").c_str(), "w");
    EXPECT_EQ(bgzf_seek(w, 0, SEEK_SET), -1);
    EXPECT_EQ(w->errcode, static_cast<unsigned>(BGZF_ERR_MISUSE));
    bgzf_close(w);
}

TEST(BgzfRead, MalformedInputSetsTheMatchingErrorBit) {
    TempDir dir;
    std::string good_path = dir.file("good.gz");
    write_bgzf(good_path, "w", test_data(100000, 5));
    const std::string good = read_file(good_path);
    const size_t first_total = parse_blocks(good)[0].total;

    struct Case {
        const char *name;
        std::function<std::string()> make;
        unsigned bit;
    };
    const Case cases[] = {
        {"plain gzip", [] { return gzip_plain(test_data(1000)); }, BGZF_ERR_HEADER},
        {"header cut short", [&] { return good.substr(0, 10); }, BGZF_ERR_HEADER},
        {"block cut short", [&] { return good.substr(0, first_total - 1); }, BGZF_ERR_IO},
        {"wrong subfield id",
         [&] {
             std::string s = good;
             // Byte 13 is the second letter of the subfield's id; the rest of the header stays
             // valid.
             s[13] = 'D';
             return s;
         },
         BGZF_ERR_HEADER},
        {"BSIZE below header and footer",
         [&] {
             std::string s = good;
             // A stored 24 stands for a total of 25 bytes, one less than the 26 that header and
             // footer need by themselves.
             s[16] = 24;
             s[17] = 0;
             return s;
         },
         BGZF_ERR_HEADER},
        {"corrupt deflate data",
         [&] {
             std::string s = good;
             // The damage starts at byte 18, the first of the payload, so the header still passes
             // and the failure comes from inflating. Deflate has no block type with both type bits
             // set.
             for (size_t i = 18; i < 40; ++i) s[i] = static_cast<char>(0xff);
             return s;
         },
         BGZF_ERR_ZLIB},
        {"block inflating past 64 KiB", [] { return make_block(raw_deflate(std::string(70000, 'x'))); },
         BGZF_ERR_ZLIB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("bad.gz");
        write_file(path, c.make());
        BGZFPtr fp(bgzf_open(path.c_str(), "r"));
        ASSERT_NE(fp, nullptr);
        std::string buf(200000, '\0');
        // The damage is in the first block, so no good bytes come before it and the result is -1
        // rather than a short count.
        EXPECT_EQ(bgzf_read(fp.get(), buf.data(), static_cast<int64_t>(buf.size())), -1);
        EXPECT_EQ(fp->errcode, c.bit);
        // A second handle is needed to see the failure from bgzf_getc as a first call. It returns
        // -2, which keeps errors apart from the -1 at the end of the stream.
        BGZFPtr again(bgzf_open(path.c_str(), "r"));
        EXPECT_EQ(bgzf_getc(again.get()), -2);
    }
}

TEST(BgzfCheckEOF, FindsTheMarkerAndRestoresThePosition) {
    TempDir dir;
    std::string path = dir.file("e.gz");
    std::string data = test_data(200000, 6);
    write_bgzf(path, "w", data);
    std::string file = read_file(path);

    BGZFPtr fp(bgzf_open(path.c_str(), "r"));
    std::string head(100000, '\0');
    // Stops inside the second block, 34720 bytes in, so a check that lost the position would spoil
    // the reads that follow.
    ASSERT_EQ(bgzf_read(fp.get(), head.data(), 100000), 100000);
    EXPECT_EQ(bgzf_check_EOF(fp.get()), 1);
    EXPECT_EQ(head + read_all(fp.get()), data);

    // Without the marker the file still reads to its end.
    write_file(path, file.substr(0, file.size() - 28));
    BGZFPtr cut(bgzf_open(path.c_str(), "r"));
    EXPECT_EQ(bgzf_check_EOF(cut.get()), 0);
    EXPECT_EQ(read_all(cut.get()), data);
    EXPECT_EQ(cut->errcode, 0u);

    write_file(path, eof_marker().substr(0, 27));
    BGZFPtr tiny(bgzf_open(path.c_str(), "r"));
    // The file is shorter than the marker, so there is no place 28 bytes before its end: the check
    // itself fails with -1, unlike the 0 for a marker that is absent.
    EXPECT_EQ(bgzf_check_EOF(tiny.get()), -1);
}

TEST(BgzfCheckEOF, PipeCannotSeek) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Nobody reads yet, but 28 bytes fit in the pipe's buffer, so the write does not block.
    ASSERT_EQ(::write(fds[1], BGZF_EOF_MARKER, 28), 28);
    ::close(fds[1]);
    BGZFPtr fp(bgzf_dopen(fds[0], "r"));
    ASSERT_NE(fp, nullptr);
    // Cleared first, so that the value seen below comes from the check.
    errno = 0;
    EXPECT_EQ(bgzf_check_EOF(fp.get()), -1);
    EXPECT_EQ(errno, ESPIPE);
    // The stream itself still reads: the marker holds no data.
    char c;
    EXPECT_EQ(bgzf_read(fp.get(), &c, 1), 0);
    EXPECT_EQ(fp->errcode, 0u);
}

TEST(BgzfIsBgzf, RecognisesOnlyThisWritersHeader) {
    TempDir dir;
    write_bgzf(dir.file("yes.gz"), "w", "x");
    write_file(dir.file("gzip.gz"), gzip_plain("x"));
    // Fifteen bytes stop short of the 16 fixed ones, so the header cannot be compared in full.
    write_file(dir.file("short.gz"), eof_marker().substr(0, 15));
    EXPECT_EQ(bgzf_is_bgzf(dir.file("yes.gz").c_str()), 1);
    EXPECT_EQ(bgzf_is_bgzf(dir.file("gzip.gz").c_str()), 0);
    EXPECT_EQ(bgzf_is_bgzf(dir.file("short.gz").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bgzf_is_bgzf(dir.file("missing.gz").c_str()), 0);
    // Ends the capture and drops the text; only the answer 0 for a file that cannot be opened
    // matters here.
    testing::internal::GetCapturedStderr();
}
