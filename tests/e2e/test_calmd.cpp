// End-to-end tests of `alnkit calmd`: MD and NM for every kind of CIGAR
// operation against a small FASTA made here, the reports of differing tags,
// the options that rewrite bases, qualities and tags, BAQ and capping,
// reads outside their reference, and refused, damaged and unwritable files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bam/bam.h"
#include "e2e/rewrite_fixture.h"
#include "support/bam_fixture.h"
#include "support/run.h"

namespace {

// chr1 has lower-case bases at 11-18 and Ns at 23-24 (1-based); chr3 is in
// the header but not in the FASTA.
const std::string kChr1 = "ACGTACCGGTaaccggttACGTNNACGTACGGTTAACCGG";
const std::string kChr2 = "ACGTACGTAC";
const std::string kHeader = "@SQ\tSN:chr1\tLN:40\n@SQ\tSN:chr2\tLN:10\n@SQ\tSN:chr3\tLN:100\n";

// An unpaired read; qualities all I unless given.
std::string rec(const std::string &name, int flag, const std::string &ref, int pos, const std::string &cigar,
                const std::string &seq, const std::string &tags = "", std::string qual = "") {
    if (qual.empty()) qual = seq == "*" ? "*" : std::string(seq.size(), 'I');
    return name + "\t" + std::to_string(flag) + "\t" + ref + "\t" + std::to_string(pos) + "\t60\t" + cigar +
           "\t*\t0\t0\t" + seq + "\t" + qual + (tags.empty() ? "" : "\t" + tags) + "\n";
}

// "mapq seq qual tags..." of each alignment line.
std::vector<std::string> rewritten(const std::string &sam) {
    std::vector<std::string> out;
    for (const std::string &l : sam_records(sam)) {
        const std::vector<std::string> f = sam_fields(l);
        std::string s = f[4] + " " + f[9] + " " + f[10];
        for (size_t i = 11; i < f.size(); ++i) s += " " + f[i];
        out.push_back(s);
    }
    return out;
}

class Calmd : public ::testing::Test {
protected:
    TempDir dir;
    std::string fasta = dir.file("ref.fa");

    void SetUp() override {
        write_file(fasta, ">chr1\n" + kChr1.substr(0, 25) + "\n" + kChr1.substr(25) + "\n>chr2\n" + kChr2 + "\n");
    }

