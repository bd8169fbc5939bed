// Every command that reads or writes BAM with worker threads must give the
// same result as without: the same standard output and error, the same
// status, and output files with the same decompressed content.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "support/bam_fixture.h"
#include "support/bgzf_bytes.h"
#include "support/run.h"
#include "support/thread_runs.h"

namespace {

const std::vector<RefSeq> kRefs = {{"chr1", 2000000}, {"chr2", 1500000}, {"chrM", 16000}};

// Enough coordinate-sorted records for dozens of BGZF blocks, with every
// kind of flag combination flagstat tells apart.
std::vector<bam1Ptr> sorted_records(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<bam1Ptr> recs;
    int32_t tid = 0, pos = 0;
    static const char bases[] = "ACGT";
    for (int i = 0; i < n; ++i) {
        pos += static_cast<int32_t>(rng() % 40);
        if (pos > 1400000 && tid < 2) {
            ++tid;
            pos = 0;
        }
        std::string seq, qual;
        const int len = 50 + static_cast<int>(rng() % 100);
        for (int k = 0; k < len; ++k) {
            seq += bases[rng() % 4];
            qual += static_cast<char>('!' + rng() % 40);
        }
        uint16_t flag = static_cast<uint16_t>(rng() % 0x800) & ~BAM_FUNMAP;
        const int32_t mtid = rng() % 10 == 0 ? (tid + 1) % 3 : tid;
        recs.push_back(make_bam("read" + std::to_string(rng() % 100000) + ":" + std::to_string(i), flag, tid, pos,
                                static_cast<uint8_t>(rng() % 61), std::to_string(len) + "M", mtid, pos + 200, 300,
                                seq, qual, aux_i("NM", static_cast<int32_t>(rng() % 5)) + aux_z("RG", "grp1")));
    }
    return recs;
}

class ThreadsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        ASSERT_TRUE(write_bam(bam(), kRefs, "@HD\tVN:1.0\tSO:coordinate\n", sorted_records(40000, 5)));
        // Cut in the middle of a block well into the file.
        const std::string bytes = read_file(bam());
        write_file(truncated(), bytes.substr(0, bytes.size() * 2 / 3));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string bam() { return dir_->file("in.bam"); }
    static std::string truncated() { return dir_->file("cut.bam"); }
    static std::string file(const std::string &name) { return dir_->file(name); }

    static void expect_same_run(const std::vector<std::string> &args, const std::vector<int> &threads = {2, 4, 8}) {
        expect_same_with_threads(args, threads);
    }

private:
    static TempDir *dir_;
};

TempDir *ThreadsTest::dir_ = nullptr;

TEST_F(ThreadsTest, FlagstatReportsTheSame) {
    for (const std::string &input : {bam(), truncated()}) {
        SCOPED_TRACE(input);
        expect_same_run({"flagstat", input});
    }
    // Through a pipe the reader cannot seek for the marker check.
    const RunResult plain = run_shell(alnkit_command_line({"flagstat", "-"}) + " < " + bam());
    const RunResult threaded = run_shell(alnkit_command_line({"flagstat", "-@", "4", "-"}) + " < " + bam());
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(threaded.out == plain.out);
    EXPECT_EQ(threaded.err, plain.err);
    EXPECT_NE(plain.out.find(" in total "), std::string::npos) << plain.out;
    // The cut file really is one: the message and counts of what came before.
    EXPECT_NE(run_alnkit({"flagstat", truncated()}).err.find("Truncated file?"), std::string::npos);
}

TEST_F(ThreadsTest, Bam2fqPrintsTheSame) {
    for (const std::string &input : {bam(), truncated()}) {
        SCOPED_TRACE(input);
        expect_same_run({"bam2fq", input});
        expect_same_run({"bam2fq", "-n", input}, {4});
    }
}

