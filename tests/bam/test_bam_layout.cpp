// The record's layout in memory: the name is padded with NULs so that the
// CIGAR words start on a 4-byte boundary, whatever the name's length, and
// the padding never reaches a file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bam/aux_bytes.h"
#include "bam/bam.h"
#include "bam/bam_aux.h"
#include "bam/sam_format.h"
#include "bam/sam_input.h"
#include "io/bgzf_fixture.h"
#include "support/bam_fixture.h"
#include "support/run.h"

namespace {

const std::vector<RefSeq> kRefs = {{"chr1", 100000}};
constexpr int kLongestName = 254;

std::string le32(uint32_t v) { return bytes_of(v); }  // the tests run on little-endian hosts

// The fields of the record whose name has `len` characters: no digits in
// the name, so the name order is the byte order; CIGAR lengths, sequence and
// aux entries of several sizes, among them values that cannot be aligned.
BamFields fields_of(int len) {
    BamFields f;
    f.name.clear();
    for (int i = 0; i < len; ++i) f.name += static_cast<char>('a' + (len + i) % 26);
    f.flag = len % 2 ? 0 : BAM_FREVERSE;
    f.tid = 0;
    f.pos = 100 * len;
    f.mapq = static_cast<uint8_t>(len);
    const int m = 1 + len % 7;
    f.cigar = std::to_string(m) + "M1I2D3M";
    f.seq = pseudo_random_bases(static_cast<unsigned>(len), m + 4);
    f.qual.clear();
    for (int i = 0; i < m + 4; ++i) f.qual += static_cast<char>('!' + (len + i) % 40);
    // NM as the SAM reader stores a small integer.
    f.aux = aux_num("NM", 'C', static_cast<uint8_t>(len)) + aux_str("XZ", 'Z', f.name.substr(0, 1 + len % 5)) +
            aux_array<int32_t>("XB", 'i', {len, -len}) + aux_num("XF", 'f', 0.5f);
    return f;
}

std::vector<bam1Ptr> records_of_every_name_length() {
    std::vector<bam1Ptr> v;
    for (int len = 1; len <= kLongestName; ++len) v.push_back(make_bam(fields_of(len)));
    return v;
}

// The file image of one record, built from its fields by the file layout
// alone: no padding anywhere.
std::string file_image(const BamFields &f, const bam1_t *b) {
    const std::vector<uint32_t> cigar = parse_cigar(f.cigar);
    std::string v = f.name + '\0';
    for (uint32_t w : cigar) v += le32(w);
    std::string packed((f.seq.size() + 1) / 2, '\0');
    for (size_t i = 0; i < f.seq.size(); ++i)
        packed[i / 2] = static_cast<char>(packed[i / 2] | bam_nt16_table[static_cast<unsigned char>(f.seq[i])]
                                                              << ((~i & 1) << 2));
    v += packed;
    for (char q : f.qual) v += static_cast<char>(q - 33);
    v += f.aux;
    const uint32_t l_qname = static_cast<uint32_t>(f.name.size() + 1);
    return le32(static_cast<uint32_t>(32 + v.size())) + le32(static_cast<uint32_t>(f.tid)) +
           le32(static_cast<uint32_t>(f.pos)) + le32(b->core.bin << 16 | uint32_t{f.mapq} << 8 | l_qname) +
           le32(uint32_t{f.flag} << 16 | static_cast<uint32_t>(cigar.size())) +
           le32(static_cast<uint32_t>(f.seq.size())) + le32(static_cast<uint32_t>(f.mtid)) +
           le32(static_cast<uint32_t>(f.mpos)) + le32(static_cast<uint32_t>(f.isize)) + v;
}

std::string header_image() {
    return "BAM\1" + le32(0) + le32(1) + le32(5) + std::string("chr1", 5) + le32(100000);
}

// The SAM line of fields_of(len).
std::string sam_line(int len) {
    const BamFields f = fields_of(len);
    const std::string n = std::to_string(len);
    return f.name + "\t" + std::to_string(f.flag) + "\tchr1\t" + std::to_string(f.pos + 1) + "\t" + n + "\t" +
           f.cigar + "\t*\t0\t0\t" + f.seq + "\t" + f.qual + "\tNM:i:" + n + "\tXZ:Z:" +
           f.name.substr(0, 1 + len % 5) + "\tXB:B:i," + n + ",-" + n + "\tXF:f:0.5";
}

// The record as laid out in memory: l_qpad NULs after the name's own, and
// the CIGAR on a 4-byte boundary of the address space.
void expect_padded(const bam1_t *b, size_t name_len) {
    const bam1_core_t &c = b->core;
    ASSERT_EQ(c.l_qname, name_len + 1);
    EXPECT_EQ((c.l_qname + c.l_qpad) % 4, 0u);
    EXPECT_LT(c.l_qpad, 4u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bam1_cigar(b)) % 4, 0u);
    for (uint32_t k = 0; k <= c.l_qpad; ++k) EXPECT_EQ(b->data[c.l_qname - 1 + k], 0) << k;
}

