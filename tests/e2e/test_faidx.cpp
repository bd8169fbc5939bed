/*
 * Runs the alnkit faidx command as a child process and checks its exit status, its output and the
 * .fai index it leaves. Each fixture holds a FASTA text and parses that same text into a map from
 * name to bases, so expected regions can be cut from the map and laid out by region_block. The
 * remote tests index the file in a served directory, start a server on it, then run the command in
 * a second directory, to which the index is downloaded. The last test starts eight builds of one
 * index together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "index/fasta_fixture.h"
#include "support/run.h"
#include "support/servers.h"
#include "support/tls.h"

namespace {

using namespace fasta_fixture;

// The command's region block: the header line as typed, then the bases in
// lines of 60.
std::string region_block(const std::string &region, const std::string &bases) {
    std::string s = ">" + region + "\n";
    // substr stops at the end of the string, so 201 bases give lines of 60, 60, 60 and 21, and no
    // bases give the header alone without a blank line.
    for (size_t i = 0; i < bases.size(); i += 60) s += bases.substr(i, 60) + "\n";
    return s;
}

class FaidxCommand : public ::testing::Test {
protected:
    // Members are initialised in the order written: model reads text and fa reads dir, so neither
    // may move above what it uses.
    TempDir dir;
    // Line lengths of 50, 13 and 80 make a wrong line length or offset show up, and the empty
    // record stands before big so that its header still has to be counted.
    std::string text = record("chr1", random_bases(130, 21), 50) + record("chr2", random_bases(60, 22), 13) +
                       ">empty\n" + record("big", random_bases(100000, 23), 80);
    std::map<std::string, std::string> model = parse(text);
    std::string fa = dir.file("ref.fa");
    void SetUp() override { write_file(fa, text); }
};

TEST_F(FaidxCommand, NoArgumentPrintsUsage) {
    const RunResult r = run_alnkit({"faidx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Usage: faidx <in.fasta> [<reg> [...]]\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(FaidxCommand, OneArgumentWritesTheIndex) {
    const RunResult r = run_alnkit({"faidx", fa});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Each offset is the previous one plus that sequence's lines and the
    // next header: 6 + 133 + 6, 145 + 65 + 7, 217 + 5.
    EXPECT_EQ(read_file(fa + ".fai"),
              "chr1\t130\t6\t50\t51\nchr2\t60\t145\t13\t14\nempty\t0\t217\t13\t14\nbig\t100000\t222\t80\t81\n");
}

TEST_F(FaidxCommand, RegionsPrintInLinesOfSixty) {
    // chr2 has 60 bases, so chr2:2-61 ends one past it and is clipped to 59 bases. chr1:5-4 ends
    // before it starts and gives a bare header. Neither is an error.
    const RunResult r = run_alnkit({"faidx", fa, "chr1", "chr2:2-61", "empty", "chr1:5-4", "big:40000-40200"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Regions are 1-based with both ends included while substr counts from 0: 40000-40200 starts
    // at 39999 and has 201 bases. The header keeps the region as typed, even where the end was
    // clipped.
    EXPECT_EQ(r.out, region_block("chr1", model["chr1"]) + region_block("chr2:2-61", model["chr2"].substr(1)) +
                         ">empty\n>chr1:5-4\n" + region_block("big:40000-40200", model["big"].substr(39999, 201)));
    EXPECT_TRUE(std::filesystem::exists(fa + ".fai"));  // built on first use
}

TEST_F(FaidxCommand, CompressedCopiesPrintTheSameRegions) {
    // The order goes backwards as well as forwards: 10-20 follows 99000, so a compressed copy must
    // be read at an earlier place again. big:70000 has no end and runs to the last base, 30001
    // bases in all.
    const std::vector<std::string> regions = {"big:99000-99100", "chr1:1-70", "big:10-20", "chr2", "big:70000"};
    std::vector<std::string> args = {"faidx", fa};
    args.insert(args.end(), regions.begin(), regions.end());
    const RunResult plain = run_alnkit(args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const char *kind : {"gz", "rz"}) {
        SCOPED_TRACE(kind);
        const std::string copy = dir.file(std::string("copy.fa.") + kind);
        ASSERT_TRUE(kind[0] == 'g' ? write_gzip_file(copy, text) : write_razf_file(copy, text));
        // Each copy has its own name and no index yet, so this run cannot fall back on ref.fa.fai.
        args[1] = copy;
        const RunResult r = run_alnkit(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, plain.out);
    }
}

TEST_F(FaidxCommand, UnknownRegionIsPrintedEmptyAndFails) {
    // The unknown name comes first, to show that the command goes on to the next region and that a
    // later success does not reset the status.
    const RunResult r = run_alnkit({"faidx", fa, "chrX", "chr2:1-3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ">chrX\n" + region_block("chr2:1-3", model["chr2"].substr(0, 3)));
    EXPECT_NE(r.err.find("[fai_fetch] Warning - Reference chrX not found in FASTA file, returning empty sequence\n"),
              std::string::npos);
}

TEST_F(FaidxCommand, FailuresGiveStatusOne) {
    const std::string absent = dir.file("absent.fa");
    RunResult r = run_alnkit({"faidx", absent});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[fai_build] fail to open the FASTA file " + absent + "\n"), std::string::npos);

    r = run_alnkit({"faidx", absent, "chr1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[fai_load] fail to open FASTA index.\n"), std::string::npos);

    const std::string bad = dir.file("bad.fa");
    // Base offsets are computed from one line length per sequence, so only the last line may be
    // shorter. Here the 2-base line is followed by another of 4.
    write_file(bad, ">a\nACGT\nAC\nACGT\n");
    r = run_alnkit({"faidx", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[fai_build_core] different line length in sequence 'a'.\n");
    EXPECT_FALSE(std::filesystem::exists(bad + ".fai"));

    // The index promises bases the (since truncated) file no longer has.
    ASSERT_EQ(run_alnkit({"faidx", fa}).status, 0);
    // 100 bytes hold the header of chr1 (6), its first line (51) and 43 bases of the second.
    // chr1:1-10 can still be read, but chr2 starts at offset 145, past the end.
    write_file(fa, text.substr(0, 100));
    r = run_alnkit({"faidx", fa, "chr1:1-10", "chr2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, region_block("chr1:1-10", model["chr1"].substr(0, 10)) + ">chr2\n");
    EXPECT_NE(r.err.find("[fai_fetch] fail to read sequence 'chr2' from the FASTA file.\n"), std::string::npos);
}

TEST_F(FaidxCommand, FullOutputDeviceFails) {
    // With sh -c the first argument after the script becomes $0 and the next $1, so neither path
    // is parsed as shell text. Writes to /dev/full fail for lack of space, which buffered output
    // may learn only when it is flushed.
    const RunResult r = run_program({"/bin/sh", "-c", std::string("\"$0\" faidx \"$1\" big >/dev/full"), ALNKIT_BIN, fa});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("[faidx] write"), std::string::npos) << r.err;
}

}  // namespace

// ---- remote FASTA ------------------------------------------------------------

namespace {

struct ServerKind {
    const char *name;
    // A plain function pointer, to which the lambdas in kServers convert because they capture
    // nothing. The caller owns the server returned.
    std::unique_ptr<TestServer> (*start)(const std::filesystem::path &root);
    bool tls = false;
};

// GoogleTest finds this overload by the argument's namespace and shows the name in messages
// instead of the raw bytes of the struct.
void PrintTo(const ServerKind &k, std::ostream *os) { *os << k.name; }

const ServerKind kServers[] = {
    {"HttpRange", [](const std::filesystem::path &r) -> std::unique_ptr<TestServer> { return std::make_unique<NginxServer>(r); }},
    {"HttpNoRange",
     [](const std::filesystem::path &r) -> std::unique_ptr<TestServer> { return std::make_unique<PythonHttpServer>(r); }},
    {"Ftp", [](const std::filesystem::path &r) -> std::unique_ptr<TestServer> { return std::make_unique<FtpServer>(r); }},
    {"Https",
     [](const std::filesystem::path &r) -> std::unique_ptr<TestServer> { return std::make_unique<HttpsServer>(r); },
     true},
};

std::vector<std::string> dir_entries(const TempDir &d) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(d.path())) names.push_back(e.path().filename().string());
    // directory_iterator promises no order, so the names are sorted before they are compared with
    // a list.
    std::sort(names.begin(), names.end());
    return names;
}

// The index of a remote FASTA is downloaded into the working directory, so
// each run starts the program inside `cwd`.
class FaidxRemote : public ::testing::TestWithParam<ServerKind> {
protected:
    TempDir docs, cwd;
    std::string text = record("chr1", random_bases(130, 31), 60) + record("big", random_bases(100000, 32), 70);
    std::map<std::string, std::string> model = parse(text);
    // Declared after docs and so destroyed before it: the server goes first, then the directory it
    // serves.
    std::unique_ptr<TestServer> server;
    std::vector<std::string> regions = {"big:90000-90100", "chr1:3-70", "big:5-9", "big:40000"};

    void SetUp() override {
        if (GetParam().tls) SKIP_WITHOUT_OPENSSL();
    }
    // Can be called again in one test: the new server replaces the old one, so ask server->url
    // afresh each time. A failed ASSERT here leaves only this helper, not the calling test.
    void serve(const std::string &name, bool razf) {
        const std::string fa = docs.file(name);
        ASSERT_TRUE(razf ? write_razf_file(fa, text) : (write_file(fa, text), true));
        ASSERT_EQ(run_alnkit({"faidx", fa}).status, 0);
        server = GetParam().start(docs.path());
    }
    RunResult faidx_in_cwd(const std::string &fasta, const std::vector<std::string> &regs) {
        // The shell sees cwd as $0 and the rest as $@. exec puts the program in the shell's place,
        // so the status is the program's own.
        std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.path().string(), ALNKIT_BIN,
                                         "faidx", fasta};
        argv.insert(argv.end(), regs.begin(), regs.end());
        return run_program(argv);
    }
    std::string expected(const std::vector<std::string> &regs) {
        std::string s;
        for (const auto &r : regs) {
            const size_t colon = r.find(':');
            const std::string name = r.substr(0, colon);
            const std::string iv = r.substr(colon + 1);
            const size_t dash = iv.find('-');
            const size_t beg = std::stoul(iv.substr(0, dash)) - 1;
            // big:40000 has no dash, so it runs from 39999 to 100000, 60001 bases; chr1:3-70 gives
            // 70 - 2 = 68. A region must have a colon, or its name would reach stoul, which
            // throws.
            const size_t end = dash == std::string::npos ? model[name].size() : std::stoul(iv.substr(dash + 1));
            s += region_block(r, model[name].substr(beg, end - beg));
        }
        return s;
    }
};

TEST_P(FaidxRemote, PlainAndRazfFastaFetchTheRegionsAndKeepTheIndex) {
    for (const char *name : {"ref.fa", "ref.fa.rz"}) {
        SCOPED_TRACE(name);
        serve(name, std::string(name).ends_with(".rz"));
        const RunResult r = faidx_in_cwd(server->url(name), regions);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected(regions));
        EXPECT_EQ(read_file(cwd.file(std::string(name) + ".fai")), read_file(docs.file(std::string(name) + ".fai")));
    }
    EXPECT_EQ(dir_entries(cwd), (std::vector<std::string>{"ref.fa.fai", "ref.fa.rz.fai"}));
}

TEST_P(FaidxRemote, ExistingLocalIndexIsUsedUnchanged) {
    serve("ref.fa", false);
    // Offset 144 is chr1's header (6), 130 bases and 3 newlines, then the header of big (5). The
    // missing chr1 row tells the two indexes apart, as the served one would find chr1.
    const std::string local = "big\t100000\t144\t70\t71\n";  // chr1 left out
    write_file(cwd.file("ref.fa.fai"), local);
    const RunResult r = faidx_in_cwd(server->url("ref.fa"), {"chr1:1-5", "big:5-9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ">chr1:1-5\n" + expected({"big:5-9"}));
    EXPECT_EQ(read_file(cwd.file("ref.fa.fai")), local);
}

TEST_P(FaidxRemote, MissingOrMalformedRemoteIndexLeavesNothingBehind) {
    serve("ref.fa", false);
    write_file(docs.file("bad.fa"), text);
    // This download succeeds but brings no index, so the content has to be checked before the file
    // is kept.
    write_file(docs.file("bad.fa.fai"), "<html>not an index</html>\n");
    for (const char *name : {"absent.fa", "bad.fa"}) {
        SCOPED_TRACE(name);
        const RunResult r = faidx_in_cwd(server->url(name), {"chr1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("[fai_load] failed to open remote FASTA index " + server->url(name) + ".fai\n"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(dir_entries(cwd), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Servers, FaidxRemote, ::testing::ValuesIn(kServers),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// Jobs started together on a FASTA file without an index each find it
// missing and build it: none may read another's half-written index, and no
// temporary is left.
TEST(FaidxConcurrent, JobsBuildingTheIndexAtOnceAllSeeAWholeOne) {
    TempDir dir;
    std::string text;
    // The jobs ask for the last of the 40000 sequences, whose row a partly written index would
    // lack.
    for (int i = 0; i < 40000; ++i) text += ">s" + std::to_string(i) + "\nACGTACGTAC\n";
    const std::string fa = dir.file("ref.fa");
    write_file(fa, text);
    std::string script;
    for (int job = 0; job < 8; ++job)
        script += alnkit_command_line({"faidx", fa, "s39999:3-6"}) + " >" + dir.file("out" + std::to_string(job)) +
                  " 2>/dev/null &\n";
    // wait without arguments returns 0 whatever the jobs returned, so a failed job shows only in
    // its output file.
    script += "wait\n";
    ASSERT_EQ(run_shell(script).status, 0);
    for (int job = 0; job < 8; ++job)
        EXPECT_EQ(read_file(dir.file("out" + std::to_string(job))), ">s39999:3-6\nGTAC\n") << job;
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"out0", "out1", "out2", "out3", "out4", "out5", "out6", "out7",
                                               "ref.fa", "ref.fa.fai"}));
    const std::string fai = read_file(fa + ".fai");
    EXPECT_EQ(std::count(fai.begin(), fai.end(), '\n'), 40000);
}