// The index holds virtual offsets of record boundaries, so equal index
// files mean the threaded reader reported every offset the same.
TEST_F(ThreadsTest, IndexAndIdxstatsAreTheSame) {
    const RunResult plain = run_alnkit({"index", bam(), file("plain.bai")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string expected = read_file(file("plain.bai"));
    ASSERT_GT(expected.size(), 1000u);
    for (int n : {2, 4, 8}) {
        SCOPED_TRACE(n);
        const std::string out = file("t" + std::to_string(n) + ".bai");
        const RunResult r = run_alnkit({"index", "-@", std::to_string(n), bam(), out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, plain.err);
        EXPECT_EQ(read_file(out), expected);
    }
    expect_same_run({"index", truncated(), file("cut.bai")}, {4});
    ASSERT_EQ(run_alnkit({"index", bam()}).status, 0);
    expect_same_run({"idxstats", bam()});
}
// Sorting goes through a different number of temporary files with each
// thread count (the budget is per thread), so only the output is compared.
TEST_F(ThreadsTest, SortOutputIsTheSame) {
    for (const std::vector<std::string> &opts :
         {std::vector<std::string>{}, {"-n"}, {"-m", "2M"}, {"-n", "-m", "2M"}}) {
        SCOPED_TRACE(::testing::PrintToString(opts));
        std::string expected;
        for (int n : {1, 4, 8}) {
            std::vector<std::string> args = {"sort", "-@", std::to_string(n)};
            args.insert(args.end(), opts.begin(), opts.end());
            const std::string prefix = file("sorted" + std::to_string(n));
            args.insert(args.end(), {bam(), prefix});
            const RunResult r = run_alnkit(args);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string out = inflate_file(prefix + ".bam");
            ASSERT_GT(out.size(), 1000000u);
            if (n == 1) expected = out;
            EXPECT_TRUE(out == expected) << "decompressed output differs with -@ " << n;
        }
    }
    // A truncated input is sorted as far as it goes, alike.
    const RunResult plain = run_alnkit({"sort", "-o", truncated(), file("x")});
    const RunResult threaded = run_alnkit({"sort", "-@", "4", "-o", truncated(), file("x")});
    EXPECT_EQ(threaded.status, plain.status);
    EXPECT_EQ(threaded.err, plain.err);
    EXPECT_TRUE(inflate_bytes(threaded.out) == inflate_bytes(plain.out));
}

TEST_F(ThreadsTest, MergeOutputIsTheSame) {
    std::vector<std::string> inputs;
    for (unsigned i = 0; i < 4; ++i) {
        inputs.push_back(file("part" + std::to_string(i) + ".bam"));
        ASSERT_TRUE(write_bam(inputs.back(), kRefs, "@HD\tVN:1.0\tSO:coordinate\n", sorted_records(8000, 20 + i)));
    }
    std::string expected;
    for (int n : {0, 2, 8, 16}) {
        SCOPED_TRACE(n);
        const std::string out = file("merged" + std::to_string(n) + ".bam");
        std::vector<std::string> args = {"merge", "-@", std::to_string(n), out};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const RunResult r = run_alnkit(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = inflate_file(out);
        ASSERT_GT(bytes.size(), 1000000u);
        if (n == 0) expected = bytes;
        EXPECT_TRUE(bytes == expected) << "decompressed output differs";
    }
}
// More inputs than threads: they share the inflating workers. An empty
// input, a truncated one and a region merge, which seeks every input, end
// the same as without threads.
TEST_F(ThreadsTest, MergeOfMoreInputsThanThreadsIsTheSame) {
    std::vector<std::string> inputs;
    for (unsigned i = 0; i < 9; ++i) {
        inputs.push_back(file("many" + std::to_string(i) + ".bam"));
        ASSERT_TRUE(write_bam(inputs.back(), kRefs, "@HD\tVN:1.0\tSO:coordinate\n",
                              sorted_records(i == 4 ? 0 : 3000 + 500 * static_cast<int>(i), 40 + i)));
    }
    std::vector<std::string> args = {"merge", "-"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    expect_same_run(args, {2, 3});

    std::vector<std::string> region = {"merge", "-R", "chr1:20000-60000", "-"};
    for (const std::string &in : inputs) {
        ASSERT_EQ(run_alnkit({"index", in}).status, 0);
        region.push_back(in);
    }
    write_file(file("region.bam"), run_alnkit(region).out);
    const size_t n = read_bam(file("region.bam")).records.size();
    EXPECT_GT(n, 5000u);
    EXPECT_LT(n, 30000u);
    expect_same_run(region, {2, 3});

    const std::string bytes = read_file(inputs[6]);
    write_file(inputs[6], bytes.substr(0, bytes.size() / 2));
    const RunResult cut = run_alnkit(args);
    EXPECT_NE(cut.err.find("is truncated. Continue anyway."), std::string::npos) << cut.err;
    expect_same_run(args, {2, 3});
}

TEST_F(ThreadsTest, ViewConvertsTheSame) {
    // BAM to SAM text, with the header, counted, filtered.
    for (const std::string &input : {bam(), truncated()}) {
        SCOPED_TRACE(input);
        expect_same_run({"view", "-h", input});
        expect_same_run({"view", "-c", "-q", "30", input}, {4});
    }
    // SAM text to BAM: the threaded writer makes the very same bytes.
    const RunResult sam = run_alnkit({"view", "-h", bam()});
    ASSERT_EQ(sam.status, 0);
    write_file(file("in.sam"), sam.out);
    expect_same_run({"view", "-S", "-b", file("in.sam")});
    expect_same_run({"view", "-b", "-1", bam()}, {8});
}

// Region queries seek for every region; the read-ahead must start over
// each time and return exactly the records of the single-threaded reader.
TEST_F(ThreadsTest, ViewRegionsReadTheSameRecords) {
    ASSERT_EQ(run_alnkit({"index", bam()}).status, 0);
    std::mt19937 rng(17);
    std::vector<std::string> args = {"view", bam()};
    for (int i = 0; i < 60; ++i) {
        const int tid = static_cast<int>(rng() % 3);
        const int beg = static_cast<int>(rng() % (tid == 2 ? 16000 : 1400000));
        const std::string name = tid == 0 ? "chr1" : tid == 1 ? "chr2" : "chrM";
        args.push_back(name + ":" + std::to_string(beg + 1) + "-" + std::to_string(beg + 1 + rng() % 5000));
    }
    args.push_back("chr2");
    args.push_back("chr1:1-1");
    const RunResult plain = run_alnkit(args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_GT(plain.out.size(), 10000u);
    expect_same_run(args, {2, 8});
}

// -@ N means N worker threads in all beside the calling thread, however a
// command splits them between inflating, formatting, sorting and
// compressing: the most threads the process had at once (the census the
// program takes when ALNKIT_THREAD_CENSUS is set) is N + 1.
TEST_F(ThreadsTest, EveryCommandStartsTheWorkersItIsGiven) {
#if defined(__SANITIZE_THREAD__)
    const int runtime = 1;  // the thread sanitizer's own thread, started with the first other one
#else
    const int runtime = 0;
#endif
    const RunResult sam = run_alnkit({"view", "-h", bam()});
    ASSERT_EQ(sam.status, 0);
    write_file(file("census.sam"), sam.out);
    // More lines than the workers may take ahead of the writer, so that
    // none runs out of work before all have started.
    std::string bed;
    for (int beg = 0; beg + 60000 <= 1500000; beg += 60000)
        bed += "chr1\t" + std::to_string(beg) + "\t" + std::to_string(beg + 60000) + "\n";
    write_file(file("census.bed"), bed);
    ASSERT_EQ(run_alnkit({"index", bam()}).status, 0);
    const std::string out = file("census-out.bam");
    write_file(file("census-noindex.bam"), read_file(bam()));
    // Each command with "N" where its thread count goes.
    const std::vector<std::vector<std::string>> commands = {
        {"view", "-@", "N", bam()},
        {"view", "-@", "N", bam(), "chr1", "chr2:1-500000"},
        {"view", "-@", "N", "-c", bam()},
        {"view", "-@", "N", "-b", "-o", out, bam()},
        {"view", "-@", "N", "-S", "-b", "-o", out, file("census.sam")},
        {"view", "-@", "N", "-S", file("census.sam")},
        {"bam2fq", "-@", "N", bam()},
        {"flagstat", "-@", "N", bam()},
        {"idxstats", "-@", "N", bam()},
        {"merge", "-f", "-@", "N", out, bam(), bam(), bam()},
        {"merge", "-f", "-u", "-@", "N", out, bam(), bam()},
        {"sort", "-@", "N", bam(), file("census-sorted")},
        {"sort", "-@", "N", "-m", "300K", bam(), file("census-spilled")},
        {"sort", "-n", "-@", "N", "-m", "300K", "-o", bam(), file("census-byname")},
        {"depth", "-@", "N", bam(), bam()},
        {"depth", "-@", "N", file("census-noindex.bam")},  // no chunks: the input is inflated
        {"bedcov", "-@", "N", file("census.bed"), bam()},
        {"markdup", "-@", "N", bam(), out},
        {"stats", "-@", "N", bam()},
        {"mpileup", "-@", "N", bam()},
        {"mpileup", "-@", "N", "-g", bam()},
        {"mpileup", "-@", "N", "--output", file("census.pileup.gz"), bam()},
        {"mpileup", "-@", "N", "-g", file("census-noindex.bam")},  // no chunks: the inputs are inflated
    };
    for (const auto &cmd : commands) {
        for (int n : {2, 3, 8}) {
            std::vector<std::string> args = cmd;
            std::replace(args.begin(), args.end(), std::string("N"), std::to_string(n));
            SCOPED_TRACE(::testing::PrintToString(args));
            const RunResult r = run_shell("ALNKIT_THREAD_CENSUS=1 " + alnkit_command_line(args) + " > /dev/null");
            EXPECT_EQ(r.status, 0) << r.err;
            const std::string mark = "[thread census] at most ";
            const size_t at = r.err.rfind(mark);
            ASSERT_NE(at, std::string::npos) << r.err;
            EXPECT_EQ(std::stoi(r.err.substr(at + mark.size())), n + 1 + runtime) << r.err;
        }
    }
    // Without -@, or with 1, a plain run.
    for (const char *n : {"0", "1"}) {
        const RunResult r = run_shell("ALNKIT_THREAD_CENSUS=1 " +
                                      alnkit_command_line({"view", "-@", n, bam()}) + " > /dev/null");
        EXPECT_NE(r.err.find("[thread census] at most 1 threads"), std::string::npos) << r.err;
    }
}
}  // namespace
