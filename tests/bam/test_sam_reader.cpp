// SAM record lines into records: decoded fields, warnings, truncation codes,
// and the parse errors that end the process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "bam/aux_bytes.h"
#include "bam/sam_input.h"
#include "bam/sam_reader.h"
#include "support/bam_fixture.h"

namespace {

const char kHeader[] = "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n";

// Two hex digits per byte, with buf sized for them and the terminating NUL. The loop variable is
// unsigned because a negative char would be sign-extended when passed to snprintf: byte ff would
// become ffffffff and be cut off by the buffer size.
std::string hex(const std::string &bytes) {
    std::string s;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
    }
    return s;
}

// Every core field and section, so one comparison shows what differs.
std::string describe(const bam1_t *b) {
    const bam1_core_t &c = b->core;
    std::ostringstream o;
    o << "name=" << bam_name_of(b) << " flag=" << c.flag << " tid=" << c.tid << " pos=" << c.pos
      << " bin=" << c.bin << " mapq=" << c.qual << " cigar=" << bam_cigar_of(b) << " mtid=" << c.mtid
      << " mpos=" << c.mpos << " isize=" << c.isize << " seq=" << bam_seq_of(b) << " qual=";
    // The cast matters, since a uint8_t goes to a stream as a character and not as a number.
    for (uint8_t q : bam_qual_of(b)) o << int(q) << ',';
    // Aux data is binary and may hold NUL bytes, so it is shown as hex. The two lengths are
    // compared as well, so stray or missing bytes in the record show up even where the decoded
    // fields agree.
    o << " aux=" << hex(bam_aux_of(b)) << " l_aux=" << b->l_aux << " data_len=" << b->data_len;
    return o.str();
}

// One input line and the record it must become. Text positions count from 1 and wanted ones from
// 0, so POS 100 is given as 99, and a text position of 0 becomes -1.
struct DecodeCase {
    const char *name;
    std::string line;  // without its newline
    BamFields want;
    // Compared exactly with the captured messages, so a case that leaves it out demands that
    // nothing is printed.
    std::string err = "";
};

// GoogleTest finds this overload by argument-dependent lookup and names the case in its output
// instead of dumping the bytes of the struct.
void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

// Ten qualities for the ten bases of mapped_pair. It must stay above the table: objects in one
// source file are initialized in the order they are defined, and the table reads this string while
// it is built.
const std::string kQ10 = "IIIIIIIIII";

