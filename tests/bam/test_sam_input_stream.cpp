// SAM input as a stream: header lines, line ends, blank lines, gzip and
// standard input, reference lists, read-group libraries, and reading back
// what the SAM writer prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bam/aux_bytes.h"
#include "bam/bam_aux.h"
#include "bam/bam_library.h"
#include "bam/bam_name_hash.h"
#include "bam/sam_format.h"
#include "bam/sam_header.h"
#include "bam/sam_input.h"
#include "bam/sam_reader.h"
#include "support/bam_fixture.h"

namespace {

// Runs SAM text through the reader and compares header text, references, records and stderr with
// expected strings. Most stream tests use read_sam_text, which collects everything in one
// SamContents; a few call sam_open, sam_header_read and sam_read1 themselves, in that order.
// Records are formatted back to text, so one SAM line stands for a whole record. The later groups
// load reference lists from files with sam_header_read2, and look up a record's library through
// headers that start with nothing but text.
std::vector<std::string> formatted(const SamContents &c) {
    std::vector<std::string> lines;
    for (const auto &b : c.records) {
        char *s = bam_format1_core(c.header.get(), b.get(), BAM_OFDEC);
        // A failed format is recorded as "(null)", so it shows up as a mismatch in the comparison;
        // free accepts the null pointer.
        lines.emplace_back(s ? s : "(null)");
        std::free(s);
    }
    return lines;
}

// Entries come in index order, so a position in the result is the reference id that records use.
std::vector<std::string> targets(const bam_header_t *h) {
    std::vector<std::string> v;
    for (int i = 0; i < h->n_targets; ++i) v.push_back(std::string(h->target_name[i]) + ":" + std::to_string(h->target_len[i]));
    return v;
}

// The records below depend on this header: chr1 gets id 0 and chr2 id 1. Their CIGARs, 4M and
// 2S2M, each cover the 4 bases given.
const char kHeader[] = "@HD\tVN:1.0\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n@CO\tfree text\n";
const char kRec1[] = "r1\t0\tchr1\t10\t30\t4M\t*\t0\t0\tACGT\tIIII";
const char kRec2[] = "r2\t16\tchr2\t20\t40\t2S2M\t*\t0\t0\tTTGG\t####\tNM:i:0";

TEST(SamHeaderRead, TextAndReferencesFromAtLines) {
    SamContents got = read_sam_text(std::string(kHeader) + kRec1 + "\n");
    EXPECT_EQ(header_text(got.header.get()), kHeader);
    // The terminator lies just past l_text and is not counted in it.
    EXPECT_EQ(got.header->text[got.header->l_text], '\0');
    EXPECT_EQ(targets(got.header.get()), (std::vector<std::string>{"chr1:1000", "chr2:500"}));
    EXPECT_EQ(bam_get_tid(got.header.get(), "chr2"), 1);  // the name hash is built
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_EQ(got.records[0]->core.tid, 0);
}

TEST(SamHeaderRead, LastLineWithoutNewlineGetsOne) {
    // "@CO" has no tab or fields at all, yet it is still kept as header text.
    for (const char *text : {"@HD\tVN:1.0", "@CO"}) {
        SamContents got = read_sam_text(text);
        EXPECT_EQ(header_text(got.header.get()), std::string(text) + "\n");
        EXPECT_EQ(got.last, -1);
        EXPECT_TRUE(got.records.empty());
    }
}

TEST(SamHeaderRead, CarriageReturnsStayInTextAndParse) {
    SamContents got = read_sam_text("@HD\tVN:1.0\r\n@SQ\tSN:c\tLN:5\r\n@CO\tx\r\n");
    EXPECT_EQ(header_text(got.header.get()), "@HD\tVN:1.0\r\n@SQ\tSN:c\tLN:5\r\n@CO\tx\r\n");
    // The carriage return kept in the text must not reach the parsed values: "LN:5\r" still gives
    // length 5.
    EXPECT_EQ(targets(got.header.get()), std::vector<std::string>{"c:5"});
    // A type ended by the carriage return itself.
    EXPECT_EQ(header_text(read_sam_text("@CO\r\n").header.get()), "@CO\r\n");
}

TEST(SamHeaderRead, EmptyInputAndHeaderOnly) {
    SamContents empty = read_sam_text("");
    EXPECT_EQ(empty.header->l_text, 0u);
    EXPECT_EQ(empty.header->n_targets, 0);
    EXPECT_EQ(empty.last, -1);
    SamContents only = read_sam_text(kHeader);
    EXPECT_EQ(only.header->n_targets, 2);
    EXPECT_EQ(only.last, -1);
    EXPECT_EQ(only.err, "");
}

// A header ending exactly at a buffer boundary leaves an empty held field
// instead of none; neither it nor a blank line is a record.
TEST(SamHeaderRead, HeaderFillingWholeBuffersIsNotARecord) {
    for (size_t total : {size_t(16384), size_t(32768)}) {
        std::string text = "@HD\tVN:1.0\n@CO\t";
        // The prefix takes 15 bytes and the newline 1, so for 16384 the filler is 16384 - 15 - 1 =
        // 16368 characters. The size is read before the append changes it.
        text += std::string(total - text.size() - 1, 'x') + "\n";
        ASSERT_EQ(text.size(), total);
        SamContents got = read_sam_text(text);
        EXPECT_EQ(got.header->l_text, total);
        EXPECT_TRUE(got.records.empty());
        EXPECT_EQ(got.last, -1) << "size " << total;
        EXPECT_EQ(got.err, "");
    }
}

TEST(SamHeaderParse, PairsNameAndLengthWithinEachLine) {
    bamHeaderPtr h(bam_header_init());
    // Line one has only a name and line two only a length. Matching names and lengths across lines
    // would wrongly yield "a:5"; both lines must be dropped instead. The last line shows that LN
    // may come before SN.
    const std::string text = "@SQ\tSN:a\n@SQ\tLN:5\n@SQ\tSN:b\tLN:7\n@SQ\tLN:9\tSN:c\n";
    // strdup gives the header its own heap copy, separate from the local string.
    h->text = strdup(text.c_str());
    h->l_text = h->n_text = static_cast<uint32_t>(text.size());
    testing::internal::CaptureStderr();
    EXPECT_EQ(sam_header_parse(h.get()), 2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(targets(h.get()), (std::vector<std::string>{"b:7", "c:9"}));
    EXPECT_EQ(err,
              "[sam_header_parse] skipped an @SQ line without SN or LN.\n"
              "[sam_header_parse] skipped an @SQ line without SN or LN.\n");
    // Parsing again replaces the list rather than adding to it.
    testing::internal::CaptureStderr();
    // Still 2, not 4. The second capture only keeps the repeated warnings out of the test output.
    EXPECT_EQ(sam_header_parse(h.get()), 2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(h->n_targets, 2);
}

TEST(SamHeaderParse, ShortOrBadTextHasNoReferences) {
    bamHeaderPtr h(bam_header_init());
    h->text = strdup("@\n");
    // Two bytes are too short for "@" plus a two-letter type, so there is nothing to parse.
    h->l_text = 2;
    EXPECT_EQ(sam_header_parse(h.get()), 0);
    bamHeaderPtr bad(bam_header_init());
    const std::string text = "@SQ\tSN:a\tLN:5\nnot a header line\n";
    bad->text = strdup(text.c_str());
    bad->l_text = static_cast<uint32_t>(text.size());
    testing::internal::CaptureStderr();
    // The first line is a valid @SQ, but the malformed second line fails the parse as a whole, so
    // the count is 0 and not 1.
    EXPECT_EQ(sam_header_parse(bad.get()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("expected '@'"), std::string::npos);
}

TEST(SamStream, LineEndsBlankLinesAndGzipReadAlike) {
    const std::string lf = std::string(kHeader) + kRec1 + "\n" + kRec2 + "\n";
    // Holds no carriage returns, so the crlf variant matches only if they are removed from the
    // last field of each record, be it the qualities or an optional tag.
    const std::vector<std::string> want{kRec1, kRec2};
    struct Variant {
        const char *name;
        std::string text;
        bool gzip;
    };
    const Variant variants[] = {
        {"lf", lf, false},
        {"crlf", "@HD\tVN:1.0\r\n@SQ\tSN:chr1\tLN:1000\r\n@SQ\tSN:chr2\tLN:500\r\n" + std::string(kRec1) + "\r\n" + kRec2 + "\r\n", false},
        {"blank_after_header", std::string(kHeader) + "\n" + kRec1 + "\n" + kRec2 + "\n", false},
        {"blank_lines_between", std::string(kHeader) + kRec1 + "\n\n\n" + kRec2 + "\n\n", false},
        {"no_final_newline", std::string(kHeader) + kRec1 + "\n" + kRec2, false},
        {"gzip", lf, true},
    };
    // One expected result serves all variants; the name is streamed into each check because a bare
    // failure would not tell which variant broke.
    for (const Variant &v : variants) {
        SamContents got = read_sam_text(v.text, v.gzip);
        EXPECT_EQ(formatted(got), want) << v.name;
        EXPECT_EQ(got.last, -1) << v.name;
        EXPECT_EQ(got.err, "") << v.name;
    }
}

TEST(SamStream, HeaderlessInputStartsWithRecord) {
    // The two leading blank lines count neither as header text nor as records, and the first real
    // line must not be lost while looking for a header.
    SamContents got = read_sam_text("\n\nu\t4\t*\t0\t0\t*\t*\t0\t0\tAC\t*\n");
    EXPECT_EQ(got.header->l_text, 0u);
    // An ASSERT, since records[0] is read next.
    ASSERT_EQ(got.records.size(), 1u);
    EXPECT_EQ(bam_name_of(got.records[0].get()), "u");
}

TEST(SamStream, MissingFileGivesNull) {
    EXPECT_EQ(sam_open("/nonexistent/dir/x.sam"), nullptr);
    // Closing a null reader must simply return.
    sam_close(nullptr);
}

TEST(SamStream, DashReadsStandardInput) {
    // In this style the child process runs the test binary again and goes through this test from
    // the start, so the input file is written in the child as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string path = dir.file("in.sam.gz");
    write_gzip(path, std::string(kHeader) + kRec1 + "\n" + kRec2 + "\n");
    // The child reads its standard input; the exit status reports what it saw.
    auto child = [&] {
        const int fd = open(path.c_str(), O_RDONLY);
        // dup2 puts the file in place of descriptor 0, so "-" reads it. Codes 100 to 102 mark the
        // step that failed and cannot be mistaken for the expected 22.
        if (fd < 0 || dup2(fd, 0) < 0) std::_Exit(100);
        tamFilePtr fp(sam_open("-"));
        if (!fp) std::_Exit(101);
        bamHeaderPtr h(sam_header_read(fp.get()));
        bam1Ptr b(bam_init1());
        int n = 0;
        while (sam_read1(fp.get(), h.get(), b.get()) >= 0) ++n;
        // Closes the reader now, because the descriptor check below has to run after the close.
        fp.reset();
        // Closing the reader leaves the process's standard input open.
        if (fcntl(0, F_GETFD) < 0) std::_Exit(102);
        // Packs both counts into one exit status: 2 references * 10 + 2 records = 22.
        std::_Exit(h->n_targets * 10 + n);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(22), "");
}

// What the writer prints, the reader reads back to the same line.
TEST(SamRoundTrip, WellFormedLinesComeBackByteForByte) {
    // The values sit on edges that could change on the way through. -2147483648 and 4294967295 are
    // the ends of the signed and unsigned 32-bit ranges, and 65535 is the top of the unsigned
    // 16-bit one. The fractions, such as -0.125, are exact in binary and so print back unchanged.
    // In r002, 3S6M1P1I4M covers 3 + 6 + 1 + 4 = 14 bases, as P uses none, and the space in "grp
    // one" shows that fields split on tabs only.
    const std::vector<std::string> lines{
        "r001\t99\tchr1\t7\t30\t8M2I4M1D3M\t=\t37\t39\tTTAGATAAAGGATACTG\t*\tNM:i:1\tXA:A:x",
        "r002\t0\tchr1\t9\t30\t3S6M1P1I4M\t*\t0\t0\tAAAAGATAAGGATA\t+,-./012345678\tRG:Z:grp one\tXH:H:00FF",
        "r003\t2064\tchr2\t9\t0\t5H6M\t*\t0\t0\tAGCTAA\t!!!!!!\tXB:B:c,-1,2,3\tXS:B:S,1,65535\tXF:B:f,1.5,-0.25",
        "r004\t16\tchr1\t16\t255\t6M14N5M\t*\t0\t0\tATAGCTTCAGC\tIIIIIIIIIII\tXf:f:3.5\tXd:d:-0.125",
        "r005\t83\tchr2\t37\t30\t9M\t=\t7\t-39\tCAGCGGCAT\t*\tXi:i:-2147483648\tXI:i:4294967295",
        "u006\t4\t*\t0\t0\t*\t*\t0\t0\tNNNN=ACGT\t#########",
        "u007\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*",
    };
    std::string text = kHeader;
    for (const std::string &l : lines) text += l + "\n";
    SamContents got = read_sam_text(text);
    const std::vector<std::string> &want = lines;
    EXPECT_EQ(formatted(got), want);
    EXPECT_EQ(got.err, "");
}

struct RefListCase {
    const char *name;
    std::string text;
    std::vector<std::string> refs;  // empty with null_result
    // Separates a refused list from an empty one: the "empty" case still returns a header, with no
    // references in it.
    bool null_result;
    std::string err;
};

void PrintTo(const RefListCase &c, std::ostream *os) { *os << c.name; }

// A missing or non-numeric length becomes 0, and a name alone on its line must not take the next
// line's name as its length. Columns after the second are ignored. In repeated_name the count
// printed is 2, since the second chr1 is not added, and the result is null all the same.
const RefListCase kRefListCases[] = {
    {"two_columns", "chr1\t100\nchr2\t200\n", {"chr1:100", "chr2:200"}, false, "[sam_header_read2] 2 sequences loaded.\n"},
    {"fai_columns", "chr1\t100\t6\t60\t61\nchrM\t16\t120\t16\t17\n", {"chr1:100", "chrM:16"}, false,
     "[sam_header_read2] 2 sequences loaded.\n"},
    {"spaces_and_crlf", "chr1 100\r\nchr2 7 x\r\n", {"chr1:100", "chr2:7"}, false, "[sam_header_read2] 2 sequences loaded.\n"},
    {"blank_line_stops", "chr1\t100\n\nchr2\t5\n", {"chr1:100"}, false, "[sam_header_read2] 1 sequences loaded.\n"},
    {"name_without_length", "chr1\nchr2\t50\n", {"chr1:0", "chr2:50"}, false, "[sam_header_read2] 2 sequences loaded.\n"},
    {"name_without_length_at_end", "chr1\t5\nchr2", {"chr1:5", "chr2:0"}, false, "[sam_header_read2] 2 sequences loaded.\n"},
    // A numeric name followed by a blank at the very end has no length.
    {"numeric_name_at_end", "chr1\t5\n7 ", {"chr1:5", "7:0"}, false, "[sam_header_read2] 2 sequences loaded.\n"},
    {"length_without_digits", "chr1\tabc\n", {"chr1:0"}, false, "[sam_header_read2] 1 sequences loaded.\n"},
    {"empty", "", {}, false, "[sam_header_read2] 0 sequences loaded.\n"},
    {"repeated_name", "chr1\t1\nchr2\t2\nchr1\t3\n", {}, true,
     "[sam_header_read2] duplicated sequence name: chr1\n[sam_header_read2] 2 sequences loaded.\n"},
};

class RefListTest : public testing::TestWithParam<RefListCase> {};

TEST_P(RefListTest, ReadsNamesAndLengths) {
    const RefListCase &c = GetParam();
    // Each case runs on a plain and a gzip file with the same expectations, including the exact
    // stderr text.
    for (bool gzip : {false, true}) {
        TempDir dir;
        const std::string path = dir.file("ref.fai");
        if (gzip)
            write_gzip(path, c.text);
        else
            write_file(path, c.text);
        testing::internal::CaptureStderr();
        bamHeaderPtr h(sam_header_read2(path.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        if (c.null_result) {
            EXPECT_EQ(h, nullptr);
            // Moves on to the gzip pass; a return here would leave it untested for the cases that
            // expect null.
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(targets(h.get()), c.refs);
        EXPECT_EQ(h->l_text, 0u);
        // Looking each name up again shows that the name hash was built and agrees with the array
        // order.
        for (int i = 0; i < h->n_targets; ++i) EXPECT_EQ(bam_get_tid(h.get(), h->target_name[i]), i);
    }
}

INSTANTIATE_TEST_SUITE_P(SamReader, RefListTest, testing::ValuesIn(kRefListCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SamReader, RefListThatCannotBeOpened) {
    // A null path must give null, just like a path that does not exist.
    EXPECT_EQ(sam_header_read2(nullptr), nullptr);
    EXPECT_EQ(sam_header_read2("/nonexistent/ref.fai"), nullptr);
}

TEST(SamReader, RefListHeaderResolvesHeaderlessRecords) {
    TempDir dir;
    write_file(dir.file("ref.fai"), "chrA\t50\nchrB\t60\n");
    testing::internal::CaptureStderr();
    bamHeaderPtr h(sam_header_read2(dir.file("ref.fai").c_str()));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(h, nullptr);
    write_file(dir.file("a.sam"), "r\t0\tchrB\t5\t0\t2M\tchrA\t1\t0\tAC\tII\n");
    tamFilePtr fp(sam_open(dir.file("a.sam").c_str()));
    // The file has no "@" lines, so this header knows no references. It is read to keep the
    // header-then-records order, and the records are then read against h.
    bamHeaderPtr ignored(sam_header_read(fp.get()));
    bam1Ptr b(bam_init1());
    ASSERT_GE(sam_read1(fp.get(), h.get(), b.get()), 0);
    // Ids follow the list file, where chrA is 0 and chrB is 1, although the record names chrB
    // first.
    EXPECT_EQ(b->core.tid, 1);
    EXPECT_EQ(b->core.mtid, 0);
}

// Sets the text and its lengths and parses nothing, so the library lookup has to do the parsing
// itself.
bamHeaderPtr header_with_text(const std::string &text) {
    bamHeaderPtr h(bam_header_init());
    h->text = strdup(text.c_str());
    h->l_text = h->n_text = static_cast<uint32_t>(text.size());
    return h;
}

// The aux string holds encoded tag bytes, not SAM text; the record's other fields keep the
// BamFields defaults.
bam1Ptr record_with_aux(const std::string &aux) {
    BamFields f;
    f.aux = aux;
    return make_bam(f);
}

TEST(BamLibrary, LibraryOfReadGroup) {
    bamHeaderPtr h = header_with_text("@RG\tID:g1\tLB:libA\n@RG\tID:g2\tSM:x\n@RG\tID:g3\tLB:libC\n");
    // In the last case NM comes before RG, so the search must step over a tag of another size to
    // reach the group.
    struct {
        std::string aux;
        const char *lib;
    } cases[] = {
        {aux_str("RG", 'Z', "g1"), "libA"},
        {aux_str("RG", 'Z', "g3"), "libC"},
        {aux_str("RG", 'Z', "g2"), nullptr},  // group without LB
        {aux_str("RG", 'Z', "gX"), nullptr},  // unknown group
        {aux_str("XX", 'Z', "g1"), nullptr},  // no RG tag
        {aux_str("RG", 'H', "01"), nullptr},  // RG of another type names no group
        {aux_num("NM", 'C', uint8_t(1)) + aux_str("RG", 'Z', "g3"), "libC"},
    };
    // All cases share one header, so later lookups run against what earlier ones left stored in
    // it.
    for (const auto &c : cases) {
        bam1Ptr b = record_with_aux(c.aux);
        const char *lib = bam_get_library(h.get(), b.get());
        if (c.lib)
            EXPECT_STREQ(lib, c.lib);
        else
            EXPECT_EQ(lib, nullptr) << lib;
    }
    // The lookups fill these two fields: the parsed dictionary and the table from read group to
    // library.
    EXPECT_NE(h->dict, nullptr);
    EXPECT_NE(h->rg2lib, nullptr);
}

TEST(BamLibrary, BadHeaderIsParsedOnce) {
    bamHeaderPtr h = header_with_text("@RG\tID:g1\tLB:libA\nbroken\n");
    bam1Ptr b = record_with_aux(aux_str("RG", 'Z', "g1"));
    testing::internal::CaptureStderr();
    // Three lookups may print the parse error just once, so the failure has to be remembered in
    // the header. Parsing again on each call would repeat the message three times. The valid @RG
    // line gives no library either, because the broken line fails the whole text.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bam_get_library(h.get(), b.get()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[sam_header_line_parse] expected '@', got [broken]\n");
}

TEST(BamLibrary, HeaderWithoutText) {
    bamHeaderPtr h(bam_header_init());
    bam1Ptr b = record_with_aux(aux_str("RG", 'Z', "g1"));
    // With no header text there is no group to find, so the result is null even though the record
    // carries an RG tag.
    EXPECT_EQ(bam_get_library(h.get(), b.get()), nullptr);
}

}  // namespace