void expect_fields(const bam1_t *b, const BamFields &f) {
    EXPECT_EQ(bam_name_of(b), f.name);
    EXPECT_EQ(bam_cigar_of(b), f.cigar);
    EXPECT_EQ(bam_seq_of(b), f.seq);
    std::vector<uint8_t> qual;
    for (char q : f.qual) qual.push_back(static_cast<uint8_t>(q - 33));
    EXPECT_EQ(bam_qual_of(b), qual);
    EXPECT_EQ(bam_aux_of(b), f.aux);
    EXPECT_EQ(bam_aux2i(bam_aux_get(b, "NM")), static_cast<int32_t>(f.name.size()));
}

TEST(BamLayout, NamesOfEveryLengthRoundTripThroughBam) {
    const std::vector<bam1Ptr> built = records_of_every_name_length();
    std::string image = header_image();
    for (size_t i = 0; i < built.size(); ++i) {
        SCOPED_TRACE(i + 1);
        expect_padded(built[i].get(), i + 1);
        image += file_image(fields_of(static_cast<int>(i + 1)), built[i].get());
    }
    TempDir dir;
    const std::string first = dir.file("first.bam"), second = dir.file("second.bam");
    ASSERT_TRUE(write_bam(first, kRefs, "", built));
    EXPECT_EQ(bgzf_test::gunzip(read_file(first)), image) << "the padding is not written";

    // One record reused for every length, as readers do, so that padding of
    // every size follows names of every other size in the same buffer.
    BGZFPtr in(bgzf_open(first.c_str(), "r"));
    bamHeaderPtr h(bam_header_read(in.get()));
    ASSERT_TRUE(h);
    bam1Ptr b(bam_init1());
    std::vector<bam1Ptr> read;
    for (size_t i = 0; i < built.size(); ++i) {
        SCOPED_TRACE(i + 1);
        ASSERT_EQ(bam_read1(in.get(), b.get()), bam_file_size(built[i].get()));
        expect_padded(b.get(), i + 1);
        expect_fields(b.get(), fields_of(static_cast<int>(i + 1)));
        EXPECT_EQ(bam_record_bytes(b.get()), bam_record_bytes(built[i].get()));
        read.emplace_back(bam_dup1(b.get()));
    }
    EXPECT_EQ(bam_read1(in.get(), b.get()), -1);
    ASSERT_TRUE(write_bam(second, kRefs, "", read));
    // What was read is written byte for byte as it was.
    EXPECT_EQ(bgzf_test::gunzip(read_file(second)), bgzf_test::gunzip(read_file(first)));
    EXPECT_TRUE(read_file(second) == read_file(first)) << "the compressed files differ";
}

