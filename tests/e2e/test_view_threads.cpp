// view and bam2fq with -@ format SAM text and FASTQ on worker threads: the
// output, messages and status must be those of the plain run, for every
// filter, flag rendering, aux type and region, and failures must stop the
// output where the plain run stops it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/bam_fixture.h"
#include "support/bgzf_bytes.h"
#include "support/run.h"
#include "support/thread_runs.h"

namespace {

const char kHeader[] =
    "@HD\tVN:1.0\tSO:coordinate\n"
    "@SQ\tSN:chr1\tLN:3000000\n"
    "@SQ\tSN:chr2\tLN:2000000\n"
    "@SQ\tSN:chrM\tLN:16000\n"
    "@RG\tID:grpA\tLB:libA\tSM:s1\n"
    "@RG\tID:grpB\tLB:libB\tSM:s1\n"
    "@RG\tID:grpC\tLB:libB\tSM:s2\n";

// One aux field of each stored type, the integers at widths c, C, s, S, i
// and I, and arrays of every subtype; drawn so that lines differ in length.
std::string aux_fields(std::mt19937 &rng) {
    static const char *const fixed[] = {
        "XA:A:q",          "Xc:i:-100",        "XC:i:200",           "Xs:i:-30000",
        "XS:i:60000",      "Xi:i:-100000",     "XI:i:3000000000",    "XF:f:0.5",
        "XD:d:-1.25e-07",  "XH:H:1AE3FF",      "XZ:Z:a text, spaced", "Bc:B:c,1,-2,127",
        "BC:B:C,0,255",    "Bs:B:s,-32768,5",  "BS:B:S,65535",       "Bi:B:i,-2147483648,7",
        "BI:B:I,4294967295", "Bf:B:f,0.25,-3.5",
    };
    std::string aux;
    for (const char *f : fixed)
        if (rng() % 3 == 0) aux += std::string("\t") + f;
    static const char *const groups[] = {"grpA", "grpB", "grpC", "grpX"};
    if (rng() % 8 != 0) aux += std::string("\tRG:Z:") + groups[rng() % 4];
    return aux;
}

std::string bases(std::mt19937 &rng, int n) {
    static const char b[] = "ACGTN=";
    std::string s;
    for (int i = 0; i < n; ++i) s += b[rng() % (i % 50 == 7 ? 6 : 4)];
    return s;
}

std::string quals(std::mt19937 &rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('!' + rng() % 42);
    return s;
}

// Coordinate-sorted SAM text of n mapped records on three references and
// a tail of unmapped ones, for several batches of every thread count.
std::string make_sam(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string sam = kHeader;
    static const char *const refs[] = {"chr1", "chr2", "chrM"};
    int tid = 0;
    long pos = 1;
    for (int i = 0; i < n; ++i) {
        pos += static_cast<long>(rng() % 300);
        if (pos > (tid == 2 ? 15000 : 2900000)) {
            if (tid == 2) break;
            ++tid;
            pos = 1;
        }
        const int len = 20 + static_cast<int>(rng() % 160);
        const int clip = static_cast<int>(rng() % 10);
        const std::string cigar = clip ? std::to_string(clip) + "S" + std::to_string(len - clip - 2) + "M2I"
                                       : std::to_string(len) + "M";
        const unsigned flag = static_cast<unsigned>(rng() % 0x800) & ~4u;
        const std::string mate = rng() % 5 == 0 ? refs[(tid + 1) % 3] : "=";
        sam += "read" + std::to_string(rng() % 50000) + "_" + std::to_string(i) + "\t" + std::to_string(flag) + "\t" +
               refs[tid] + "\t" + std::to_string(pos) + "\t" + std::to_string(rng() % 61) + "\t" + cigar + "\t" +
               mate + "\t" + std::to_string(pos + 150) + "\t" + std::to_string(static_cast<int>(rng() % 801) - 400) +
               "\t" + bases(rng, len) + "\t" + (rng() % 10 == 0 ? std::string("*") : quals(rng, len)) +
               aux_fields(rng) + "\n";
    }
    for (int i = 0; i < 300; ++i)
        sam += "unmapped" + std::to_string(i) + "\t" + std::to_string(4 | (rng() % 2 ? 0x200 : 0)) +
               "\t*\t0\t0\t*\t*\t0\t0\t" + bases(rng, 30) + "\t" + quals(rng, 30) + aux_fields(rng) + "\n";
    return sam;
}

class ViewThreadsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        write_file(sam(), make_sam(30000, 3));
        const RunResult r = run_alnkit({"view", "-S", "-b", "-o", bam(), sam()});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(run_alnkit({"index", bam()}).status, 0);
        write_file(file("regions.bed"), "chr1\t100000\t900000\nchr2\t0\t50000\nchrM\t3000\t3100\n");
        write_file(file("groups.txt"), "grpA grpC\n");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string sam() { return dir_->file("in.sam"); }
    static std::string bam() { return dir_->file("in.bam"); }
    static std::string file(const std::string &name) { return dir_->file(name); }

