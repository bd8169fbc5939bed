// End-to-end tests of `alnkit index` and `alnkit idxstats` on BAM files
// built at test time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "bam/bam.h"
#include "index/bam_index.h"
#include "support/bam_fixture.h"
#include "support/run.h"
#include "support/servers.h"
#include "support/tls.h"

namespace {

namespace fs = std::filesystem;

// No record is ever placed on the middle reference, so the index must carry an entry without data
// and idxstats must still print its line.
const std::vector<RefSeq> kRefs = {{"chr1", 100000}, {"empty", 777}, {"chr3", 5000}};

// Positions count from 0 and there is no mate. Unmapped records get no CIGAR but keep the tid and
// position passed in, which allows an unmapped read placed on a reference.
bam1Ptr rec(const std::string &name, int32_t tid, int32_t pos, uint16_t flag = 0) {
    const bool unmapped = flag & BAM_FUNMAP;
    return make_bam(name, flag, tid, pos, 30, unmapped ? "*" : "4M", -1, -1, 0, "ACGT", "IIII");
}

// Covers the kinds of record idxstats tells apart: mapped reads, an unmapped read placed on chr1
// ("b"), and reads without a reference. The order is by reference and position with the unplaced
// ones last, as indexing requires; "c" at 30000 falls outside the first 16384-base window of the
// index.
std::string sorted_bam(const TempDir &dir, const std::string &name = "in.bam") {
    std::vector<bam1Ptr> recs;
    recs.push_back(rec("a", 0, 10));
    recs.push_back(rec("b", 0, 20, BAM_FUNMAP));
    recs.push_back(rec("c", 0, 30000));
    recs.push_back(rec("d", 2, 5));
    recs.push_back(rec("e", -1, -1, BAM_FUNMAP));
    recs.push_back(rec("f", -1, -1, BAM_FUNMAP));
    const std::string path = dir.file(name);
    EXPECT_TRUE(write_bam(path, kRefs, "", recs));
    return path;
}

// Names left in the directory besides the given ones: a failed run must
// leave no index and no temporary file behind.
std::vector<std::string> leftovers(const TempDir &dir, const std::vector<std::string> &expected) {
    std::vector<std::string> extra;
    for (const auto &e : fs::directory_iterator(dir.path())) {
        const std::string n = e.path().filename().string();
        // Only surplus names are reported. An expected file that is absent goes unnoticed here, so
        // its presence has to be checked separately.
        if (std::find(expected.begin(), expected.end(), n) == expected.end()) extra.push_back(n);
    }
    return extra;
}

// Columns are name, length, mapped and unmapped reads. On chr1 "a" and "c" are mapped and "b" is
// not, giving 2 and 1; the "*" line holds the unplaced "e" and "f".
const char kIdxstats[] = "chr1\t100000\t2\t1\nempty\t777\t0\t0\nchr3\t5000\t1\t0\n*\t0\t0\t2\n";

TEST(IndexCommand, WritesIndexBesideTheFileAndIdxstatsReadsIt) {
    TempDir dir;
    const std::string bam = sorted_bam(dir);
    const RunResult r = run_alnkit({"index", bam});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(bam + ".bai"));
    EXPECT_EQ(leftovers(dir, {"in.bam", "in.bam.bai"}), std::vector<std::string>{});

    const RunResult s = run_alnkit({"idxstats", bam});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, kIdxstats);
}

TEST(IndexCommand, ExplicitOutputAndReplacingAnOldIndex) {
    TempDir dir;
    const std::string bam = sorted_bam(dir);
    // If this content survived, the idxstats run below could not load the index, so its correct
    // output shows the old file was replaced.
    write_file(dir.file("in.bai"), "stale");
    const RunResult r = run_alnkit({"index", bam, dir.file("in.bai")});
    EXPECT_EQ(r.status, 0) << r.err;
    // Naming an output replaces the default name rather than adding to it.
    EXPECT_FALSE(fs::exists(bam + ".bai"));
    // The x.bai fallback finds it.
    const RunResult s = run_alnkit({"idxstats", bam});
    EXPECT_EQ(s.out, kIdxstats) << s.err;
    EXPECT_EQ(leftovers(dir, {"in.bam", "in.bai"}), std::vector<std::string>{});
}

TEST(IndexCommand, Usage) {
    for (const char *cmd : {"index", "idxstats"}) {
        // Run with the command name alone; index and idxstats differ just in the optional output
        // argument.
        const RunResult r = run_alnkit({cmd});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("Usage: alnkit ") + cmd + (std::string(cmd) == "index" ? " <in.bam> [out.index]\n"
                                                                                          : " <in.bam>\n") +
                             "Option: -@ INT   threads inflating the input beside the reading one (1: none) [1]\n");
    }
}

