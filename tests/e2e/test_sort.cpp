// End-to-end tests of `alnkit sort`: orders against a reference computed
// here, identical output whatever the threads and memory budget, clean-up
// of temporary files, refused and failed outputs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bam/bam.h"
#include "sort/sort_fixture.h"
#include "support/bam_fixture.h"
#include "support/run.h"

namespace {

const std::vector<RefSeq> kRefs = {{"chr1", 100000}, {"chr2", 100000}, {"chr3", 100000}};

struct Rec {
    std::string name;
    int32_t tid, pos;
    uint16_t flag;
};

// Many ties: few positions, both strands, repeated names and mate bits,
// unmapped reads placed beside mapped ones and unplaced reads mixed in.
std::vector<Rec> random_records(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Rec> recs;
    for (int i = 0; i < n; ++i) {
        Rec r;
        const int kind = static_cast<int>(rng() % 10);
        const int num = static_cast<int>(rng() % 300);
        r.name = "r" + std::string(rng() % 4 == 0 ? "0" : "") + std::to_string(num);
        r.flag = static_cast<uint16_t>((rng() % 2 ? BAM_FREVERSE : 0) |
                                       std::array<uint16_t, 3>{0, 0x41, 0x81}[rng() % 3]);
        if (kind == 0) {
            r.tid = r.pos = -1;
            r.flag |= BAM_FUNMAP;
        } else {
            r.tid = static_cast<int32_t>(rng() % 3);
            r.pos = static_cast<int32_t>(rng() % 40);
            if (kind == 1) r.flag |= BAM_FUNMAP;
        }
        recs.push_back(r);
    }
    return recs;
}

std::vector<bam1Ptr> to_bam(const std::vector<Rec> &recs) {
    std::vector<bam1Ptr> out;
    for (size_t i = 0; i < recs.size(); ++i)
        out.push_back(tagged_record(static_cast<int>(i), recs[i].name, recs[i].tid, recs[i].pos, recs[i].flag));
    return out;
}

// Stable reference orders, written without the code under test.
std::vector<int> coordinate_order(const std::vector<Rec> &recs) {
    std::vector<int> ids(recs.size());
    std::iota(ids.begin(), ids.end(), 0);
    auto key = [&](int i) {
        const Rec &r = recs[static_cast<size_t>(i)];
        return std::make_tuple(r.tid < 0 ? INT64_MAX : int64_t{r.tid}, r.pos, (r.flag & BAM_FREVERSE) != 0);
    };
    std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) { return key(a) < key(b); });
    return ids;
}

// Names are "r" + digits: by the number, then more digits (leading zeros)
// first, then the mate bits.
std::vector<int> name_order(const std::vector<Rec> &recs) {
    std::vector<int> ids(recs.size());
    std::iota(ids.begin(), ids.end(), 0);
    auto key = [&](int i) {
        const Rec &r = recs[static_cast<size_t>(i)];
        const std::string digits = r.name.substr(1);
        return std::make_tuple(std::stoi(digits), -static_cast<int>(digits.size()), r.flag & 0xC0);
    };
    std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) { return key(a) < key(b); });
    return ids;
}

std::string header_text(const std::string &path) {
    BamContents c = read_bam(path);
    return c.header ? std::string(c.header->text, c.header->l_text) : "<no header>";
}

std::string shell_quote(const std::string &s) { return "'" + s + "'"; }

RunResult run_shell(const std::string &script) { return run_program({"/bin/bash", "-c", script}); }

class SortTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string in = dir.file("in.bam");
    std::vector<Rec> recs = random_records(2000, 7);

    void SetUp() override { ASSERT_TRUE(write_bam(in, kRefs, "@CO\tsorted?\n", to_bam(recs))); }

    // Runs sort with the extra options into out<tag>.bam; returns its path.
    std::string sort(const std::vector<std::string> &opts, const std::string &tag, RunResult *res = nullptr) {
        std::vector<std::string> args = {"sort"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(in);
        args.push_back(dir.file("out" + tag));
        RunResult r = run_alnkit(args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (res) *res = r;
        return dir.file("out" + tag + ".bam");
    }
};

TEST_F(SortTest, WithoutTwoArgumentsPrintsUsage) {
    RunResult r = run_alnkit({"sort", in});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "\nUsage:   alnkit sort [options] <in.bam> <out.prefix>\n\n"
              "Options: -n        sort by read name\n"
              "         -f        use <out.prefix> as full file name instead of prefix\n"
              "         -o        final output to stdout\n"
              "         -l INT    compression level, from 0 to 9 [-1]\n"
              "         -@ INT    number of sorting and compression threads [1]\n"
              "         -m INT    max memory per thread; suffix K/M/G recognized [768M]\n\n");
}

// Every way of running the sort gives the reference order and the same
// bytes, and leaves no temporary file behind.
TEST_F(SortTest, SameOrderAndBytesWhateverThreadsAndMemory) {
    const std::vector<std::vector<std::string>> configs = {
        {}, {"-@", "4"}, {"-m", "1K"}, {"-@", "4", "-m", "1K"}, {"-@", "0x3", "-m", "20K"}, {"-@", "4", "-m", "40K"},
    };
    for (bool by_name : {false, true}) {
        SCOPED_TRACE(by_name ? "name order" : "coordinate order");
        const std::vector<int> want = by_name ? name_order(recs) : coordinate_order(recs);
        std::string first;
        for (size_t i = 0; i < configs.size(); ++i) {
            std::vector<std::string> opts = configs[i];
            SCOPED_TRACE(::testing::PrintToString(opts));
            if (by_name) opts.insert(opts.begin(), "-n");
            const std::string tag = std::to_string(i) + (by_name ? "n" : "c");
            RunResult r;
            const std::string out = sort(opts, tag, &r);
            // The small budgets must really go through temporary files.
            const bool tiny = std::find(opts.begin(), opts.end(), "-m") != opts.end();
            EXPECT_EQ(r.err.find("[bam_sort_core] merging from ") != std::string::npos, tiny) << r.err;
            BamContents c = read_bam(out);
            ASSERT_TRUE(c.header);
            EXPECT_EQ(c.last, -1);
            EXPECT_EQ(ids_of(c.records), want);
            const std::string bytes = inflate_file(out);
            if (i == 0) first = bytes;
            EXPECT_TRUE(bytes == first) << "decompressed output differs from the in-memory sort";
            EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"in.bam", "out" + tag + ".bam"}));
            std::remove(out.c_str());
        }
    }
}

// A batch that fits the budget is sorted in shares by the threads and the
// sorted shares merged in memory. Records with equal keys (both strands,
// mates, identical names, and one long run of a single key) must keep their
// input order across share boundaries, for even and odd thread counts alike.
TEST_F(SortTest, InMemoryThreadsKeepInputOrderOfTies) {
    std::vector<Rec> many = random_records(6000, 11);
    for (int i = 0; i < 1500; ++i) many.push_back(Rec{"r77", 1, 20, static_cast<uint16_t>(i % 2 ? 0x41 : 0x81)});
    for (const Rec &r : random_records(1500, 12)) many.push_back(r);
    ASSERT_TRUE(write_bam(in, kRefs, "", to_bam(many)));
    for (bool by_name : {false, true}) {
        SCOPED_TRACE(by_name ? "name order" : "coordinate order");
        const std::vector<int> want = by_name ? name_order(many) : coordinate_order(many);
        std::string single;
        for (const char *threads : {"1", "2", "3", "5", "8", "13"}) {
            SCOPED_TRACE(std::string("-@ ") + threads);
            std::vector<std::string> opts = {"-@", threads};
            if (by_name) opts.insert(opts.begin(), "-n");
            RunResult r;
            const std::string out = sort(opts, std::string("t") + threads + (by_name ? "n" : "c"), &r);
            EXPECT_EQ(r.err.find("merging from"), std::string::npos) << r.err;
            BamContents c = read_bam(out);
            EXPECT_EQ(c.last, -1);
            EXPECT_EQ(ids_of(c.records), want);
            const std::string bytes = inflate_file(out);
            if (single.empty()) single = bytes;
            EXPECT_TRUE(bytes == single) << "decompressed output differs from -@ 1";
        }
    }
}

