/*
 * Checks how BAM headers and records are written and read, against byte images assembled by hand
 * from the file layout. The helpers at the top build those images and the sample records; valid
 * records go out through the writer and are compared as decompressed bytes and again as decoded
 * structures, while damaged images are wrapped in BGZF and given to the reader. A stream is read
 * header first, then record by record with bam_read1, whose negative codes tell a clean end from
 * several kinds of truncation. Later tests cover buffer growth, the placing of records in BGZF
 * blocks, the bam_no_B switch and write errors.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "io/bgzf_fixture.h"
#include "support/bam_fixture.h"
#include "support/run.h"

namespace {

using bgzf_test::gunzip;
using bgzf_test::parse_blocks;

// Emits the least significant byte first by shifting, so the result does not depend on the host:
// 0x01020304 gives the bytes 04 03 02 01.
std::string le32(uint32_t v) {
    std::string s;
    for (int k = 0; k < 4; ++k) s += static_cast<char>(v >> (8 * k));
    return s;
}

// The file image of a header, built from the layout rather than the codec.
std::string header_image(const std::vector<RefSeq> &refs, const std::string &text) {
    // The text length leaves out any terminator, whereas each name length below counts its NUL, so
    // "chr1" is stored with length 5.
    std::string s = "BAM\1" + le32(static_cast<uint32_t>(text.size())) + text + le32(static_cast<uint32_t>(refs.size()));
    for (const RefSeq &r : refs) s += le32(static_cast<uint32_t>(r.name.size() + 1)) + r.name + '\0' + le32(r.len);
    return s;
}

// The file image of a record (little-endian host: the variable part as is,
// but for the name's padding).
std::string record_image(const bam1_t *b) {
    const bam1_core_t &c = b->core;
    const auto *data = reinterpret_cast<const char *>(b->data);
    // Joins the name with its own NUL to everything from the CIGAR on, which leaves out the l_qpad
    // bytes between them that exist only in memory.
    const std::string variable =
        std::string(data, c.l_qname) + std::string(data + bam1_cigar_offset(&c), data + b->data_len);
    // The size word does not count itself: 32 is the eight fixed words that follow it. Three of
    // the fields share one word, with l_qname in the low byte (offset 12), then the mapping
    // quality, then the bin in the high half; n_cigar is likewise the low half of the word at
    // offset 16, under the flag.
    return le32(32 + static_cast<uint32_t>(variable.size())) + le32(static_cast<uint32_t>(c.tid)) +
           le32(static_cast<uint32_t>(c.pos)) + le32(c.bin << 16 | c.qual << 8 | c.l_qname) +
           le32(c.flag << 16 | c.n_cigar) + le32(static_cast<uint32_t>(c.l_qseq)) +
           le32(static_cast<uint32_t>(c.mtid)) + le32(static_cast<uint32_t>(c.mpos)) +
           le32(static_cast<uint32_t>(c.isize)) + variable;
}

// Overwrites four bytes in place, so the image keeps its length and the other offsets stay valid.
void put32(std::string &image, size_t at, uint32_t v) { image.replace(at, 4, le32(v)); }

// The position in this list is the tid used by the records: 0 is chr1, 1 is chrUn_x. The text
// names only chr1, so a reader that finds two targets must have taken them from the binary list.
const std::vector<RefSeq> kRefs = {{"chr1", 248956422}, {"chrUn_x", 5}};
const std::string kText = "@HD\tVN:1.4\tSO:coordinate\n@SQ\tSN:chr1\tLN:248956422\n";

// Records of different shapes: all sections filled, a sequence of odd length without qualities, a
// name alone, and large counts. CIGAR and sequence must agree in query length: 5S20M2I3D10M uses 5
// + 20 + 2 + 10 = 37 bases, since the deletion uses none.
std::vector<bam1Ptr> sample_records() {
    std::vector<bam1Ptr> v;
    v.push_back(make_bam({.name = "pair/1", .flag = 99, .tid = 0, .pos = 1000, .mapq = 60, .cigar = "5S20M2I3D10M",
                          .mtid = 0, .mpos = 1200, .isize = 250, .seq = std::string(37, 'A') ,
                          .qual = std::string(37, 'I'), .aux = aux_i("NM", 5) + aux_z("RG", "grp1")}));
    v.push_back(make_bam({.name = "unmapped", .flag = BAM_FUNMAP, .seq = "ACGTN", .qual = "*"}));
    v.push_back(make_bam({.name = "odd", .tid = 1, .pos = 0, .cigar = "3M", .seq = "ACG", .qual = "#$%"}));
    v.push_back(make_bam({.name = "bare", .tid = -1, .pos = -1}));
    std::string long_cigar;
    // Gives 1000 operations that use 1000 query bases, matching the sequence below. The
    // 254-character name makes l_qname 255, the largest value its single byte can hold.
    for (int k = 0; k < 500; ++k) long_cigar += "1M1I";
    v.push_back(make_bam({.name = std::string(254, 'n'), .tid = 1, .pos = 2, .cigar = long_cigar,
                          .seq = std::string(1000, 'G'), .qual = std::string(1000, '5'), .aux = aux_a("XT", 'U')}));
    return v;
}

// Compares the core as raw bytes, then the lengths and data kept outside it. The data_len check is
// an ASSERT because the memcmp after it would otherwise run over a shorter buffer. The capacity
// m_data is left out, as it may differ between equal records.
void expect_same_record(const bam1_t *got, const bam1_t *want) {
    EXPECT_EQ(std::memcmp(&got->core, &want->core, sizeof want->core), 0) << bam_name_of(want);
    EXPECT_EQ(got->l_aux, want->l_aux);
    ASSERT_EQ(got->data_len, want->data_len);
    EXPECT_EQ(std::memcmp(got->data, want->data, want->data_len), 0) << bam_name_of(want);
}

// A BGZF file whose uncompressed content is exactly `bytes`.
std::string raw_file(const TempDir &dir, const std::string &bytes) {
    // The name is the same on every call, so a directory holds one such file at a time; callers
    // finish with it before asking for the next.
    const std::string path = dir.file("raw.bam");
    bgzf_test::write_bgzf(path, "w", bytes);
    return path;
}

TEST(BamHeaderCodec, WritesTheLayoutAndReadsItBack) {
    TempDir dir;
    const std::string path = dir.file("h.bam");
    std::vector<bam1Ptr> one;
    one.push_back(make_bam({.name = "r", .tid = 0, .pos = 1, .cigar = "1M", .seq = "A"}));
    ASSERT_TRUE(write_bam(path, kRefs, kText, one));

    const std::vector<bgzf_test::RawBlock> blocks = parse_blocks(read_file(path));
    // One block for the header and at least one for the record. Had they shared a block, its data
    // would be longer than the header image and the next comparison would fail.
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].data, header_image(kRefs, kText)) << "the header is a block of its own";

    BamContents c = read_bam(path);
    ASSERT_TRUE(c.header);
    ASSERT_EQ(c.header->n_targets, 2);
    EXPECT_STREQ(c.header->target_name[0], "chr1");
    EXPECT_STREQ(c.header->target_name[1], "chrUn_x");
    EXPECT_EQ(c.header->target_len[0], 248956422u);
    EXPECT_EQ(c.header->target_len[1], 5u);
    // l_text counts the characters only; the string comparison after it also needs a NUL behind
    // them in memory.
    EXPECT_EQ(c.header->l_text, kText.size());
    EXPECT_STREQ(c.header->text, kText.c_str());
    EXPECT_EQ(c.records.size(), 1u);
}

TEST(BamHeaderCodec, EmptyTextAndNoReferences) {
    TempDir dir;
    const std::string path = dir.file("e.bam");
    ASSERT_TRUE(write_bam(path, {}, "", {}));
    // With nothing in it a header is 12 bytes: the magic, a zero text length and a zero reference
    // count.
    EXPECT_EQ(gunzip(read_file(path)), header_image({}, ""));
    BamContents c = read_bam(path);
    ASSERT_TRUE(c.header);
    EXPECT_EQ(c.header->l_text, 0u);
    // The text must be an empty string and not a null pointer, so that callers can use it as a C
    // string without a test.
    ASSERT_NE(c.header->text, nullptr);
    EXPECT_STREQ(c.header->text, "");
    EXPECT_EQ(c.header->n_targets, 0);
    EXPECT_EQ(c.last, -1) << "no record after the header is a clean end";
}

TEST(BamHeaderCodec, RejectsMalformedHeaders) {
    // The first message belongs to streams that do not start with the four magic bytes, the second
    // to those that do but go wrong later.
    const std::string not_bam = "[bam_header_read] invalid BAM binary header (this is not a BAM file).\n";
    const std::string corrupt = "[bam_header_read] truncated or corrupt BAM header.\n";
    const std::string magic = "BAM\1";
    struct Case {
        const char *what;
        std::string bytes;
        // A reference to one of the two strings above, which must outlive the table.
        const std::string &message;
    };
    // Literals with an embedded NUL are given an explicit length, or they would end at it. Lengths
    // such as 0xfffffffb are negative when read as signed (-5), while 0x7fffffff passes a sign
    // check, so there only the missing bytes can reveal the damage.
    const Case cases[] = {
        {"empty stream", "", not_bam},
        {"short magic", "BA", not_bam},
        {"wrong magic", "BAM\2" + le32(0) + le32(0), not_bam},
        {"l_text cut short", magic + std::string("\5\0", 2), corrupt},
        {"negative l_text", magic + le32(0xffffffff) + le32(0), corrupt},
        {"text cut short", magic + le32(10) + "abc", corrupt},
        {"huge l_text, no text", magic + le32(0x7fffffff), corrupt},
        {"n_targets missing", magic + le32(0), corrupt},
        {"negative n_targets", magic + le32(0) + le32(0xfffffffb), corrupt},
        {"huge n_targets, no references", magic + le32(0) + le32(0x7fffffff), corrupt},
        {"l_name 0", magic + le32(0) + le32(1) + le32(0) + le32(10), corrupt},
        {"negative l_name", magic + le32(0) + le32(1) + le32(0xffffffff), corrupt},
        {"name cut short", magic + le32(0) + le32(1) + le32(5) + "ch", corrupt},
        {"length missing", magic + le32(0) + le32(1) + le32(5) + std::string("chr1\0", 5), corrupt},
        {"second reference missing", magic + le32(0) + le32(2) + le32(2) + std::string("a\0", 2) + le32(7), corrupt},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BGZFPtr fp(bgzf_open(raw_file(dir, c.bytes).c_str(), "r"));
        ASSERT_TRUE(fp);
        // Capturing begins after the file is open, so that only what bam_header_read prints is
        // compared.
        testing::internal::CaptureStderr();
        bamHeaderPtr h(bam_header_read(fp.get()));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(err, c.message);
    }
}

TEST(BamHeaderCodec, NameWithoutNulIsStoredTerminated) {
    TempDir dir;
    // The stored name length is 4 and covers just "chr9"; the bytes right behind it are the
    // reference length, so the reader has to add the terminator itself.
    const std::string bytes = "BAM\1" + le32(0) + le32(1) + le32(4) + "chr9" + le32(100);
    BGZFPtr fp(bgzf_open(raw_file(dir, bytes).c_str(), "r"));
    bamHeaderPtr h(bam_header_read(fp.get()));
    ASSERT_TRUE(h);
    ASSERT_EQ(h->n_targets, 1);
    EXPECT_STREQ(h->target_name[0], "chr9");
    EXPECT_EQ(h->target_len[0], 100u);
}

TEST(BamHeaderCodec, EndOfFileMarkerCheck) {
    TempDir dir;
    const std::string path = dir.file("m.bam");
    ASSERT_TRUE(write_bam(path, kRefs, kText, {}));
    const std::string whole = read_file(path);
    const std::string cut_path = dir.file("cut.bam");
    // 28 bytes is the size of the empty BGZF block that marks the end of a file. Without it the
    // file still ends on a block boundary and holds the same content.
    write_file(cut_path, whole.substr(0, whole.size() - 28));

    struct Case {
        const char *what;
        std::string path;
        std::string err;
    };
    const Case cases[] = {
        {"with the marker", path, ""},
        {"without it", cut_path, "[bam_header_read] EOF marker is absent. The input is probably truncated.\n"},
    };
    for (const Case &c : cases) {
        BGZFPtr fp(bgzf_open(c.path.c_str(), "r"));
        testing::internal::CaptureStderr();
        bamHeaderPtr h(bam_header_read(fp.get()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
        EXPECT_TRUE(h) << c.what << ": reading goes on";
    }

    // A pipe cannot be checked, silently.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The whole file is written before anything reads the pipe, so it must fit in the pipe's
    // buffer or this call would block forever.
    ASSERT_EQ(write(fds[1], whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
    // Until the write end is closed the reader would wait for more data instead of seeing the end
    // of the stream.
    close(fds[1]);
    BGZFPtr fp(bgzf_dopen(fds[0], "r"));
    testing::internal::CaptureStderr();
    bamHeaderPtr h(bam_header_read(fp.get()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->n_targets, 2);
}

TEST(BamRecordCodec, RoundTripKeepsEveryFieldAndTheLayout) {
    TempDir dir;
    const std::string path = dir.file("r.bam");
    std::vector<bam1Ptr> records = sample_records();
    bamHeaderPtr h = make_header(kRefs, kText);
    BGZF *fp = bgzf_open(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(bam_header_write(fp, h.get()), 0);
    std::string image = header_image(kRefs, kText);
    for (size_t i = 0; i < records.size(); ++i) {
        const bam1_t *b = records[i].get();
        // Half through each entry point: both must give the same bytes.
        const int n = i % 2 ? bam_write1_core(fp, &b->core, b->data_len, b->data) : bam_write1(fp, b);
        // Both writers return the bytes the record takes in the file, with the size word included
        // and the name's padding left out.
        EXPECT_EQ(n, bam_file_size(b));
        image += record_image(b);
    }
    // Closing flushes the last block; the file can only be compared after this.
    ASSERT_EQ(bgzf_close(fp), 0);
    EXPECT_EQ(gunzip(read_file(path)), image);

    BGZFPtr in(bgzf_open(path.c_str(), "r"));
    bamHeaderPtr h2(bam_header_read(in.get()));
    ASSERT_TRUE(h2);
    bam1Ptr b(bam_init1());  // one record reused for all, as readers do
    bam1Ptr m(bam_init1());
    for (const bam1Ptr &want : records) {
        ASSERT_EQ(bam_read1(in.get(), b.get()), bam_file_size(want.get()));
        expect_same_record(b.get(), want.get());
        // Decoded from its image in memory: the same record, and the
        // length of the variable part from the head alone.
        const std::string image = record_image(want.get());
        const auto *p = reinterpret_cast<const uint8_t *>(image.data());
        ASSERT_EQ(bam_decode1(p, m.get()), bam_file_size(want.get()));
        expect_same_record(m.get(), want.get());
        bam1_core_t core;
        EXPECT_EQ(bam_decode_head(p, &core), bam_file_size(want.get()) - BAM_RECORD_HEAD);
        // The image carries no padding, so the decoder has to derive l_qpad from l_qname: "pair/1"
        // has l_qname 7 and needs one more byte to reach a multiple of 4.
        EXPECT_EQ(core.l_qpad, want->core.l_qpad);
    }
    EXPECT_EQ(bam_read1(in.get(), b.get()), -1);
}

TEST(BamRecordCodec, TruncatedStreamsGiveTheirCodes) {
    bam1Ptr rec = make_bam({.name = "cut", .tid = 0, .pos = 5, .cigar = "4M", .seq = "ACGT", .qual = "IIII"});
    const std::string image = record_image(rec.get());
    const std::string head = header_image(kRefs, "");
    struct Case {
        size_t keep;
        int code;
    };
    // Nothing at all is a clean end (-1), a partial size word is -2, fewer than the 32 fixed bytes
    // after it is -3, and a short variable part is -4. The image is 50 bytes: 36 fixed, then name
    // 4, CIGAR 4, bases 2 and qualities 4.
    const Case cases[] = {{0, -1}, {1, -2}, {2, -2}, {3, -2}, {4, -3}, {20, -3}, {35, -3},
                          {36, -4}, {image.size() - 1, -4}};
    TempDir dir;
    for (const Case &c : cases) {
        BGZFPtr fp(bgzf_open(raw_file(dir, head + image.substr(0, c.keep)).c_str(), "r"));
        bamHeaderPtr h(bam_header_read(fp.get()));
        ASSERT_TRUE(h);
        bam1Ptr b(bam_init1());
        EXPECT_EQ(bam_read1(fp.get(), b.get()), c.code) << "kept " << c.keep << " bytes";
    }
}

TEST(BamRecordCodec, RejectsRecordsWhoseLengthsDoNotFit) {
    bam1Ptr rec = make_bam({.name = "abc", .tid = 0, .pos = 5, .cigar = "4M", .seq = "ACGT", .qual = "IIII"});
    const std::string good = record_image(rec.get());
    // Offsets in the image: block_size 0, l_qname 12, n_cigar 16, l_qseq 20.
    struct Case {
        const char *what;
        std::string image;
        bool allocates;  // the lengths look sane until the data is read
    };
    // Each damaged image is the good one with a single word replaced. At offset 16 this also
    // clears the flag, which shares the word with n_cigar.
    auto with = [&](size_t at, uint32_t v) {
        std::string s = good;
        put32(s, at, v);
        return s;
    };
    // Changes l_qname alone, leaving the quality and bin in the same word as they were.
    auto with_byte = [&](size_t at, uint8_t v) {
        std::string s = good;
        s[at] = static_cast<char>(v);
        return s;
    };
    // The good record has 14 variable bytes, so 255 name bytes, 65535 CIGAR words or 1000000000
    // bases cannot fit. In the last case l_qname 2 makes the name "ab": the lengths still fit, and
    // only the data shows that its last byte is not NUL.
    const Case cases[] = {
        {"block_size 31", le32(31) + good.substr(4, 32), false},
        {"negative block_size", with(0, 0xffffffff), false},
        {"block_size 32 leaves no room for a name", le32(32) + good.substr(4, 8) + le32(0) + good.substr(16, 20),
         false},
        {"l_qname 0", with_byte(12, 0), false},
        {"l_qname past the data", with_byte(12, 255), false},
        {"negative l_qseq", with(20, 0xfffffffe), false},
        {"l_qseq past the data", with(20, 1000000000), false},
        {"n_cigar past the data", with(16, 0xffff), false},
        {"name not NUL-terminated", with_byte(12, 2), true},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BGZFPtr fp(bgzf_open(raw_file(dir, header_image(kRefs, "") + c.image).c_str(), "r"));
        bamHeaderPtr h(bam_header_read(fp.get()));
        ASSERT_TRUE(h);
        bam1Ptr b(bam_init1());
        EXPECT_EQ(bam_read1(fp.get(), b.get()), -4);
        // The lengths are judged from the fixed fields, so a bad one must leave the new record
        // without a buffer.
        if (!c.allocates) {
            EXPECT_EQ(b->m_data, 0) << "rejected before allocating";
        }
        // The same checks for a record already in memory.
        bam1_core_t core;
        const auto *image = reinterpret_cast<const uint8_t *>(c.image.data());
        // One comparison for both directions: the head alone must refuse the cases that never
        // allocate and accept the one that does.
        EXPECT_EQ(bam_decode_head(image, &core) == -4, !c.allocates);
        if (c.allocates) {
            bam1Ptr m(bam_init1());
            EXPECT_EQ(bam_decode1(image, m.get()), -4);
        }
    }
}

// A record claiming far more data than the file holds must not make the
// reader allocate what it claims before finding the file short.
TEST(BamRecordCodec, HugeLengthInShortFileCostsOnlyWhatTheFileHas) {
    bam1Ptr rec = make_bam({.name = "abc", .tid = 0, .pos = 5, .cigar = "4M", .seq = "ACGT", .qual = "IIII"});
    std::string image = record_image(rec.get());
    // Claims 1 GiB. The inner lengths stay as they were and fit easily in that, so the checks on
    // the head have nothing to object to.
    put32(image, 0, 0x40000000);
    TempDir dir;
    BGZFPtr fp(bgzf_open(raw_file(dir, header_image(kRefs, "") + image + std::string(200000, 'x')).c_str(), "r"));
    bamHeaderPtr h(bam_header_read(fp.get()));
    ASSERT_TRUE(h);
    bam1Ptr b(bam_init1());
    EXPECT_EQ(bam_read1(fp.get(), b.get()), -4);
    // The file has about 200000 bytes to offer; the limit of 524288 leaves room for growth in
    // doubling steps but is far below the claim.
    EXPECT_LE(b->m_data, 1 << 19);
}

TEST(BamRecordCodec, SmallestRecordHasAnEmptyName) {
    TempDir dir;
    const std::string path = dir.file("s.bam");
    std::vector<bam1Ptr> recs;
    recs.push_back(make_bam({.name = ""}));
    ASSERT_TRUE(write_bam(path, {}, "", recs));
    BamContents c = read_bam(path);
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(bam_file_size(c.records[0].get()), 36 + 1);
    expect_same_record(c.records[0].get(), recs[0].get());
}

// Makes a record whose data has an exact size, at least 8: the 4 bytes of the name and the 4 that
// surround the string value. For 100 the value is 92 characters long.
bam1Ptr record_of_data_len(int data_len) {
    // name "abc" (4 bytes, no padding) + one Z entry of 4 + n bytes.
    bam1Ptr b = make_bam({.name = "abc", .aux = aux_z("XZ", std::string(data_len - 8, 'a'))});
    EXPECT_EQ(b->data_len, data_len);
    EXPECT_EQ(bam_file_size(b.get()), 36 + data_len);
    return b;
}

TEST(BamRecordCodec, BufferGrowsToPowersOfTwoAndIsReused) {
    TempDir dir;
    const std::string path = dir.file("g.bam");
    std::vector<bam1Ptr> recs;
    // 128 fills a power of two exactly and 129 is the first length past it; the final 100 shows
    // what a small record does after a large one.
    for (int len : {100, 128, 129, 100}) recs.push_back(record_of_data_len(len));
    ASSERT_TRUE(write_bam(path, {}, "", recs));

    // Here each record has a buffer of its own, so the fourth is back at 128.
    const int fresh_capacity[] = {128, 128, 256, 128};
    BamContents c = read_bam(path);
    ASSERT_EQ(c.records.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(c.records[i]->m_data, fresh_capacity[i]) << i;

    BGZFPtr fp(bgzf_open(path.c_str(), "r"));
    bamHeaderPtr h(bam_header_read(fp.get()));
    bam1Ptr b(bam_init1());
    // With one record for all four reads the buffer does not shrink: the fourth read keeps the 256
    // bytes that the third one needed.
    const int reused_capacity[] = {128, 128, 256, 256};
    uint8_t *after_growth = nullptr;
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_GT(bam_read1(fp.get(), b.get()), 0);
        EXPECT_EQ(b->m_data, reused_capacity[i]) << i;
        if (i == 2) after_growth = b->data;
    }
    EXPECT_EQ(b->data, after_growth) << "a smaller record reuses the buffer";
}

TEST(BamRecordCodec, RecordsThatFitABlockNeverStraddleTwo) {
    TempDir dir;
    const std::string path = dir.file("b.bam");
    std::vector<bam1Ptr> recs;
    // The sizes run from 900 to 1086 so that block boundaries do not fall on record ends by
    // chance. Together the records take over 300000 bytes, which needs at least five blocks of up
    // to 64 KiB after the header's.
    for (int i = 0; i < 300; ++i) recs.push_back(record_of_data_len(900 + i % 7 * 31));
    ASSERT_TRUE(write_bam(path, kRefs, "", recs));
    const std::vector<bgzf_test::RawBlock> blocks = parse_blocks(read_file(path));
    ASSERT_GT(blocks.size(), 5u);
    size_t seen = 0;
    // Block 0 is the header. In the others each record is skipped by its size word; one that
    // continued in the next block would carry the offset past the end, and a cut size word would
    // leave it short. An empty block passes with offset 0.
    for (size_t k = 1; k < blocks.size(); ++k) {
        const std::string &d = blocks[k].data;
        size_t at = 0;
        while (at + 4 <= d.size()) {
            at += 4 + bgzf_test::le(d, at, 4);
            ++seen;
        }
        EXPECT_EQ(at, d.size()) << "block " << k << " ends inside a record";
    }
    // Guards against the walk succeeding while records are missing.
    EXPECT_EQ(seen, recs.size());
}

TEST(BamRecordCodec, RecordLargerThanABlockRoundTrips) {
    TempDir dir;
    const std::string path = dir.file("big.bam");
    std::vector<bam1Ptr> recs;
    recs.push_back(record_of_data_len(500));
    // Spans at least three blocks. The small records on either side show that the stream is still
    // in step before and after it.
    recs.push_back(record_of_data_len(150000));
    recs.push_back(record_of_data_len(500));
    ASSERT_TRUE(write_bam(path, {}, "", recs));
    BamContents c = read_bam(path);
    ASSERT_EQ(c.records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) expect_same_record(c.records[i].get(), recs[i].get());
    EXPECT_EQ(c.last, -1);
}

TEST(BamRecordCodec, NoBSwitchRewritesRecordsAsTheyAreRead) {
    TempDir dir;
    const std::string path = dir.file("nb.bam");
    std::vector<bam1Ptr> recs;
    // The two stretches of 5M use all ten bases, but 2B makes the second start two positions back.
    // Once they are merged, 5 + 5 - 2 = 8 bases remain, hence 8M below.
    recs.push_back(make_bam({.tid = 0, .pos = 0, .cigar = "5M2B5M", .seq = "ACGTAGCTCA"}));
    ASSERT_TRUE(write_bam(path, kRefs, "", recs));
    // bam_no_B is global, so it is put back by a destructor: a failed ASSERT returns early and
    // would otherwise leave the switch on for later tests.
    struct Reset {
        ~Reset() { bam_no_B = 0; }
    } reset;
    bam_no_B = 0;
    BamContents kept = read_bam(path);
    ASSERT_EQ(kept.records.size(), 1u);
    EXPECT_EQ(bam_cigar_of(kept.records[0].get()), "5M2B5M");
    bam_no_B = 1;
    BamContents fixed = read_bam(path);
    ASSERT_EQ(fixed.records.size(), 1u);
    EXPECT_EQ(bam_cigar_of(fixed.records[0].get()), "8M");
    EXPECT_EQ(fixed.records[0]->core.l_qseq, 8);
}

TEST(BamCodecWrite, FailedWritesAreReported) {
    // This Linux device can be opened for writing but refuses the data with a "no space" error.
    // Where it does not exist the test is skipped.
    BGZF *fp = bgzf_open("/dev/full", "w");
    if (!fp) GTEST_SKIP() << "no /dev/full here";
    bamHeaderPtr h = make_header(kRefs, kText);
    bam_header_write(fp, h.get());  // small enough to wait in the stdio buffer
    // Incompressible aux data, so the full blocks outgrow that buffer and
    // the device refuses them while the record is being written.
    std::string noise(100000, '\0');
    // A fixed seed gives the same noise on every run. The upper bits are used because the low ones
    // of such a generator repeat quickly, and the range '!' to 'z' keeps out NUL, which would end
    // the Z value early.
    uint32_t x = 12345;
    for (char &ch : noise) {
        x = x * 1103515245 + 12345;
        ch = static_cast<char>('!' + (x >> 16) % 90);
    }
    bam1Ptr big = make_bam({.name = "big", .aux = aux_z("XN", noise)});
    EXPECT_EQ(bam_write1(fp, big.get()), -1);
    // The close must report the failure too, for callers who look only at its result.
    EXPECT_NE(bgzf_close(fp), 0);
}

}  // namespace
