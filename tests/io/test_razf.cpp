/*
 * Writes RAZF files, reads them back through razf_open, razf_read, razf_seek and razf_skip, and
 * takes their bytes apart with helpers that do not use the reader. A RAZF file is a gzip file with
 * a flush point after each full block, followed by an index of those points. The parameterised
 * tests run the same reads and seeks on plain, gzip, RAZF and damaged RAZF files, since a lost
 * index may cost the shortcut but must not change the data. The last group covers short files,
 * corrupt blocks, failing output and input that cannot seek.
 */
#include "io/razf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/run.h"

namespace {

// Sequence-like text: compressible, but with no long repeats, so a wrong
// block or offset shows up as wrong bytes.
std::string make_data(size_t size, unsigned seed = 7) {
    // mt19937 gives the same numbers on every platform for a given seed, so a failure can be
    // repeated.
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(size);
    // Lines of 60 letters, each followed by a line feed.
    for (size_t i = 0; i < size; ++i) s.push_back((i % 61 == 60) ? '\n' : "ACGT"[rng() % 4]);
    return s;
}

// The ASSERT macros return only from this helper, which is why it is void; the caller goes on
// after a failure.
void write_razf(const std::string &path, const std::string &data) {
    RAZF *rz = razf_open(path.c_str(), "w");
    ASSERT_NE(rz, nullptr);
    // Uneven pieces, so block boundaries fall inside and between writes.
    size_t pos = 0, piece = 1;
    while (pos < data.size()) {
        const size_t n = std::min(piece, data.size() - pos);
        ASSERT_EQ(razf_write(rz, data.data() + pos, static_cast<int>(n)), static_cast<int>(n));
        pos += n;
        // The sizes run 1, 4, 13, 40, 121 and so on, and never exceed 50021, so one write can also
        // span more than a whole block. Empty data cause no write at all, just an open and a
        // close.
        piece = piece * 3 % 50021 + 1;
    }
    ASSERT_EQ(razf_close(rz), 0);
}

// Ordinary gzip through zlib's deflate, with optional header fields.
std::string gzip_bytes(const std::string &data, bool fancy_header) {
    z_stream s{};
    // A window size of 31 means 15 bits plus 16, which makes zlib write a gzip header and tail.
    EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header h{};
    // One subfield in the layout gzip prescribes: two identifying bytes, a little-endian length of
    // 2 and the two data bytes. A reader must not take just any extra field for RAZF's.
    static unsigned char extra[] = {'X', 'Y', 2, 0, 'h', 'i'};
    static char name[] = "ref.fa", comment[] = "a comment";
    if (fancy_header) {
        h.extra = extra;
        h.extra_len = sizeof extra;
        h.name = reinterpret_cast<Bytef *>(name);
        h.comment = reinterpret_cast<Bytef *>(comment);
        h.hcrc = 1;
        // Has to come before the first deflate call. zlib keeps the pointer, so h and the strings
        // must live until the header is written.
        EXPECT_EQ(deflateSetHeader(&s, &h), Z_OK);
    }
    std::string out(deflateBound(&s, data.size()) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END from a single call proves that the buffer had room for everything; Z_OK would
    // mean output is still pending.
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// RAZF's own numbers are stored high byte first: 0x80 0x00 reads as 32768. Those of the gzip tail
// are stored low byte first and need le32.
uint64_t be(const std::string &b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

uint32_t le32(const std::string &b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

void put_be(std::string &b, size_t at, uint64_t v, int n) {
    // Fills from the last byte backwards, taking the low byte of v each time.
    for (int i = n - 1; i >= 0; --i, v >>= 8) b[at + i] = static_cast<char>(v & 0xff);
}

// The trailer fields of a RAZF file, decoded here independently of the reader.
struct Trailer {
    // t is the file offset at which the index begins, right behind the gzip tail.
    int64_t src_size, t;
    // Number of flush points, stored in the first 4 bytes of the index.
    int32_t n;
    std::vector<int64_t> flush;  // compressed offset of each flush point
};

// The last 16 bytes hold the data size and t. At t come the 4-byte count, then 8-byte bins, one
// for each 131072 (1 << 17) entries and at least one, then a 4-byte cell per entry. A flush point
// is its bin plus its cell, which keeps cells short in large files. With n = 5 there is one bin at
// t + 4 and the cells start at t + 12. Nothing is range-checked, so pass only intact files.
Trailer decode_trailer(const std::string &b) {
    Trailer tr{};
    tr.src_size = static_cast<int64_t>(be(b, b.size() - 16, 8));
    tr.t = static_cast<int64_t>(be(b, b.size() - 8, 8));
    tr.n = static_cast<int32_t>(be(b, tr.t, 4));
    const size_t bins = tr.t + 4, cells = bins + 8 * ((tr.n >> 17) + 1);
    for (int32_t i = 0; i < tr.n; ++i)
        tr.flush.push_back(static_cast<int64_t>(be(b, bins + 8 * (i >> 17), 8) + be(b, cells + 4 * i, 4)));
    return tr;
}

// Stops at the end and at an error alike, so compare the result with the expected data to tell
// them apart.
std::string read_all(RAZF *rz, int piece = 1000) {
    std::string got, buf(piece, '\0');
    int n;
    while ((n = razf_read(rz, buf.data(), piece)) > 0) got.append(buf, 0, n);
    return got;
}

class RazfTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("data.rz");
};

TEST_F(RazfTest, WrittenFileReadsBackWholeWithOneIndexEntryPerFullBlock) {
    // The sizes lie just below, on and just above a block boundary, next to an empty and a tiny
    // file.
    for (size_t size : {0, 1, 100, 32767, 32768, 32769, 65536, 200000}) {
        SCOPED_TRACE(size);
        const std::string data = make_data(size);
        write_razf(path, data);
        RazfPtr rz(razf_open(path.c_str(), "r"));
        ASSERT_NE(rz, nullptr);
        EXPECT_EQ(rz->file_type, FILE_TYPE_RZ);
        // Tiny files compress to more than their size and are then read
        // without their index; everything else must have it.
        if (size >= 100) {
            ASSERT_NE(rz->index, nullptr);
            // Only full blocks count: 32767 bytes give 0 entries, 32768 and 32769 give 1, and
            // 200000 give 6. An index without entries still exists.
            EXPECT_EQ(rz->index->size, static_cast<int>(size / RZ_BLOCK_SIZE));
            EXPECT_EQ(rz->src_end, static_cast<int64_t>(size));
        }
        EXPECT_EQ(read_all(rz.get()), data);
        char c;
        EXPECT_EQ(razf_read(rz.get(), &c, 1), 0);
    }
}

// The flush points are checked with a fresh inflater each: a full flush
// allows inflation to start there without any earlier history.
TEST_F(RazfTest, LayoutHasGzipHeaderFlushPointsAndTrailer) {
    const std::string data = make_data(5 * RZ_BLOCK_SIZE + 1234);
    write_razf(path, data);
    const std::string b = read_file(path);
    // Flag 4 announces an extra field. Its length of 7 covers the letters RAZF, one more byte, and
    // the block size 0x8000 = 32768 with the high byte first, at offsets 17 and 18.
    const unsigned char header[] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 3, 7, 0, 'R', 'A', 'Z', 'F', 1, 0x80, 0};
    ASSERT_GE(b.size(), sizeof header);
    EXPECT_EQ(std::memcmp(b.data(), header, sizeof header), 0);
    const Trailer tr = decode_trailer(b);
    EXPECT_EQ(tr.src_size, static_cast<int64_t>(data.size()));
    ASSERT_EQ(tr.n, 5);
    // From t on there are 4 bytes of count, one 8-byte bin, five 4-byte cells and the 16 closing
    // bytes, 48 in all.
    EXPECT_EQ(b.size(), static_cast<size_t>(tr.t + 4 + 8 + 4 * 5 + 16));
    // The 8 bytes before t are the usual gzip tail, checksum and then length, so everything up to
    // t is an ordinary gzip member.
    EXPECT_EQ(le32(b, tr.t - 8), crc32(0, reinterpret_cast<const Bytef *>(data.data()), data.size()));
    EXPECT_EQ(le32(b, tr.t - 4), data.size());
    for (int i = 0; i < tr.n; ++i) {
        SCOPED_TRACE(i);
        z_stream s{};
        // Negative window bits select raw deflate data, as there is no gzip header at a flush
        // point.
        ASSERT_EQ(inflateInit2(&s, -15), Z_OK);
        std::string out(RZ_BLOCK_SIZE, '\0');
        s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(b.data() + tr.flush[i]));
        // Input ends before the gzip tail, which is not part of the deflate data.
        s.avail_in = static_cast<uInt>(tr.t - 8 - tr.flush[i]);
        s.next_out = reinterpret_cast<Bytef *>(out.data());
        s.avail_out = static_cast<uInt>(out.size());
        int ret = inflate(&s, Z_SYNC_FLUSH);
        // Z_OK when the block fills the buffer, Z_STREAM_END when the data end first.
        EXPECT_TRUE(ret == Z_OK || ret == Z_STREAM_END);
        out.resize(s.total_out);
        inflateEnd(&s);
        // Entry i marks the start of block i + 1; the first block needs no entry because it
        // follows the header.
        EXPECT_EQ(out, data.substr((i + 1) * size_t{RZ_BLOCK_SIZE}, out.size()));
        // For the last entry only 1234 bytes are left.
        EXPECT_EQ(out.size(), std::min<size_t>(RZ_BLOCK_SIZE, data.size() - (i + 1) * size_t{RZ_BLOCK_SIZE}));
    }
}

TEST_F(RazfTest, DataOfExactlyTwoBlocksEndsWithAFlushPointAtTheEnd) {
    const std::string data = make_data(2 * RZ_BLOCK_SIZE);
    write_razf(path, data);
    RazfPtr rz(razf_open(path.c_str(), "r"));
    ASSERT_NE(rz, nullptr);
    ASSERT_NE(rz->index, nullptr);
    EXPECT_EQ(rz->index->size, 2);
    // The second entry points at the very end of the data. Seeking there is valid, and a read then
    // gets nothing.
    EXPECT_EQ(razf_seek(rz.get(), 65536, SEEK_SET), 65536);
    char c;
    EXPECT_EQ(razf_read(rz.get(), &c, 1), 0);
    EXPECT_EQ(razf_seek(rz.get(), 32768, SEEK_SET), 32768);
    std::string buf(10, '\0');
    ASSERT_EQ(razf_read(rz.get(), buf.data(), 10), 10);
    EXPECT_EQ(buf, data.substr(32768, 10));
}

// ---- one handle for every kind of file, indexed or not --------------------

struct Kind {
    // Also used as the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    // Writes `data` to the path in this kind's form.
    std::function<void(const std::string &, const std::string &)> make;
    int file_type;
    // Whether the reader should accept an index. The damaged kinds have none, yet must deliver the
    // same data as the intact one.
    bool indexed;
};

// googletest finds this overload by its argument type and prints the name in place of the raw
// bytes of the struct.
void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

std::string razf_bytes(const std::string &dir_path, const std::string &data) {
    const std::string tmp = dir_path + ".tmp";
    write_razf(tmp, data);
    std::string b = read_file(tmp);
    std::remove(tmp.c_str());
    return b;
}

// A damaged trailer must never steer a seek; the data are still there.
void make_damaged(const std::string &path, const std::string &data, const std::function<void(std::string &)> &harm) {
    // Starts from an intact file, so each damaged kind differs from a good one only in what harm
    // changes.
    std::string b = razf_bytes(path, data);
    harm(b);
    write_file(path, b);
}

const std::vector<Kind> &kinds() {
    // A local static is built on the first call, so it is ready whenever the test registration
    // below asks for it.
    static const std::vector<Kind> k = {
        {"plain", [](auto &p, auto &d) { write_file(p, d); }, FILE_TYPE_PLAIN, false},
        {"gzip", [](auto &p, auto &d) { write_file(p, gzip_bytes(d, false)); }, FILE_TYPE_GZ, false},
        {"gzip_with_name_comment_extra_hcrc", [](auto &p, auto &d) { write_file(p, gzip_bytes(d, true)); },
         FILE_TYPE_GZ, false},
        {"razf", [](auto &p, auto &d) { write_razf(p, d); }, FILE_TYPE_RZ, true},
        {"razf_truncated_trailer",
         [](auto &p, auto &d) { make_damaged(p, d, [](std::string &b) { b.resize(b.size() - 10); }); },
         FILE_TYPE_RZ, false},
        {"razf_count_too_large",
         [](auto &p, auto &d) {
             // The count sits at the offset stored in the last 8 bytes. An index of a million
             // entries would not fit into the file.
             make_damaged(p, d, [](std::string &b) { put_be(b, be(b, b.size() - 8, 8), 1000000, 4); });
         },
         FILE_TYPE_RZ, false},
        {"razf_negative_count",
         [](auto &p, auto &d) {
             // As a signed 32-bit number this is below zero.
             make_damaged(p, d, [](std::string &b) { put_be(b, be(b, b.size() - 8, 8), 0x80000001u, 4); });
         },
         FILE_TYPE_RZ, false},
        {"razf_index_offset_beyond_file",
         [](auto &p, auto &d) {
             make_damaged(p, d, [](std::string &b) { put_be(b, b.size() - 8, b.size() + 100, 8); });
         },
         FILE_TYPE_RZ, false},
        {"razf_cell_beyond_data",
         [](auto &p, auto &d) {
             make_damaged(p, d, [](std::string &b) {
                 const Trailer tr = decode_trailer(b);
                 // The first cell, just behind the bins. Its flush point now lies almost 4 GiB
                 // into a file that is far smaller.
                 put_be(b, tr.t + 4 + 8 * ((tr.n >> 17) + 1), 0xFFFFFF00u, 4);
             });
         },
         FILE_TYPE_RZ, false},
        {"razf_size_disagrees_with_count",
         [](auto &p, auto &d) {
             // The size now calls for 10 full blocks while the index lists 7.
             make_damaged(p, d, [&](std::string &b) { put_be(b, b.size() - 16, d.size() + 3 * RZ_BLOCK_SIZE, 8); });
         },
         FILE_TYPE_RZ, false},
        {"razf_wrong_block_size",
         [](auto &p, auto &d) { make_damaged(p, d, [](std::string &b) { b[17] = 0x40; }); }, FILE_TYPE_GZ, false},
    };
    return k;
}

class RazfKindTest : public ::testing::TestWithParam<Kind> {
protected:
    TempDir dir;
    std::string path = dir.file("data");
    // Seven full blocks and a part of one, 234376 bytes, so the index has 7 entries.
    std::string data = make_data(7 * RZ_BLOCK_SIZE + 5000);

    RazfPtr open() {
        // The file is written before capturing starts, so warnings holds only what opening it
        // printed.
        GetParam().make(path, data);
        ::testing::internal::CaptureStderr();
        RazfPtr rz(razf_open(path.c_str(), "r"));
        warnings = ::testing::internal::GetCapturedStderr();
        return rz;
    }
    std::string warnings;
};

TEST_P(RazfKindTest, KindAndIndexAreRecognised) {
    RazfPtr rz = open();
    ASSERT_NE(rz, nullptr);
    EXPECT_EQ(rz->file_type, GetParam().file_type);
    EXPECT_EQ(rz->index != nullptr, GetParam().indexed);
    EXPECT_EQ(rz->seekable, GetParam().indexed ? 1 : 0);
    // Byte 17 was set to 0x40, which makes the block size 16384. The compressed data are still
    // valid gzip, so the file is read as that, with a warning. The other kinds must open silently.
    if (std::string(GetParam().name) == "razf_wrong_block_size")
        EXPECT_EQ(warnings, " -- WARNING: RZ_BLOCK_SIZE is not 32768, treat source as gz file.  in razf_open_r -- razf:402 --\n");
    else
        EXPECT_EQ(warnings, "");
}

TEST_P(RazfKindTest, ReadsWholeDataOneByteAtATime) {
    RazfPtr rz = open();
    ASSERT_NE(rz, nullptr);
    EXPECT_EQ(read_all(rz.get(), 1), data);
    EXPECT_EQ(razf_tell(rz.get()), static_cast<int64_t>(data.size()));
}

// Seeks in any order, backwards included, deliver the bytes at the target.
TEST_P(RazfKindTest, RandomSeeksDeliverTheBytesAtTheTarget) {
    RazfPtr rz = open();
    ASSERT_NE(rz, nullptr);
    std::mt19937 rng(11);
    // Both sides of the first block boundary, the last byte, and then a jump back to the start.
    std::vector<int64_t> targets = {0, 1, 32767, 32768, 32769, 65536, static_cast<int64_t>(data.size()) - 1, 0};
    for (int i = 0; i < 60; ++i) targets.push_back(rng() % data.size());
    for (int64_t t : targets) {
        SCOPED_TRACE(t);
        ASSERT_EQ(razf_seek(rz.get(), t, SEEK_SET), t);
        // May be 0, so empty reads are covered too.
        const int len = static_cast<int>(rng() % 5000);
        std::string buf(len, '\0');
        const int got = razf_read(rz.get(), buf.data(), len);
        buf.resize(std::max(got, 0));
        // Near the end substr stops at the last byte just as the read does, so short reads need no
        // case of their own.
        ASSERT_EQ(buf, data.substr(t, len));
        ASSERT_EQ(razf_tell(rz.get()), t + got);
    }
}

TEST_P(RazfKindTest, RelativeAndEndSeeks) {
    RazfPtr rz = open();
    ASSERT_NE(rz, nullptr);
    ASSERT_EQ(razf_seek(rz.get(), 40000, SEEK_SET), 40000);
    ASSERT_EQ(razf_seek(rz.get(), -1000, SEEK_CUR), 39000);
    std::string buf(20, '\0');
    ASSERT_EQ(razf_read(rz.get(), buf.data(), 20), 20);
    EXPECT_EQ(buf, data.substr(39000, 20));
    const auto size = static_cast<int64_t>(data.size());
    ASSERT_EQ(razf_seek(rz.get(), -20, SEEK_END), size - 20);
    ASSERT_EQ(razf_read(rz.get(), buf.data(), 20), 20);
    EXPECT_EQ(buf, data.substr(size - 20));
    // A target before the start is an error, and the position stays where the last read left it,
    // at the end.
    EXPECT_EQ(razf_seek(rz.get(), -1, SEEK_SET), -1);
    EXPECT_EQ(razf_tell(rz.get()), size);
}

TEST_P(RazfKindTest, SkipDiscardsExactly) {
    RazfPtr rz = open();
    ASSERT_NE(rz, nullptr);
    char c;
    ASSERT_EQ(razf_read(rz.get(), &c, 1), 1);
    EXPECT_EQ(razf_skip(rz.get(), 70000), 70000);
    ASSERT_EQ(razf_read(rz.get(), &c, 1), 1);
    // One byte was read and 70000 skipped, so the next one is at 70001.
    EXPECT_EQ(c, data[70001]);
    // More than an int can hold. The result is what was really skipped: the position is 70002, so
    // 164374 bytes remain.
    EXPECT_EQ(razf_skip(rz.get(), int64_t{1} << 40), static_cast<int64_t>(data.size()) - 70002);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RazfKindTest, ::testing::ValuesIn(kinds()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- edge cases ------------------------------------------------------------

TEST_F(RazfTest, FilesTooShortForAGzipHeaderArePlain) {
    // A gzip header takes at least 10 bytes. The longest string here has the right first three and
    // nothing more, so its bytes are returned as they are.
    for (std::string data : {"", "A", "\x1f", "\x1f\x8b\x08"}) {
        SCOPED_TRACE(data.size());
        write_file(path, data);
        RazfPtr rz(razf_open(path.c_str(), "rb"));
        ASSERT_NE(rz, nullptr);
        EXPECT_EQ(rz->file_type, FILE_TYPE_PLAIN);
        EXPECT_EQ(read_all(rz.get()), data);
    }
}

TEST_F(RazfTest, SeekBeyondTheDataOfAnIndexedFileDoesNotMove) {
    const std::string data = make_data(100000);
    write_razf(path, data);
    RazfPtr rz(razf_open(path.c_str(), "r"));
    ASSERT_NE(rz, nullptr);
    ASSERT_EQ(razf_seek(rz.get(), 500, SEEK_SET), 500);
    // Past the end the call returns the unchanged position, not -1 as for a target before the
    // start. Callers have to compare the result with the target.
    EXPECT_EQ(razf_seek(rz.get(), 100001, SEEK_SET), 500);
    char c;
    ASSERT_EQ(razf_read(rz.get(), &c, 1), 1);
    EXPECT_EQ(c, data[500]);
}

// A broken block stops reading with a message; the flush points after it
// remain reachable because a seek restarts inflation there.
TEST_F(RazfTest, CorruptBlockStopsReadingButLaterBlocksStayReachable) {
    const std::string data = make_data(4 * RZ_BLOCK_SIZE + 10);
    write_razf(path, data);
    std::string b = read_file(path);
    const Trailer tr = decode_trailer(b);
    // Entry 1 is the start of the third block, so the two blocks before it stay intact.
    b[tr.flush[1]] = static_cast<char>(0xff);  // final block, reserved type
    write_file(path, b);

    RazfPtr rz(razf_open(path.c_str(), "r"));
    ASSERT_NE(rz, nullptr);
    ::testing::internal::CaptureStderr();
    const std::string got = read_all(rz.get());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, data.substr(0, 2 * RZ_BLOCK_SIZE));
    EXPECT_EQ(rz->z_err, 1);
    // rfind with position 0 tests for a prefix. -3 is zlib's Z_DATA_ERROR.
    EXPECT_EQ(err.rfind("[_razf_read] inflate error: -3 ", 0), 0u) << err;
    EXPECT_NE(err.find("(at razf:605)\n"), std::string::npos) << err;
    char c;
    // The error persists: more reads give 0 until a seek moves away.
    EXPECT_EQ(razf_read(rz.get(), &c, 1), 0);

    // Entry 2 marks the start of the fourth block, behind the damage; inflation resumes there and
    // the first 5 bytes are dropped.
    ASSERT_EQ(razf_seek(rz.get(), 3 * RZ_BLOCK_SIZE + 5, SEEK_SET), 3 * RZ_BLOCK_SIZE + 5);
    EXPECT_EQ(read_all(rz.get()), data.substr(3 * RZ_BLOCK_SIZE + 5));
}

TEST_F(RazfTest, MissingFileIsReported) {
    ::testing::internal::CaptureStderr();
    RAZF *rz = razf_open(dir.file("absent.fa").c_str(), "r");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rz, nullptr);
    EXPECT_NE(err.find("[_razf_open] fail to open " + dir.file("absent.fa") + "\n"), std::string::npos) << err;
}

TEST_F(RazfTest, FailedWriteIsAnError) {
    const std::string data = make_data(100000);
    ::testing::internal::CaptureStderr();
    // /dev/full can be opened, but each write to it fails as if the disk were full.
    RAZF *rz = razf_open("/dev/full", "w");
    // Because output may be buffered, the failure can show in the open, the write or the close;
    // one of them has to report it.
    bool written = rz != nullptr;
    if (rz != nullptr) {
        written = razf_write(rz, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
        // The close stands on the left of && so that it also runs after a failed write; otherwise
        // the handle would leak.
        written = razf_close(rz) == 0 && written;
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(written);
    EXPECT_NE(err.find("write"), std::string::npos) << err;
}

// A pipe cannot seek from its end, like a server without ranges: the file
// reads sequentially without its index.
TEST_F(RazfTest, UnseekableInputReadsSequentially) {
    const std::string data = make_data(3 * RZ_BLOCK_SIZE + 77);
    write_razf(path, data);
    const std::string bytes = read_file(path);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing waits for a reader, and a write waits once the pipe is full, so
    // writing on the reader's own thread would block for good.
    std::thread writer([&] {
        FILE *f = std::fopen(fifo.c_str(), "wb");
        if (f == nullptr) return;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    });
    ::testing::internal::CaptureStderr();
    RazfPtr rz(razf_open(fifo.c_str(), "r"));
    ::testing::internal::GetCapturedStderr();
    ASSERT_NE(rz, nullptr);
    // The kind is seen from the header at the front, so only the index is lost.
    EXPECT_EQ(rz->file_type, FILE_TYPE_RZ);
    EXPECT_EQ(rz->index, nullptr);
    // A forward seek still works, as the bytes in between can be read and dropped.
    EXPECT_EQ(razf_seek(rz.get(), 1000, SEEK_SET), 1000);
    EXPECT_EQ(read_all(rz.get()), data.substr(1000));
    rz.reset();
    // Destroying a std::thread that has not been joined ends the program.
    writer.join();
}

}  // namespace
