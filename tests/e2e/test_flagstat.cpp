// End-to-end tests of `alnkit flagstat` on BAM files built at test time.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "io/bgzf.h"
#include "support/bam_fixture.h"
#include "support/run.h"

namespace {

// Report lines in output order.
enum Counter {
    // The value of each name is both its row in Counts and its zero-based line in the report, so a
    // new counter must go in at the place where its line is printed.
    kTotal,
    kDup,
    kMapped,
    kPaired,
    kRead1,
    kRead2,
    kProper,
    kBothMapped,
    kSingleton,
    kDiffChr,
    kDiffChrQ5,
    // Not a counter: it has the value 11, the number of names before it, which sizes Counts and
    // bounds parse_counts. It has to stay last.
    kNumCounters
};

using Counts = std::array<std::array<long long, 2>, kNumCounters>;

// Two references are needed so that a read on one can have its mate on the other; tid 0 with mtid
// 1 is the usual way the cases below ask for that.
const std::vector<RefSeq> kRefs = {{"chr1", 100000}, {"chr2", 50000}};

// With only the flag given, the read and its mate both sit on chr1 with mapping quality 60, so
// such a record can never count as having its mate on a different chromosome.
struct Rec {
    uint16_t flag;
    int32_t tid = 0;
    int32_t mtid = 0;
    uint8_t mapq = 60;
};

// The index i makes the name and the position unique: record 2 is "q2" at 102. A negative tid or
// mtid forces the matching position to -1. An unmapped record loses its CIGAR but keeps its tid,
// so "unmapped" here rests on the flag alone.
bam1Ptr record_of(const Rec &r, int i) {
    const bool unmapped = r.flag & BAM_FUNMAP;
    return make_bam("q" + std::to_string(i), r.flag, r.tid, r.tid < 0 ? -1 : 100 + i, r.mapq,
                    unmapped ? "*" : "4M", r.mtid, r.mtid < 0 ? -1 : 300, 0, "ACGT", "IIII");
}

// Kept as a void function because ASSERT_TRUE returns without a value; FlagstatTest::bam, which
// returns a path, could not hold it.
void write_records(const std::string &path, const std::vector<Rec> &recs) {
    std::vector<bam1Ptr> records;
    for (size_t i = 0; i < recs.size(); ++i) records.push_back(record_of(recs[i], static_cast<int>(i)));
    ASSERT_TRUE(write_bam(path, kRefs, "@HD\tVN:1.0\n", records));
}

// The uncompressed BAM byte stream of a file.
std::string inflate_file(const std::string &path) {
    BGZFPtr fp(bgzf_open(path.c_str(), "r"));
    // A function that returns a value can't use ASSERT, so a failed open is only recorded here;
    // the test on fp in the loop below keeps the null handle from being read and an empty string
    // is returned.
    EXPECT_NE(fp, nullptr);
    std::string out;
    char buf[4096];
    int64_t n;
    while (fp && (n = bgzf_read(fp.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Compresses the bytes as they are, with no BAM rules applied, so a test can put a cut or wrong
// stream inside a readable BGZF file. The result of the close is checked because data still in the
// buffer is written out there.
void write_bgzf(const std::string &path, const std::string &bytes) {
    BGZF *fp = bgzf_open(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    bgzf_write(fp, bytes.data(), static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(bgzf_close(fp), 0);
}

// Reads the two numbers that start each report line; fails the test if the
// report does not have exactly one line per counter.
Counts parse_counts(const std::string &out) {
    // Starts all zero, so counters whose lines are absent read as 0 rather than as garbage.
    Counts c{};
    std::istringstream in(out);
    std::string line;
    int k = 0;
    while (std::getline(in, line)) {
        // EXPECT only records the failure and goes on, so the break on the next line is what keeps
        // k from indexing past the end of c.
        EXPECT_LT(k, kNumCounters) << "extra line: " << line;
        if (k >= kNumCounters) break;
        // The scan stops after the second number; wording and percentages are ignored here and are
        // compared in the tests that look at the full text.
        EXPECT_EQ(std::sscanf(line.c_str(), "%lld + %lld", &c[k][0], &c[k][1]), 2) << line;
        ++k;
    }
    // Catches a report that is too short; one that is too long was caught in the loop.
    EXPECT_EQ(k, kNumCounters) << out;
    return c;
}

// Meant for a file with a single record: each counter hit is exactly 1 in the given column, 0 for
// QC-passed and 1 for QC-failed, and the other column stays 0 throughout.
Counts expected_counts(std::initializer_list<Counter> hit, int column) {
    Counts c{};
    for (Counter k : hit) c[k][column] = 1;
    return c;
}

// Joins both columns in one string, such as "160 + 4", so a failed comparison shows at once
// whether a count is wrong or sits in the wrong column.
std::string flagstat_line(const Counts &c, int k) {
    return std::to_string(c[k][0]) + " + " + std::to_string(c[k][1]);
}

// Each test gets a directory of its own. Calls to bam() without a name share in.bam, so a loop
// over cases writes its input to the same path on each pass, and two inputs needed together must
// be given different names.
class FlagstatTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string bam(const std::vector<Rec> &recs, const std::string &name = "in.bam") {
        const std::string path = dir.file(name);
        write_records(path, recs);
        return path;
    }
};

TEST_F(FlagstatTest, WithoutInputPrintsUsage) {
    RunResult r = run_alnkit({"flagstat"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Usage: alnkit flagstat <in.bam>\n"
              "Option: -@ INT   threads inflating the input beside the reading one (1: none) [1]\n");
    EXPECT_EQ(r.out, "");
}

// Each record alone, once QC-passed and once QC-failed: the counters it
// lands in, and the column.
TEST_F(FlagstatTest, EachRecordLandsInItsCounters) {
    // Being a const set from a constant, P can be combined with other flags inside braces: the
    // result is a constant that fits uint16_t, so no cast is needed to avoid a narrowing error.
    const uint16_t P = BAM_FPAIRED;
    struct Case {
        const char *what;
        Rec rec;
        // The arrays behind these lists live as long as the cases array, since that is initialised
        // in place with braces. Copying an initializer_list does not copy its elements, so a list
        // must not outlive the table.
        std::initializer_list<Counter> hit;
    };
    // The table pins the rules down in pairs of near neighbours. Pair bits count only with
    // BAM_FPAIRED set; a singleton is a mapped read with an unmapped mate; the
    // different-chromosome counters need both ends mapped. Quality 5 passes the mapQ limit and 4
    // does not. An mtid of -1 differs from tid 1, so it counts as another chromosome.
    const Case cases[] = {
        {"unpaired mapped", {0}, {kTotal, kMapped}},
        {"unpaired unmapped", {BAM_FUNMAP}, {kTotal}},
        {"unpaired with every pair bit and a mate elsewhere",
         {BAM_FPROPER_PAIR | BAM_FMUNMAP | BAM_FREAD1 | BAM_FREAD2, 0, 1, 60},
         {kTotal, kMapped}},
        {"proper pair, read1", {P | BAM_FPROPER_PAIR | BAM_FREAD1}, {kTotal, kMapped, kPaired, kRead1, kProper, kBothMapped}},
        {"paired read2", {P | BAM_FREAD2}, {kTotal, kMapped, kPaired, kRead2, kBothMapped}},
        {"read unmapped, mate mapped", {P | BAM_FUNMAP}, {kTotal, kPaired}},
        {"read mapped, mate unmapped", {P | BAM_FMUNMAP}, {kTotal, kMapped, kPaired, kSingleton}},
        {"both unmapped", {P | BAM_FUNMAP | BAM_FMUNMAP}, {kTotal, kPaired}},
        {"mate on other chr, mapQ 5", {P, 0, 1, 5}, {kTotal, kMapped, kPaired, kBothMapped, kDiffChr, kDiffChrQ5}},
        {"mate on other chr, mapQ 4", {P, 0, 1, 4}, {kTotal, kMapped, kPaired, kBothMapped, kDiffChr}},
        {"mate without reference", {P, 1, -1, 60}, {kTotal, kMapped, kPaired, kBothMapped, kDiffChr, kDiffChrQ5}},
        {"singleton with mate on other chr", {P | BAM_FMUNMAP, 0, 1, 60}, {kTotal, kMapped, kPaired, kSingleton}},
        {"unmapped with mate on other chr", {P | BAM_FUNMAP, 0, 1, 60}, {kTotal, kPaired}},
        {"duplicate", {BAM_FDUP}, {kTotal, kMapped, kDup}},
        {"secondary counted like any other", {P | BAM_FSECONDARY | BAM_FREAD1}, {kTotal, kMapped, kPaired, kRead1, kBothMapped}},
    };
    for (const Case &c : cases) {
        for (int qcfail = 0; qcfail < 2; ++qcfail) {
            SCOPED_TRACE(std::string(c.what) + (qcfail ? " (QC-failed)" : ""));
            Rec rec = c.rec;
            // Only this bit changes between the two runs, so the same counters must be hit, moved
            // from column 0 to column 1; that is why qcfail also serves as the column for
            // expected_counts.
            if (qcfail) rec.flag |= BAM_FQCFAIL;
            RunResult r = run_alnkit({"flagstat", bam({rec})});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            const Counts got = parse_counts(r.out);
            const Counts want = expected_counts(c.hit, qcfail);
            // Goes over all counters, not just those in c.hit, so an increment that should not
            // have happened fails as well.
            for (int k = 0; k < kNumCounters; ++k)
                EXPECT_EQ(flagstat_line(got, k), flagstat_line(want, k)) << "line " << k + 1;
        }
    }
}

// Many records of each kind, so that a counter bumped by a wrong amount or
// the columns swapped for a whole kind would show.
TEST_F(FlagstatTest, FullReportWordingAndPercentages) {
    std::vector<Rec> recs;
    const uint16_t pair1 = BAM_FPAIRED | BAM_FREAD1, pair2 = BAM_FPAIRED | BAM_FREAD2;
    // QC-passed: 160 paired records, of which 1 is mapped with its mate,
    // as a proper pair.
    recs.push_back({pair1 | BAM_FPROPER_PAIR});
    // These add 159 to total, paired and read2 but nothing to mapped, singletons or both-mapped.
    // With the read1 record above, the QC-passed column has 160 records, 1 of them mapped.
    for (int i = 0; i < 159; ++i) recs.push_back({static_cast<uint16_t>(pair2 | BAM_FUNMAP | BAM_FMUNMAP), -1, -1, 0});
    // QC-failed: 4 records, 3 mapped; 2 paired, one a singleton.
    const uint16_t F = BAM_FQCFAIL;
    // Unpaired and mapped: counts in total, duplicates and mapped only.
    recs.push_back({static_cast<uint16_t>(F | BAM_FDUP)});
    // Unpaired and unmapped: raises the total to 2 and nothing else, which leaves mapped at 3 of 4
    // in the end.
    recs.push_back({static_cast<uint16_t>(F | BAM_FUNMAP)});
    // Mapped with an unmapped mate, so this is the one singleton; it is also the column's only
    // read1.
    recs.push_back({static_cast<uint16_t>(F | pair1 | BAM_FMUNMAP)});
    // Its mate is on chr2 and its quality is 4, so it reaches the different-chromosome line but
    // not the mapQ>=5 one.
    recs.push_back({static_cast<uint16_t>(F | pair2 | BAM_FPROPER_PAIR), 0, 1, 4});
    // Two different bases are in play in the percentages. Mapped is divided by the total, 3/4
    // giving 75.00%, while properly paired and singletons are divided by the paired reads, 1/2
    // giving 50.00%.
    RunResult r = run_alnkit({"flagstat", bam(recs)});
    ASSERT_EQ(r.status, 0) << r.err;
    // 1/160 is 0.625 exactly, but the quotient is taken in single
    // precision, which lies just above it.
    EXPECT_EQ(r.out,
              "160 + 4 in total (QC-passed reads + QC-failed reads)\n"
              "0 + 1 duplicates\n"
              "1 + 3 mapped (0.63%:75.00%)\n"
              "160 + 2 paired in sequencing\n"
              "1 + 1 read1\n"
              "159 + 1 read2\n"
              "1 + 1 properly paired (0.63%:50.00%)\n"
              "1 + 1 with itself and mate mapped\n"
              "0 + 1 singletons (0.00%:50.00%)\n"
              "0 + 1 with mate mapped to a different chr\n"
              "0 + 0 with mate mapped to a different chr (mapQ>=5)\n");
    EXPECT_EQ(r.err, "");
}

// A column whose base is 0 divides 0 by 0, and the result is printed as it comes instead of being
// replaced. The sign in "-nan" is part of the expected text, so this depends on how the platform
// produces and prints a NaN.
TEST_F(FlagstatTest, ZeroBasesPrintNan) {
    struct Case {
        const char *what;
        std::vector<Rec> recs;
        const char *mapped, *proper, *singletons;
    };
    // In the second case the bases differ within one column: two records make mapped 1/2, or
    // 50.00%, while no paired reads leave the other two lines at 0/0.
    const Case cases[] = {
        {"no records", {}, "0 + 0 mapped (-nan%:-nan%)", "0 + 0 properly paired (-nan%:-nan%)",
         "0 + 0 singletons (-nan%:-nan%)"},
        {"no QC-failed and no paired records", {{0}, {BAM_FUNMAP}}, "1 + 0 mapped (50.00%:-nan%)",
         "0 + 0 properly paired (-nan%:-nan%)", "0 + 0 singletons (-nan%:-nan%)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = run_alnkit({"flagstat", bam(c.recs)});
        ASSERT_EQ(r.status, 0) << r.err;
        // The newlines on both sides make this a match of a whole line. It works because none of
        // the three lines is the first of the report, which has no newline before it.
        EXPECT_NE(r.out.find(std::string("\n") + c.mapped + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("\n") + c.proper + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("\n") + c.singletons + "\n"), std::string::npos) << r.out;
    }
}

TEST_F(FlagstatTest, StandardInputAndNamesThatLookLikeOptions) {
    // Two records pass QC and one fails it, hence the {2, 1} expected for the total below.
    const std::vector<Rec> recs = {{BAM_FPAIRED | BAM_FREAD1}, {BAM_FPAIRED | BAM_FREAD2 | BAM_FQCFAIL}, {BAM_FDUP}};
    const std::string path = bam(recs, "-x");
    // Here the name has its directory in front, so it does not begin with a dash; this plain run
    // gives the report the other two must equal.
    RunResult from_file = run_alnkit({"flagstat", path});
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(parse_counts(from_file.out)[kTotal], (std::array<long long, 2>{2, 1}));

    // Only the first name is read.
    RunResult from_stdin = run_alnkit({"flagstat", "-", dir.file("absent.bam")}, read_file(path));
    EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
    EXPECT_EQ(from_stdin.out, from_file.out);

    // "-x" is a file name, not an option.
    RunResult relative = run_program({"/bin/sh", "-c", "cd '" + dir.path().string() + "' && exec " ALNKIT_BIN " flagstat -x"});
    EXPECT_EQ(relative.status, 0) << relative.err;
    EXPECT_EQ(relative.out, from_file.out);
}

// The stream is cut 1 byte into a length word, inside a core and inside a
// variable part; each time the records before the cut are counted.
TEST_F(FlagstatTest, TruncatedRecordStreamReportsCountsSoFar) {
    // Works on the inflated bytes because the cuts have to fall at chosen places in the records,
    // not in the compressed blocks.
    const std::string whole = inflate_file(bam({{0}, {BAM_FUNMAP}, {BAM_FDUP}}));
    // Records are 4 + 32 + 3 ("qN\0") + 4 + 2 + 4 bytes, or 4 fewer when
    // unmapped (no CIGAR); the header comes first.
    const size_t header = whole.size() - (49 + 45 + 49);
    ASSERT_EQ(whole.compare(0, 4, "BAM\1"), 0);
    struct Case {
        // The number of bytes kept, counted from the start of the stream with the header included.
        size_t cut;
        long long counted;
    };
    // The third record starts at header + 94. Keeping 40 bytes of it covers the length word, the
    // core and 4 bytes more, so that cut falls after the 3-byte name, inside the CIGAR.
    const Case cases[] = {
        {header + 49 + 1, 1},       // one byte of the second length word
        {header + 49 + 3, 1},       // three bytes of it
        {header + 49 + 4 + 20, 1},  // inside the second core
        {header + 49 + 45 + 40, 2}, // inside the third variable part
        {whole.size() - 1, 2},      // one byte short of the end
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("cut at " + std::to_string(c.cut));
        const std::string path = dir.file("cut.bam");
        // The shortened stream is compressed anew, so the BGZF layer reads without error and the
        // break shows only in the BAM records.
        write_bgzf(path, whole.substr(0, c.cut));
        RunResult r = run_alnkit({"flagstat", path});
        // A cut among the records is a warning, not a failure: the status stays 0 and the message
        // is all that stderr holds. Compare RejectedHeaderGivesNoReport, where a bad header ends
        // the run.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "[bam_flagstat_core] Truncated file? Continue anyway.\n");
        EXPECT_EQ(parse_counts(r.out)[kTotal][0], c.counted);
    }
}

TEST_F(FlagstatTest, RejectedHeaderGivesNoReport) {
    const std::string not_bgzf = dir.file("text.sam");
    write_file(not_bgzf, "@HD\tVN:1.0\nr1\t4\t*\t0\t0\t*\t*\t0\t0\tA\tI\n");
    const std::string wrong_magic = dir.file("magic.bam");
    // The length is given because the string holds zero bytes and would otherwise end at the first
    // one. Apart from the fourth byte of the magic it is a header with no text and no references.
    write_bgzf(wrong_magic, std::string("BAM\2\0\0\0\0\0\0\0\0", 12));
    const std::string empty = dir.file("empty.bam");
    // A BGZF file with no content, so the header read meets the end at once.
    write_bgzf(empty, "");
    for (const std::string &path : {not_bgzf, wrong_magic, empty}) {
        SCOPED_TRACE(path);
        RunResult r = run_alnkit({"flagstat", path});
        EXPECT_EQ(r.status, 1);
        // Not even a report of zeros may appear, since that is what a proper BAM without records
        // gives.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("[bam_header_read] invalid BAM binary header (this is not a BAM file).\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(FlagstatTest, MissingFileIsNamed) {
    const std::string path = dir.file("no-such.bam");
    RunResult r = run_alnkit({"flagstat", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The match ends at the closing quote, leaving whatever follows the name unchecked.
    EXPECT_NE(r.err.find("[bam_flagstat] fail to open '" + path + "'"), std::string::npos) << r.err;
}

TEST_F(FlagstatTest, FailedWriteIsAnError) {
    const std::string path = bam({{0}});
    struct Case {
        const char *what;
        std::string redirect;
    };
    // The two fail in different ways. /dev/full opens normally and refuses the data when it is
    // written, so buffered output may fail only at the flush. With ">&-" descriptor 1 is free from
    // the start, and the next file opened can take that number.
    const Case cases[] = {{"full device", "> /dev/full"}, {"closed standard output", ">&-"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = run_program({"/bin/sh", "-c", "exec " ALNKIT_BIN " flagstat '" + path + "' " + c.redirect});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("[bam_flagstat] failed to write the report"), std::string::npos) << r.err;
    }
}

// The example data of the demo: the simulator must still reproduce the
// committed SAM text, and flagstat on the BAM it writes alongside must agree
// with the flags in that text.
TEST_F(FlagstatTest, AgreesWithTheExampleSamText) {
    // Looks for the simulator in bench/ beside the alnkit binary, so the two must come from the
    // same build tree.
    const std::string alnsim = (std::filesystem::path(ALNKIT_BIN).parent_path() / "bench" / "alnsim").string();
    if (!std::filesystem::exists(alnsim)) GTEST_SKIP() << alnsim << " is not built";
    const std::string example = read_file(ALNKIT_SOURCE_DIR "/examples/example.sam");
    // Marks the command line that the example records in its own header; the options after it are
    // what the simulator is run with again.
    const std::string pg = "\tCL:alnsim ";
    const size_t at = example.find(pg);
    ASSERT_NE(at, std::string::npos);
    std::vector<std::string> argv{alnsim};
    // Takes the text from behind the marker to the end of that header line. It is then split at
    // white space, so an option value containing a space would come apart.
    std::istringstream opts(example.substr(at + pg.size(), example.find('\n', at) - at - pg.size()));
    for (std::string w; opts >> w;) argv.push_back(w);
    // The output paths are added after the recorded options. Since ex.sam must equal the example,
    // header included, the test passes only if these paths stay out of the recorded command line.
    argv.insert(argv.end(), {"-o", dir.file("ex.sam"), "-b", dir.file("ex.bam")});
    RunResult sim = run_program(argv);
    ASSERT_EQ(sim.status, 0) << sim.err;
    // Must hold before the counts mean anything: it ties the flags in the committed text to the
    // run that also wrote ex.bam.
    ASSERT_EQ(read_file(dir.file("ex.sam")), example);

    Counts want{};
    std::istringstream lines(example);
    for (std::string line; std::getline(lines, line);) {
        if (line[0] == '@') continue;
        // The flag is the second column; stoul stops at the tab behind it.
        const unsigned flag = static_cast<unsigned>(std::stoul(line.substr(line.find('\t') + 1)));
        const int w = (flag & BAM_FQCFAIL) ? 1 : 0;
        // Only the three counters that follow from single flag bits are worked out again; the pair
        // counters are left to the tests above.
        ++want[kTotal][w];
        if (!(flag & BAM_FUNMAP)) ++want[kMapped][w];
        if (flag & BAM_FDUP) ++want[kDup][w];
    }
    RunResult r = run_alnkit({"flagstat", dir.file("ex.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    const Counts got = parse_counts(r.out);
    for (int k : {kTotal, kMapped, kDup}) EXPECT_EQ(flagstat_line(got, k), flagstat_line(want, k)) << "line " << k + 1;
    // Without a QC-failed read the second column would be 0 on both sides and the comparison would
    // show nothing about it.
    EXPECT_GT(want[kTotal][1], 0) << "the example should hold QC-failed reads";
}

}  // namespace