    RunResult calmd(const std::vector<std::string> &opts, const std::string &records) {
        const std::string in = sam_to_bam(dir, "in", kHeader + records);
        std::vector<std::string> args = {"calmd"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(in);
        args.push_back(fasta);
        return run_alnkit(args);
    }
};

struct MdCase {
    const char *name;
    std::vector<std::string> opts;
    std::string records;
    std::vector<std::string> expected;  // "mapq seq qual tags..."
    std::vector<std::string> messages = {};  // lines starting "[bam_fillmd"
};

const MdCase kCases[] = {
    {"all_match", {}, rec("r", 0, "chr1", 1, "10M", "ACGTACCGGT"), {"60 ACGTACCGGT IIIIIIIIII NM:i:0 MD:Z:10"}},
    {"equal_bases", {"-e"}, rec("r", 0, "chr1", 1, "10M", "ACGTACCGGT"), {"60 ========== IIIIIIIIII NM:i:0 MD:Z:10"}},
    {"equal_bases_keep_mismatch", {"-e"}, rec("r", 0, "chr1", 1, "6M", "ACGTTC"),
     {"60 ====T= IIIIII NM:i:1 MD:Z:4A1"}},
    {"mismatch", {}, rec("r", 0, "chr1", 1, "10M", "ACGTTCCGGT"), {"60 ACGTTCCGGT IIIIIIIIII NM:i:1 MD:Z:4A5"}},
    // The reference's case is kept in MD; lower-case bases still match.
    {"lower_case_reference", {}, rec("r", 0, "chr1", 1, "16M", "ACGTACCGGTCACCGG"),
     {"60 ACGTACCGGTCACCGG IIIIIIIIIIIIIIII NM:i:1 MD:Z:10a5"}},
    {"deletion", {}, rec("r", 0, "chr1", 1, "5M2D5M", "ACGTAGGTAA"), {"60 ACGTAGGTAA IIIIIIIIII NM:i:2 MD:Z:5^CC5"}},
    {"insertion", {}, rec("r", 0, "chr1", 1, "3M1I3M", "ACGTTAC"), {"60 ACGTTAC IIIIIII NM:i:1 MD:Z:6"}},
    {"soft_clip", {}, rec("r", 0, "chr1", 1, "2S5M", "TTACGTA"), {"60 TTACGTA IIIIIII NM:i:0 MD:Z:5"}},
    {"first_base_mismatch", {}, rec("r", 0, "chr1", 1, "4M", "TCGT"), {"60 TCGT IIII NM:i:1 MD:Z:0A3"}},
    {"adjacent_mismatches", {}, rec("r", 0, "chr1", 1, "4M", "AGCT"), {"60 AGCT IIII NM:i:2 MD:Z:1C0G1"}},
    {"deletion_then_mismatch", {}, rec("r", 0, "chr1", 1, "2M1D2M", "ACAA"), {"60 ACAA IIII NM:i:2 MD:Z:2^G0T1"}},
    {"equal_and_diff_operations", {}, rec("r", 0, "chr1", 1, "4=1X5=", "ACGTTCCGGT"),
     {"60 ACGTTCCGGT IIIIIIIIII NM:i:1 MD:Z:4A5"}},
    // The matching run goes on across a skipped stretch.
    {"reference_skip", {}, rec("r", 0, "chr1", 1, "2M3N2M", "ACCC"), {"60 ACCC IIII NM:i:0 MD:Z:4"}},
    {"read_n_never_matches", {}, rec("r", 0, "chr1", 21, "4M", "GTNN"), {"60 GTNN IIII NM:i:2 MD:Z:2N0N0"}},
    {"read_equals_always_matches", {}, rec("r", 0, "chr1", 1, "4M", "A=GT"), {"60 A=GT IIII NM:i:0 MD:Z:4"}},
    // Only the part inside the reference counts.
    {"past_reference_end", {}, rec("r", 0, "chr2", 8, "6M", "TACAAA"), {"60 TACAAA IIIIII NM:i:0 MD:Z:3"}},
    {"starts_past_reference_end", {}, rec("r", 0, "chr2", 14, "2M2D2M", "ACGT"), {"60 ACGT IIII NM:i:0 MD:Z:0"}},
    {"case_only_difference", {}, rec("r", 0, "chr1", 1, "16M", "ACGTACCGGTCACCGG", "NM:i:1\tMD:Z:10A5"),
     {"60 ACGTACCGGTCACCGG IIIIIIIIIIIIIIII NM:i:1 MD:Z:10A5"}},
    // Differing tags are reported and replaced at the end of the record.
    {"different_tags", {}, rec("r", 0, "chr1", 1, "10M", "ACGTTCCGGT", "NM:i:5\tXX:i:1\tMD:Z:10"),
     {"60 ACGTTCCGGT IIIIIIIIII XX:i:1 NM:i:1 MD:Z:4A5"},
     {"[bam_fillmd1] different NM for read 'r': 5 -> 1", "[bam_fillmd1] different MD for read 'r': '10' -> '4A5'"}},
    // An unmapped read keeps its tags even when asked to drop them.
    {"unmapped_with_position", {"-d", "-q"}, rec("u", 4, "chr1", 1, "*", "ACGT", "XX:i:1", "#5?I"),
     {"60 ACGT #5?I XX:i:1"}},
    {"no_update_drop_and_coarsen", {"-N", "-d", "-q"},
     rec("r", 0, "chr1", 1, "5M", "ACGTT", "NM:i:5\tRG:Z:g\tXX:i:1", "#(5?I"), {"60 ACGTT #(<FP RG:Z:g"}},
    {"drop_without_rg", {"-d"}, rec("r", 0, "chr1", 1, "4M", "ACGT", "XX:i:1"), {"60 ACGT IIII"}},
    // Two differences reach -n 2: the matching bases become N with quality 0.
    {"mask_at_limit", {"-n", "2"}, rec("r", 0, "chr1", 1, "4M", "AGCT"), {"60 NGCN !II! NM:i:2 MD:Z:1C0G1"}},
    {"mask_below_limit", {"-n", "3"}, rec("r", 0, "chr1", 1, "4M", "AGCT"), {"60 AGCT IIII NM:i:2 MD:Z:1C0G1"}},
    // A read without a fetched reference passes unchanged; the reference
    // is reported once.
    {"missing_reference", {},
     rec("a", 0, "chr3", 1, "4M", "ACGT", "MD:Z:9") + rec("b", 0, "chr3", 5, "4M", "ACGT") +
         rec("u", 4, "*", 0, "*", "ACGT"),
     {"60 ACGT IIII MD:Z:9", "60 ACGT IIII", "60 ACGT IIII"},
     {"[bam_fillmd] fail to find sequence 'chr3' in the reference."}},
    // A sequence shorter than its CIGAR cannot be compared base by base.
    {"sequence_shorter_than_cigar", {}, rec("r", 0, "chr1", 1, "10M", "*", "MD:Z:3"), {"60 * * MD:Z:3"},
     {"[bam_fillmd] 1 reads have a sequence whose length differs from their CIGAR; their tags are left as they "
      "were."}},
    // A perfect read is capped at the threshold itself, above 10 only.
    {"cap_above_10", {"-C", "11"}, rec("r", 0, "chr1", 1, "10M", "ACGTACCGGT"),
     {"11 ACGTACCGGT IIIIIIIIII NM:i:0 MD:Z:10"}},
    {"cap_10_does_nothing", {"-C", "10"}, rec("r", 0, "chr1", 1, "10M", "ACGTACCGGT"),
     {"60 ACGTACCGGT IIIIIIIIII NM:i:0 MD:Z:10"}},
};

class CalmdCases : public Calmd, public ::testing::WithParamInterface<MdCase> {};

TEST_P(CalmdCases, RecomputesTags) {
    const MdCase &c = GetParam();
    const RunResult r = calmd(c.opts, c.records);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rewritten(r.out), c.expected);
    EXPECT_EQ(lines_starting(r.err, "[bam_fillmd"), c.messages);
    EXPECT_EQ(sam_header_lines(r.out), kHeader);
}

INSTANTIATE_TEST_SUITE_P(Cases, CalmdCases, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Calmd, FillmdIsTheSameCommandAndWritesBam) {
    const std::string in = sam_to_bam(dir, "in", kHeader + rec("r", 0, "chr1", 1, "4M", "TCGT"));
    for (const char *word : {"calmd", "fillmd"}) {
        const RunResult r = run_alnkit({word, "-b", in, fasta});
        ASSERT_EQ(r.status, 0) << r.err;
        write_file(dir.file("out.bam"), r.out);
        EXPECT_TRUE(has_eof_marker(dir.file("out.bam")));
        EXPECT_EQ(rewritten(run_alnkit({"view", dir.file("out.bam")}).out),
                  (std::vector<std::string>{"60 TCGT IIII NM:i:1 MD:Z:0A3"}));
    }
    // -u: the same records in uncompressed blocks.
    const RunResult u = run_alnkit({"calmd", "-u", in, fasta});
    ASSERT_EQ(u.status, 0) << u.err;
    EXPECT_NE(u.out.find("MD"), std::string::npos);
}

TEST_F(Calmd, ReadsSamWithHeaderOnlyWithS) {
    write_file(dir.file("in.sam"), kHeader + rec("r", 0, "chr1", 1, "4M", "TCGT"));
    const RunResult r = run_alnkit({"calmd", "-S", dir.file("in.sam"), fasta});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rewritten(r.out), (std::vector<std::string>{"60 TCGT IIII NM:i:1 MD:Z:0A3"}));
    write_file(dir.file("bare.sam"), rec("r", 4, "*", 0, "*", "TCGT"));
    const RunResult bare = run_alnkit({"calmd", "-S", dir.file("bare.sam"), fasta});
    EXPECT_EQ(bare.status, 1);
    EXPECT_NE(bare.err.find("[bam_fillmd] input SAM does not have header. Abort!\n"), std::string::npos) << bare.err;
}

