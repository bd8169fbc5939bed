// Every command that reads or writes BAM with worker threads must give the
// same result as without: the same standard output and error, the same
// status, and output files with the same decompressed content.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/bam.h"
#include "support/bam_fixture.h"
#include "support/bgzf_bytes.h"
#include "support/run.h"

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

    // Runs the command as given and with each thread count inserted after
    // the command word; all runs must print and exit alike.
    static void expect_same_run(const std::vector<std::string> &args, std::vector<int> threads = {2, 4, 8}) {
        const RunResult plain = run_alnkit(args);
        for (int n : threads) {
            SCOPED_TRACE("-@ " + std::to_string(n));
            std::vector<std::string> with = args;
            with.insert(with.begin() + 1, {"-@", std::to_string(n)});
            const RunResult r = run_alnkit(with);
            EXPECT_EQ(r.status, plain.status);
            EXPECT_EQ(r.out, plain.out);
            EXPECT_EQ(r.err, plain.err);
        }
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
    EXPECT_EQ(threaded.out, plain.out);
    EXPECT_EQ(threaded.err, plain.err);
    EXPECT_NE(plain.out.find(" in total "), std::string::npos) << plain.out;
    // The cut file really is one: the message and counts of what came before.
    EXPECT_NE(run_alnkit({"flagstat", truncated()}).err.find("Truncated file?"), std::string::npos);
}

}  // namespace
