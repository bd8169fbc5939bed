// End-to-end tests of `alnkit depad`: padded alignments as SAM text, with
// embedded reference records or a padded FASTA, rewritten against the
// unpadded reference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run.h"

namespace {

// chr1 is AC**GT padded (ACGT unpadded), chr2 is A-CG (ACG).
const std::string kHeader = "@HD\tVN:1.4\n@SQ\tSN:chr1\tLN:6\n@SQ\tSN:chr2\tLN:4\n@CO\tpadded\n";
const std::string kFasta = ">chr1\nAC**GT\n>chr2\nA-CG\n";
const std::string kEmbedded = "chr1\t0\tchr1\t1\t255\t2M2D2M\t*\t0\t0\tACGT\t*\n";

// The record lines (header dropped) of SAM text.
std::string records_of(const std::string &sam) {
    std::string out;
    size_t p = 0;
    while (p < sam.size()) {
        size_t nl = sam.find('\n', p);
        if (nl == std::string::npos) nl = sam.size() - 1;
        if (sam[p] != '@') out += sam.substr(p, nl + 1 - p);
        p = nl + 1;
    }
    return out;
}

std::string header_of(const std::string &sam) { return sam.substr(0, sam.size() - records_of(sam).size()); }

class DepadTest : public ::testing::Test {
protected:
    std::string sam(const std::string &records) {
        const std::string path = dir_.file("in.sam");
        write_file(path, kHeader + records);
        return path;
    }
    std::string fasta() {
        const std::string path = dir_.file("ref.fa");
        write_file(path, kFasta);
        return path;
    }
    TempDir dir_;
};

struct ReadCase {
    const char *name;
    std::string in;   // the read as SAM fields after the name
    std::string out;  // the same fields after unpadding
};

TEST_F(DepadTest, ReadsAgainstAnEmbeddedReference) {
    const std::vector<ReadCase> cases = {
        // A read spanning the gaps has its extra bases as an insertion.
        {"spans_gaps", "0\tchr1\t1\t60\t6M\t*\t0\t0\tACTTGT\tIIIIII",
         "0\tchr1\t1\t60\t2M2I2M\t*\t0\t0\tACTTGT\tIIIIII"},
        // Deleted over the gaps: the pads vanish and the matches join.
        {"pads_removed", "0\tchr1\t2\t60\t1M2D1M\t*\t0\t0\tCG\tII", "0\tchr1\t2\t60\t2M\t*\t0\t0\tCG\tII"},
        // Clips stay where they were, around bases that fall in the gaps.
        {"clips_kept", "0\tchr1\t3\t60\t2H1S2M1S3H\t*\t0\t0\tGTTA\tIIII",
         "0\tchr1\t3\t60\t2H1S2I1S3H\t*\t0\t0\tGTTA\tIIII"},
        {"soft_clips", "16\tchr1\t4\t60\t2S3M\t*\t0\t0\tAATGT\tIIIII",
         "16\tchr1\t3\t60\t2S1P1I2M\t*\t0\t0\tAATGT\tIIIII"},
        // A base on the reference opposite a read gap is a deletion, a gap
        // opposite a gap a pad.
        {"deletion_and_pad", "0\tchr1\t2\t60\t2M2D1M\t*\t0\t0\tCTT\tIII",
         "0\tchr1\t2\t60\t1M1I1P1D1M\t*\t0\t0\tCTT\tIII"},
        // The mate on the same reference moves with the map.
        {"mate_mapped", "99\tchr1\t5\t60\t2M\t=\t4\t10\tGT\tII", "99\tchr1\t3\t60\t2M\t=\t3\t10\tGT\tII"},
        {"mate_cleared", "1\tchr1\t5\t60\t2M\t=\t0\t0\tGT\tII", "1\tchr1\t3\t60\t2M\t*\t0\t0\tGT\tII"},
        {"without_cigar", "4\t*\t0\t0\t*\t*\t0\t0\tAC\tII", "4\t*\t0\t0\t*\t*\t0\t0\tAC\tII"},
    };
    std::string in, expected = "chr1\t0\tchr1\t1\t255\t4M\t*\t0\t0\tACGT\t*\n";
    for (const auto &c : cases) {
        in += std::string(c.name) + "\t" + c.in + "\n";
        expected += std::string(c.name) + "\t" + c.out + "\n";
    }
    const RunResult r = run_alnkit({"depad", "-S", "-s", sam(kEmbedded + in)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records_of(r.out), expected);
    // Without a FASTA file the lengths stay padded, with a warning.
    EXPECT_EQ(header_of(r.out), kHeader);
    EXPECT_NE(r.err.find("[depad] Warning - reference lengths will not be corrected without FASTA reference\n"),
              std::string::npos);
}

TEST_F(DepadTest, LeadingPadsBeforeAnInsertion) {
    // Three gaps; a read starting in the third after two gaps gets 2P.
    const std::string header = "@SQ\tSN:c\tLN:7\n";
    const std::string text = header + "c\t0\tc\t1\t255\t2M3D2M\t*\t0\t0\tACGT\t*\n" +
                             "r\t0\tc\t5\t60\t3M\t*\t0\t0\tTGT\tIII\n";
    write_file(dir_.file("g.sam"), text);
    const RunResult r = run_alnkit({"depad", "-S", "-s", dir_.file("g.sam")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records_of(r.out), "c\t0\tc\t1\t255\t4M\t*\t0\t0\tACGT\t*\nr\t0\tc\t3\t60\t2P1I2M\t*\t0\t0\tTGT\tIII\n");
}

TEST_F(DepadTest, FastaCorrectsTheHeaderAndServesEveryReference) {
    // No embedded records: both references come from the FASTA, and a mate
    // on the other reference is mapped through that reference's gaps.
    const std::string reads = "a\t65\tchr1\t1\t60\t6M\tchr2\t3\t0\tACTTGT\tIIIIII\n"
                              "b\t129\tchr2\t3\t60\t2M\tchr1\t5\t0\tCG\tII\n";
    const std::string fa = fasta();
    for (const bool bam_out : {false, true}) {
        SCOPED_TRACE(bam_out ? "BAM" : "SAM");
        const std::string out = dir_.file(bam_out ? "o.bam" : "o.sam");
        RunResult r = run_alnkit({"depad", "-S", bam_out ? "-1" : "-s", "-T", fa, "-o", out, sam(reads)});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string text = read_file(out);
        if (bam_out) {
            r = run_alnkit({"view", "-h", out});
            ASSERT_EQ(r.status, 0) << r.err;
            text = r.out;
        }
        EXPECT_EQ(records_of(text), "a\t65\tchr1\t1\t60\t2M2I2M\tchr2\t2\t0\tACTTGT\tIIIIII\n"
                                    "b\t129\tchr2\t2\t60\t2M\tchr1\t3\t0\tCG\tII\n");
        // The @SQ lines of the text go; the reference list has the real lengths.
        EXPECT_EQ(header_of(text), "@HD\tVN:1.4\n@CO\tpadded\n@SQ\tSN:chr1\tLN:4\n@SQ\tSN:chr2\tLN:3\n");
    }
}

TEST_F(DepadTest, BamInputAndOutput) {
    const std::string bam = dir_.file("in.bam");
    RunResult r = run_alnkit({"view", "-S", "-b", "-o", bam, sam(kEmbedded + "x\t0\tchr1\t1\t60\t6M\t*\t0\t0\tACTTGT\tIIIIII\n")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = dir_.file("out.bam");
    r = run_alnkit({"depad", "-o", out, bam});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_alnkit({"view", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "chr1\t0\tchr1\t1\t255\t4M\t*\t0\t0\tACGT\t*\nx\t0\tchr1\t1\t60\t2M2I2M\t*\t0\t0\tACTTGT\tIIIIII\n");
    // The bin follows the new extent: an index built on the output finds it.
    ASSERT_EQ(run_alnkit({"index", out}).status, 0);
    r = run_alnkit({"view", out, "chr1:4-4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), records_of(r.out).size());
    EXPECT_NE(r.out.find("x\t0\tchr1\t1"), std::string::npos);
}

struct ErrorCase {
    const char *name;
    std::string records;
    bool with_fasta;
    std::string message;
};

TEST_F(DepadTest, ConversionErrors) {
    const std::vector<ErrorCase> cases = {
        {"mate_elsewhere_without_fasta", kEmbedded + "m\t1\tchr1\t1\t60\t2M\tchr2\t1\t0\tAC\tII\n", false,
         "[depad] ERROR: Needed reference chr2 sequence for mate (and no FASTA file)\n"},
        {"no_embedded_reference", "r\t0\tchr2\t1\t60\t2M\t*\t0\t0\tAC\tII\n", false,
         "[depad] ERROR: Missing chr2 embedded reference sequence (and no FASTA file)\n"},
        {"cigar_without_rname", "r\t4\t*\t0\t0\t2M\t*\t0\t0\tAC\tII\n", false,
         "[depad] ERROR: Read 'r' has CIGAR but no RNAME\n"},
        {"embedded_length", "chr1\t0\tchr1\t1\t255\t2M1D2M\t*\t0\t0\tACGT\t*\n", false,
         "[depad] ERROR: (Padded) length of 'chr1' is 6 in BAM header, but 5 in embedded reference\n"},
        {"embedded_differs_from_fasta", "chr1\t0\tchr1\t1\t255\t2M2D2M\t*\t0\t0\tAGGT\t*\n", true,
         "[depad] ERROR: Embedded sequence and reference FASTA don't match for chr1 base 2, 'G' vs 'C'\n"},
        // Operations the unpadding cannot express stop the run instead of
        // giving a record whose bases no longer match its CIGAR.
        {"insertion", kEmbedded + "r\t0\tchr1\t1\t60\t1M1I1M\t*\t0\t0\tACC\tIII\n", false,
         "[depad] ERROR: Didn't expect CIGAR op I in read r\n"},
        {"skip", kEmbedded + "r\t0\tchr1\t1\t60\t1M2N1M\t*\t0\t0\tAC\tII\n", false,
         "[depad] ERROR: Didn't expect CIGAR op N in read r\n"},
        {"past_the_end", kEmbedded + "r\t0\tchr1\t5\t60\t4M\t*\t0\t0\tGTAA\tIIII\n", false,
         "[depad] ERROR: Read 'r' lies outside its padded reference 'chr1'\n"},
        {"mate_past_the_end", kEmbedded + "r\t1\tchr1\t1\t60\t2M\t=\t9\t0\tAC\tII\n", false,
         "[depad] ERROR: Mate of read 'r' lies outside its padded reference 'chr1'\n"},
    };
    const std::string fa = fasta();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"depad", "-S", "-s"};
        if (c.with_fasta) args.insert(args.end(), {"-T", fa});
        args.push_back(sam(c.records));
        const RunResult r = run_alnkit(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(DepadTest, FastaThatDoesNotFitTheHeader) {
    write_file(dir_.file("bad.fa"), ">chr1\nAC*=GT\n>chr2\nACG\n");
    const RunResult r = run_alnkit({"depad", "-S", "-s", "-T", dir_.file("bad.fa"), sam("")});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("[depad] ERROR: Invalid character = (ASCII 61) in FASTA sequence 'chr1'\n"), std::string::npos);
    EXPECT_NE(r.err.find("[depad] ERROR: FASTA sequence 'chr2' length 3, expected 4\n"), std::string::npos);
    EXPECT_NE(r.err.find("[depad] ERROR getting unpadded length of 'chr2', padded length 4\n"), std::string::npos);
    // Lengths that cannot be corrected stay padded.
    EXPECT_EQ(r.out, "@HD\tVN:1.4\n@CO\tpadded\n@SQ\tSN:chr1\tLN:6\n@SQ\tSN:chr2\tLN:4\n");
}

TEST_F(DepadTest, CommandLineAndFileErrors) {
    const std::string in = sam(kEmbedded);
    RunResult r = run_alnkit({"depad"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Usage:   alnkit depad <in.bam>\n"), std::string::npos);
    EXPECT_EQ(r.err.find("Notes:"), std::string::npos);
    r = run_alnkit({"depad", "-?"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Notes:\n\n  1. Requires embedded reference sequences"), std::string::npos);

    r = run_alnkit({"depad", "-S", "-s", "-u", in});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");

    r = run_alnkit({"depad", dir_.file("absent.bam")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[depad] failed to open \""), std::string::npos);

    // Writing over the input would destroy it before it is read.
    const std::string before = read_file(in);
    r = run_alnkit({"depad", "-S", "-s", "-o", in, in});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(in), before);

    r = run_alnkit({"depad", "-S", "-s", "-o", "/dev/full", in});
    EXPECT_EQ(r.status, 1);
}

TEST_F(DepadTest, TruncatedBamInput) {
    const std::string bam = dir_.file("in.bam");
    std::string reads = kEmbedded;
    for (int i = 0; i < 3000; ++i) reads += "r" + std::to_string(i) + "\t0\tchr1\t1\t60\t6M\t*\t0\t0\tACTTGT\tIIIIII\n";
    ASSERT_EQ(run_alnkit({"view", "-S", "-b", "-u", "-o", bam, sam(reads)}).status, 0);
    const std::string whole = read_file(bam);
    write_file(bam, whole.substr(0, whole.size() / 2));
    const RunResult r = run_alnkit({"depad", "-s", bam});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[depad] truncated file.\n"), std::string::npos);
}

}  // namespace
