// End-to-end tests of `alnkit bam2fq` on BAM files built at test time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bam/bam.h"
#include "support/bam_fixture.h"
#include "support/run.h"

namespace {

const std::vector<RefSeq> kRefs = {{"chr1", 1000}};

// Uses EXPECT_TRUE because gtest's ASSERT macros need a function that returns void, so the path
// comes back even when the write failed. The file name is fixed, so a second call with the same
// directory targets the same file.
std::string write_records(const TempDir &dir, std::vector<bam1Ptr> recs) {
    const std::string path = dir.file("in.bam");
    EXPECT_TRUE(write_bam(path, kRefs, "", recs));
    return path;
}

// The CIGAR is derived from the sequence as one match over its whole length, so "ACGTN" gets "5M",
// while "*" stays "*". Lengths therefore agree without each test spelling them out.
bam1Ptr rec(const std::string &name, uint16_t flag, const std::string &seq, const std::string &qual) {
    return make_bam(name, flag, 0, 10, 30, seq == "*" ? "*" : std::to_string(seq.size()) + "M", -1, -1, 0, seq,
                    qual);
}

// seq and qual are given in the order the BAM record stores them. The expect_ fields hold what
// must be printed, after any reversal for the strand.
struct Case {
    const char *what;
    uint16_t flag;
    const char *seq;
    const char *qual;  // "*" = none
    const char *expect_suffix;
    const char *expect_seq;
    std::string expect_qual;
};

// Qualities 30..34 as text are "?@ABC"; reversed "CBA@?".
const Case kCases[] = {
    {"forward single", 0, "ACGTN", "?@ABC", "", "ACGTN", "?@ABC"},
    {"reverse: complement reversed, qualities reversed", BAM_FREVERSE, "ACGTN", "?@ABC", "", "NACGT", "CBA@?"},
    {"ambiguity codes complement pairwise", BAM_FREVERSE, "MRWSYKVHDB=", "IIIIIIIIIII", "", "=VHDBMRSWYK",
     "IIIIIIIIIII"},
    {"first mate", BAM_FPAIRED | BAM_FREAD1, "AC", "II", "/1", "AC", "II"},
    {"second mate on the reverse strand", BAM_FPAIRED | BAM_FREAD2 | BAM_FREVERSE, "AAC", "#$%", "/2", "GTT",
     "%$#"},
    {"both mate bits: no suffix", BAM_FREAD1 | BAM_FREAD2, "A", "I", "", "A", "I"},
    {"absent qualities print spaces", 0, "ACG", "*", "", "ACG", "   "},
};

// Each case gets its own directory, file and run, so the whole output can be compared exactly. A
// reverse-strand record is stored reverse complemented, and the output must undo that: AAC with
// #$% prints as GTT with %$#.
TEST(Bam2fqTest, RecordsBecomeFastqEntries) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<bam1Ptr> recs;
        recs.push_back(rec("read", c.flag, c.seq, c.qual));
        const std::string path = write_records(dir, std::move(recs));
        const RunResult r = run_alnkit({"bam2fq", path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("@read") + c.expect_suffix + "\n" + c.expect_seq + "\n+\n" + c.expect_qual +
                             "\n");
    }
}

// The file's bytes are passed as standard input, which the "-" argument selects. The second record
// shows that -n leaves strand handling alone: AC with I# still comes out as GT with #I.
TEST(Bam2fqTest, OptionNDropsMateSuffixesAndStdinIsRead) {
    TempDir dir;
    std::vector<bam1Ptr> recs;
    recs.push_back(rec("p", BAM_FPAIRED | BAM_FREAD1, "AC", "II"));
    recs.push_back(rec("p", BAM_FPAIRED | BAM_FREAD2 | BAM_FREVERSE, "AC", "I#"));
    const std::string path = write_records(dir, std::move(recs));
    const RunResult r = run_alnkit({"bam2fq", "-n", "-"}, read_file(path));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "@p\nAC\n+\nII\n@p\nGT\n+\n#I\n");
}

TEST(Bam2fqTest, NoFilteringOfUnmappedSecondaryOrFailedReads) {
    TempDir dir;
    std::vector<bam1Ptr> recs;
    const uint16_t flags[] = {BAM_FUNMAP, BAM_FSECONDARY, BAM_FQCFAIL, BAM_FDUP};
    // These records have no position and "*" as CIGAR, so sequence and qualities are all there is
    // to print.
    for (uint16_t f : flags) recs.push_back(make_bam("u", f, -1, -1, 0, "*", -1, -1, 0, "A", "I"));
    const RunResult r = run_alnkit({"bam2fq", write_records(dir, std::move(recs))});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected;
    // The count must match the number of entries in flags; a dropped record would make the output
    // shorter than this.
    for (int i = 0; i < 4; ++i) expected += "@u\nA\n+\nI\n";
    EXPECT_EQ(r.out, expected);
}

TEST(Bam2fqTest, UsageMissingInputAndFailures) {
    TempDir dir;
    const RunResult bare = run_alnkit({"bam2fq"});
    EXPECT_EQ(bare.status, 1);
    EXPECT_EQ(bare.err, "Usage: alnkit bam2fq <in.bam>\nOption: -@ INT   worker threads in all, inflating and formatting (1: none) [1]\n");
    const RunResult only_n = run_alnkit({"bam2fq", "-n"});
    EXPECT_EQ(only_n.status, 1);
    EXPECT_EQ(only_n.err, "Usage: alnkit bam2fq <in.bam>\nOption: -@ INT   worker threads in all, inflating and formatting (1: none) [1]\n");

    const RunResult missing = run_alnkit({"bam2fq", dir.file("nope.bam")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
}

TEST(Bam2fqTest, TruncatedInputAndFullDiskAreErrors) {
    TempDir dir;
    // Uncompressed blocks, so that the records span several of them and a
    // cut lands well after the header.
    std::vector<bam1Ptr> recs;
    for (int i = 0; i < 3000; ++i) recs.push_back(rec("r" + std::to_string(i), 0, "ACGTACGTAC", "IIIIIIIIII"));
    const std::string path = dir.file("in.bam");
    ASSERT_TRUE(write_bam(path, kRefs, "", recs, "w0"));

    const std::string bytes = read_file(path);
    const std::string cut = dir.file("cut.bam");
    // Multiplying before dividing keeps the four-fifths cut in integer arithmetic.
    write_file(cut, bytes.substr(0, bytes.size() * 4 / 5));
    const RunResult t = run_alnkit({"bam2fq", cut});
    EXPECT_EQ(t.status, 1);
    // Entries read before the cut are still printed, so only the status and the message tell that
    // the output is partial.
    EXPECT_NE(t.out, "");
    EXPECT_NE(t.err.find("[main_bam2fq] truncated file.\n"), std::string::npos) << t.err;

    // A shell is needed for the redirection to /dev/full, where every write fails for lack of
    // space. The input is the uncut file, so the failure comes from the output side.
    const RunResult full =
        run_program({"/bin/sh", "-c", std::string(ALNKIT_BIN) + " bam2fq " + path + " >/dev/full"});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("[main_bam2fq] fail to write"), std::string::npos) << full.err;
}

}  // namespace