// Several wanted values come from narrowing or from letters. Flag 65537 is 0x10001 and keeps 1;
// mapping quality 300 keeps 300 - 256 = 44; the letters p, r and 1 add 0x1, 0x10 and 0x40 to give
// 0x51. Integer aux values take the smallest type, with unsigned types for values from 0 up, but
// -128 is wanted as 's' although it would fit 'c', and -32768 likewise as 'i'. An integer outside
// 32 bits draws a warning and keeps its low 32 bits: 4294967296 becomes 0 and -2147483649 becomes
// 2147483647.
const DecodeCase kDecodeCases[] = {
    {"mapped_pair", "r1\t99\tchr1\t100\t60\t10M\t=\t200\t150\tACGTACGTAC\t" + kQ10,
     {"r1", 99, 0, 99, 60, "10M", 0, 199, 150, "ACGTACGTAC", kQ10}},
    {"mate_on_other_reference", "r1\t1\tchr1\t5\t0\t4M\tchr2\t7\t-50\tNNNN\t!!!!", {"r1", 1, 0, 4, 0, "4M", 1, 6, -50, "NNNN", "!!!!"}},
    {"unmapped_stars", "u\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*", {"u", 4, -1, -1, 0, "*", -1, -1, 0, "*", "*"}},
    {"non_numeric_positions", "u\t4\t*\t*\t*\t*\t*\t*\t*\tAC\t*", {"u", 4, -1, -1, 0, "*", -1, -1, 0, "AC", "*"}},
    {"hex_flag", "r\t0x10\tchr1\t1\t0\t2M\t*\t0\t0\tAC\tII", {"r", 16, 0, 0, 0, "2M", -1, -1, 0, "AC", "II"}},
    {"octal_flag", "r\t020\tchr1\t1\t0\t2M\t*\t0\t0\tAC\tII", {"r", 16, 0, 0, 0, "2M", -1, -1, 0, "AC", "II"}},
    {"letter_flag", "r\tpr1\tchr1\t1\t0\t2M\t*\t0\t0\tAC\tII", {"r", 0x51, 0, 0, 0, "2M", -1, -1, 0, "AC", "II"}},
    {"letter_flag_ignores_unknown", "r\tpxd\tchr1\t1\t0\t2M\t*\t0\t0\tAC\tII", {"r", 0x401, 0, 0, 0, "2M", -1, -1, 0, "AC", "II"}},
    {"flag_keeps_low_16_bits", "r\t65537\tchr1\t1\t0\t2M\t*\t0\t0\tAC\tII", {"r", 1, 0, 0, 0, "2M", -1, -1, 0, "AC", "II"}},
    {"mapq_low_8_bits", "r\t0\tchr1\t1\t300\t2M\t*\t0\t0\tAC\tII", {"r", 0, 0, 0, 44, "2M", -1, -1, 0, "AC", "II"}},
    {"lower_case_cigar", "r\t0\tchr1\t1\t0\t10m5s\t*\t0\t0\tACGTACGTACACGTA\tIIIIIIIIIIIIIII",
     {"r", 0, 0, 0, 0, "10M5S", -1, -1, 0, "ACGTACGTACACGTA", "IIIIIIIIIIIIIII"}},
    {"every_cigar_op", "r\t0\tchr1\t1\t0\t1M1I1D1N1S1H1P1=1X\t*\t0\t0\tACGTA\tIIIII",
     {"r", 0, 0, 0, 0, "1M1I1D1N1S1H1P1=1X", -1, -1, 0, "ACGTA", "IIIII"}},
    {"longest_op_length", "r\t0\tchr1\t1\t0\t1M268435455N1M\t*\t0\t0\tAC\tII",
     {"r", 0, 0, 0, 0, "1M268435455N1M", -1, -1, 0, "AC", "II"}},
    {"iupac_bases", "r\t4\t*\t0\t0\t*\t*\t0\t0\t=ACMGRSVTWYHKDBN\t*", {"r", 4, -1, -1, 0, "*", -1, -1, 0, "=ACMGRSVTWYHKDBN", "*"}},
    {"missing_cigar_sets_unmapped", "r\t0\tchr1\t1\t0\t*\t*\t0\t0\tAC\tII", {"r", 4, 0, 0, 0, "*", -1, -1, 0, "AC", "II"},
     "Parse warning at line 3: mapped sequence without CIGAR\n"},
    {"unknown_reference", "r\t0\tchrZ\t1\t0\t2M\tchrZ\t0\t0\tAC\tII", {"r", 0, -1, 0, 0, "2M", -1, -1, 0, "AC", "II"},
     "[sam_read1] reference 'chrZ' is recognized as '*'.\n"},
    {"name_of_254", std::string(254, 'n') + "\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*", {std::string(254, 'n'), 4, -1, -1, 0, "*", -1, -1, 0, "*", "*"}},
    {"name_with_space", "a b\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*", {"a b", 4, -1, -1, 0, "*", -1, -1, 0, "*", "*"}},
    {"aux_char_first_only", "u\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXA:A:abc\tXB:c:z", {"u", 4, -1, -1, 0, "*", -1, -1, 0, "*", "*",
     aux_raw("XA", 'A', "a") + aux_raw("XB", 'A', "z")}},
    {"aux_integer_smallest_type",
     "u\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\ta1:i:-127\ta2:i:-128\ta3:i:-32767\ta4:i:-32768\ta5:i:255\ta6:i:256\ta7:I:65535\ta8:i:65536\ta9:i:0",
     {"u", 4, -1, -1, 0, "*", -1, -1, 0, "*", "*",
      aux_num("a1", 'c', int8_t(-127)) + aux_num("a2", 's', int16_t(-128)) + aux_num("a3", 's', int16_t(-32767)) +
          aux_num("a4", 'i', int32_t(-32768)) + aux_num("a5", 'C', uint8_t(255)) + aux_num("a6", 'S', uint16_t(256)) +
          aux_num("a7", 'S', uint16_t(65535)) + aux_num("a8", 'I', uint32_t(65536)) + aux_num("a9", 'C', uint8_t(0))}},
    {"aux_integer_32_bit_limits", "u\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXa:i:-2147483648\tXb:i:4294967295",
     {"u", 4, -1, -1, 0, "*", -1, -1, 0, "*", "*",
      aux_num("Xa", 'i', int32_t(INT32_MIN)) + aux_num("Xb", 'I', uint32_t(4294967295u))}},
    {"aux_integer_too_large", "u\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXa:i:4294967296",
     {"u", 4, -1, -1, 0, "*", -1, -1, 0, "*", "*", aux_num("Xa", 'I', uint32_t(0))},
     "Parse warning at line 3: integer 4294967296 is out of range."},
    {"aux_integer_too_small", "u\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXa:i:-2147483649",
     {"u", 4, -1, -1, 0, "*", -1, -1, 0, "*", "*", aux_num("Xa", 'i', int32_t(INT32_MAX))},
     "Parse warning at line 3: integer -2147483649 is out of range."},
    {"aux_float_double_string_hex", "u\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXf:f:1.5\tXd:d:-2.25\tXZ:Z:a b:c\tXH:H:1aF0",
     {"u", 4, -1, -1, 0, "*", -1, -1, 0, "*", "*",
      aux_num("Xf", 'f', 1.5f) + aux_num("Xd", 'd', -2.25) + aux_str("XZ", 'Z', "a b:c") + aux_str("XH", 'H', "1aF0")}},
    {"aux_array_bases", "u\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXB:B:c,1,0x10,010",
     {"u", 4, -1, -1, 0, "*", -1, -1, 0, "*", "*", aux_array<int8_t>("XB", 'c', {1, 16, 8})}},
    {"aux_array_widths",
     "u\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tX1:B:C,255\tX2:B:s,-2,300\tX3:B:S,65535\tX4:B:i,-70000\tX5:B:I,4294967295\tX6:B:f,1.5,-2",
     {"u", 4, -1, -1, 0, "*", -1, -1, 0, "*", "*",
      aux_array<uint8_t>("X1", 'C', {255}) + aux_array<int16_t>("X2", 's', {-2, 300}) +
          aux_array<uint16_t>("X3", 'S', {65535}) + aux_array<int32_t>("X4", 'i', {-70000}) +
          aux_array<uint32_t>("X5", 'I', {4294967295u}) + aux_array<float>("X6", 'f', {1.5f, -2.0f})}},
    {"aux_array_without_values", "u\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXB:B:c12",
     {"u", 4, -1, -1, 0, "*", -1, -1, 0, "*", "*", aux_array<int8_t>("XB", 'c', {})}},
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

// The wanted record is built by make_bam from plain fields, not by the SAM reader, and both
// records pass through describe. A mismatch therefore prints as two readable strings.
TEST_P(DecodeTest, LineGivesRecord) {
    const DecodeCase &c = GetParam();
    SamContents got = read_sam_text(kHeader + c.line + "\n");
    // Has to be a fatal check, because the lines below index the first record and result.
    ASSERT_EQ(got.records.size(), 1u) << got.err;
    EXPECT_EQ(describe(got.records[0].get()), describe(make_bam(c.want).get()));
    EXPECT_EQ(got.err, c.err);
    // Every field is counted with its separator: the whole line and its newline.
    EXPECT_EQ(got.results[0], static_cast<int>(c.line.size()) + 1);
    // After the only record the reader must meet a clean end of input, -1, and not one of the
    // codes for input cut inside a record.
    EXPECT_EQ(got.last, -1);
}

// The table's name column becomes part of the test name, so each entry must be unique within its
// table and use just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(SamReader, DecodeTest, testing::ValuesIn(kDecodeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SamReader, BinsFollowPositionAndCigar) {
    SamContents got = read_sam_text(std::string(kHeader) +
                                    "a\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n"
                                    "b\t0\tchr1\t100\t0\t10M\t*\t0\t0\tACGTACGTAC\t*\n"
                                    "c\t0\tchr1\t16384\t0\t2M\t*\t0\t0\tAC\t*\n");
    ASSERT_EQ(got.records.size(), 3u);
    // The smallest bins span 16384 bases and are numbered from 4681, so position -1 shifted right
    // by 14 bits is still -1 and gives 4681 - 1.
    EXPECT_EQ(got.records[0]->core.bin, 4680u);  // position -1
    // POS 100 with 10M covers [99, 109), which lies wholly in the first 16 kb window: 4681 + 0.
    EXPECT_EQ(got.records[1]->core.bin, 4681u);
    // The first base, 16383, is in window 0 and the last, 16384, in window 1, so no smallest bin
    // holds both. The 128 kb level starts at 585, and both bases fall in its first window.
    EXPECT_EQ(got.records[2]->core.bin, 585u);  // [16383, 16385) straddles 16 kb bins: next level up
}

