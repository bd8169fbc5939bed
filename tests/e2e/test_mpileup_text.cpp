// End-to-end tests of the text pileup of `alnkit mpileup`: random sorted
// reads against a direct rendering of every entry, BAQ and capping against
// the read functions, and small fixtures for each field.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bam/bam_aux.h"
#include "e2e/mpileup_model.h"
#include "pileup/bam_cap_mapq.h"
#include "pileup/bam_prob_realn.h"
#include "support/bam_fixture.h"
#include "support/run.h"

namespace {

using namespace mpileup_test;

// Two inputs of different kinds: the reads of a.bam are given the read groups ga and gb, which its
// header maps to samples x and y, while b.bam has no groups. The record vectors are kept next to
// the files so that a test can hand the model the same reads that the command gets.
class MpileupText : public ::testing::Test {
protected:
    void SetUp() override {
        genome_ = make_genome(7);
        fasta_ = write_fasta(dir_.file("ref.fa"), genome_);
        a_ = random_reads(genome_, 1, 250, {"ga", "gb"});
        b_ = random_reads(genome_, 2, 150);
        const std::string rg = "@RG\tID:ga\tSM:x\n@RG\tID:gb\tSM:y\n";
        bam_a_ = write_input(dir_.file("a.bam"), genome_, a_, rg);
        bam_b_ = write_input(dir_.file("b.bam"), genome_, b_);
    }
    // mpileup over a.bam and b.bam with these options.
    RunResult run(std::vector<std::string> args, bool both = true) {
        args.insert(args.begin(), "mpileup");
        // The inputs go after the options and in the order a, b. The order decides which columns
        // belong to which file, so the model must be given its inputs the same way.
        args.push_back(bam_a_);
        if (both) args.push_back(bam_b_);
        return run_alnkit(args);
    }
    TempDir dir_;
    Genome genome_;
    std::string fasta_, bam_a_, bam_b_;
    std::vector<bam1Ptr> a_, b_;
};

TEST_F(MpileupText, EveryEntryAsADirectWalkOfTheReadsGivesIt) {
    // BED intervals are 0-based and half-open: "20 60" is positions 21 to 60, and "150 151" is the
    // single position 151.
    write_file(dir_.file("sites.bed"), "chr1\t20\t60\nchr2\t100\t120\nchr2\t150\t151\n");
    // The second name is indented, and the model is told to exclude "other" without the blanks. Of
    // the two names only ga belongs to reads here.
    write_file(dir_.file("rg.txt"), "ga\n  other\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        TextOptions o;
        bool both = true;
    };
    // Starts from the default options and lets each case set only what its arguments change.
    auto opts = [](auto f) {
        TextOptions o;
        f(o);
        return o;
    };
    // Each case states the same choice twice, as arguments and as model options. Cases with -f
    // also pass -B, because a reference turns BAQ on and the model is given the reads with their
    // qualities untouched. Regions are converted by hand: chr1:50-150 is 49 to 150, 0-based and
    // half-open. Octal 022 is 0x12, proper pair and reverse strand; -A goes with it because the
    // paired reads left are not proper pairs and would otherwise be dropped as orphans.
    const std::vector<Case> cases = {
        {"no reference", {}, TextOptions{}},
        {"one input", {}, TextOptions{}, false},
        {"reference, -s -O", {"-B", "-f", fasta_, "-s", "-O"}, opts([](TextOptions &o) {
             o.with_ref = true, o.mapq = true, o.positions = true;
         })},
        {"-Q 30 keeps failing entries in -s -O", {"-B", "-f", fasta_, "-Q", "30", "-s", "-O"},
         opts([](TextOptions &o) { o.with_ref = true, o.min_baseQ = 30, o.mapq = true, o.positions = true; })},
        {"-Q 0 -q 20 -A", {"-Q", "0", "-q", "20", "-A"},
         opts([](TextOptions &o) { o.min_baseQ = 0, o.min_mq = 20, o.count_orphans = true; })},
        {"--rf 0x10", {"--rf", "0x10"}, opts([](TextOptions &o) { o.rf = 0x10; })},
        {"--ff 022 (octal)", {"--ff", "022", "-A"}, opts([](TextOptions &o) { o.ff = 022, o.count_orphans = true; })},
        {"-r chr1:50-150", {"-B", "-f", fasta_, "-r", "chr1:50-150"}, opts([](TextOptions &o) {
             o.with_ref = true, o.reg_tid = 0, o.reg_beg = 49, o.reg_end = 150;
         })},
        {"-r chr2", {"-r", "chr2"}, opts([](TextOptions &o) { o.reg_tid = 1, o.reg_beg = 0; })},
        {"-l sites", {"-l", dir_.file("sites.bed")},
         opts([](TextOptions &o) { o.bed = {{0, 20, 60}, {1, 100, 120}, {1, 150, 151}}; })},
        {"-G", {"-G", dir_.file("rg.txt")}, opts([](TextOptions &o) { o.excluded_rg = {"ga", "other"}; })},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run(c.args, c.both);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::vector<const bam1_t *>> inputs = {raw(a_)};
        if (c.both) inputs.push_back(raw(b_));
        const std::string want = model_text(genome_, inputs, c.o);
        // Guards against a case in which command and model agree because both give next to
        // nothing.
        EXPECT_GT(want.size(), 1000u);
        EXPECT_EQ(first_difference(r.out, want), "");
    }
}

// The records as the command's read filter leaves them: qualities
// re-encoded, then BAQ and the mapping-quality cap against the read's own
// reference; reads the cap judges unreliable are gone.
std::vector<bam1Ptr> adjusted(const std::vector<bam1Ptr> &recs, const Genome &g, bool illumina, int baq_mode, int cap) {
    std::vector<bam1Ptr> out;
    for (const bam1Ptr &r : recs) {
        // Works on a duplicate, since the caller adjusts the same records again for each case.
        bam1Ptr b(bam_dup1(r.get()));
        // Illumina-1.3+ qualities are written with offset 64 and BAM assumes 33, so each stored
        // value is 31 too high: 40 becomes 9, and 31 or less becomes 0. This comes before BAQ,
        // which works on the qualities.
        if (illumina)
            for (int i = 0; i < b->core.l_qseq; ++i) bam1_qual(b.get())[i] = bam1_qual(b.get())[i] < 32 ? 0 : bam1_qual(b.get())[i] - 31;
        const std::string &seq = g.seqs[static_cast<size_t>(b->core.tid)];
        const int len = static_cast<int>(seq.size());
        if (baq_mode) bam_prob_realn_core(b.get(), seq.c_str(), len, baq_mode);
        // A cap of 10 or less is no cap at all, as the "-C 10" case expects of the command.
        if (cap > 10) {
            const int q = bam_cap_mapQ(b.get(), seq.c_str(), len, cap);
            // A negative result marks a read to be dropped. Otherwise the quality is only ever
            // lowered: with q = 45 a read of 60 becomes 45 and one of 20 stays 20.
            if (q < 0) continue;
            if (static_cast<int>(b->core.qual) > q) b->core.qual = static_cast<uint32_t>(q);
        }
        out.push_back(std::move(b));
    }
    return out;
}

TEST_F(MpileupText, BaqAndCappingAsTheReadFunctionsGiveThem) {
    // Some reads carry a stored BQ that -E must ignore and the default use.
    std::vector<bam1Ptr> tagged;
    for (size_t i = 0; i < a_.size(); ++i) {
        const bam1_t *b = a_[i].get();
        bam1Ptr c(bam_dup1(b));
        if (i % 3 == 0 && b->core.l_qseq > 0) {
            // In a BQ string '@' stands for no adjustment and each character above it for one
            // more. Every second base gets k % 7, so the string carries offsets from 0 to 6,
            // enough to tell whether the stored tag was used.
            std::string bq(static_cast<size_t>(b->core.l_qseq), '@');
            for (size_t k = 0; k < bq.size(); k += 2) bq[k] = static_cast<char>('@' + (k % 7));
            const std::string aux = aux_z("BQ", bq);
            // The string from aux_z begins with the two tag letters and the type. bam_aux_append
            // takes those separately, so the value is passed from byte 3 on.
            bam_aux_append(c.get(), "BQ", 'Z', static_cast<int>(aux.size() - 3), reinterpret_cast<const uint8_t *>(aux.data() + 3));
        }
        tagged.push_back(std::move(c));
    }
    const std::string bam = write_input(dir_.file("tagged.bam"), genome_, tagged, "@RG\tID:ga\tSM:x\n@RG\tID:gb\tSM:y\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool illumina;
        int baq_mode, cap, min_mq;
    };
    // The modes spell out what the options mean: a reference alone applies extended BAQ, -E adds
    // recomputing it, and -B leaves mode 0. The -C 10 case is modelled with no cap. With -6 a
    // quality of 40 turns into 9, so -Q 0 goes along to keep such bases in the output.
    const std::vector<Case> cases = {
        {"BAQ", {}, false, BAQ_APPLY | BAQ_EXTEND, 0, 0},
        {"-E", {"-E"}, false, BAQ_APPLY | BAQ_EXTEND | BAQ_REDO, 0, 0},
        {"-C 50", {"-C", "50"}, false, BAQ_APPLY | BAQ_EXTEND, 50, 0},
        {"-C 10 does nothing", {"-C", "10"}, false, BAQ_APPLY | BAQ_EXTEND, 0, 0},
        {"-B -C 45 -q 30: -q judges the capped quality", {"-B", "-C", "45", "-q", "30"}, false, 0, 45, 30},
        {"-6", {"-6", "-Q", "0"}, true, BAQ_APPLY | BAQ_EXTEND, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"mpileup", "-f", fasta_, "-s"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(bam);
        const RunResult r = run_alnkit(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<bam1Ptr> adj = adjusted(tagged, genome_, c.illumina, c.baq_mode, c.cap);
        TextOptions o;
        o.with_ref = true;
        o.mapq = true;
        // The threshold is applied to the adjusted records, so a read of quality 60 that the cap
        // brings below 30 must disappear.
        o.min_mq = c.min_mq;
        if (c.illumina) o.min_baseQ = 0;
        EXPECT_EQ(first_difference(r.out, model_text(genome_, {raw(adj)}, o)), "");
        // The adjustment shows: the same run without it differs.
        o.min_mq = 0;
        EXPECT_NE(r.out, model_text(genome_, {raw(tagged)}, o));
    }
}

// One small reference and a few reads per case, with the lines expected at
// some positions (1-based).
TEST(MpileupFields, EachFieldOfAColumn) {
    //                          1234567890123456789012345
    const std::string ref = "ACGTTGCAACGTTGCAACGTACGTA";
    struct Read {
        int flag, pos, mapq;  // pos 1-based
        std::string cigar, seq, qual;
    };
    struct Case {
        const char *name;
        std::vector<Read> reads;
        std::vector<std::string> args;  // -f ref.fa is added unless "nofa" comes first
        std::map<int, std::string> lines;
    };
    const std::string q4(4, 'I');
    // A read's first entry is '^' and its mapping quality plus 33: 30 gives '?', 60 gives ']' and
    // 255 is held at '~'. So in the -Q 20 case "^+." is a read of quality 10 starting, not an
    // insertion. In the deletion case, 3M3D3M from position 2 covers 2 to 4, deletes 5 to 7, which
    // position 4 announces as -3TGC, and ends at 10. In the last case the final base has quality
    // 2, below 5, so it and the deletion after it leave the count at 0, while -O still lists the
    // read.
    const std::vector<Case> cases = {
        {"reverse read with an insertion",
         {{16, 1, 30, "4M2I4M", "ACGTACTGCA", std::string(10, 'I')}},
         {},
         {{1, "chr1\t1\tA\t1\t^?,\tI"}, {4, "chr1\t4\tT\t1\t,+2ac\tI"}, {8, "chr1\t8\tA\t1\t,$\tI"}}},
        {"deletion of three bases",
         {{0, 2, 60, "3M3D3M", "CGTAAC", "IIIIII"}},
         {},
         {{2, "chr1\t2\tC\t1\t^].\tI"}, {4, "chr1\t4\tT\t1\t.-3TGC\tI"}, {5, "chr1\t5\tT\t1\t*\tI"},
          {7, "chr1\t7\tC\t1\t*\tI"}, {10, "chr1\t10\tC\t1\t.$\tI"}}},
        {"reference skips on both strands, a mismatch, -O",
         {{0, 3, 40, "2M10N2M", "GACA", q4}, {16, 5, 255, "1M5N1M", "TT", "II"}},
         {"-O"},
         {{3, "chr1\t3\tG\t1\t^I.\tI\t1"}, {4, "chr1\t4\tT\t1\tA\tI\t2"},
          {5, "chr1\t5\tT\t2\t>^~,\tII\t3,1"}, {6, "chr1\t6\tG\t2\t><\tII\t3,2"},
          {11, "chr1\t11\tG\t2\t>t$\tII\t3,2"}, {15, "chr1\t15\tC\t1\t.\tI\t3"}, {16, "chr1\t16\tA\t1\t.$\tI\t4"}}},
        {"without a reference: letters, N, '=' as a match",
         {{0, 1, 20, "4M", "A=GT", q4}, {16, 2, 20, "3M", "C=A", "III"}},
         {"nofa"},
         {{1, "chr1\t1\tN\t1\t^5A\tI"}, {2, "chr1\t2\tN\t2\t.^5c\tII"}, {3, "chr1\t3\tN\t2\tG,\tII"},
          {4, "chr1\t4\tN\t2\tT$a$\tII"}}},
        {"-Q 20 drops a base of quality 10 from the count, bases and qualities, not from -s -O",
         {{0, 1, 30, "3M", "ACG", "I+I"}, {0, 2, 10, "2M", "CG", "II"}},
         {"-Q", "20", "-s", "-O"},
         {{1, "chr1\t1\tA\t1\t^?.\tI\t?\t1"}, {2, "chr1\t2\tC\t1\t^+.\tI\t?+\t2,1"}, {3, "chr1\t3\tG\t2\t.$.$\tII\t?+\t3,2"}}},
        {"a deletion at a read's end is judged by its last base",
         {{0, 1, 30, "3M2D", "ACG", "II#"}},
         {"-Q", "5", "-O"},
         {{3, "chr1\t3\tG\t0\t\t\t3"}, {4, "chr1\t4\tT\t0\t\t\t4"}, {5, "chr1\t5\tT\t0\t\t\t4"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A directory per case, because every case uses the same file names.
        TempDir dir;
        write_file(dir.file("ref.fa"), ">chr1\n" + ref + "\n");
        ASSERT_EQ(run_alnkit({"faidx", dir.file("ref.fa")}).status, 0);
        std::vector<bam1Ptr> recs;
        for (size_t i = 0; i < c.reads.size(); ++i) {
            const Read &r = c.reads[i];
            recs.push_back(make_bam("r" + std::to_string(i), static_cast<uint16_t>(r.flag), 0, r.pos - 1,
                                    static_cast<uint8_t>(r.mapq), r.cigar, -1, -1, 0, r.seq, r.qual));
        }
        const std::string bam = dir.file("in.bam");
        ASSERT_TRUE(write_bam(bam, {{"chr1", 25}}, "@SQ\tSN:chr1\tLN:25\n", recs));
        // Without -B the reference would bring in BAQ and change the qualities that the expected
        // lines spell out.
        std::vector<std::string> args = {"mpileup", "-B"};
        if (c.args.empty() || c.args[0] != "nofa") args.insert(args.end(), {"-f", dir.file("ref.fa")});
        for (const std::string &a : c.args)
            if (a != "nofa") args.push_back(a);
        args.push_back(bam);
        const RunResult r = run_alnkit(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<int, std::string> got;
        for (size_t p = 0; p < r.out.size();) {
            const size_t nl = r.out.find('\n', p);
            const std::string line = r.out.substr(p, nl - p);
            // The position starts at offset 5, after "chr1" and its tab. Lines are kept by
            // position so that a case can list just the columns it cares about.
            got[std::stoi(line.substr(5))] = line;
            p = nl + 1;
        }
        // A position with no line in the output reads as an empty string here, so a missing column
        // fails the comparison.
        for (const auto &[pos, line] : c.lines) EXPECT_EQ(got[pos], line) << "position " << pos;
    }
}

}  // namespace