TEST_F(SortTest, HeaderStatesTheOrder) {
    EXPECT_EQ(header_text(sort({}, "c")), "@HD\tVN:1.3\tSO:coordinate\n@CO\tsorted?\n");
    EXPECT_EQ(header_text(sort({"-n", "-m", "1K"}, "n")), "@HD\tVN:1.3\tSO:queryname\n@CO\tsorted?\n");
}

TEST_F(SortTest, EmptyInputGivesHeaderOnly) {
    ASSERT_TRUE(write_bam(in, kRefs, "@HD\tVN:1.0\tSO:unsorted\n", {}));
    for (const char *opt : {"-m", "-n"}) {
        std::vector<std::string> opts = {opt};
        if (opts[0] == "-m") opts.push_back("1K");
        BamContents c = read_bam(sort(opts, opt + 1));
        ASSERT_TRUE(c.header);
        EXPECT_EQ(c.records.size(), 0u);
        EXPECT_EQ(c.header->n_targets, 3);
    }
    EXPECT_EQ(header_text(dir.file("outm.bam")), "@HD\tVN:1.0\tSO:coordinate\n");
}

TEST_F(SortTest, FullPathAndStandardOutput) {
    RunResult r = run_alnkit({"sort", "-f", in, dir.file("exact.name")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string want = inflate_file(dir.file("exact.name"));
    ASSERT_FALSE(want.empty());
    for (const std::vector<std::string> &opts :
         {std::vector<std::string>{"-o"}, std::vector<std::string>{"-o", "-m", "1K", "-@", "2"}}) {
        std::vector<std::string> args = {"sort"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.insert(args.end(), {in, dir.file("unused")});
        r = run_alnkit(args);
        ASSERT_EQ(r.status, 0) << r.err;
        write_file(dir.file("stdout.bam"), r.out);
        EXPECT_TRUE(inflate_file(dir.file("stdout.bam")) == want);
        EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"exact.name", "in.bam", "stdout.bam"}));
    }
}

// Levels above 9 are 9, in memory and through the merge; the level does
// change the bytes.
TEST_F(SortTest, CompressionLevelCapsAtNine) {
    for (const char *mem : {"1G", "1K"}) {
        SCOPED_TRACE(mem);
        const std::string l12 = read_file(sort({"-m", mem, "-l", "12"}, "12"));
        const std::string l9 = read_file(sort({"-m", mem, "-l", "9"}, "9"));
        const std::string l0 = read_file(sort({"-m", mem, "-l", "0"}, "0"));
        EXPECT_TRUE(l12 == l9);
        EXPECT_GT(l0.size(), l9.size());
    }
}

TEST_F(SortTest, MemorySuffixes) {
    auto files = [&](const char *m) {
        RunResult r;
        sort({"-m", m}, "m", &r);
        int n = -1;
        const size_t at = r.err.find("merging from ");
        if (at != std::string::npos) n = std::stoi(r.err.substr(at + 13));
        return n;
    };
    const int k = files("1K");
    EXPECT_GT(k, 100);
    EXPECT_EQ(files("1k"), k);
    EXPECT_EQ(files("1024"), k);
    EXPECT_EQ(files("0x400"), k);
    EXPECT_EQ(files("02000"), k);
    EXPECT_LT(files("4K"), k);
    EXPECT_EQ(files("1M"), -1);  // fits in memory: no temporary files
}