// The same text is read with the switch off and on. A B operation uses up no bases, so 2M1B2M goes
// with the four bases ACGT.
TEST(SamReader, RemovesBackOperationsWhenAsked) {
    // A three-letter name keeps the CIGAR words aligned.
    const std::string text = "rB1\t0\t*\t0\t0\t2M1B2M\t*\t0\t0\tACGT\t*\n";
    SamContents kept = read_sam_text(text);
    // This switch is global. It is turned off again right after the read and before any assertion,
    // since a failed ASSERT returns at once and would leave it on for later tests.
    bam_no_B = 1;
    SamContents removed = read_sam_text(text);
    bam_no_B = 0;
    ASSERT_EQ(kept.records.size(), 1u);
    ASSERT_EQ(removed.records.size(), 1u);
    EXPECT_EQ(bam_cigar_of(kept.records[0].get()), "2M1B2M");
    // Checks just that no B is left; the exact rewritten CIGAR is not pinned down here.
    EXPECT_EQ(bam_cigar_of(removed.records[0].get()).find('B'), std::string::npos);
}

// The long record comes first so that the buffer grows to its largest size, and the short one then
// has to fit without a reallocation. Swapping the two lines would defeat the test.
TEST(SamReader, RecordBufferIsReusedAcrossRecords) {
    TempDir dir;
    write_file(dir.file("a.sam"),
               "long\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGTACGTACGTACGT\t*\n"
               "s\t4\t*\t0\t0\t*\t*\t0\t0\tA\t*\n");
    tamFilePtr fp(sam_open(dir.file("a.sam").c_str()));
    ASSERT_NE(fp, nullptr);
    bamHeaderPtr h(sam_header_read(fp.get()));
    bam1Ptr b(bam_init1());
    ASSERT_GE(sam_read1(fp.get(), h.get(), b.get()), 0);
    // Pointer and capacity are both noted before the second read, because a reallocation may
    // return the same address with a different size.
    const uint8_t *data = b->data;
    const int m = b->m_data;
    ASSERT_GE(sam_read1(fp.get(), h.get(), b.get()), 0);
    EXPECT_EQ(b->data, data);
    EXPECT_EQ(b->m_data, m);
    // Also shows that none of the 20 bases of the earlier record leak into the shorter one.
    EXPECT_EQ(bam_seq_of(b.get()), "A");
    // Clearing the lowest set bit leaves zero for a power of two: 64 & 63 is 0, while 48 & 47 is
    // 32.
    EXPECT_EQ((m & (m - 1)), 0) << "capacity " << m << " is not a power of two";
}