TEST(BamLayout, NamesOfEveryLengthRoundTripThroughSam) {
    std::string text = "@SQ\tSN:chr1\tLN:100000\n";
    for (int len = 1; len <= kLongestName; ++len) text += sam_line(len) + "\n";
    const SamContents sam = read_sam_text(text);
    ASSERT_EQ(sam.err, "");
    ASSERT_EQ(sam.records.size(), static_cast<size_t>(kLongestName));
    const std::vector<bam1Ptr> built = records_of_every_name_length();
    std::string formatted = header_text(sam.header.get());
    for (size_t i = 0; i < built.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const bam1_t *b = sam.records[i].get();
        expect_padded(b, i + 1);
        EXPECT_EQ(bam_record_bytes(b), bam_record_bytes(built[i].get()));
        char *line = bam_format1(sam.header.get(), b);
        formatted += std::string(line) + "\n";
        std::free(line);
    }
    EXPECT_EQ(formatted, text);

    TempDir dir;
    std::vector<const bam1_t *> from_sam;
    for (const bam1Ptr &b : sam.records) from_sam.push_back(b.get());
    ASSERT_TRUE(write_bam(dir.file("sam.bam"), sam.header.get(), from_sam));
    ASSERT_TRUE(write_bam(dir.file("built.bam"), kRefs, header_text(sam.header.get()), built));
    EXPECT_EQ(bgzf_test::gunzip(read_file(dir.file("sam.bam"))),
              bgzf_test::gunzip(read_file(dir.file("built.bam"))));
}

TEST(BamLayout, LongestNameTakesOneByteOfPadding) {
    const bam1Ptr b = make_bam(fields_of(kLongestName));
    EXPECT_EQ(b->core.l_qname, 255u);
    EXPECT_EQ(b->core.l_qpad, 1u);
    EXPECT_EQ(bam1_cigar_offset(&b->core), 256);
    EXPECT_EQ(bam_file_size(b.get()), b->data_len + 36 - 1);
    EXPECT_EQ(bam_validate1(nullptr, b.get()), 1);
}

// Every operation that makes a record from another keeps the CIGAR aligned
// and the sections where the accessors say they are.
TEST(BamLayout, CopiesAndEditsKeepTheLayout) {
    bam1Ptr reused(bam_init1());
    for (int len : {1, 2, 3, 4, 5, kLongestName}) {
        SCOPED_TRACE(len);
        const BamFields f = fields_of(len);
        const bam1Ptr b = make_bam(f);

        const bam1Ptr dup(bam_dup1(b.get()));
        expect_padded(dup.get(), f.name.size());
        expect_fields(dup.get(), f);
        ASSERT_EQ(bam_copy1(reused.get(), b.get()), reused.get());
        expect_padded(reused.get(), f.name.size());
        expect_fields(reused.get(), f);

        const bam1Ptr edited(bam_dup1(b.get()));
        ASSERT_EQ(bam_aux_append(edited.get(), "XA", 'A', 1, reinterpret_cast<const uint8_t *>("q")), 0);
        ASSERT_EQ(bam_aux_del(edited.get(), bam_aux_get(edited.get(), "NM")), 0);
        expect_padded(edited.get(), f.name.size());
        EXPECT_EQ(bam_cigar_of(edited.get()), f.cigar);
        EXPECT_EQ(bam_aux_of(edited.get()), f.aux.substr(4) + aux_raw("XA", 'A', "q"));
        EXPECT_EQ(edited->data_len, bam1_aux_offset(&edited->core) + edited->l_aux);

        BamFields with_back = f;
        with_back.cigar = "3M1B2M";
        with_back.seq = "ACGTA";
        with_back.qual = "IIIII";
        const bam1Ptr rewritten = make_bam(with_back);
        ASSERT_EQ(bam_remove_B(rewritten.get()), 0);
        expect_padded(rewritten.get(), f.name.size());
        EXPECT_EQ(bam_cigar_of(rewritten.get()), "4M");
        EXPECT_EQ(bam_aux_of(rewritten.get()), f.aux);
        EXPECT_EQ(rewritten->data_len, bam1_aux_offset(&rewritten->core) + rewritten->l_aux);
    }
}

}  // namespace
