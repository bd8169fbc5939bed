/*
 * Checks that BCF files read back as written and that damaged ones are reported. Headers and
 * records are built in memory, written to a temporary directory, read through read_bcf and
 * compared as serialized bytes. Damage comes from cutting the decompressed content or the
 * compressed file at each byte, or from hand-built bytes. A failed header shows as a null header;
 * after a good one, last is -1 for a clean end and -2 for an error, with the whole records read
 * before it kept. Tests of damaged input also capture stderr and check the message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bcf/bcf.h"
#include "support/bcf_fixture.h"
#include "support/bgzf_bytes.h"
#include "support/run.h"

namespace {

// Copies the value's bytes in host order, which matches the little-endian fields of the file on a
// little-endian machine.
template <typename T>
std::string le(T v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// Takes each part by its stored length, so the NULs between names are compared and a wrong length
// shows up.
std::string header_bytes(const bcf_hdr_t *h) {
    return std::string(h->name, static_cast<size_t>(h->l_nm)) + '|' +
           std::string(h->sname, static_cast<size_t>(h->l_smpl)) + '|' +
           std::string(h->txt, static_cast<size_t>(h->l_txt));
}

// Random headers and records of every FORMAT key the size table knows,
// plus one it does not.
class RandomBcf {
public:
    explicit RandomBcf(unsigned seed) : rng_(seed) {}

    bcfHdrPtr header() {
        std::vector<std::string> refs, samples;
        for (int i = 0, n = pick(1, 4); i < n; ++i) refs.push_back("chr" + std::to_string(pick(1, 99)));
        for (int i = 0, n = pick(0, 5); i < n; ++i) samples.push_back("s" + std::to_string(i));
        return make_bcf_header(refs, samples, "##fileformat=VCFv4.1\n##x=" + std::to_string(pick(0, 1000)) + "\n");
    }

    // Shuffling the keys and cutting the list gives one to nine distinct keys in random order. The
    // target index stays below n_ref, which reading requires. Each slot gets len * n_smpl random
    // bytes, so a header without samples yields records without values.
    bcf1Ptr record(const bcf_hdr_t *h) {
        static const char *const alts[] = {"", "C", "C,G", "C,G,T", "<X>", "CA,T"};
        static const char *const keys[] = {"PL", "GL", "DP", "DV", "HQ", "GQ", "GT", "SP", "XX"};
        std::vector<std::string> chosen(std::begin(keys), std::end(keys));
        std::shuffle(chosen.begin(), chosen.end(), rng_);
        chosen.resize(static_cast<size_t>(pick(1, 9)));
        std::string format;
        for (const auto &k : chosen) format += (format.empty() ? "" : ":") + k;
        const BcfText text{pick(0, 1) ? "." : "", std::string(1, "ACGTN"[pick(0, 4)]), alts[pick(0, 5)], ".",
                           "DP=" + std::to_string(pick(0, 500)) + ";I16=" + std::string(pick(0, 200), '1'),
                           format};
        bcf1Ptr b = make_bcf_record(pick(0, h->n_ref - 1), pick(0, 1 << 29), text, h->n_smpl);
        b->qual = static_cast<float>(pick(0, 10000)) / 7;
        for (int i = 0; i < b->n_gi; ++i)
            for (int k = 0; k < b->gi[i].len * h->n_smpl; ++k) b->gi[i].data[k] = static_cast<uint8_t>(rng_());
        return b;
    }

private:
    // Both ends are included, and lo must not exceed hi. The header always has at least one
    // reference, so a range up to n_ref - 1 is valid.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    std::mt19937 rng_;
};

TEST(BcfReader, RandomRecordsRoundTrip) {
    TempDir dir;
    for (const char *mode : {"w", "wu", "w1"}) {
        SCOPED_TRACE(mode);
        // The seed depends only on the length of the mode, so "wu" and "w1" share 2 * 977 = 1954
        // and write the same records with different compression.
        RandomBcf gen(std::string(mode).size() * 977);
        bcfHdrPtr h = gen.header();
        std::vector<bcf1Ptr> records;
        std::vector<std::string> expected;
        for (int i = 0; i < 3000; ++i) {
            records.push_back(gen.record(h.get()));
            expected.push_back(bcf_record_bytes(records.back().get(), h->n_smpl));
        }
        std::vector<const bcf1_t *> raw;
        // These pointers are borrowed: records owns the objects and must outlive the write.
        for (const auto &b : records) raw.push_back(b.get());
        const std::string path = dir.file(std::string("rt-") + mode + ".bcf");
        ASSERT_TRUE(write_bcf(path, h.get(), raw, mode));
        // Enough data for records to straddle blocks.
        ASSERT_GT(bgzf_blocks(read_file(path)).size(), 3u);

        const BcfContents c = read_bcf(path);
        ASSERT_NE(c.header, nullptr);
        EXPECT_EQ(header_bytes(c.header.get()), header_bytes(h.get()));
        EXPECT_EQ(c.header->n_ref, h->n_ref);
        EXPECT_EQ(c.header->n_smpl, h->n_smpl);
        EXPECT_EQ(c.last, -1);
        ASSERT_EQ(c.records.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(c.records[i], expected[i]) << "record " << i;
    }
}

TEST(BcfReader, ReturnsTheBytesOfEachRecord) {
    TempDir dir;
    const std::string path = dir.file("n.bcf");
    bcfHdrPtr h = make_bcf_header({"chr1"}, {"a", "b", "c"}, "");
    bcf1Ptr b = make_bcf_record(0, 7, BcfText{"", "A", "X", "", "", "PL:DP"}, 3);
    ASSERT_TRUE(write_bcf(path, h.get(), {b.get()}));
    bcfPtr bp(bcf_open(path.c_str(), "r"));
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(bp->eof_marker, 1);
    bcfHdrPtr got(bcf_hdr_read(bp.get()));
    ASSERT_NE(got, nullptr);
    bcf1Ptr r(bcf_init1());
    // The count covers the 16 fixed bytes, the text and the values. With two alleles PL takes 3
    // bytes per sample and DP takes 2, so three samples add 15.
    EXPECT_EQ(bcf_read(bp.get(), got.get(), r.get()), 16 + b->l_str + 3 * (3 + 2));
    EXPECT_STREQ(r->alt, "X");
    EXPECT_EQ(r->n_smpl, 3);
    EXPECT_EQ(bcf_read(bp.get(), got.get(), r.get()), -1);
}

// A small file: its decompressed bytes and where each of its pieces ends.
struct SmallFile {
    std::string path, data;
    std::vector<size_t> ends;  // header end, then each record's end
    std::vector<std::string> records;
};

// Builds three records with different value sizes and works out where each ends, independently of
// the writer. Per sample they hold 3 + 2 + 4 = 9, 0 + 1 = 1 and 24 bytes, so two samples give 18,
// 2 and 48 bytes of values.
SmallFile small_file(const TempDir &dir) {
    SmallFile f;
    f.path = dir.file("small.bcf");
    bcfHdrPtr h = make_bcf_header({"chr1", "chr2"}, {"a", "b"}, "##m\n");
    std::vector<bcf1Ptr> records;
    records.push_back(make_bcf_record(0, 10, BcfText{"", "A", "C", "", "DP=2", "PL:DP:SP"}, 2));
    records.push_back(make_bcf_record(1, 20, BcfText{".", "G", "", "", "", "XX:PL"}, 2));
    records.push_back(make_bcf_record(1, 30, BcfText{"", "T", "A,C", "", "", "GL"}, 2));
    std::vector<const bcf1_t *> raw;
    size_t at = bcf_header_layout({"chr1", "chr2"}, {"a", "b"}, "##m\n").size();
    f.ends.push_back(at);
    for (const auto &b : records) {
        raw.push_back(b.get());
        f.records.push_back(bcf_record_bytes(b.get(), 2));
        at += 16 + static_cast<size_t>(b->l_str);
        for (int i = 0; i < b->n_gi; ++i) at += 2 * static_cast<size_t>(b->gi[i].len);
        f.ends.push_back(at);
    }
    if (!write_bcf(f.path, h.get(), raw)) throw std::runtime_error("cannot write BCF");
    f.data = inflate_file(f.path);
    return f;
}

// The shortened content is packed into a new BGZF file, so the container is intact and only the
// BCF data stops early. Cuts inside the header must give no header at all.
TEST(BcfReader, TruncatedContentAtEveryByte) {
    TempDir dir;
    const SmallFile f = small_file(dir);
    // Confirms the computed offsets against the real data, since the expectations below rest on
    // them.
    ASSERT_EQ(f.data.size(), f.ends.back());
    const std::string cut = dir.file("cut.bcf");
    for (size_t k = 0; k < f.data.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(write_bgzf_file(cut, f.data.substr(0, k), "wu"));
        testing::internal::CaptureStderr();
        const BcfContents c = read_bcf(cut);
        const std::string err = testing::internal::GetCapturedStderr();
        if (k < f.ends[0]) {
            EXPECT_EQ(c.header, nullptr);
            EXPECT_NE(err.find("[bcf_hdr_read]"), std::string::npos);
            continue;
        }
        ASSERT_NE(c.header, nullptr);
        // Counts the record ends at or before k. A cut exactly at the first record's end gives 1,
        // and one byte earlier gives 0. The search skips ends[0], which is the header's end.
        const size_t whole = static_cast<size_t>(std::upper_bound(f.ends.begin() + 1, f.ends.end(), k) -
                                                 (f.ends.begin() + 1));
        EXPECT_EQ(c.records, std::vector<std::string>(f.records.begin(), f.records.begin() + whole));
        // A cut between records leaves a shorter file that is whole.
        const bool boundary = std::find(f.ends.begin(), f.ends.end(), k) != f.ends.end();
        EXPECT_EQ(c.last, boundary ? -1 : -2);
        EXPECT_EQ(err.empty(), boundary) << err;
    }
}

// Here the compressed file itself is cut, so blocks break or the end marker is lost. Each cut must
// print something, unlike cut content, where a record boundary reads as a quiet, clean end.
TEST(BcfReader, TruncatedFileAtEveryByte) {
    TempDir dir;
    const SmallFile f = small_file(dir);
    const std::string bytes = read_file(f.path);
    const std::string cut = dir.file("cut.bcf");
    for (size_t k = 0; k < bytes.size(); ++k) {
        SCOPED_TRACE(k);
        write_file(cut, bytes.substr(0, k));
        testing::internal::CaptureStderr();
        const BcfContents c = read_bcf(cut);
        const std::string err = testing::internal::GetCapturedStderr();
        // Never a clean end, even where a cut falls between blocks; what was
        // read is a prefix of what was written.
        EXPECT_TRUE(c.header == nullptr || c.last == -2);
        EXPECT_FALSE(err.empty());
        // Must come before std::equal, which would run past the end of f.records if more records
        // came back than were written.
        ASSERT_LE(c.records.size(), f.records.size());
        EXPECT_TRUE(std::equal(c.records.begin(), c.records.end(), f.records.begin()));
        // The BGZF end marker is a 28-byte empty block, so this cut removes it and nothing else.
        if (k == bytes.size() - 28) {
            EXPECT_EQ(c.records, f.records);  // all data, only the marker missing
            EXPECT_NE(err.find("end-of-file marker"), std::string::npos);
        }
    }
}

// The length is passed apart from the text so that a case can make them disagree. The position is
// fixed at 5, which is the 5 in the expected "at 0:5".
std::string raw_record(int32_t tid, int32_t l_str, const std::string &text, const std::string &values = "") {
    return le(tid) + le<int32_t>(5) + le<float>(0) + le(l_str) + text + values;
}

TEST(BcfReader, CorruptContent) {
    struct Case {
        const char *what;
        std::string data;
        const char *message;  // the start of what is printed
    };
    const std::string header = bcf_header_layout({"chr1", "chr2"}, {"a"}, "");
    const std::string text = bcf_text_block({"", "A", "C", "", "", "PL"});
    // The text block is 10 bytes long. Its two alleles and the header's one sample make PL 3
    // bytes, hence the values "abc" in the good record.
    const int32_t l = static_cast<int32_t>(text.size());
    const std::string good = raw_record(0, l, text, "abc");
    // Each row breaks one thing in otherwise usable bytes. In the last row, 70000 commas make
    // 70002 alleles, so PL would need 70002 * 70003 / 2 = 2450175003 bytes per sample, more than a
    // 32-bit int holds.
    const std::vector<Case> cases = {
        {"empty", "", "[bcf_hdr_read] invalid BCF header"},
        {"magic", "BCF\3" + header.substr(4), "[bcf_hdr_read] invalid BCF header"},
        {"BAM", "BAM\1" + header.substr(4), "[bcf_hdr_read] invalid BCF header"},
        {"negative l_nm", "BCF\4" + le<int32_t>(-1), "[bcf_hdr_read] truncated or corrupt"},
        {"huge l_nm", "BCF\4" + le<int32_t>(0x7ffffff0) + "chr1", "[bcf_hdr_read] truncated or corrupt"},
        {"largest l_nm", "BCF\4" + le<int32_t>(0x7fffffff) + "chr1", "[bcf_hdr_read] truncated or corrupt"},
        {"names without NUL", "BCF\4" + le<int32_t>(4) + "chr1" + le<int32_t>(0) + le<int32_t>(1) + '\0',
         "[bcf_hdr_read] truncated or corrupt"},
        {"samples without NUL", "BCF\4" + le<int32_t>(0) + le<int32_t>(1) + "a" + le<int32_t>(1) + '\0',
         "[bcf_hdr_read] truncated or corrupt"},
        {"text without NUL", "BCF\4" + le<int32_t>(0) + le<int32_t>(0) + le<int32_t>(2) + "##",
         "[bcf_hdr_read] truncated or corrupt"},
        {"no text length", "BCF\4" + le<int32_t>(0) + le<int32_t>(0), "[bcf_hdr_read] truncated or corrupt"},
        {"tid past the names", header + raw_record(2, l, text, "abc"), "[bcf_read] corrupt BCF record"},
        {"negative tid", header + raw_record(-1, l, text, "abc"), "[bcf_read] corrupt BCF record"},
        {"zero l_str", header + good + raw_record(0, 0, ""), "[bcf_read] corrupt BCF record"},
        {"negative l_str", header + raw_record(0, -3, text), "[bcf_read] corrupt BCF record"},
        {"huge l_str", header + raw_record(0, 0x7ffffff0, text), "[bcf_read] truncated BCF record"},
        {"text without final NUL", header + raw_record(0, l - 1, text.substr(0, text.size() - 1), "abc"),
         "[bcf_read] corrupt BCF record"},
        {"seventh field", header + raw_record(0, l + 2, text + "x" + '\0', "abc"),
         "[bcf_sync] incorrect number of fields (6 != 5) at 0:5"},
        {"values cut short", header + raw_record(0, l, text, "ab"), "[bcf_read] truncated BCF record"},
        {"fixed fields cut short", header + good + le<int32_t>(0) + "xy", "[bcf_read] truncated BCF record"},
        {"too many alleles", header + raw_record(0, l + 70000, bcf_text_block({"", "A", "C" + std::string(70000, ','), "", "", "PL"})),
         "[bcf_sync] per-sample values"},
    };
    TempDir dir;
    const std::string path = dir.file("bad.bcf");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_bgzf_file(path, c.data, "wu"));
        testing::internal::CaptureStderr();
        const BcfContents got = read_bcf(path);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(got.header == nullptr || got.last == -2);
        // rfind with position 0 can match only at the start, so the expected message must be the
        // first thing printed.
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    }

    // The good record alone reads back.
    ASSERT_TRUE(write_bgzf_file(path, header + good, "wu"));
    const BcfContents ok = read_bcf(path);
    EXPECT_EQ(ok.last, -1);
    EXPECT_EQ(ok.records.size(), 1u);
}

}  // namespace