    // `view` with the options and input, plainly and with each thread count.
    static RunResult expect_same_view(const std::vector<std::string> &opts, const std::vector<std::string> &rest,
                                      const std::vector<int> &threads = {2, 3, 8}) {
        std::vector<std::string> args = {"view"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.insert(args.end(), rest.begin(), rest.end());
        return expect_same_with_threads(args, threads);
    }

private:
    static TempDir *dir_;
};

TempDir *ViewThreadsTest::dir_ = nullptr;

size_t line_count(const std::string &s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST_F(ViewThreadsTest, SamTextIsTheSameWithEveryFilter) {
    const RunResult all = run_alnkit({"view", bam()});
    ASSERT_EQ(all.status, 0) << all.err;
    const size_t n_all = line_count(all.out);
    ASSERT_GT(n_all, 20000u);
    // The round trip from the SAM text gives that text back, so the
    // fixture really holds every aux type as written.
    EXPECT_TRUE(all.out == read_file(sam()).substr(sizeof kHeader - 1));

    const std::vector<std::vector<std::string>> option_sets = {
        {},
        {"-h"},
        {"-x"},
        {"-X", "-h"},
        {"-f", "0x40"},
        {"-F", "020"},
        {"-q", "30"},
        {"-L", file("regions.bed")},
        {"-r", "grpB"},
        {"-R", file("groups.txt"), "-h"},
        {"-l", "libB"},
        {"-s", "7.3"},
        {"-s", "0.25"},
        {"-m", "120"},
        {"-Q", "2"},
        {"-f", "1", "-F", "0x400", "-q", "5", "-s", "11.5"},
    };
    for (const auto &opts : option_sets) {
        SCOPED_TRACE(::testing::PrintToString(opts));
        const RunResult plain = expect_same_view(opts, {bam()});
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_GT(line_count(plain.out), 100u);
        // Every filter drops something (the renderings and -Q change text).
        const bool filters = !opts.empty() && opts[0] != "-h" && opts[0] != "-x" && opts[0] != "-X" && opts[0] != "-Q";
        if (filters) {
            EXPECT_LT(line_count(plain.out), n_all);
        }
    }
}

TEST_F(ViewThreadsTest, RegionsAreTheSame) {
    std::mt19937 rng(29);
    std::vector<std::string> regions = {"chr2", "chrM:1-5000", "chr1:2,000,000-2,100,000", "chrX:1-100",
                                        "chr1:2,050,000-2,060,000"};
    for (int i = 0; i < 40; ++i) {
        const long beg = 1 + static_cast<long>(rng() % 2800000);
        regions.push_back("chr1:" + std::to_string(beg) + "-" + std::to_string(beg + rng() % 20000));
    }
    std::vector<std::string> rest = {bam()};
    rest.insert(rest.end(), regions.begin(), regions.end());
    const RunResult plain = expect_same_view({}, rest);
    EXPECT_EQ(plain.status, 0);
    EXPECT_NE(plain.err.find("\"chrX:1-100\" specifies an unknown reference name"), std::string::npos) << plain.err;
    EXPECT_GT(line_count(plain.out), 5000u);
    expect_same_view({"-q", "20", "-X"}, rest, {4});
}

// A record whose reference id is beyond the header ends the run after the
// records before it, with the same message, threaded or not.
TEST_F(ViewThreadsTest, CorruptRecordStopsAtTheSamePlace) {
    const BamContents in = read_bam(bam());
    ASSERT_TRUE(in.header);
    std::vector<const bam1_t *> recs;
    for (const auto &b : in.records) recs.push_back(b.get());
    bam1Ptr bad = make_bam("corrupt", 0, 7, 100, 30, "10M", -1, -1, 0, "ACGTACGTAC", "IIIIIIIIII");
    recs.insert(recs.begin() + static_cast<long>(recs.size() * 3 / 5), bad.get());
    const std::string path = file("corrupt.bam");
    ASSERT_TRUE(write_bam(path, in.header.get(), recs));
    const RunResult plain = expect_same_view({}, {path});
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("corrupt record \"corrupt"), std::string::npos) << plain.err;
    EXPECT_EQ(line_count(plain.out), recs.size() * 3 / 5);
}

// The threads take BAM input block by block: records that straddle block
// boundaries (blocks cut every 0xff00 bytes of the stream, as some writers
// do), one larger than a block, and streams cut inside a record at every
// part of it give what the plain run gives, the same records before the
// message.
TEST_F(ViewThreadsTest, RecordsAcrossBlocksAndCutStreamsReadAlike) {
    const BamContents in = read_bam(bam());
    ASSERT_TRUE(in.header);
    std::vector<const bam1_t *> recs;
    for (const auto &b : in.records) recs.push_back(b.get());
    const std::string long_seq = pseudo_random_bases(7, 100000);
    bam1Ptr huge = make_bam("huge", 0, 0, 2000000, 30, "100000M", -1, -1, 0, long_seq, std::string(100000, 'I'));
    const size_t huge_at = recs.size() / 3;
    recs.insert(recs.begin() + static_cast<long>(huge_at), huge.get());
    const std::string blocked = file("blocked.bam");
    ASSERT_TRUE(write_bam(blocked, in.header.get(), recs));
    const std::string stream = inflate_file(blocked);
    ASSERT_FALSE(stream.empty());
    const std::string straddling = file("straddling.bam");
    ASSERT_TRUE(write_bgzf_file(straddling, stream));
    for (const std::string &path : {blocked, straddling}) {
        const RunResult plain = expect_same_view({}, {path});
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(line_count(plain.out), recs.size());
        expect_same_with_threads({"bam2fq", path}, {2, 8});
    }

    // Where a record deep in the stream starts: the header, then the
    // records before it.
    size_t at = stream.size();
    for (size_t i = recs.size(); i-- > recs.size() * 2 / 3;) at -= static_cast<size_t>(bam_file_size(recs[i]));
    const size_t name_len = recs[recs.size() * 2 / 3]->core.l_qname;
    for (size_t cut : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{20}, size_t{35}, size_t{36},
                       36 + name_len - 1, 36 + name_len, 36 + name_len + 7}) {
        SCOPED_TRACE("cut " + std::to_string(cut) + " bytes into the record");
        const std::string path = file("cut.bam");
        ASSERT_TRUE(write_bgzf_file(path, stream.substr(0, at + cut)));
        const RunResult plain = expect_same_view({}, {path});
        EXPECT_EQ(plain.status, cut == 0 ? 0 : 1);
        EXPECT_EQ(line_count(plain.out), recs.size() * 2 / 3);
        expect_same_with_threads({"bam2fq", path}, {3});
    }
}