TEST_F(SortTest, TruncatedInputSortsWhatWasRead) {
    // Cut the last record short inside an otherwise valid BGZF stream.
    const std::string raw = inflate_file(in);
    BGZF *fp = bgzf_open(in.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    bgzf_write(fp, raw.data(), static_cast<int64_t>(raw.size() - 10));
    ASSERT_EQ(bgzf_close(fp), 0);
    for (const char *mem : {"1G", "1K"}) {
        RunResult r;
        BamContents c = read_bam(sort({"-m", mem}, mem, &r));
        EXPECT_NE(r.err.find("[bam_sort_core] truncated file. Continue anyway.\n"), std::string::npos);
        recs.pop_back();
        std::vector<int> want = coordinate_order(recs);
        recs = random_records(2000, 7);
        EXPECT_EQ(ids_of(c.records), want);
    }
}

TEST_F(SortTest, UnreadableInputFails) {
    RunResult r = run_alnkit({"sort", dir.file("missing.bam"), dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_sort_core] fail to open file " + dir.file("missing.bam")), std::string::npos);
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"in.bam"});
}

// A file already at a temporary name is neither overwritten nor followed:
// the run fails, and the temporary files it did make are removed. With
// three threads the planted file belongs to the third batch, whose shares
// are written while the fourth is read.
TEST_F(SortTest, PlantedTemporaryFileFailsTheRun) {
    const std::string victim = dir.file("victim");
    write_file(victim, "precious");
    struct Case {
        std::vector<std::string> opts;
        std::string planted;
    };
    const std::vector<Case> cases = {{{"-m", "1K"}, "out.0001.bam"}, {{"-@", "3", "-m", "24K"}, "out.0007.bam"}};
    for (const Case &c : cases) {
        for (bool as_link : {false, true}) {
            SCOPED_TRACE(::testing::PrintToString(c.opts) + (as_link ? " symbolic link" : " plain file"));
            const std::string planted = dir.file(c.planted);
            if (as_link)
                ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
            else
                write_file(planted, "planted");
            std::vector<std::string> args = {"sort"};
            args.insert(args.end(), c.opts.begin(), c.opts.end());
            args.insert(args.end(), {in, dir.file("out")});
            RunResult r = run_alnkit(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.planted), std::string::npos) << r.err;
            EXPECT_EQ(read_file(victim), "precious");
            if (!as_link) {
                EXPECT_EQ(read_file(planted), "planted");
            }
            EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"in.bam", c.planted, "victim"}));
            std::remove(planted.c_str());
        }
    }
}

// Batches big enough for three shares each: every batch is sorted and
// written by three threads while the next one is read, and the result is
// still that of one stable sort.
TEST_F(SortTest, ReadingOverlapsWritingOfEarlierBatches) {
    std::vector<Rec> many = random_records(6000, 21);
    ASSERT_TRUE(write_bam(in, kRefs, "", to_bam(many)));
    for (bool by_name : {false, true}) {
        SCOPED_TRACE(by_name ? "name order" : "coordinate order");
        std::vector<std::string> opts = {"-@", "3", "-m", "24K"};
        if (by_name) opts.insert(opts.begin(), "-n");
        RunResult r;
        const std::string out = sort(opts, by_name ? "n" : "c", &r);
        const size_t at = r.err.find("merging from ");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_GE(std::stoi(r.err.substr(at + 13)), 12) << r.err;
        BamContents c = read_bam(out);
        EXPECT_EQ(c.last, -1);
        EXPECT_EQ(ids_of(c.records), by_name ? name_order(many) : coordinate_order(many));
        const std::string threaded = inflate_file(out);
        const std::string in_memory = inflate_file(sort(by_name ? std::vector<std::string>{"-n"} : std::vector<std::string>{}, "mem"));
        EXPECT_TRUE(threaded == in_memory) << "decompressed output differs from the in-memory sort";
        std::remove(dir.file("outmem.bam").c_str());
        std::remove(out.c_str());
        EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"in.bam"});
    }
}

