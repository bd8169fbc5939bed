// End-to-end tests of `alnkit bamshuf` on BAM files built at test time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bam/bam.h"
#include "sort/bamshuf.h"
#include "support/bam_fixture.h"
#include "support/bgzf_bytes.h"
#include "support/run.h"

namespace {

// Runs bamshuf on a BAM of scattered read pairs and other records, and checks that the records of
// one name end up together, in a defined order, with none lost or changed. The fixture writes the
// input afresh for each test, and shuffle returns the raw bytes of the output file. Raw bytes are
// compared where output must be identical, inflated bytes where the compression or the destination
// differs. Tests of refused and failed runs also list the directory to find leftover files.
const std::vector<RefSeq> kRefs = {{"chr1", 1000000}, {"chr2", 50000}};
const std::string kText = "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000000\n@SQ\tSN:chr2\tLN:50000\n";

bam1Ptr read_at(const std::string &name, uint16_t flag, int32_t pos, unsigned seed) {
    return make_bam(name, flag, 0, pos, 60, "20M", 0, 0, 0, pseudo_random_bases(seed, 20), std::string(20, 'I'));
}

// Coordinate order, as an aligner's sorted output would be: the two mates
// of each pair lie far apart, singletons and nameless records in between.
std::vector<bam1Ptr> scattered_records(int n_pairs) {
    // First mates take seeds from 0, singles from 5000, second mates from 7000 and nameless reads
    // from 9000, so with 300 pairs no two records share a seed.
    std::vector<bam1Ptr> recs;
    for (int i = 0; i < n_pairs; ++i) {
        recs.push_back(read_at("pair" + std::to_string(i), BAM_FPAIRED | BAM_FREAD1, 100 + i, i));
        if (i % 7 == 0) recs.push_back(read_at("single" + std::to_string(i), 0, 100 + i, 5000 + i));
        if (i % 50 == 0) recs.push_back(read_at("", 0, 100 + i, 9000 + i));
    }
    // Second mates start at 500000, past the first mates at 100 + i, so with 300 pairs the list
    // stays in coordinate order.
    for (int i = 0; i < n_pairs; ++i)
        recs.push_back(read_at("pair" + std::to_string(i), BAM_FPAIRED | BAM_FREAD2, 500000 + i, 7000 + i));
    return recs;
}

std::set<std::string> files_in(const std::filesystem::path &dir) {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Ignores order but keeps count: a record lost, doubled or altered by a single byte makes two of
// these sets differ.
std::multiset<std::string> record_set(const std::vector<bam1Ptr> &recs) {
    std::multiset<std::string> s;
    for (const auto &b : recs) s.insert(bam_record_bytes(b.get()));
    return s;
}

class BamshufTest : public ::testing::Test {
protected:
    void SetUp() override {
        input_ = dir_.file("in.bam");
        records_ = scattered_records(300);
        ASSERT_TRUE(write_bam(input_, kRefs, kText, records_));
    }
    // Runs bamshuf on the input with output prefix `prefix` and returns
    // what it wrote to prefix.bam.
    std::string shuffle(const std::vector<std::string> &opts, const std::string &prefix = "out") {
        std::vector<std::string> args{"bamshuf"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(input_);
        // The command takes a prefix and adds .bam itself, so passing out yields out.bam.
        args.push_back(dir_.file(prefix));
        RunResult r = run_alnkit(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(dir_.file(prefix + ".bam"));
    }

    TempDir dir_;
    std::string input_;
    std::vector<bam1Ptr> records_;
};

TEST_F(BamshufTest, GroupsEveryNameInKeyOrderAndKeepsEveryRecord) {
    // With one file every remainder is 0 and the output is in plain key order; larger counts bring
    // the remainder into play.
    for (int n_files : {1, 4, 64}) {
        SCOPED_TRACE("-n " + std::to_string(n_files));
        shuffle({"-n", std::to_string(n_files)});
        BamContents out = read_bam(dir_.file("out.bam"));
        ASSERT_TRUE(out.header);
        EXPECT_EQ(out.last, -1);
        EXPECT_EQ(std::string(out.header->text, out.header->l_text), kText);
        ASSERT_EQ(out.header->n_targets, 2);
        EXPECT_STREQ(out.header->target_name[1], "chr2");
        EXPECT_EQ(record_set(out.records), record_set(records_));

        // Each name forms one run, and the runs come by (key mod n, key).
        std::set<std::string> finished;
        std::string current;
        std::pair<uint32_t, uint32_t> last_order{0, 0};
        for (size_t i = 0; i < out.records.size(); ++i) {
            const std::string name = bam_name_of(out.records[i].get());
            // Without the i > 0 test, an empty name in the first record would equal the initial
            // current and its group would not be registered.
            if (i > 0 && name == current) continue;
            EXPECT_TRUE(finished.insert(name).second) << "records of '" << name << "' are split";
            const uint32_t key = bamshuf_key(name.c_str());
            // Pairs compare by remainder first, then by key: with four files the keys 5, 6 and 9
            // must come as 5, 9, 6, from (1,5), (1,9) and (2,6).
            const std::pair<uint32_t, uint32_t> order{key % static_cast<uint32_t>(n_files), key};
            // Equality is allowed because two different names may have the same key.
            EXPECT_LE(last_order, order) << "group '" << name << "' out of order";
            last_order = order;
            current = name;
        }
        EXPECT_EQ(files_in(dir_.path()), (std::set<std::string>{"in.bam", "out.bam"}));
    }
}

TEST_F(BamshufTest, OutputIsTheSameOnEveryRunAndAtEveryLevel) {
    const std::string first = shuffle({"-n", "8"});
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(shuffle({"-n", "8"}), first) << "a second run compressed differently";
    EXPECT_EQ(shuffle({"-n", "8", "-l", "10"}), first) << "level 10 is not level 1";
    EXPECT_EQ(shuffle({"-n", "8", "-l", "-3"}), first) << "a negative level is not level 1";

    // Other levels may change the compressed bytes, so from here on only the inflated data is
    // compared.
    const std::string data = inflate_bytes(first);
    const std::vector<std::vector<std::string>> variants = {
        {"-l", "0"}, {"-l", "9"}, {"-u"}, {"-l", "5", "-u"}};
    for (const auto &opts : variants) {
        std::vector<std::string> args{"-n", "8"};
        args.insert(args.end(), opts.begin(), opts.end());
        EXPECT_EQ(inflate_bytes(shuffle(args)), data) << opts[0] << (opts.size() > 1 ? " " + opts[1] : "");
    }
}

// A stored deflate block has type bits 00 in its first byte.
bool all_blocks_stored(const std::string &bgzf) {
    for (const std::string &block : bgzf_blocks(bgzf)) {
        // The marker is an empty block in compressed form, not a stored one, so it would fail the
        // check below in any file.
        if (is_eof_block(block)) continue;
        // A BGZF header takes 18 bytes, so byte 18 is the first of the deflate data: bit 0 marks
        // the last block, bits 1 and 2 hold the type. For 0x01 the type is 0, stored; for 0x03 it
        // is 1, compressed.
        if (block.size() <= 18 || ((static_cast<unsigned char>(block[18]) >> 1) & 3) != 0) return false;
    }
    return true;
}

TEST_F(BamshufTest, UncompressedOptionWinsOverAnyLevel) {
    EXPECT_FALSE(all_blocks_stored(shuffle({"-l", "5"})));
    EXPECT_TRUE(all_blocks_stored(shuffle({"-l", "5", "-u"})));
    EXPECT_TRUE(all_blocks_stored(shuffle({"-u", "-l", "5"})));
}

TEST_F(BamshufTest, StandardOutputLeavesNoFilesBehind) {
    const std::string to_file = inflate_bytes(shuffle({}));
    // Removed so that an out.bam found later can only come from the run with -O, where the prefix
    // should name temporary files only.
    std::filesystem::remove(dir_.file("out.bam"));
    RunResult r = run_alnkit({"bamshuf", "-O", input_, dir_.file("out")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(inflate_bytes(r.out), to_file);
    EXPECT_EQ(files_in(dir_.path()), (std::set<std::string>{"in.bam"}));
}

TEST_F(BamshufTest, ReadsStandardInput) {
    const std::string to_file = inflate_bytes(shuffle({}));
    RunResult r = run_alnkit({"bamshuf", "-O", "-", dir_.file("tmp")}, read_file(input_));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(inflate_bytes(r.out), to_file);
}

TEST_F(BamshufTest, UsageAndBadArguments) {
    struct Case {
        std::vector<std::string> args;
        std::string err_has;
    };
    // The case with -n 9 lacks an output prefix, so the command prints its usage, which shows the
    // value just parsed in place of the default.
    const std::vector<Case> cases = {
        {{"bamshuf"}, "Usage:"},
        {{"bamshuf", input_}, "Usage:"},
        {{"bamshuf", "-n", "9", input_}, "number of temporary files [9]"},
        {{"bamshuf", "-n", "0", input_, dir_.file("out")}, "at least 1"},
        {{"bamshuf", dir_.file("absent.bam"), dir_.file("out")}, "absent.bam"},
    };
    for (const Case &c : cases) {
        RunResult r = run_alnkit(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
    EXPECT_EQ(files_in(dir_.path()), (std::set<std::string>{"in.bam"}));
}

// Every refused or failed run ends with status 1, leaves the input as it
// was and takes its temporary files with it.
TEST_F(BamshufTest, NeverOverwritesItsInput) {
    const std::string original = read_file(input_);
    // A hard link is the same file under another name, so comparing paths would not reveal these
    // clashes.
    ASSERT_EQ(::link(input_.c_str(), dir_.file("linked.bam").c_str()), 0);
    ASSERT_EQ(::link(input_.c_str(), dir_.file("t.0002.bam").c_str()), 0);
    struct Case {
        std::string what, script;
    };
    // The last case uses >> because > would make the shell empty the input before the command
    // starts.
    const std::vector<Case> cases = {
        {"output named like the input", alnkit_command_line({"bamshuf", input_, dir_.file("in")})},
        {"output hard-linked to the input", alnkit_command_line({"bamshuf", input_, dir_.file("linked")})},
        {"temporary file is the input", alnkit_command_line({"bamshuf", "-n", "4", input_, dir_.file("t")})},
        {"standard output appends to the input",
         alnkit_command_line({"bamshuf", "-O", input_, dir_.file("x")}) + " >> " + input_},
    };
    for (const Case &c : cases) {
        RunResult r = run_shell(c.script);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_FALSE(r.err.empty()) << c.what;
        EXPECT_EQ(read_file(input_), original) << c.what;
        EXPECT_EQ(files_in(dir_.path()), (std::set<std::string>{"in.bam", "linked.bam", "t.0002.bam"})) << c.what;
    }
}

TEST_F(BamshufTest, FailuresRemoveTheTemporaryFiles) {
    write_file(dir_.file("busy.0001.bam"), "someone else's file");
    const std::string bytes = read_file(input_);
    write_file(dir_.file("cut.bam"), bytes.substr(0, bytes.size() / 2));
    struct Case {
        std::string what, script;
    };
    // Passing the file size limit raises SIGXFSZ, which by default ends a process at once; status
    // 1 and a clean directory therefore need the command to reach its own error handling.
    const std::vector<Case> cases = {
        {"a temporary name is taken", alnkit_command_line({"bamshuf", "-n", "4", input_, dir_.file("busy")})},
        {"input truncated", alnkit_command_line({"bamshuf", "-O", dir_.file("cut.bam"), dir_.file("t")})},
        {"output device full", alnkit_command_line({"bamshuf", "-O", input_, dir_.file("t")}) + " > /dev/full"},
        {"file size limit", "ulimit -f 4; exec " + alnkit_command_line({"bamshuf", input_, dir_.file("t")})},
    };
    for (const Case &c : cases) {
        RunResult r = run_shell(c.script);
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        EXPECT_FALSE(r.err.empty()) << c.what;
        std::set<std::string> left = files_in(dir_.path());
        // Only t.bam is excused: a busy.bam left by the first case would still fail the
        // comparison. Erasing an absent name does nothing.
        left.erase("t.bam");  // a partial output may stay; it has no end-of-file marker
        EXPECT_EQ(left, (std::set<std::string>{"in.bam", "busy.0001.bam", "cut.bam"})) << c.what;
    }
    // The listing above compares names only and would not notice that this file had been
    // overwritten.
    EXPECT_EQ(read_file(dir_.file("busy.0001.bam")), "someone else's file");
}

}  // namespace