// A reader that goes away, or a full device, while the workers are busy:
// a message and status 1, no hang.
TEST_F(ViewThreadsTest, FailedOutputEndsTheRun) {
    const std::vector<std::vector<std::string>> commands = {
        {"view", bam()}, {"bam2fq", bam()}, {"view", "-S", sam()}, {"view", "-S", "-b", sam()}};
    for (const auto &cmd : commands) {
        SCOPED_TRACE(::testing::PrintToString(cmd));
        for (const char *threads : {"1", "4"}) {
            std::vector<std::string> args = cmd;
            args.insert(args.begin() + 1, {"-@", threads});
            const std::string line = alnkit_command_line(args);
            const RunResult full = run_shell(line + " > /dev/full");
            EXPECT_EQ(full.status, 1);
            EXPECT_NE(full.err.find("fail to write"), std::string::npos) << full.err;
            const RunResult pipe = run_shell("{ " + line + "; echo $? >&2; } | head -c 1000 > /dev/null");
            EXPECT_EQ(pipe.status, 0);
            EXPECT_NE(pipe.err.find("fail to write"), std::string::npos) << pipe.err;
            EXPECT_EQ(pipe.err.substr(pipe.err.size() - 2), "1\n") << pipe.err;
        }
    }
}

TEST_F(ViewThreadsTest, FastqIsTheSame) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"bam2fq", bam()}, {"bam2fq", "-n", bam()}}) {
        const RunResult plain = expect_same_with_threads(args, {2, 3, 8});
        EXPECT_EQ(plain.status, 0);
        EXPECT_EQ(plain.err, "");
        EXPECT_GT(line_count(plain.out), 4 * 20000u);
    }
}