// Every way the build can fail ends with status 1 and leaves the
// directory as it was.
TEST(IndexCommand, FailuresLeaveNoIndex) {
    TempDir dir;
    // Position 500 comes before 100 on the same reference, so the fault shows only once the second
    // record is read.
    std::vector<bam1Ptr> unsorted;
    unsorted.push_back(rec("x", 0, 500));
    unsorted.push_back(rec("y", 0, 100));
    ASSERT_TRUE(write_bam(dir.file("unsorted.bam"), kRefs, "", unsorted));
    write_file(dir.file("text.bam"), "not a BAM file\n");
    sorted_bam(dir, "good.bam");
    // A regular file that one case uses as if it were a directory, so creating plain/sub.bai fails
    // although "plain" exists.
    write_file(dir.file("plain"), "");
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    // The messages separate the stages: opening the input, building the index from it, and
    // creating the output. The last two cases use a good BAM so that only the creation can fail.
    const std::vector<Case> cases = {
        {{"index", dir.file("unsorted.bam")}, "[bam_index_build2] fail to index the BAM file.\n"},
        {{"index", dir.file("missing.bam")}, "[bam_index_build2] fail to open the BAM file.\n"},
        {{"index", dir.file("text.bam")}, "[bam_index_build2] fail to index the BAM file.\n"},
        {{"index", dir.file("good.bam"), dir.file("plain/sub.bai")}, "[bam_index_build2] fail to create the index file.\n"},
        {{"index", dir.file("good.bam"), dir.file("nodir/x.bai")}, "[bam_index_build2] fail to create the index file.\n"},
    };
    for (const Case &c : cases) {
        const RunResult r = run_alnkit(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[1] << ": " << r.err;
    }
    // Checked once after all cases, as anything left by one of them would still be there.
    EXPECT_EQ(leftovers(dir, {"unsorted.bam", "text.bam", "good.bam", "plain"}), std::vector<std::string>{});
}

TEST(IndexCommand, UnwritableDirectory) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    TempDir dir;
    const std::string bam = sorted_bam(dir);
    // Read and search rights still let the BAM be opened, while adding a file to the directory
    // needs the write right that is taken away.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    const RunResult r = run_alnkit({"index", bam});
    // Restored before the checks, so that the files can be removed again whatever the checks find.
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(leftovers(dir, {"in.bam"}), std::vector<std::string>{});
}

TEST(IndexCommand, FullDevice) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    const std::string bam = sorted_bam(dir);
    // The device opens without trouble and refuses data, so the expected message is about writing,
    // not creating.
    const RunResult r = run_alnkit({"index", bam, "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[bam_index_build2] fail to write the index file.\n"), std::string::npos) << r.err;

    // A good index has to exist first; otherwise idxstats would fail for lack of one and the full
    // device would not be tested.
    const RunResult s = run_alnkit({"index", bam});
    ASSERT_EQ(s.status, 0);
    const RunResult t = run_program({"/bin/sh", "-c", std::string(ALNKIT_BIN) + " idxstats " + bam + " >/dev/full"});
    EXPECT_EQ(t.status, 1) << t.err;
}

// A write that fails part-way (here: the file size limit) removes the
// temporary file instead of leaving a half-written index.
TEST(IndexCommand, ShortWriteLeavesNothing) {
    TempDir dir;
    std::vector<bam1Ptr> recs;
    // One record in each 16384-base window. The index stores an 8-byte offset per window, so 3000
    // windows take about 24000 bytes, far over the limit set below.
    for (int i = 0; i < 3000; ++i) recs.push_back(rec("r" + std::to_string(i), 0, i * 16384));
    ASSERT_TRUE(write_bam(dir.file("big.bam"), kRefs, "", recs));
    // Going over the limit raises SIGXFSZ, which would kill the process. The shell ignores it,
    // exec passes that on, and so the write returns an error that the program can handle and clean
    // up after.
    const std::string cmd = "trap '' XFSZ; ulimit -f 1; exec " + std::string(ALNKIT_BIN) + " index " + dir.file("big.bam");
    const RunResult r = run_program({"/bin/sh", "-c", cmd});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("[bam_index_build2] fail to write the index file.\n"), std::string::npos) << r.err;
    EXPECT_EQ(leftovers(dir, {"big.bam"}), std::vector<std::string>{});
}

