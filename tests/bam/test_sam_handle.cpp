/*
 * Tests the handle that reads and writes SAM and BAM through one interface: samopen picks format
 * and direction from the mode letters, samread and samwrite move single records, and samclose
 * reports the final result. Most tests write a file in a temporary directory, then compare its
 * bytes or read it back. Others check failures, such as bad modes, unusable headers, full devices,
 * closed pipes and reference ids outside the header. Because output is buffered, a writer's result
 * is complete only once samclose has returned, and the tests check that value.
 */
#include "bam/sam.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bam/aux_bytes.h"
#include "bam/sam_format.h"
#include "io/bgzf_fixture.h"
#include "support/bam_fixture.h"
#include "support/run.h"
#include "support/verbosity.h"

namespace {

const std::string kText = "@HD\tVN:1.0\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:2000\n";
// The same two references that the @SQ lines of kText name, so text and list agree.
const std::vector<RefSeq> kRefs = {{"chr1", 1000}, {"chr2", 2000}};

// The two records of most cases, and their SAM lines per flag rendering.
std::vector<bam1Ptr> two_records() {
    // One mapped pair member with a tag, and one unmapped record without qualities.
    std::vector<bam1Ptr> v;
    v.push_back(make_bam("r1", 99, 0, 99, 60, "5M", 0, 199, 105, "ACGTN", "IIIII", aux_i("NM", 1)));
    v.push_back(make_bam("r2", 0x204, -1, -1, 0, "*", -1, -1, 0, "AC", "*"));
    return v;
}
// The second record's flag 0x204 is 512 + 4 = 516 in decimal.
const std::string kDec = "r1\t99\tchr1\t100\t60\t5M\t=\t200\t105\tACGTN\tIIIII\tNM:i:1\n"
                         "r2\t516\t*\t0\t0\t*\t*\t0\t0\tAC\t*\n";
const std::string kHex = "r1\t0x63\tchr1\t100\t60\t5M\t=\t200\t105\tACGTN\tIIIII\tNM:i:1\n"
                         "r2\t0x204\t*\t0\t0\t*\t*\t0\t0\tAC\t*\n";
// 0x63 is 0x1, 0x2, 0x20 and 0x40, giving "pPR1"; 0x204 is 0x4 and 0x200, giving "uf".
const std::string kLetters = "r1\tpPR1\tchr1\t100\t60\t5M\t=\t200\t105\tACGTN\tIIIII\tNM:i:1\n"
                             "r2\tuf\t*\t0\t0\t*\t*\t0\t0\tAC\t*\n";

// Writes the records through a handle opened with `mode`; every write must
// succeed and the close must report no error.
void write_all(const std::string &fn, const char *mode, const bam_header_t *h, const std::vector<bam1Ptr> &recs) {
    // A failed ASSERT returns from this helper only, and the calling test goes on; the helper
    // returns void because ASSERT needs that.
    samfile_t *fp = samopen(fn.c_str(), mode, h);
    ASSERT_NE(fp, nullptr) << mode;
    for (const auto &b : recs) ASSERT_GT(samwrite(fp, b.get()), 0) << mode;
    ASSERT_EQ(samclose(fp), 0) << mode;
}

// The last field is the samread result that ended the loop, -1 at a normal end of file. An
// n_targets of -1 means that no header was obtained.
struct ReadBack {
    int n_targets = -1;
    std::string text;
    std::vector<std::string> names;  // reference names of the header
    std::vector<bam1Ptr> records;
    int last = 0;
};

ReadBack read_all(const std::string &fn, const char *mode, const char *ref_list = nullptr) {
    ReadBack r;
    samfile_ptr fp(samopen(fn.c_str(), mode, ref_list));
    EXPECT_NE(fp, nullptr) << mode;
    if (!fp) return r;
    EXPECT_NE(fp->header, nullptr);
    if (!fp->header) return r;
    r.n_targets = fp->header->n_targets;
    // The length comes from l_text and not from a search for a NUL, so bytes behind an embedded
    // NUL would show up in the comparison.
    r.text.assign(fp->header->text ? fp->header->text : "", fp->header->l_text);
    for (int i = 0; i < fp->header->n_targets; ++i) r.names.emplace_back(fp->header->target_name[i]);
    for (;;) {
        // A new record for each read, because a record that was read successfully is moved into
        // the result.
        bam1Ptr b(bam_init1());
        r.last = samread(fp.get(), b.get());
        if (r.last < 0) break;
        r.records.push_back(std::move(b));
    }
    return r;
}

// A record's SAM line under the given header, for comparing records.
std::string line_of(const bam_header_t *h, const bam1_t *b) {
    // Two records count as equal if their SAM lines are equal, which avoids comparing their memory
    // layout.
    KString ks;
    EXPECT_GE(bam_format1_ks(h, b, BAM_OFDEC, &ks), 0);
    return ks.ks.s ? ks.ks.s : "";
}

// The test framework builds a new fixture object for each test, so one test may free the header or
// move records out without affecting the next.
class SamHandleTest : public ::testing::Test {
protected:
    TempDir dir;
    bamHeaderPtr header = make_header(kRefs, kText);
    std::vector<bam1Ptr> records = two_records();
};

struct SamWriteCase {
    const char *mode;
    std::string expected;
};

TEST_F(SamHandleTest, SamOutputFollowsTheModeLetters) {
    // The order of the letters does not matter: X wins over x in both "xX" and "Xx", and h adds
    // the header from either side of w.
    const std::vector<SamWriteCase> cases = {
        {"w", kDec},
        {"wh", kText + kDec},
        {"hw", kText + kDec},
        {"wx", kHex},
        {"wX", kLetters},
        {"wxX", kLetters},
        {"wXx", kLetters},
        {"whx", kText + kHex},
        {"wu", kDec},   // u and digits only matter for BAM
        {"w9", kDec},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // The same path is used for each mode, so the comparison also shows that opening for
        // writing discards the old content.
        const std::string fn = dir.file("out.sam");
        write_all(fn, c.mode, header.get(), records);
        EXPECT_EQ(read_file(fn), c.expected);
    }
}

struct BamWriteCase {
    const char *mode;
    int level;  // compression level the BGZF writer is given; -1 = default
};

// Deflate block type of the first deflate block of every BGZF block:
// 0 means stored (uncompressed).
std::vector<int> deflate_types(const std::string &file) {
    std::vector<int> types;
    // Blocks without data, such as the end-of-file marker, are left out. A BGZF block header takes
    // 18 bytes, so the byte at offset 18 begins the deflate data. Its lowest bit marks the last
    // deflate block and the next two hold the type, hence the shift by one and the mask 3. A byte
    // of 0x01 gives 0, stored.
    for (const auto &blk : bgzf_test::parse_blocks(file))
        if (blk.isize > 0) types.push_back(static_cast<unsigned char>(file[blk.offset + 18]) >> 1 & 3);
    return types;
}

TEST_F(SamHandleTest, BamOutputLevelsAndContent) {
    // The first digit is the level, so "wb35" means 3. The letter u gives 0 even next to a digit,
    // and h and X change nothing for BAM.
    const std::vector<BamWriteCase> cases = {
        {"wb", -1}, {"bw", -1}, {"wb9", 9}, {"w1b", 1}, {"wb35", 3}, {"wbu", 0},
        {"wb5u", 0}, {"wb0", 0}, {"wbh", -1}, {"wbX", -1},
    };
    const std::string ref_fn = dir.file("ref.bam");
    ASSERT_TRUE(write_bam(ref_fn, header.get(), {records[0].get(), records[1].get()}));
    // The levels produce different compressed bytes, so the files are compared by their unpacked
    // content.
    const std::string expected = bgzf_test::gunzip(read_file(ref_fn));
    ASSERT_EQ(expected.compare(0, 4, "BAM\1"), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string fn = dir.file("out.bam");
        samfile_t *fp = samopen(fn.c_str(), c.mode, header.get());
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(fp->type, TYPE_BAM);
        EXPECT_EQ(fp->x.bam->compress_level, c.level);
        for (const auto &b : records) EXPECT_GT(samwrite(fp, b.get()), 0);
        ASSERT_EQ(samclose(fp), 0);
        const std::string file = read_file(fn);
        EXPECT_EQ(bgzf_test::gunzip(file), expected);
        const std::vector<int> types = deflate_types(file);
        ASSERT_FALSE(types.empty());
        // At level 0 the data must be in stored blocks; at any other level a stored block would
        // mean that the level was not applied.
        for (int t : types) {
            if (c.level == 0) EXPECT_EQ(t, 0);
            else EXPECT_NE(t, 0);
        }
    }
}

TEST_F(SamHandleTest, WriterCopiesTheHeader) {
    const std::string fn = dir.file("out.bam");
    samfile_t *fp = samopen(fn.c_str(), "wb", header.get());
    ASSERT_NE(fp, nullptr);
    // A different address shows that the handle does not merely keep the caller's pointer.
    EXPECT_NE(fp->header, header.get());
    header.reset();  // the caller's header may go away before the handle
    ASSERT_EQ(fp->header->n_targets, 2);
    EXPECT_STREQ(fp->header->target_name[1], "chr2");
    ASSERT_EQ(samclose(fp), 0);
    // Reading the file back shows that names and text were complete in the copy, not just the
    // fields checked above.
    ReadBack r = read_all(fn, "rb");
    EXPECT_EQ(r.names, (std::vector<std::string>{"chr1", "chr2"}));
    EXPECT_EQ(r.text, kText);
}

TEST_F(SamHandleTest, ReadsBamWhateverTheLetterOrder) {
    const std::string fn = dir.file("in.bam");
    ASSERT_TRUE(write_bam(fn, header.get(), {records[0].get(), records[1].get()}));
    // With both r and w in the mode, as in "rwb", the file is opened for reading.
    for (const char *mode : {"rb", "br", "rwb"}) {
        SCOPED_TRACE(mode);
        ReadBack r = read_all(fn, mode);
        EXPECT_EQ(r.names, (std::vector<std::string>{"chr1", "chr2"}));
        EXPECT_EQ(r.text, kText);
        ASSERT_EQ(r.records.size(), 2u);
        EXPECT_EQ(r.last, -1);
        for (size_t i = 0; i < 2; ++i) EXPECT_EQ(line_of(header.get(), r.records[i].get()), line_of(header.get(), records[i].get()));
    }
}

// A null list means that no reference list is passed, while an empty string means a list file with
// nothing in it. The stderr text must match exactly.
struct SamReadCase {
    const char *what;
    std::string sam;
    const char *list;  // reference-list file contents, or null for none
    int verbose;
    std::vector<std::string> names;
    std::string text;
    std::string stderr_text;
    std::vector<std::string> lines;  // records as written back in decimal
};

TEST_F(SamHandleTest, ReadsSamWithAndWithoutHeader) {
    const std::string unmapped = "u1\t4\t*\t0\t0\t*\t*\t0\t0\tACG\tIII\n";
    const std::string mapped = "m1\t0\tchr2\t5\t9\t3M\t*\t0\t0\tACG\tIII\n";
    const std::string list = "chr1\t1000\nchr2\t2000\n";
    // The list is consulted only if the header has no references, and the @ lines are kept as text
    // either way. The count messages are expected at verbosity 2, the note about missing @SQ lines
    // already at 1, and nothing at 0.
    const std::vector<SamReadCase> cases = {
        {"header with references", kText + mapped, nullptr, 2, {"chr1", "chr2"}, kText,
         "[samopen] SAM header is present: 2 sequences.\n", {mapped}},
        {"the list is not used when the header has references", kText + mapped, "chrX\t5\n", 2, {"chr1", "chr2"},
         kText, "[samopen] SAM header is present: 2 sequences.\n", {mapped}},
        {"quiet at verbosity 1", kText + mapped, nullptr, 1, {"chr1", "chr2"}, kText, "", {mapped}},
        {"no header", unmapped, nullptr, 2, {}, "", "[samopen] no @SQ lines in the header.\n", {unmapped}},
        {"no header, silent at verbosity 0", unmapped, nullptr, 0, {}, "", "", {unmapped}},
        {"header without @SQ lines", "@HD\tVN:1.0\n" + unmapped, nullptr, 1, {}, "@HD\tVN:1.0\n",
         "[samopen] no @SQ lines in the header.\n", {unmapped}},
        {"reference list, no header", mapped, list.c_str(), 2, {"chr1", "chr2"}, "",
         "[sam_header_read2] 2 sequences loaded.\n", {mapped}},
        {"reference list keeps the @ lines", "@HD\tVN:1.0\n@CO\tnote\n" + mapped, list.c_str(), 2,
         {"chr1", "chr2"}, "@HD\tVN:1.0\n@CO\tnote\n", "[sam_header_read2] 2 sequences loaded.\n", {mapped}},
        {"empty reference list", "@CO\tc\n" + unmapped, "", 2, {}, "@CO\tc\n",
         "[sam_header_read2] 0 sequences loaded.\n[samopen] no @SQ lines in the header.\n", {unmapped}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fn = dir.file("in.sam");
        write_file(fn, c.sam);
        // Declared outside the if block because its characters are still needed when the file is
        // opened below.
        std::string list_fn;
        if (c.list) {
            list_fn = dir.file("refs.txt");
            write_file(list_fn, c.list);
        }
        Verbosity v(c.verbose);
        testing::internal::CaptureStderr();
        ReadBack r = read_all(fn, "r", c.list ? list_fn.c_str() : nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
        EXPECT_EQ(r.names, c.names);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.last, -1);
        ASSERT_EQ(r.records.size(), c.lines.size());
        // A fixed header prints the records, so a mapped line comes out as "chr2" only if reading
        // gave it id 1.
        const bamHeaderPtr h = make_header({{"chr1", 1000}, {"chr2", 2000}});
        for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(line_of(h.get(), r.records[i].get()) + "\n", c.lines[i]);
    }
}

TEST_F(SamHandleTest, OpenFailuresGiveNull) {
    write_file(dir.file("in.sam"), kText);
    // The name chr1 occurs twice, which makes the list unusable as a set of references.
    write_file(dir.file("dup.txt"), "chr1\t5\nchr1\t6\n");
    // Captured to keep the test output quiet; the wording of these messages is not checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(samopen(dir.file("missing.sam").c_str(), "r", nullptr), nullptr);
    EXPECT_EQ(samopen(dir.file("missing.bam").c_str(), "rb", nullptr), nullptr);
    EXPECT_EQ(samopen(dir.file("no/such/dir.sam").c_str(), "w", header.get()), nullptr);
    EXPECT_EQ(samopen(dir.file("no/such/dir.bam").c_str(), "wb", header.get()), nullptr);
    // The letter b alone gives a format but no direction.
    EXPECT_EQ(samopen(dir.file("in.sam").c_str(), "b", nullptr), nullptr);  // neither r nor w
    EXPECT_EQ(samopen(dir.file("in.sam").c_str(), "", nullptr), nullptr);
    // A header-less SAM whose reference list cannot be used.
    write_file(dir.file("bare.sam"), "u\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n");
    EXPECT_EQ(samopen(dir.file("bare.sam").c_str(), "r", dir.file("missing.txt").c_str()), nullptr);
    EXPECT_EQ(samopen(dir.file("bare.sam").c_str(), "r", dir.file("dup.txt").c_str()), nullptr);
    testing::internal::GetCapturedStderr();
}

TEST_F(SamHandleTest, BamReaderWithBadHeaderHasNullHeader) {
    // The two files fail at different stages: the first is not compressed at all, while the second
    // unpacks correctly but does not begin with the BAM magic.
    write_file(dir.file("plain.bam"), "not a bam file at all\n");
    bgzf_test::write_bgzf(dir.file("nobam.bam"), "w", "XYZ\1garbage");
    for (const char *name : {"plain.bam", "nobam.bam"}) {
        testing::internal::CaptureStderr();
        samfile_ptr fp(samopen(dir.file(name).c_str(), "rb", nullptr));
        testing::internal::GetCapturedStderr();
        // The open itself succeeds here, so a caller has to check the header as well as the handle
        // before using it.
        ASSERT_NE(fp, nullptr) << name;
        EXPECT_EQ(fp->header, nullptr) << name;
    }
}

TEST_F(SamHandleTest, DirectionMisuse) {
    const std::string fn = dir.file("x.sam");
    bam1Ptr b(bam_init1());
    // A null handle is an error for reading and writing, but closing one counts as success.
    EXPECT_EQ(samread(nullptr, b.get()), -1);
    EXPECT_EQ(samwrite(nullptr, records[0].get()), -1);
    EXPECT_EQ(samclose(nullptr), 0);
    for (const char *mode : {"w", "wb"}) {
        samfile_t *w = samopen(fn.c_str(), mode, header.get());
        ASSERT_NE(w, nullptr);
        // Using the wrong direction returns -1 and leaves the handle usable, as the successful
        // close shows.
        EXPECT_EQ(samread(w, b.get()), -1) << mode;
        EXPECT_EQ(samclose(w), 0);
    }
    write_file(fn, kText + kDec);
    testing::internal::CaptureStderr();
    samfile_ptr r(samopen(fn.c_str(), "r", nullptr));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(samwrite(r.get(), records[0].get()), -1);
}

TEST_F(SamHandleTest, SamBamSamRoundTripKeepsEveryField) {
    // Many tag values do not fit a smaller type, such as -100000 for 16 bits or 4000000000 for
    // signed 32 bits, so a narrowed value would change the text. The fractions are exact in
    // binary. The first CIGAR covers 3 + 5 + 1 + 4 = 13 bases, as many as its sequence has.
    const std::string sam =
        "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:2000\n@RG\tID:g1\tSM:s\n@CO\tfree text\n"
        "r1\t99\tchr1\t100\t60\t3S5M1I2D4M2H\t=\t200\t113\tACGTACGTACGTN\tIIIIIIIIIIII#\tXA:A:x\tXc:i:-100\t"
        "Xs:i:-1000\tXi:i:-100000\tXC:i:200\tXS:i:60000\tXI:i:4000000000\tXf:f:3.5\tXd:d:2.25\t"
        "XZ:Z:hello world\tXH:H:1AE301\tBc:B:c,-1,2\tBC:B:C,1,255\tBs:B:s,-300,4\tBS:B:S,65000\t"
        "Bi:B:i,-70000,1\tBI:B:I,4000000000\tBf:B:f,1.5,-2\n"
        "r2\t147\tchr2\t50\t0\t10M\tchr1\t100\t-60\tAAAAACCCCC\t*\tRG:Z:g1\n"
        "r3\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*\n";
    const std::string in = dir.file("in.sam"), bam = dir.file("mid.bam"), out = dir.file("out.sam");
    write_file(in, sam);
    Verbosity quiet(0);
    {
        samfile_ptr r(samopen(in.c_str(), "r", nullptr));
        ASSERT_NE(r, nullptr);
        // The writer is a plain pointer closed by hand, because the result of samclose has to be
        // checked. The header it is given belongs to the reader.
        samfile_t *w = samopen(bam.c_str(), "wb", r->header);
        ASSERT_NE(w, nullptr);
        bam1Ptr b(bam_init1());
        int n = 0;
        // One record is reused for the whole loop, so leftovers from a longer record would show up
        // in the shorter ones after it.
        while (samread(r.get(), b.get()) >= 0) {
            ASSERT_GT(samwrite(w, b.get()), 0);
            ++n;
        }
        EXPECT_EQ(n, 3);
        ASSERT_EQ(samclose(w), 0);
    }
    {
        samfile_ptr r(samopen(bam.c_str(), "rb", nullptr));
        ASSERT_NE(r, nullptr);
        ASSERT_NE(r->header, nullptr);
        // The h is needed here; without it the output would lack the header lines and could not
        // equal the input.
        samfile_t *w = samopen(out.c_str(), "wh", r->header);
        ASSERT_NE(w, nullptr);
        bam1Ptr b(bam_init1());
        int ret;
        while ((ret = samread(r.get(), b.get())) >= 0) ASSERT_GT(samwrite(w, b.get()), 0);
        // -1 is the normal end of file; another negative result would also end the loop but must
        // not pass.
        EXPECT_EQ(ret, -1);
        ASSERT_EQ(samclose(w), 0);
    }
    EXPECT_EQ(read_file(out), sam);
}

// The expected_header field is what must stand before the record, which can differ from the text
// in the header.
struct HeaderCase {
    const char *what;
    std::string text;
    std::vector<RefSeq> refs;
    std::string expected_header;
    std::string stderr_text;
};

TEST_F(SamHandleTest, HeaderWrittenOnceWithSqCounting) {
    const std::string sq = "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:2000\n";
    // The outcome depends on how many @SQ lines the text has. As many as there are references: the
    // text is written as it is. None: lines made from the references follow it. One line for two
    // references: the text is left alone and a message is given. A missing final newline is
    // supplied, so that the next line does not run into the text.
    const std::vector<HeaderCase> cases = {
        {"empty text: lines from the references", "", kRefs, sq, ""},
        {"text without @SQ, no final newline", "@HD\tVN:1.0", kRefs, "@HD\tVN:1.0\n" + sq, ""},
        {"text with @SQ, no final newline", "@HD\tVN:1.0\n" + sq.substr(0, sq.size() - 1), kRefs,
         "@HD\tVN:1.0\n" + sq, ""},
        {"@SQ lines the dictionary parser rejects still count",
         "@SQ\t\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\t\tLN:2000\n", kRefs,
         "@SQ\t\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\t\tLN:2000\n", ""},
        {"CRLF header", "@HD\tVN:1.0\r\n@SQ\tSN:chr1\tLN:1000\r\n@SQ\tSN:chr2\tLN:2000\r\n", kRefs,
         "@HD\tVN:1.0\r\n@SQ\tSN:chr1\tLN:1000\r\n@SQ\tSN:chr2\tLN:2000\r\n", ""},
        {"@SQ-like type is not @SQ", "@SQX\tSN:chrZ\n", kRefs, "@SQX\tSN:chrZ\n" + sq, ""},
        {"inconsistent count: text unchanged", "@SQ\tSN:chr1\tLN:1000\n", kRefs, "@SQ\tSN:chr1\tLN:1000\n",
         "[samopen] inconsistent number of target sequences. Output the text header.\n"},
        {"NUL padding after the text", std::string("@CO\tx\n\0\0\0", 9), kRefs, "@CO\tx\n" + sq, ""},
        {"no references, no text", "", {}, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bamHeaderPtr h = make_header(c.refs, c.text);
        // Makes sure that the fixture kept the length, above all in the padded row: 6 characters
        // and 3 NULs are 9 bytes.
        ASSERT_EQ(h->l_text, c.text.size());
        const std::string fn = dir.file("h.sam");
        Verbosity v(1);
        testing::internal::CaptureStderr();
        std::vector<bam1Ptr> unmapped;
        // The record pointers can be moved but not copied, so the record is lent to a vector and
        // put back for the next row. It is the unmapped one, since the last row has no references
        // for a mapped record.
        unmapped.push_back(std::move(records[1]));
        write_all(fn, "wh", h.get(), unmapped);
        records[1] = std::move(unmapped[0]);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
        EXPECT_EQ(read_file(fn), c.expected_header + kDec.substr(kDec.find('\n') + 1));
    }
}

TEST_F(SamHandleTest, WriteFailuresReachTheCaller) {
    // Writes to /dev/full fail as if the disk were full; platforms without it skip the test.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Enough records to pass any stdio or BGZF buffer before the close.
    std::vector<bam1Ptr> many;
    for (int i = 0; i < 3000; ++i)
        many.push_back(make_bam("read" + std::to_string(i), 0, 0, i, 60, "20M", -1, -1, 0, std::string(20, 'A'),
                                std::string(20, 'I')));
    for (const char *mode : {"w", "wx", "wb", "wbu", "wb1"}) {
        // A single record can stay in the buffer until the close, which must then report the loss.
        // The large set also overruns the buffer while records are still being written.
        for (size_t n : {size_t(1), many.size()}) {
            SCOPED_TRACE(std::string(mode) + " records: " + std::to_string(n));
            samfile_t *fp = samopen("/dev/full", mode, header.get());
            ASSERT_NE(fp, nullptr);
            bool write_failed = false;
            // The loop goes on after a failure, so the close is also tested on a handle that has
            // already failed.
            for (size_t i = 0; i < n; ++i) write_failed |= samwrite(fp, many[i].get()) < 0;
            EXPECT_LT(samclose(fp), 0);
            // For BAM modes no failure is demanded before the close; for text modes at least one
            // samwrite must have reported it.
            if (n == many.size() && mode[1] != 'b') {
                EXPECT_TRUE(write_failed);
            }
        }
    }
    // A header that does not fit fails the open itself.
    EXPECT_EQ(samopen("/dev/full", "wh", header.get()), nullptr);
}

TEST_F(SamHandleTest, WritesToAClosedPipeReachTheCaller) {
    // With SIGPIPE ignored (as a pipeline stage may run), the lost output
    // must still show in the results.
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
    for (const char *mode : {"w", "wb"}) {
        SCOPED_TRACE(mode);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // With the read end closed, data sent to the pipe can no longer be delivered and the write
        // fails.
        close(fds[0]);
        // The test has a descriptor and samopen takes a path; this path names the open pipe.
        const std::string path = "/dev/fd/" + std::to_string(fds[1]);
        samfile_t *fp = samopen(path.c_str(), mode, header.get());
        close(fds[1]);  // the handle holds its own descriptor
        // Only a header write may fail as early as the open.
        if (std::strcmp(mode, "w") == 0) {
            ASSERT_NE(fp, nullptr);
        }
        if (fp) {
            // The results are ignored here, because so little data may still be buffered; the
            // close has to report the loss.
            for (const auto &b : records) samwrite(fp, b.get());
            EXPECT_LT(samclose(fp), 0);
        }
    }
    // The signal setting belongs to the whole process, so later tests need the old one back.
    sigaction(SIGPIPE, &saved, nullptr);
}

TEST_F(SamHandleTest, ReferenceIdsOutsideTheHeaderAreCorrupt) {
    struct Bad {
        int32_t tid, mtid;
    };
    // The header has two references, so 0, 1 and -1 for none are valid. The rows take the first id
    // past the end, values below -1 and a very large one, for the read as well as for its mate.
    const std::vector<Bad> bad = {{2, -1}, {0, 2}, {-2, -1}, {0, -7}, {1000000, 0}};
    const std::string fn = dir.file("o.sam");
    samfile_t *fp = samopen(fn.c_str(), "w", header.get());
    ASSERT_NE(fp, nullptr);
    for (const Bad &c : bad) {
        SCOPED_TRACE(std::to_string(c.tid) + "/" + std::to_string(c.mtid));
        bam1Ptr b = make_bam("bad", 0, c.tid, 5, 0, "*", c.mtid, 5, 0, "*", "*");
        Verbosity v(1);
        testing::internal::CaptureStderr();
        EXPECT_LT(samwrite(fp, b.get()), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[samwrite]"), std::string::npos);
        EXPECT_NE(err.find("bad"), std::string::npos);
    }
    // The same handle must still accept good records after the rejected ones, and the file
    // comparison below shows that the rejected ones left no partial line.
    for (const auto &b : records) EXPECT_GT(samwrite(fp, b.get()), 0);
    ASSERT_EQ(samclose(fp), 0);
    EXPECT_EQ(read_file(fn), kDec);

    // Without references every mapped record is corrupt.
    bamHeaderPtr empty = make_header({});
    fp = samopen(fn.c_str(), "w", empty.get());
    ASSERT_NE(fp, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_LT(samwrite(fp, records[0].get()), 0);
    testing::internal::GetCapturedStderr();
    // An unmapped record needs no reference, so it can be written even under an empty header.
    EXPECT_GT(samwrite(fp, records[1].get()), 0);
    ASSERT_EQ(samclose(fp), 0);
}

TEST_F(SamHandleTest, WriteResultIsLineLengthPlusNewline) {
    samfile_t *fp = samopen(dir.file("o.sam").c_str(), "w", header.get());
    ASSERT_NE(fp, nullptr);
    // The position of the newline plus one is the length of the first line with its newline; the
    // rest of the text is the second line.
    const size_t first_line = kDec.find('\n') + 1;
    EXPECT_EQ(samwrite(fp, records[0].get()), static_cast<int>(first_line));
    EXPECT_EQ(samwrite(fp, records[1].get()), static_cast<int>(kDec.size() - first_line));
    ASSERT_EQ(samclose(fp), 0);
}

TEST_F(SamHandleTest, ThreadsOnlyForBamWriters) {
    const std::string sam_in = dir.file("in.sam"), bam_in = dir.file("in.bam");
    write_file(sam_in, kText + kDec);
    ASSERT_TRUE(write_bam(bam_in, header.get(), {records[0].get(), records[1].get()}));
    EXPECT_EQ(samthreads(nullptr, 4, 256), -1);
    {
        samfile_t *w = samopen(dir.file("o.sam").c_str(), "w", header.get());
        ASSERT_NE(w, nullptr);
        // A refusal must not spoil the handle, which is why a record is written afterwards.
        EXPECT_EQ(samthreads(w, 4, 256), -1);
        EXPECT_GT(samwrite(w, records[0].get()), 0);
        ASSERT_EQ(samclose(w), 0);
        Verbosity quiet(0);
        for (const auto &[fn, mode] : {std::pair{sam_in, "r"}, std::pair{bam_in, "rb"}}) {
            samfile_ptr r(samopen(fn.c_str(), mode, nullptr));
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(samthreads(r.get(), 4, 256), -1) << mode;
            bam1Ptr b(bam_init1());
            EXPECT_GE(samread(r.get(), b.get()), 0) << mode;  // still reads
        }
    }
    // Many records through worker threads give the content of one thread.
    std::vector<bam1Ptr> many;
    for (int i = 0; i < 20000; ++i)
        many.push_back(make_bam("t" + std::to_string(i), 0, i % 2, i, 30, "8M", -1, -1, 0, "ACGTACGT", "IIIIIIII"));
    const std::string one = dir.file("one.bam"), four = dir.file("four.bam");
    write_all(one, "wb", header.get(), many);
    // Opened by hand and not through write_all, because samthreads has to be called between the
    // open and the first write.
    samfile_t *w = samopen(four.c_str(), "wb", header.get());
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(samthreads(w, 4, 16), 0);
    for (const auto &b : many) ASSERT_GT(samwrite(w, b.get()), 0);
    ASSERT_EQ(samclose(w), 0);
    // Unpacked content is compared, so the result does not depend on where the compressed blocks
    // begin and end, while a lost or reordered block would still show.
    EXPECT_EQ(bgzf_test::gunzip(read_file(four)), bgzf_test::gunzip(read_file(one)));
}

}  // namespace
