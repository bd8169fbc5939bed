// End-to-end tests of `alnkit chunks` on a skewed BAM file: the jobs cover
// every base once in header order, carry about equal numbers of records,
// pack small references together, and run as jobs of `depth` give the
// single run's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

struct Ref {
    std::string name;
    int len;
};

struct Region {
    std::string name;
    long beg, end;  // 1-based, inclusive
};

std::vector<std::vector<Region>> parse_jobs(const std::string &out) {
    std::vector<std::vector<Region>> jobs;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        jobs.emplace_back();
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            const size_t colon = w.rfind(':'), dash = w.rfind('-');
            EXPECT_TRUE(colon != std::string::npos && dash > colon) << w;
            jobs.back().push_back({w.substr(0, colon), std::stol(w.substr(colon + 1, dash - colon - 1)),
                                   std::stol(w.substr(dash + 1))});
        }
    }
    return jobs;
}

class ChunksTest : public ::testing::Test {
protected:
    void SetUp() override {
        refs_ = {{"chr1", 1000000}, {"chr2", 300000}};
        for (int i = 0; i < 40; ++i) refs_.push_back({"u" + std::to_string(i), 800});
        std::mt19937 rng(99);
        std::string sam = "@HD\tVN:1.4\tSO:coordinate\n";
        for (const Ref &r : refs_) sam += "@SQ\tSN:" + r.name + "\tLN:" + std::to_string(r.len) + "\n";
        auto reads = [&](int n, int from, int to) {
            std::vector<int> pos;
            for (int i = 0; i < n; ++i) pos.push_back(from + static_cast<int>(rng() % (to - from - 100)));
            return pos;
        };
        // chr1: dense in its first fifth, sparse after; chr2 even; the
        // small ones a few reads each.
        std::vector<std::vector<int>> at(refs_.size());
        at[0] = reads(30000, 0, 200000);
        const std::vector<int> rest = reads(4000, 200000, 1000000);
        at[0].insert(at[0].end(), rest.begin(), rest.end());
        at[1] = reads(6000, 0, 300000);
        for (size_t t = 2; t < refs_.size(); ++t) at[t] = reads(3, 0, 800);
        for (size_t t = 0; t < refs_.size(); ++t) {
            std::sort(at[t].begin(), at[t].end());
            for (size_t i = 0; i < at[t].size(); ++i) {
                std::string seq;
                for (int k = 0; k < 100; ++k) seq += "ACGT"[rng() % 4];
                sam += "q" + std::to_string(t) + "." + std::to_string(i) + "\t0\t" + refs_[t].name + "\t" +
                       std::to_string(at[t][i] + 1) + "\t60\t100M\t*\t0\t0\t" + seq + "\t*\n";
            }
        }
        write_file(dir_.file("in.sam"), sam);
        bam_ = dir_.file("in.bam");
        ASSERT_EQ(run_alnkit({"view", "-Sb", "-o", bam_, dir_.file("in.sam")}).status, 0);
        ASSERT_EQ(run_alnkit({"index", bam_}).status, 0);
    }

    // Every base of every reference exactly once, in header order.
    void expect_cover(const std::vector<std::vector<Region>> &jobs) {
        size_t ref = 0;
        long next = 1;
        for (const auto &job : jobs) {
            ASSERT_FALSE(job.empty());
            for (const Region &r : job) {
                if (next > refs_[ref].len) ++ref, next = 1;
                ASSERT_LT(ref, refs_.size());
                EXPECT_EQ(r.name, refs_[ref].name);
                EXPECT_EQ(r.beg, next) << r.name;
                EXPECT_LE(r.end, refs_[ref].len);
                EXPECT_GE(r.end, r.beg);
                next = r.end + 1;
            }
        }
        EXPECT_EQ(ref, refs_.size() - 1);
        EXPECT_EQ(next, refs_.back().len + 1);
    }