// SAM input is parsed on the threads: BAM output of the same bytes, SAM
// output, counts and filters alike, from plain or gzip text, with or
// without a header; import takes -@ before its three names.
TEST_F(ViewThreadsTest, SamInputIsParsedTheSame) {
    const RunResult plain = expect_same_view({"-S", "-b"}, {sam()});
    EXPECT_EQ(plain.status, 0);
    EXPECT_GT(plain.out.size(), 1000000u);
    expect_same_view({"-S", "-u", "-q", "20", "-L", file("regions.bed")}, {sam()}, {4});
    expect_same_view({"-S", "-h", "-X", "-l", "libB"}, {sam()});
    const RunResult count = expect_same_view({"-S", "-c", "-f", "2"}, {sam()}, {4});
    EXPECT_GT(std::stoll(count.out), 1000);

    const std::string text = read_file(sam());
    const std::string body = text.substr(sizeof kHeader - 1);
    write_file(file("body.sam"), body);
    write_file(file("refs.txt"), "chr1\t3000000\nchr2\t2000000\nchrM\t16000\n");
    expect_same_view({"-b", "-t", file("refs.txt")}, {file("body.sam")}, {3});
    const std::string gz = file("in.sam.gz");
    ASSERT_EQ(run_shell("gzip -c " + sam() + " > " + gz).status, 0);
    expect_same_view({"-S", "-b"}, {gz}, {4});

    const RunResult imported = run_alnkit({"import", file("refs.txt"), file("body.sam"), file("plain.bam")});
    ASSERT_EQ(imported.status, 0) << imported.err;
    for (const char *n : {"2", "8"}) {
        const std::string out = file(std::string("import") + n + ".bam");
        const RunResult r = run_alnkit({"import", "-@", n, file("refs.txt"), file("body.sam"), out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, imported.err);
        EXPECT_TRUE(read_file(out) == read_file(file("plain.bam"))) << "import -@ " << n;
    }
}

// A malformed line deep in the input: the same message and line number at
// every thread count, and no record after it in the output. Warnings on
// the way come with their line numbers too.
TEST_F(ViewThreadsTest, ParseErrorInTheMiddleIsReportedAlike) {
    std::string text = read_file(sam());
    const std::string odd = "odd\t0\tchrQ\t5\t30\t*\t*\t0\t0\tACGTA\tFFFFF\tXI:i:99999999999\n";
    text.insert(text.find('\n', text.size() / 4) + 1, odd);
    const size_t at = text.find('\n', text.size() * 3 / 5) + 1;
    const std::string before = text.substr(0, at);
    const std::string bad = "bad\t0\tchr1\t5\t30\t5M\t*\t0\t0\tACGTA\tFFF\n";
    text.insert(at, bad);
    write_file(file("bad.sam"), text);
    const RunResult plain = expect_same_view({"-S", "-b", "-o", file("bad.bam")}, {file("bad.sam")});
    EXPECT_EQ(plain.status, 134);  // ended as by abort
    const size_t line = line_count(before) + 1;
    EXPECT_NE(plain.err.find("Parse error at line " + std::to_string(line) + ": sequence and quality are inconsistent"),
              std::string::npos)
        << plain.err;
    EXPECT_NE(plain.err.find("reference 'chrQ' is recognized as '*'"), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("mapped sequence without CIGAR"), std::string::npos) << plain.err;

    // SAM output shows how far the output got: never past the bad line.
    write_file(file("good.sam"), before);
    const std::string good = run_alnkit({"view", "-S", file("good.sam")}).out;
    ASSERT_GT(good.size(), 1000000u);
    for (const char *n : {"1", "3", "8"}) {
        SCOPED_TRACE(n);
        const RunResult r = run_alnkit({"view", "-S", "-@", n, file("bad.sam")});
        EXPECT_EQ(r.status, 134);
        EXPECT_TRUE(good.compare(0, r.out.size(), r.out) == 0) << "output beyond the records before the bad line";
        // Unthreaded, only what the output buffer held is lost.
        if (std::string(n) == "1") {
            EXPECT_GT(r.out.size(), good.size() - 65536);
        }
    }

    // Reference names with no references to look them up in.
    write_file(file("noheader.sam"), text.substr(sizeof kHeader - 1, 200000));
    const RunResult none = expect_same_view({"-S"}, {file("noheader.sam")}, {4});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("[sam_read1] missing header? Abort!"), std::string::npos) << none.err;
}

}  // namespace