// An input named like one of the temporary files is never written over.
TEST_F(SortTest, InputAtATemporaryNameIsKept) {
    const std::string named = dir.file("x.0000.bam");
    ASSERT_EQ(rename(in.c_str(), named.c_str()), 0);
    const std::string before = read_file(named);
    RunResult r = run_alnkit({"sort", "-m", "1K", named, dir.file("x")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("fail to create temporary file " + named + ": File exists"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(named) == before);
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"x.0000.bam"});
}

TEST_F(SortTest, OutputThatIsTheInputIsRefused) {
    ASSERT_EQ(link(in.c_str(), dir.file("hard.bam").c_str()), 0);
    ASSERT_EQ(symlink(in.c_str(), dir.file("soft.bam").c_str()), 0);
    const std::string before = read_file(in);
    const std::vector<std::string> scripts = {
        "exec " ALNKIT_BIN " sort -f " + shell_quote(in) + " " + shell_quote(in),
        "exec " ALNKIT_BIN " sort " + shell_quote(in) + " " + shell_quote(dir.file("hard")),
        "exec " ALNKIT_BIN " sort -m 1K " + shell_quote(in) + " " + shell_quote(dir.file("soft")),
        "exec " ALNKIT_BIN " sort -f - " + shell_quote(in) + " < " + shell_quote(in),
    };
    for (const std::string &s : scripts) {
        SCOPED_TRACE(s);
        RunResult r = run_shell(s);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("is the input"), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(in) == before);
        EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"hard.bam", "in.bam", "soft.bam"}));
    }
}

// Failed writes of the final output, in memory and after a merge.
TEST_F(SortTest, WriteFailuresFail) {
    const std::string q = shell_quote(in), out = shell_quote(dir.file("out"));
    const std::vector<std::string> scripts = {
        "exec " ALNKIT_BIN " sort -o " + q + " " + out + " > /dev/full",
        "exec " ALNKIT_BIN " sort -o -m 1K " + q + " " + out + " > /dev/full",
        "exec " ALNKIT_BIN " sort -f " + q + " /dev/full",
        "exec " ALNKIT_BIN " sort -o -@ 4 " + q + " " + out + " > /dev/full",
        "ulimit -f 4; exec " ALNKIT_BIN " sort -l 0 " + q + " " + out,
        "ulimit -f 4; exec " ALNKIT_BIN " sort -l 0 -m 1K " + q + " " + out,
    };
    for (const std::string &s : scripts) {
        SCOPED_TRACE(s);
        RunResult r = run_shell(s);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("fail to"), std::string::npos) << r.err;
        std::remove(dir.file("out.bam").c_str());
        EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"in.bam"});
    }
}

// Hundreds of temporary files under a small descriptor limit: the soft
// limit is raised, and where the hard limit forbids it the merge takes
// several passes (with threads, each pass reads ahead and compresses on
// them); either way the result is that of one merge.
TEST_F(SortTest, ManyTemporaryFilesUnderALowDescriptorLimit) {
    const std::string want = inflate_file(sort({}, "ref"));
    std::remove(dir.file("outref.bam").c_str());
    for (const char *limit : {"ulimit -S -n 20", "ulimit -n 20", "ulimit -n 12"}) {
        for (const char *order : {"", "-n", "-@ 3"}) {
            SCOPED_TRACE(std::string(limit) + " " + order);
            const std::string s = std::string(limit) + "; exec " ALNKIT_BIN " sort " + order + " -m 1K " +
                                  shell_quote(in) + " " + shell_quote(dir.file("out"));
            RunResult r = run_shell(s);
            ASSERT_EQ(r.status, 0) << r.err;
            if (std::string(order) != "-n")
                EXPECT_TRUE(inflate_file(dir.file("out.bam")) == want);
            else
                EXPECT_EQ(ids_of(read_bam(dir.file("out.bam")).records), name_order(recs));
            EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"in.bam", "out.bam"}));
        }
    }
}

}  // namespace