TEST(IdxstatsCommand, Failures) {
    TempDir dir;
    const std::string bam = sorted_bam(dir);
    struct Case {
        const char *what;
        std::string index;  // contents of in.bam.bai; empty = none
        std::string message;
    };
    // An index made for a file with one reference fewer.
    std::vector<RefSeq> fewer(kRefs.begin(), kRefs.end() - 1);
    std::vector<bam1Ptr> one;
    one.push_back(rec("a", 0, 10));
    ASSERT_TRUE(write_bam(dir.file("other.bam"), fewer, "", one));
    ASSERT_EQ(run_alnkit({"index", dir.file("other.bam")}).status, 0);
    const std::string foreign = read_file(dir.file("other.bam.bai"));
    std::vector<Case> cases = {
        {"no index", "", "[bam_idxstats] fail to load the index.\n"},
        {"garbage index", "garbage!", "[bam_index_load] wrong magic number.\n"},
        {"index of another file", foreign, "corrupt or foreign index"},
    };
    for (const Case &c : cases) {
        // Clears the index of the previous case; without this the outcome would depend on the
        // order of the table.
        fs::remove(bam + ".bai");
        if (!c.index.empty()) write_file(bam + ".bai", c.index);
        const RunResult r = run_alnkit({"idxstats", bam});
        EXPECT_EQ(r.status, 1) << c.what;
        // The error must be found before the first line is printed, so that no partial table comes
        // out.
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    }
    // The BAM itself is absent here, which is reported before any index is looked for.
    const RunResult missing = run_alnkit({"idxstats", dir.file("none.bam")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("[bam_idxstats] fail to open BAM.\n"), std::string::npos);
}

// A pseudo-bin with its offsets but without the counts after them.
TEST(IdxstatsCommand, PseudoBinWithoutCounts) {
    TempDir dir;
    std::vector<bam1Ptr> one;
    one.push_back(rec("a", 0, 10));
    const std::string bam = dir.file("solo.bam");
    ASSERT_TRUE(write_bam(bam, {{"solo", 100}}, "", one));
    // Built by hand with explicit lengths, since the zero bytes would otherwise end the strings
    // early. This part is the magic followed by one reference with one bin.
    std::string bai("BAI\1\1\0\0\0\1\0\0\0", 12);
    // The bin has a single 16-byte chunk, which holds the offsets; the counts would be a second
    // one. The four zero bytes at the end are an empty linear index.
    bai += std::string("\x4a\x92\0\0\1\0\0\0", 8) + std::string(16, '\x01') + std::string(4, '\0');
    write_file(bam + ".bai", bai);
    const RunResult r = run_alnkit({"idxstats", bam});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[bam_idxstats] corrupt index: no counts for reference solo.\n");
}

// A remote file's index is fetched into the working directory under its
// basename; a download that is not an index is not kept.
TEST(IdxstatsCommand, RemoteIndexIsDownloaded) {
    // Served files and the working directory are kept apart, so an index that turns up in work can
    // only have been downloaded.
    TempDir docs, work;
    const std::string bam = sorted_bam(docs);
    ASSERT_EQ(run_alnkit({"index", bam}).status, 0);
    sorted_bam(docs, "noidx.bam");
    sorted_bam(docs, "bad.bam");
    // The magic is right and the rest is not, so a check of the first four bytes alone would
    // accept this download.
    write_file(docs.file("bad.bam.bai"), "BAI\1 but nothing after it");
    NginxServer http(docs.path());
    FtpServer ftp(docs.path());
    std::vector<const TestServer *> servers = {&http, &ftp};
    // Declared outside the if because servers holds plain pointers; the object has to live until
    // the loop is done.
    std::unique_ptr<HttpsServer> https;
    if (have_openssl()) servers.push_back((https = std::make_unique<HttpsServer>(docs.path())).get());
    // Runs inside work, since the current directory is where a downloaded index is put and looked
    // for.
    auto idxstats = [&](const std::string &url) {
        return run_program({"/bin/sh", "-c", "cd '" + work.path().string() + "' && exec " + ALNKIT_BIN + " idxstats " + url});
    };
    for (const TestServer *server : servers) {
        SCOPED_TRACE(server->url(""));
        const RunResult ok = idxstats(server->url("in.bam"));
        EXPECT_EQ(ok.status, 0) << ok.err;
        EXPECT_EQ(ok.out, kIdxstats);
        EXPECT_NE(ok.err.find("[bam_index_load] attempting to download the remote index file.\n"), std::string::npos);
        // Only the index may be stored; the BAM is read over the network and leaves no copy.
        EXPECT_EQ(leftovers(work, {"in.bam.bai"}), std::vector<std::string>{});
        // Now found locally without a download.
        const RunResult again = idxstats(server->url("in.bam"));
        EXPECT_EQ(again.out, kIdxstats);
        EXPECT_EQ(again.err.find("attempting to download"), std::string::npos) << again.err;
        // Removed so that the next server has to deliver the index itself instead of profiting
        // from this copy.
        fs::remove(work.file("in.bam.bai"));

        // One name has no index on the server and the other has a broken one. Both must end in the
        // same message, with nothing left that a later run could pick up as a local index.
        for (const char *name : {"noidx.bam", "bad.bam"}) {
            const RunResult r = idxstats(server->url(name));
            EXPECT_EQ(r.status, 1) << name;
            EXPECT_NE(r.err.find("[bam_index_load] fail to load BAM index.\n"), std::string::npos) << r.err;
            EXPECT_EQ(leftovers(work, {}), std::vector<std::string>{}) << name;
        }
    }
}

}  // namespace