    long records_in(const std::vector<Region> &job) {
        std::vector<std::string> args = {"view", "-c", bam_};
        for (const Region &r : job) args.push_back(r.name + ":" + std::to_string(r.beg) + "-" + std::to_string(r.end));
        return std::stol(run_alnkit(args).out);
    }

    TempDir dir_;
    std::vector<Ref> refs_;
    std::string bam_;
};

TEST_F(ChunksTest, JobsCoverEveryBaseOnceAndCarryEqualWork) {
    const RunResult r = run_alnkit({"chunks", "-n", "6", bam_});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto jobs = parse_jobs(r.out);
    expect_cover(jobs);
    ASSERT_GE(jobs.size(), 5u);
    ASSERT_LE(jobs.size(), 6u);
    long lo = 1L << 40, hi = 0;
    for (const auto &job : jobs) {
        const long n = records_in(job);
        lo = std::min(lo, n);
        hi = std::max(hi, n);
    }
    // 40000 reads, 30000 of them in a fifth of chr1: cutting by length
    // would give one job most of them.
    EXPECT_LT(static_cast<double>(hi) / static_cast<double>(lo), 1.4) << r.out;
    // The small references travel together.
    int lines_with_small = 0;
    for (const auto &job : jobs)
        lines_with_small += std::any_of(job.begin(), job.end(), [](const Region &x) { return x.name[0] == 'u'; });
    EXPECT_EQ(lines_with_small, 1) << r.out;
}

TEST_F(ChunksTest, JobCountsAndFailures) {
    struct Case {
        std::vector<std::string> args;
        size_t min_jobs, max_jobs;
    };
    const Case cases[] = {
        {{"-n", "1"}, 1, 1},
        {{}, 2, 2},  // 1.33 Mb in jobs of about 1 Mb
        {{"-s", "200000"}, 6, 7},
        {{"-n", "1000"}, 900, 1000},  // small references are never cut
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"chunks"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(bam_);
        const RunResult r = run_alnkit(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto jobs = parse_jobs(r.out);
        expect_cover(jobs);
        EXPECT_GE(jobs.size(), c.min_jobs) << r.out;
        EXPECT_LE(jobs.size(), c.max_jobs) << r.out;
    }
    // An unindexed file, bad numbers, no input.
    const std::string copy = dir_.file("copy.bam");
    write_file(copy, read_file(bam_));
    RunResult r = run_alnkit({"chunks", copy});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("failed to load the index"), std::string::npos) << r.err;
    for (const char *bad : {"0", "-3", "x", "5k"}) {
        r = run_alnkit({"chunks", "-n", bad, bam_});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find("needs a positive number"), std::string::npos) << r.err;
    }
    EXPECT_EQ(run_alnkit({"chunks"}).status, 1);
    r = run_alnkit({"chunks", "-o", "/dev/full", bam_});
    EXPECT_EQ(r.status, 1);
}

// One line of chunks is one job: depth over each job's regions, one after
// another, is depth over the whole file.
TEST_F(ChunksTest, JobsRunOneByOneGiveTheSingleRun) {
    const RunResult whole = run_alnkit({"depth", bam_});
    ASSERT_EQ(whole.status, 0);
    const RunResult r = run_alnkit({"chunks", "-n", "5", bam_});
    ASSERT_EQ(r.status, 0);
    std::string joined;
    std::istringstream lines(r.out);
    std::string line;
    for (int k = 0; std::getline(lines, line); ++k) {
        std::string file_text = line;
        std::replace(file_text.begin(), file_text.end(), ' ', '\n');
        const std::string job = dir_.file("job" + std::to_string(k));
        write_file(job, file_text + "\n");
        const RunResult d = run_alnkit({"depth", "--region-file", job, bam_});
        ASSERT_EQ(d.status, 0) << d.err;
        joined += d.out;
    }
    EXPECT_TRUE(joined == whole.out);
}

}  // namespace
