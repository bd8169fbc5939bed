/*
 * Checks the SAM text line made from a BAM record: the eleven fixed columns, the three flag
 * renderings, the optional tags and the handling of the output buffer. Most tests build a record
 * with make_bam and compare the whole line through the format helper, which takes a newly
 * allocated string. The reuse and widest-field tests call bam_format1_ks instead, where the caller
 * keeps one buffer across records and the return value is the line's length.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "bam/aux_bytes.h"
#include "bam/sam_format.h"
#include "support/bam_fixture.h"

namespace {

// The returned line comes from malloc and belongs to the caller, so it is held by a pointer that
// calls free. A null line is reported and then turned into an empty string, because building a
// std::string from null is undefined.
std::string format(const bam_header_t *h, const bam1_t *b, int of = BAM_OFDEC) {
    std::unique_ptr<char, decltype(&std::free)> line(bam_format1_core(h, b, of), &std::free);
    EXPECT_NE(line, nullptr);
    return line ? std::string(line.get()) : std::string();
}

bamHeaderPtr four_refs() { return make_header({{"chr1", 1000}, {"chr2", 1000}, {"chr3", 1000}, {"chr4", 1000}}); }

// A mapped record with the given aux bytes; its fixed columns are "base".
BamFields with_aux(std::string aux) {
    BamFields f;
    f.name = "q";
    f.tid = 0;
    // Stored 0-based; the line shows it as 10.
    f.pos = 9;
    f.mapq = 30;
    f.cigar = "2M";
    f.seq = "AC";
    f.qual = "II";
    f.aux = std::move(aux);
    return f;
}
// There is no tab at the end, so an expected tag text has to bring its own leading tab.
const std::string base = "q\t0\tchr1\t10\t30\t2M\t*\t0\t0\tAC\tII";

// When with_header is false the record is formatted with a null header, and reference ids appear
// as numbers.
struct MandatoryCase {
    const char *what;
    BamFields fields;
    bool with_header;
    std::string expected;
};

TEST(SamFormat, MandatoryFields) {
    // The initialisers run in the order name, flag, tid, pos, mapq, CIGAR, mate tid, mate pos,
    // template length, sequence, qualities, tags. Positions are printed one higher than stored, so
    // -1 becomes 0 and INT_MAX becomes 2147483648, which no longer fits in 32 bits. The mate
    // reference prints as "=" when both ids agree, but as "*" when the mate id is -1.
    const MandatoryCase cases[] = {
        {"unmapped, no mate", {"r1", 4, -1, -1, 0, "*", -1, -1, 0, "*", "*", ""}, true,
         "r1\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*"},
        {"mate on the same reference", {"r2", 1, 3, 99, 60, "10M", 3, 199, 110, "ACGTACGTAC", "!!!!!IIIII", ""},
         true, "r2\t1\tchr4\t100\t60\t10M\t=\t200\t110\tACGTACGTAC\t!!!!!IIIII"},
        {"mate on another reference", {"r3", 1, 0, 5, 7, "3M", 1, 8, 0, "NNN", "+++", ""}, true,
         "r3\t1\tchr1\t6\t7\t3M\tchr2\t9\t0\tNNN\t+++"},
        {"unplaced read, placed mate", {"r4", 5, -1, -1, 0, "*", 2, 50, 0, "A", "5", ""}, true,
         "r4\t5\t*\t0\t0\t*\tchr3\t51\t0\tA\t5"},
        {"negative template length", {"r5", 0, 1, 0, 255, "1M", 1, 0, -150, "G", "~", ""}, true,
         "r5\t0\tchr2\t1\t255\t1M\t=\t1\t-150\tG\t~"},
        {"no header: ids as numbers", {"r6", 0, 2, 0, 0, "1M", 3, 0, 0, "T", "I", ""}, false,
         "r6\t0\t2\t1\t0\t1M\t3\t1\t0\tT\tI"},
        {"no header: same id still =", {"r7", 0, 2, 0, 0, "1M", 2, 0, 0, "T", "I", ""}, false,
         "r7\t0\t2\t1\t0\t1M\t=\t1\t0\tT\tI"},
        {"sequence without qualities", {"r8", 0, 0, 0, 0, "4M", -1, -1, 0, "ACGT", "*", ""}, true,
         "r8\t0\tchr1\t1\t0\t4M\t*\t0\t0\tACGT\t*"},
        {"every CIGAR operation", {"r9", 0, 0, 0, 0, "2H5S10M2I3D4N1P1=1X1B", -1, -1, 0, std::string(19, 'A'),
                                   "*", ""},
         true, "r9\t0\tchr1\t1\t0\t2H5S10M2I3D4N1P1=1X1B\t*\t0\t0\t" + std::string(19, 'A') + "\t*"},
        {"IUPAC codes and =", {"r10", 0, 0, 0, 0, "16M", -1, -1, 0, "=ACMGRSVTWYHKDBN", "*", ""}, true,
         "r10\t0\tchr1\t1\t0\t16M\t*\t0\t0\t=ACMGRSVTWYHKDBN\t*"},
        {"odd-length sequence", {"r11", 0, 0, 0, 0, "3M", -1, -1, 0, "ACG", "#$%", ""}, true,
         "r11\t0\tchr1\t1\t0\t3M\t*\t0\t0\tACG\t#$%"},
        {"extreme positions", {"r12", 0, 0, INT_MAX - 1, 0, "*", 0, INT_MAX, INT_MIN, "*", "*", ""}, true,
         "r12\t0\tchr1\t2147483647\t0\t*\t=\t2147483648\t-2147483648\t*\t*"},
    };
    const bamHeaderPtr h = four_refs();
    for (const auto &c : cases) {
        const bam1Ptr b = make_bam(c.fields);
        EXPECT_EQ(format(c.with_header ? h.get() : nullptr, b.get()), c.expected) << c.what;
    }
}

TEST(SamFormat, TidBeyondHeaderPrintsNumber) {
    const bamHeaderPtr h = four_refs();
    // The header has ids 0 to 3, so 7 and 9 have no name to look up and must not be used as an
    // index into its names.
    const bam1Ptr b = make_bam({"r", 0, 7, 0, 0, "*", 9, 0, 0, "*", "*", ""});
    EXPECT_EQ(format(h.get(), b.get()), "r\t0\t7\t1\t0\t*\t9\t1\t0\t*\t*");
}

TEST(SamFormat, FlagRenderings) {
    struct Case {
        uint16_t flag;
        const char *dec, *hex, *letters;
    };
    // Letters are written from the lowest bit up: 0x53 is 0x1, 0x2, 0x10 and 0x40, which gives
    // "pPr1". With no lettered bit set the flag column is empty, but its tabs remain.
    const Case cases[] = {
        {0x53, "83", "0x53", "pPr1"},
        {0, "0", "0x0", ""},
        {0x7ff, "2047", "0x7ff", "pPuUrR12sfd"},
        {0xf800, "63488", "0xf800", ""},  // bits without letters contribute nothing
        {0xffff, "65535", "0xffff", "pPuUrR12sfd"},
        {0x4a0, "1184", "0x4a0", "R2d"},
    };
    for (const auto &c : cases) {
        const bam1Ptr b = make_bam({"n", c.flag, -1, -1, 0, "*", -1, -1, 0, "*", "*", ""});
        // Both ids are -1 in this record, so the rest of the line is the same for each rendering.
        const std::string tail = "\t*\t0\t0\t*\t*\t0\t0\t*\t*";
        EXPECT_EQ(format(nullptr, b.get(), BAM_OFDEC), "n\t" + std::string(c.dec) + tail);
        EXPECT_EQ(format(nullptr, b.get(), BAM_OFHEX), "n\t" + std::string(c.hex) + tail);
        EXPECT_EQ(format(nullptr, b.get(), BAM_OFSTR), "n\t" + std::string(c.letters) + tail);
    }
}

TEST(SamFormat, AuxTypes) {
    struct Case {
        std::string aux;
        const char *text;
    };
    // The stored type decides how the bytes are read, but the integer types share the letter i in
    // the text: byte 200 is 200 as 'C' and 200 - 256 = -56 as 'c'. Floating values keep six
    // significant digits, so 1000000 prints as 1e+06. An array keeps its element letter, and an
    // empty one ends right after that letter without a comma.
    const Case cases[] = {
        {aux_num("XA", 'A', 'x'), "XA:A:x"},
        {aux_num("XC", 'C', uint8_t{200}), "XC:i:200"},
        {aux_num("Xc", 'c', uint8_t{200}), "Xc:i:-56"},
        {aux_num("Xc", 'c', int8_t{-128}), "Xc:i:-128"},
        {aux_num("Xc", 'c', int8_t{127}), "Xc:i:127"},
        {aux_num("XC", 'C', uint8_t{255}), "XC:i:255"},
        {aux_num("Xs", 's', int16_t{-32768}), "Xs:i:-32768"},
        {aux_num("Xs", 's', int16_t{32767}), "Xs:i:32767"},
        {aux_num("XS", 'S', uint16_t{65535}), "XS:i:65535"},
        {aux_num("Xi", 'i', int32_t{INT_MIN}), "Xi:i:-2147483648"},
        {aux_num("Xi", 'i', int32_t{INT_MAX}), "Xi:i:2147483647"},
        {aux_num("XI", 'I', uint32_t{4294967295u}), "XI:i:4294967295"},
        {aux_num("XI", 'I', uint32_t{0}), "XI:i:0"},
        {aux_num("Xf", 'f', 0.5f), "Xf:f:0.5"},
        {aux_num("Xf", 'f', 3.14159274f), "Xf:f:3.14159"},
        {aux_num("Xf", 'f', 100000.0f), "Xf:f:100000"},
        {aux_num("Xf", 'f', 1000000.0f), "Xf:f:1e+06"},
        {aux_num("Xf", 'f', 1e-10f), "Xf:f:1e-10"},
        {aux_num("Xf", 'f', -0.0f), "Xf:f:-0"},
        {aux_num("Xd", 'd', 0.1), "Xd:d:0.1"},
        {aux_num("Xd", 'd', 1e100), "Xd:d:1e+100"},
        {aux_num("Xd", 'd', 123456789.0), "Xd:d:1.23457e+08"},
        {aux_str("XZ", 'Z', "hello world"), "XZ:Z:hello world"},
        {aux_str("XZ", 'Z', ""), "XZ:Z:"},
        {aux_str("XH", 'H', "1AE301"), "XH:H:1AE301"},
        {aux_array<int8_t>("Bc", 'c', {-128, 0, 127}), "Bc:B:c,-128,0,127"},
        {aux_array<uint8_t>("BC", 'C', {0, 255}), "BC:B:C,0,255"},
        {aux_array<int16_t>("Bs", 's', {1, -2}), "Bs:B:s,1,-2"},
        {aux_array<uint16_t>("BS", 'S', {65535}), "BS:B:S,65535"},
        {aux_array<int32_t>("Bi", 'i', {INT_MIN, INT_MAX}), "Bi:B:i,-2147483648,2147483647"},
        {aux_array<uint32_t>("BI", 'I', {4294967295u, 7}), "BI:B:I,4294967295,7"},
        {aux_array<float>("Bf", 'f', {0.5f, -1.25f, 1e6f}), "Bf:B:f,0.5,-1.25,1e+06"},
        {aux_array<int32_t>("Be", 'i', {}), "Be:B:i"},
    };
    for (const auto &c : cases) {
        const bam1Ptr b = make_bam(with_aux(c.aux));
        // Without a header the reference column is "0" and not "chr1", so the shared base text
        // does not fit here.
        EXPECT_EQ(format(nullptr, b.get()), "q\t0\t0\t10\t30\t2M\t*\t0\t0\tAC\tII\t" + std::string(c.text));
    }
}

TEST(SamFormat, AuxFieldsKeepStoredOrder) {
    const bamHeaderPtr h = four_refs();
    // The tags are neither sorted by name nor grouped by type; ZZ comes first because it was
    // stored first.
    const bam1Ptr b = make_bam(with_aux(aux_str("ZZ", 'Z', "last?") + aux_num("AA", 'C', uint8_t{1}) +
                                        aux_array<int16_t>("MM", 's', {3}) + aux_num("NM", 'i', int32_t{2})));
    EXPECT_EQ(format(h.get(), b.get()), base + "\tZZ:Z:last?\tAA:i:1\tMM:B:s,3\tNM:i:2");
}

TEST(SamFormat, UnprintableAuxEndsTheFields) {
    // A well-formed tag placed behind one that cannot be printed. It must be absent from the line
    // too, since the walk stops at the bad entry and does not skip over it.
    const std::string after = aux_num("NM", 'i', int32_t{1});
    const struct {
        std::string aux;
        const char *expected_tail;
    } cases[] = {
        {aux_num("XA", 'A', 'a') + aux_raw("QQ", 'q', "abcd") + after, "\tXA:A:a"},
        {aux_array_n<double>("XB", 'd', 1, {1.0}) + after, ""},
        // A string without its NUL, an array running past the data, and an
        // entry cut short all end the walk at the record's last byte.
        {aux_num("XA", 'A', 'a') + aux_raw("XZ", 'Z', "no-nul"), "\tXA:A:a"},
        {aux_array_n<int32_t>("XB", 'i', 1000, {1, 2}), ""},
        {aux_num("XA", 'A', 'a') + aux_raw("XI", 'i', "\x01\x02"), "\tXA:A:a"},
        {aux_num("XA", 'A', 'a') + "X", "\tXA:A:a"},
    };
    const bamHeaderPtr h = four_refs();
    for (const auto &c : cases) {
        const bam1Ptr made = make_bam(with_aux(c.aux));
        // An exact-size copy lets the address checker see any read past the data.
        const bam1Ptr b(bam_dup1(made.get()));
        // The fixed columns and the tags before the bad entry are still written, and formatting
        // does not fail as a whole.
        EXPECT_EQ(format(h.get(), b.get()), base + c.expected_tail);
    }
}

TEST(SamFormat, BufferIsReusedAcrossRecords) {
    const bamHeaderPtr h = four_refs();
    KString line;
    // The long line goes first so that the buffer is already large enough for the short one.
    const bam1Ptr longer = make_bam(with_aux(aux_str("XZ", 'Z', std::string(300, 'z'))));
    const bam1Ptr shorter = make_bam(with_aux(""));
    ASSERT_GT(bam_format1_ks(h.get(), longer.get(), BAM_OFDEC, &line), 300);
    // Kept to compare with the address after the second call; an equal pointer shows that the
    // buffer was not moved.
    const char *buffer = line.ks.s;
    const int n = bam_format1_ks(h.get(), shorter.get(), BAM_OFDEC, &line);
    EXPECT_EQ(std::string(line.ks.s), base);
    // The result counts the new line alone, which also shows that the second call starts over and
    // does not append.
    EXPECT_EQ(n, static_cast<int>(base.size()));
    EXPECT_EQ(line.ks.s, buffer);
}

TEST(SamFormat, Format1IsDecimal) {
    const bamHeaderPtr h = four_refs();
    // bam_format1 takes no rendering argument; flag 0x53 has to come out as 83.
    const bam1Ptr b = make_bam({"d", 0x53, 0, 0, 0, "*", -1, -1, 0, "*", "*", ""});
    std::unique_ptr<char, decltype(&std::free)> line(bam_format1(h.get(), b.get()), &std::free);
    EXPECT_STREQ(line.get(), "d\t83\tchr1\t1\t0\t*\t*\t0\t0\t*\t*");
}

}  // namespace

// Qualities are written several at a time; each stored byte must still
// come out as itself plus 33, wrapping alone, at every position of reads of
// every length around the word size.
TEST(SamFormat, EveryQualityByteAtEveryPosition) {
    // The lengths lie on both sides of 8 and 16, so whole words as well as leftover bytes are
    // covered.
    for (int n : {1, 7, 8, 9, 15, 16, 17, 255}) {
        SCOPED_TRACE(n);
        const bam1Ptr b = make_bam("q", 0, -1, -1, 0, "*", -1, -1, 0, std::string(static_cast<size_t>(n), 'T'),
                                   std::string(static_cast<size_t>(n), 'I'));
        std::string want;
        // make_bam takes printable quality text, so the raw scores are written over the record's
        // bytes afterwards.
        uint8_t *qual = bam1_qual(b.get());
        for (int i = 0; i < n; ++i) {
            // 37 is odd, so the values do not repeat within 256 steps and neighbours differ. At i
            // = 1 the score is 237, and 237 + 33 = 270 wraps to 14; a carry out of that byte would
            // spoil the next one.
            int q = (i * 37 + 200) & 0xff;
            // A score of 223 would print as 256 & 0xff = 0 and end the C string early, which would
            // cut the comparison short.
            if (q == 0xff || q == 256 - 33) q = 1;  // "no qualities", and the byte that would print as NUL
            qual[i] = static_cast<uint8_t>(q);
            want += static_cast<char>((q + 33) & 0xff);
        }
        EXPECT_EQ(format(nullptr, b.get()), "q\t0\t*\t0\t0\t*\t*\t0\t0\t" + std::string(static_cast<size_t>(n), 'T') +
                                                "\t" + want);
    }
}

// Every fixed field at its widest at once, with the buffer reused from a
// shorter line: the room reserved for a line must hold all of them.
TEST(SamFormat, WidestFixedFields) {
    // 268435455 is 2^28 - 1, the largest length that a BAM CIGAR operation can hold in its 28
    // bits.
    std::string cigar, cigar_text;
    for (int k = 0; k < 60; ++k) {
        cigar += "268435455M";
        cigar_text += "268435455M";
    }
    // 254 characters is the longest read name SAM allows.
    const std::string name(254, 'n');
    const bam1Ptr b = make_bam({name, 0xffff, INT_MAX, INT_MAX, 255, cigar, INT_MAX - 1, INT_MIN, INT_MIN, "ACGTA",
                                "IIIII", aux_num("Xi", 'i', int32_t{INT_MIN}) + aux_num("XI", 'I', uint32_t{UINT_MAX})});
    // The L suffix makes the addition in long; in int, INT_MAX + 1 would overflow.
    const std::string tail = "\t" + std::to_string(INT_MAX) + "\t" + std::to_string(INT_MAX + 1L) + "\t255\t" +
                             cigar_text + "\t" + std::to_string(INT_MAX - 1) + "\t" + std::to_string(INT_MIN + 1L) +
                             "\t" + std::to_string(INT_MIN) + "\tACGTA\tIIIII\tXi:i:-2147483648\tXI:i:4294967295";
    const bamHeaderPtr h = four_refs();
    const struct {
        int of;
        const char *flag;
    } renderings[] = {{BAM_OFDEC, "65535"}, {BAM_OFHEX, "0xffff"}, {BAM_OFSTR, "pPuUrR12sfd"}};
    for (const auto &r : renderings) {
        SCOPED_TRACE(r.flag);
        const std::string expected = name + "\t" + r.flag + tail;
        EXPECT_EQ(format(h.get(), b.get(), r.of), expected);
        // A fresh buffer for each rendering, first sized by a short line, so that the long line
        // has to make it grow.
        KString line;
        const bam1Ptr shorter = make_bam(with_aux(""));
        ASSERT_GT(bam_format1_ks(h.get(), shorter.get(), r.of, &line), 0);
        // The ids are far beyond the header's four references, so the text is the same with a null
        // header as with h.
        EXPECT_EQ(bam_format1_ks(nullptr, b.get(), r.of, &line), static_cast<int>(expected.size()));
        EXPECT_EQ(std::string(line.ks.s, line.ks.l), expected);
        EXPECT_EQ(line.ks.s[line.ks.l], '\0');
        // The capacity must exceed the length, because the closing NUL is stored but not counted.
        EXPECT_LT(line.ks.l, line.ks.m);
    }
}