// The input ending inside a record gives a code by the field it ended at.
struct TruncCase {
    const char *name;
    const char *text;
    int code;
};

void PrintTo(const TruncCase &c, std::ostream *os) { *os << c.name; }

// The code depends on how far the record got: -2 before the mapping quality is read, -3 once it
// is, -4 from the CIGAR through the mate position, -5 after the template length and -6 after the
// sequence. The texts have no newline, since a newline inside a record is a parse error instead
// (see line_ends_after_name).
const TruncCase kTruncCases[] = {
    {"name_only", "r1", -2},
    {"after_flag_tab", "r1\t0\t", -2},
    {"before_mapq", "r1\t0\tchr1\t1", -2},
    {"after_mapq", "r1\t0\tchr1\t1\t60", -3},
    {"after_cigar", "r1\t0\tchr1\t1\t60\t2M", -4},
    {"after_mate_position", "r1\t0\tchr1\t1\t60\t2M\t=\t5", -4},
    {"after_template_length", "r1\t0\tchr1\t1\t60\t2M\t=\t5\t0", -5},
    {"after_sequence", "r1\t0\tchr1\t1\t60\t2M\t=\t5\t0\tAC", -6},
};

class TruncTest : public testing::TestWithParam<TruncCase> {};

// Input that just stops is reported by return code alone: no partial record is delivered and
// nothing is printed.
TEST_P(TruncTest, EndOfInputInsideRecord) {
    SamContents got = read_sam_text(std::string(kHeader) + GetParam().text);
    EXPECT_TRUE(got.records.empty());
    EXPECT_EQ(got.last, GetParam().code);
    EXPECT_EQ(got.err, "");
}