TEST_F(Calmd, UsageAndUnknownOption) {
    const RunResult r = run_alnkit({"calmd", "in.bam"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("\nUsage:   alnkit fillmd [-eubrS] <aln.bam> <ref.fasta>\n\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("         -E       extended BAQ for better sensitivity but lower specificity\n\n"),
              std::string::npos);
    const RunResult bad = run_alnkit({"calmd", "-Z", "in.bam", "ref.fa"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("[bam_fillmd] unrecognized option '-?'\n"), std::string::npos) << bad.err;
}

// ---- BAQ: -r computes it, -A applies it, -E extends it -------------------------

struct BaqRun {
    std::vector<std::vector<int>> quals;  // per read
    std::vector<std::string> bq, zq;      // tag values, "" when absent
};

BaqRun baq_run(const std::vector<std::string> &opts, const std::string &bam, const std::string &fasta) {
    std::vector<std::string> args = {"calmd"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back(bam);
    args.push_back(fasta);
    const RunResult r = run_alnkit(args);
    EXPECT_EQ(r.status, 0) << r.err;
    BaqRun out;
    for (const std::string &l : sam_records(r.out)) {
        const std::vector<std::string> f = sam_fields(l);
        std::vector<int> q;
        for (char ch : f[10]) q.push_back(ch - 33);
        out.quals.push_back(q);
        std::string bq, zq;
        for (size_t i = 11; i < f.size(); ++i) {
            if (f[i].rfind("BQ:Z:", 0) == 0) bq = f[i].substr(5);
            if (f[i].rfind("ZQ:Z:", 0) == 0) zq = f[i].substr(5);
        }
        out.bq.push_back(bq);
        out.zq.push_back(zq);
    }
    return out;
}

// The simulated example: reads with errors, indels and clips, with the
// reference they were drawn from.
TEST(CalmdBaq, ComputeApplyAndExtend) {
    TempDir dir;
    const std::string src = ALNKIT_SOURCE_DIR;
    const std::string bam = dir.file("ex.bam"), fasta = dir.file("ex.fa");
    ASSERT_EQ(run_alnkit({"view", "-Sb", "-o", bam, src + "/examples/example.sam"}).status, 0);
    write_file(fasta, read_file(src + "/examples/example.fa"));

    const BaqRun plain = baq_run({}, bam, fasta), apply_only = baq_run({"-A"}, bam, fasta);
    const BaqRun standard = baq_run({"-r"}, bam, fasta), applied = baq_run({"-r", "-A"}, bam, fasta);
    const BaqRun extended = baq_run({"-r", "-E"}, bam, fasta);
    ASSERT_EQ(standard.quals.size(), plain.quals.size());
    EXPECT_EQ(apply_only.quals, plain.quals);  // -A alone runs nothing
    EXPECT_EQ(apply_only.bq, plain.bq);
    EXPECT_EQ(standard.quals, plain.quals);    // -r alone only records BQ
    size_t with_bq = 0, lowered = 0, extended_higher = 0;
    for (size_t i = 0; i < plain.quals.size(); ++i) {
        if (standard.bq[i].empty()) continue;
        ++with_bq;
        ASSERT_EQ(standard.bq[i].size(), plain.quals[i].size()) << i;
        // With -A the same adjustment is applied and kept as ZQ.
        EXPECT_EQ(applied.zq[i], standard.bq[i]) << i;
        EXPECT_TRUE(applied.bq[i].empty());
        for (size_t j = 0; j < plain.quals[i].size(); ++j) {
            const int d = standard.bq[i][j] - 64;
            EXPECT_EQ(applied.quals[i][j], plain.quals[i][j] - d) << i << ":" << j;
            if (d > 0) ++lowered;
            // Extended BAQ never takes more off a base than standard BAQ.
            ASSERT_EQ(extended.bq[i].size(), standard.bq[i].size());
            EXPECT_LE(extended.bq[i][j], standard.bq[i][j]) << i << ":" << j;
            if (extended.bq[i][j] < standard.bq[i][j]) ++extended_higher;
        }
    }
    EXPECT_GT(with_bq, plain.quals.size() / 2);
    EXPECT_GT(lowered, 0u);
    EXPECT_GT(extended_higher, 0u);
}

// ---- refused, damaged and unwritable ------------------------------------------

// Appending the output to the input would never end; writing it over the
// input would lose it.
TEST_F(Calmd, RefusesStandardOutputThatIsAnInput) {
    const std::string in = sam_to_bam(dir, "in", kHeader + rec("r", 0, "chr1", 1, "4M", "TCGT"));
    const std::string before = read_file(in), ref_before = read_file(fasta);
    for (const std::string &target : {in, fasta}) {
        const RunResult r = run_shell(alnkit_command_line({"calmd", in, fasta}) + " >> '" + target + "'");
        EXPECT_EQ(r.status, 1) << target;
        EXPECT_NE(r.err.find("is one of the input files"), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(in), before);
    EXPECT_EQ(read_file(fasta), ref_before);
}

TEST_F(Calmd, UnreadableInputsFail) {
    const std::string in = sam_to_bam(dir, "in", kHeader + rec("r", 0, "chr1", 1, "4M", "TCGT"));
    write_file(dir.file("junk.bam"), "not BAM");
    const std::vector<std::vector<std::string>> runs = {
        {"calmd", dir.file("missing.bam"), fasta},
        {"calmd", dir.file("junk.bam"), fasta},
        {"calmd", in, dir.file("missing.fa")},
    };
    for (const auto &args : runs) {
        const RunResult r = run_alnkit(args);
        EXPECT_EQ(r.status, 1) << args[1] << " " << args[2];
        EXPECT_NE(r.err.find("[bam_fillmd]"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << args[1];
    }
}

TEST_F(Calmd, TruncatedInputFailsWithoutEndMarker) {
    std::string records;
    for (int i = 0; i < 3000; ++i)
        records += rec("r" + std::to_string(i), 0, "chr1", 1 + i % 30, "10M", "ACGTACGTAC");
    const std::string in = sam_to_bam(dir, "in", kHeader + records);
    const std::string whole = read_file(in);
    write_file(in, whole.substr(0, whole.size() / 2));
    const RunResult r = run_alnkit({"calmd", "-b", in, fasta});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_fillmd] truncated or corrupt input."), std::string::npos) << r.err;
    write_file(dir.file("out.bam"), r.out);
    EXPECT_FALSE(has_eof_marker(dir.file("out.bam")));
}

// The reference name of a record outside the header would be read past
// the end of the list.
TEST_F(Calmd, RecordOutsideTheHeaderFails) {
    const bamHeaderPtr h = make_header({{"chr1", 40}});
    bam1Ptr bad = make_bam("bad", 0, 4, 0, 60, "4M", -1, -1, 0, "ACGT", "IIII");
    const std::string in = dir.file("in.bam");
    ASSERT_TRUE(write_bam(in, h.get(), {bad.get()}));
    const RunResult r = run_alnkit({"calmd", in, fasta});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_fillmd] invalid record 'bad'"), std::string::npos) << r.err;
}

}  // namespace