INSTANTIATE_TEST_SUITE_P(SamReader, TruncTest, testing::ValuesIn(kTruncCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Once the qualities have been read the record is complete, so input ending in the aux value 5
// still gives a record, and -1 comes after it.
TEST(SamReader, CompleteLastLineWithoutNewline) {
    SamContents got = read_sam_text(std::string(kHeader) + "r\t0\tchr1\t1\t0\t2M\t*\t0\t0\tAC\tII\tXa:i:5");
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_EQ(bam_aux_of(got.records[0].get()), aux_num("Xa", 'C', uint8_t(5)));
    EXPECT_EQ(got.last, -1);
}

// Malformed content ends the process; each case runs in a child process.
struct ErrorCase {
    const char *name;
    std::string line;
    std::string message;  // after "Parse error at line N: "
    // The child-process test expects this text directly before the parse error; the checked-reader
    // test expects it to be all that reaches stderr.
    std::string before = "";  // printed before the parse error
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

// A complete record plus a trailing tab, ready for an aux field to be appended. Cases that need
// the plain record cut the last character off again.
const std::string kUnmapped = "u\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\t";

// Some cases sit one step past a limit that kDecodeCases accepts: an operation length of 268435456
// (2^28) against 268435455, and a name of 255 characters against 254. In the cases where a line
// ends early, a good record follows, so the reader must report the short line and not go on to
// take its missing fields from the next one.
const ErrorCase kErrorCases[] = {
    {"cigar_character", "r\t0\tchr1\t1\t0\t2M-1M\t*\t0\t0\tACG\t*", "invalid CIGAR character"},
    {"cigar_space", "r\t0\tchr1\t1\t0\t2M 1M\t*\t0\t0\tACG\t*", "invalid CIGAR character"},
    {"cigar_operation", "r\t0\tchr1\t1\t0\t2Q\t*\t0\t0\tAC\t*", "invalid CIGAR operation"},
    {"cigar_unmatched", "r\t0\tchr1\t1\t0\t2M5\t*\t0\t0\tAC\t*", "unmatched CIGAR operation"},
    {"cigar_op_length_2_28", "r\t0\tchr1\t1\t0\t1M268435456N1M\t*\t0\t0\tAC\t*", "CIGAR operation length too large"},
    {"cigar_op_length_overflow", "r\t0\tchr1\t1\t0\t99999999999999999999M\t*\t0\t0\tAC\t*", "CIGAR operation length too large"},
    {"cigar_too_many_ops", [] {
         std::string cigar;
         // 65536 operations is one more than a 16-bit count can hold. The sequence is '*', so no
         // matching run of bases is needed.
         for (int i = 0; i < 65536; ++i) cigar += "1M";
         return "r\t0\tchr1\t1\t0\t" + cigar + "\t*\t0\t0\t*\t*";
     }(),
     "too many CIGAR operations"},
    {"cigar_vs_sequence", "r\t0\tchr1\t1\t0\t5M\t*\t0\t0\tACGT\t*", "CIGAR and sequence length are inconsistent",
     "Line 4, sequence length 4 vs 5 from CIGAR\n"},
    {"empty_sequence_vs_cigar", "r\t0\tchr1\t1\t0\t5M\t*\t0\t0\t\t*", "CIGAR and sequence length are inconsistent",
     "Line 4, sequence length 0 vs 5 from CIGAR\n"},
    {"quality_length", "r\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\tIII", "sequence and quality are inconsistent"},
    {"quality_without_sequence", "r\t4\t*\t0\t0\t*\t*\t0\t0\t*\tIII", "sequence and quality are inconsistent"},
    {"aux_short", kUnmapped + "XY:Z:", "missing colon in auxiliary data"},
    {"aux_no_first_colon", kUnmapped + "XYZ:i:1", "missing colon in auxiliary data"},
    {"aux_no_second_colon", kUnmapped + "XY:i1234", "missing colon in auxiliary data"},
    {"aux_trailing_tab", kUnmapped + "XY:i:1\t", "missing colon in auxiliary data"},
    {"aux_hex_odd_digits", kUnmapped + "XH:H:ABC", "length of the hex string not even"},
    {"aux_hex_character", kUnmapped + "XH:H:0G", "invalid hex character"},
    {"aux_array_too_short", kUnmapped + "XB:B:c,", "too few values in aux type B"},
    {"aux_array_subtype", kUnmapped + "XB:B:d,1", "unrecognized array type"},
    {"aux_type", kUnmapped + "XY:Q:1", "unrecognized type"},
    {"name_of_255", std::string(255, 'n') + "\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*", "query name too long"},
    {"line_ends_before_qualities", "r\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\n" + kUnmapped.substr(0, kUnmapped.size() - 1),
     "truncated line"},
    {"line_ends_after_name", "r\n" + kUnmapped.substr(0, kUnmapped.size() - 1), "truncated line"},
    {"carriage_return_before_qualities", "r\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\r\n" + kUnmapped.substr(0, kUnmapped.size() - 1),
     "truncated line"},
};

// EXPECT_EXIT treats its last argument as a regular expression, so literal messages need their
// special characters escaped: "[sam_read1]" would otherwise be a set of characters, and the "?" in
// "header?" would make the r optional.
std::string regex_quote(const std::string &s) {
    std::string out;
    for (char ch : s) {
        if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos) out += '\\';
        out += ch;
    }
    return out;
}

class ParseErrorTest : public testing::TestWithParam<ErrorCase> {
protected:
    // In this style the child runs the test binary afresh up to the death statement instead of
    // going on from a fork, so it makes its own directory and input file. GoogleTest restores its
    // flags after each test, hence the setting in SetUp.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(ParseErrorTest, AbortsWithMessage) {
    const ErrorCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("bad.sam");
    // One good record first, so the message must carry the right line count.
    write_file(path, std::string(kHeader) + "ok\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n" + c.line + "\n");
    // Runs in the child process only. The good record passes through the loop and the bad line
    // must abort inside sam_read1.
    auto read_all = [&] {
        tamFilePtr fp(sam_open(path.c_str()));
        bamHeaderPtr h(sam_header_read(fp.get()));
        bam1Ptr b(bam_init1());
        while (sam_read1(fp.get(), h.get(), b.get()) >= 0) {
        }
        // If the reader returns instead of aborting, the child ends normally, which fails the
        // SIGABRT check below.
        std::exit(0);
    };
    EXPECT_EXIT(read_all(), testing::KilledBySignal(SIGABRT),
                regex_quote(c.before + "Parse error at line 4: " + c.message + "\n"));
}

// The checked reader reports the same failure to its caller and keeps the
// process alive; the good record before it is still delivered.
TEST_P(ParseErrorTest, CheckedReaderReportsToCaller) {
    const ErrorCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("bad.sam");
    write_file(path, std::string(kHeader) + "ok\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n" + c.line + "\n");
    tamFilePtr fp(sam_open(path.c_str()));
    ASSERT_TRUE(fp);
    bamHeaderPtr h(sam_header_read(fp.get()));
    bam1Ptr b(bam_init1());
    sam_parse_error_t e;
    // Gets the good record out of the way before stderr is captured, so the capture covers the bad
    // line alone.
    EXPECT_GT(sam_read1_checked(fp.get(), h.get(), b.get(), &e), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sam_read1_checked(fp.get(), h.get(), b.get(), &e), SAM_PARSE_ERROR);
    // The parse error itself must not be printed here: it arrives in e.msg, without the "Parse
    // error at line" prefix, and its line number in e.line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.before);
    EXPECT_EQ(std::string(e.msg), c.message);
    EXPECT_FALSE(e.missing_header);
    EXPECT_EQ(e.line, 4u);
    // After a failure the reused record must be empty, holding neither the previous record nor a
    // half-decoded one.
    EXPECT_EQ(b->data_len, 0);
    EXPECT_EQ(b->core.n_cigar, 0u);
}

INSTANTIATE_TEST_SUITE_P(SamReader, ParseErrorTest, testing::ValuesIn(kErrorCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A reference name with no header to look it up in ends the process by exit status 1, unlike the
// malformed lines above, which raise SIGABRT.
TEST(SamReaderDeath, ReferenceWithoutHeaderExitsWithStatus1) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string path = dir.file("nohdr.sam");
    write_file(path, "r\t0\tchr1\t1\t0\t2M\t*\t0\t0\tAC\tII\n");
    auto read_all = [&] {
        tamFilePtr fp(sam_open(path.c_str()));
        bamHeaderPtr h(sam_header_read(fp.get()));
        bam1Ptr b(bam_init1());
        while (sam_read1(fp.get(), h.get(), b.get()) >= 0) {
        }
        // Status 0 sets a reader that returned apart from the expected exit with status 1.
        std::exit(0);
    };
    EXPECT_EXIT(read_all(), testing::ExitedWithCode(1), regex_quote("[sam_read1] missing header? Abort!\n"));
}

TEST(SamReader, CheckedReaderReportsMissingHeader) {
    TempDir dir;
    const std::string path = dir.file("nohdr.sam");
    write_file(path, "r\t0\tchr1\t1\t0\t2M\t*\t0\t0\tAC\tII\n");
    tamFilePtr fp(sam_open(path.c_str()));
    bamHeaderPtr h(sam_header_read(fp.get()));
    bam1Ptr b(bam_init1());
    sam_parse_error_t e;
    EXPECT_EQ(sam_read1_checked(fp.get(), h.get(), b.get(), &e), SAM_PARSE_ERROR);
    // This flag lets a caller tell the missing header from a malformed line, as both come back as
    // SAM_PARSE_ERROR.
    EXPECT_TRUE(e.missing_header);
    EXPECT_EQ(e.line, 1u);
}

// '*' stands for no reference and needs no lookup, so the missing header that is fatal for chr1
// does no harm here.
TEST(SamReader, UnknownReferenceWithoutHeaderIsFineWhenStar) {
    SamContents got = read_sam_text("r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n");
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_EQ(got.records[0]->core.tid, -1);
    EXPECT_EQ(got.err, "");
}

}  // namespace
