// Damaged inputs, failing outputs and failing servers, through the real
// binary: every run must end in order (no signal, no sanitizer report),
// say what went wrong, fail where the result would be wrong, and leave the
// inputs and the directory as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "io/bgzf.h"
#include "support/bam_fixture.h"
#include "support/bgzf_bytes.h"
#include "support/run.h"
#include "support/servers.h"

namespace {

namespace fs = std::filesystem;

// These lengths must match the @SQ lines in kText, since write_bam is given both.
const std::vector<RefSeq> kRefs = {{"chr1", 100000}, {"chr2", 5000}};
const std::string kText = "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:5000\n";

// Coordinate-sorted records; `n` of them on chr1, a few on chr2, and
// unplaced reads at the end.
std::vector<bam1Ptr> sorted_records(int n) {
    // The result has n + 2 records: n on chr1 at rising positions, then m on chr2 and u without a
    // reference. The order matters, because index needs sorted input with unplaced reads last.
    std::vector<bam1Ptr> recs;
    for (int i = 0; i < n; ++i)
        recs.push_back(make_bam("r" + std::to_string(i), 0, 0, 10 + 37 * i, 60, "30M", -1, -1, 0,
                                pseudo_random_bases(static_cast<unsigned>(i), 30), std::string(30, 'I')));
    recs.push_back(make_bam("m", 16, 1, 200, 20, "5M", -1, -1, 0, "ACGTA", "IIIII"));
    recs.push_back(make_bam("u", BAM_FUNMAP, -1, -1, 0, "*", -1, -1, 0, "ACGT", "*"));
    return recs;
}

// Returns the bytes written, for tests that cut or compare them. ADD_FAILURE is used because an
// ASSERT cannot stand in a function that returns a value; the test is marked failed but goes on.
std::string write_sorted_bam(const std::string &path, int n) {
    if (!write_bam(path, kRefs, kText, sorted_records(n))) ADD_FAILURE() << "cannot write " << path;
    return read_file(path);
}

// UndefinedBehaviorSanitizer writes "runtime error" and by default lets the program go on, so the
// exit status alone would miss it. The other sanitizers put their own name, such as
// AddressSanitizer, in the report.
bool has_sanitizer_report(const std::string &err) {
    return err.find("runtime error") != std::string::npos || err.find("Sanitizer") != std::string::npos;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the cast through unsigned char.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A shell reports a child killed by a signal as 128 plus the signal number, so a segmentation
// fault (11) reads as 139. Ordinary failures stay below 128.
void expect_orderly(const RunResult &r, const std::string &what) {
    EXPECT_LT(r.status, 128) << what << ": killed\n" << r.err;
    EXPECT_FALSE(has_sanitizer_report(r.err)) << what << "\n" << r.err;
}

// A set makes listings comparable in whatever order the directory yields them, and lets a test
// erase the one file it allows.
std::set<std::string> listing(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// ---- truncated inputs ---------------------------------------------------

struct TruncCase {
    const char *name;
    const char *command;
    bool with_index;  // the intact .bai of the whole file lies beside it
    const char *last_arg = nullptr;  // after the input: a region, an output
};

class TruncatedBam : public testing::TestWithParam<TruncCase> {};

// Every prefix of a three-block file (header, records, end marker). A
// command may go on with what it could read only after saying the input is
// truncated; `index` must leave no index behind when it fails.
TEST_P(TruncatedBam, EveryPrefixIsReportedNeverCrashes) {
    const TruncCase &c = GetParam();
    TempDir dir;
    const std::string whole = write_sorted_bam(dir.file("whole.bam"), 6);
    // The loop below relies on this layout: some cuts fall inside a block and others exactly
    // between two, where what is left is well formed and only the missing end marker gives the cut
    // away.
    ASSERT_EQ(bgzf_blocks(whole).size(), 3u);
    ASSERT_EQ(run_alnkit({"index", dir.file("whole.bam")}).status, 0);
    const std::string index = read_file(dir.file("whole.bam.bai"));
    const std::string cut = dir.file("cut.bam");
    // Starts at 0, the empty file, and stops one byte short of the whole, so no run sees intact
    // input.
    for (size_t k = 0; k < whole.size(); ++k) {
        const std::string what = std::string(c.name) + " on " + std::to_string(k) + " of " +
                                 std::to_string(whole.size()) + " bytes";
        write_file(cut, whole.substr(0, k));
        if (c.with_index) write_file(cut + ".bai", index);
        // Taken after the index is written, so that a supplied .bai counts as an input and must
        // still be there afterwards.
        const std::set<std::string> before = listing(dir.path());
        std::vector<std::string> args = {c.command, cut};
        if (c.last_arg) args.push_back(c.last_arg);
        const RunResult r = run_alnkit(args);
        expect_orderly(r, what);
        // Success is accepted only with a notice. A cut just before the end marker loses no
        // record, yet a silent status 0 would still fail here.
        EXPECT_TRUE(r.status != 0 || lower(r.err).find("truncated") != std::string::npos) << what << "\n" << r.err;
        if (r.status != 0) {
            EXPECT_FALSE(r.err.empty()) << what;
        }
        EXPECT_EQ(read_file(cut), whole.substr(0, k)) << what;
        std::set<std::string> after = listing(dir.path());
        // A new index is forgiven only when index itself reported success. After a failure the
        // name stays in the listing and the comparison below fails.
        if (r.status == 0 && !c.with_index && std::string(c.command) == "index") after.erase("cut.bam.bai");
        EXPECT_EQ(after, before) << what;
        // Clears the index for the next prefix, whichever side wrote it; otherwise it would
        // already be in the next listing and hide a leftover. Removing a file that is not there is
        // no error.
        fs::remove(cut + ".bai");
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, TruncatedBam,
                         testing::Values(TruncCase{"flagstat", "flagstat", false}, TruncCase{"idxstats", "idxstats", true},
                                         TruncCase{"index", "index", false}, TruncCase{"view", "view", false},
                                         TruncCase{"view_region", "view", true, "chr1:1-2000"},
                                         TruncCase{"rmdup", "rmdup", false, "/dev/null"},
                                         TruncCase{"fixmate", "fixmate", false, "/dev/null"},
                                         TruncCase{"mpileup", "mpileup", false},
                                         TruncCase{"mpileup_region", "mpileup", true, "-rchr1:1-2000"},
                                         TruncCase{"stats", "stats", false},
                                         TruncCase{"stats_region", "stats", true, "-rchr1:1-2000"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Every prefix of the index of an intact file: the loader refuses it with a
// message and nothing is printed, except for the prefix that drops only the
// trailing count of unplaced reads, which older indexes lack.
class TruncatedIndex : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(TruncatedIndex, EveryPrefixIsRefused) {
    TempDir dir;
    const std::string bam = dir.file("a.bam");
    write_sorted_bam(bam, 6);
    ASSERT_EQ(run_alnkit({"index", bam}).status, 0);
    const std::string index = read_file(bam + ".bai");
    std::vector<std::string> args = GetParam();
    // The BAM goes right after the command name, so view with a region becomes view, a.bam,
    // chr1:1-2000.
    args.insert(args.begin() + 1, bam);
    for (size_t k = 0; k < index.size(); ++k) {
        const std::string what = args[0] + " with " + std::to_string(k) + " of " + std::to_string(index.size()) +
                                 " index bytes";
        write_file(bam + ".bai", index.substr(0, k));
        const RunResult r = run_alnkit(args);
        expect_orderly(r, what);
        // The count is 8 bytes long. Without it the index is still usable, so this run need only
        // end in order; a cut within those 8 bytes must be refused like the rest.
        if (k == index.size() - 8) continue;
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_NE(r.err.find("[bam_index_load]"), std::string::npos) << what << "\n" << r.err;
        EXPECT_TRUE(r.out.empty()) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, TruncatedIndex,
                         testing::Values(std::vector<std::string>{"idxstats"},
                                         std::vector<std::string>{"view", "chr1:1-2000"}),
                         [](const auto &info) { return info.param[0]; });

// ---- failing writes -----------------------------------------------------

// Inputs: a.bam (large enough to pass a 512-byte file-size limit when
// written again), b.bam, h.sam, ref.fa with its .fai. `out` is the one new
// file the command may leave (partial output); any other new file is a
// leftover temporary file.
struct WriteCase {
    const char *name;
    const char *limit;  // a shell prefix ("ulimit -f N;") or "" for /dev/full
    std::vector<std::string> args;
    const char *redirect;  // "> /dev/full", "> out.bam" or ""
    const char *out;
};

// A limit of 0 stops even the first byte, which the .fai case needs: its single row would fit in
// one 512-byte block. The index cases name no output file, so a failed build must remove what it
// began. Where only a side file should fail, standard output goes to /dev/null.
const WriteCase kWriteCases[] = {
    {"view_bam_full", "", {"view", "-b", "a.bam"}, "> /dev/full", ""},
    {"view_sam_full", "", {"view", "a.bam"}, "> /dev/full", ""},
    {"view_limit", "ulimit -f 1;", {"view", "-b", "-o", "out.bam", "a.bam"}, "", "out.bam"},
    {"sort_stdout_full", "", {"sort", "-o", "a.bam", "x"}, "> /dev/full", ""},
    {"sort_file_full", "", {"sort", "-f", "a.bam", "/dev/full"}, "", ""},
    {"sort_limit", "ulimit -f 1;", {"sort", "a.bam", "out"}, "", "out.bam"},
    {"sort_names_limit", "ulimit -f 1;", {"sort", "-n", "a.bam", "out"}, "", "out.bam"},
    {"merge_full", "", {"merge", "-f", "/dev/full", "a.bam", "b.bam"}, "", ""},
    {"merge_limit", "ulimit -f 1;", {"merge", "out.bam", "a.bam", "b.bam"}, "", "out.bam"},
    {"bamshuf_stdout_full", "", {"bamshuf", "-O", "a.bam", "tmp"}, "> /dev/full", ""},
    {"bamshuf_limit", "ulimit -f 1;", {"bamshuf", "a.bam", "out"}, "", "out.bam"},
    {"index_full", "", {"index", "a.bam", "/dev/full"}, "", ""},
    {"index_limit", "ulimit -f 0;", {"index", "a.bam"}, "", ""},
    {"faidx_fetch_full", "", {"faidx", "ref.fa", "chr1"}, "> /dev/full", ""},
    {"faidx_fetch_limit", "ulimit -f 1;", {"faidx", "ref.fa", "chr1"}, "> out.txt", "out.txt"},
    {"faidx_build_limit", "rm ref.fa.fai; ulimit -f 0;", {"faidx", "ref.fa"}, "", ""},
    {"cat_full", "", {"cat", "a.bam", "b.bam"}, "> /dev/full", ""},
    {"cat_limit", "ulimit -f 1;", {"cat", "-o", "out.bam", "a.bam", "b.bam"}, "", "out.bam"},
    {"reheader_full", "", {"reheader", "h.sam", "a.bam"}, "> /dev/full", ""},
    {"reheader_limit", "ulimit -f 1;", {"reheader", "h.sam", "a.bam"}, "> out.bam", "out.bam"},
    {"rmdup_full", "", {"rmdup", "a.bam", "/dev/full"}, "", ""},
    {"rmdup_se_full", "", {"rmdup", "-s", "a.bam", "/dev/full"}, "", ""},
    {"rmdup_limit", "ulimit -f 1;", {"rmdup", "a.bam", "out.bam"}, "", "out.bam"},
    {"rmdup_se_limit", "ulimit -f 1;", {"rmdup", "-S", "a.bam", "out.bam"}, "", "out.bam"},
    {"fixmate_full", "", {"fixmate", "a.bam", "/dev/full"}, "", ""},
    {"fixmate_stdout_full", "", {"fixmate", "a.bam", "-"}, "> /dev/full", ""},
    {"fixmate_limit", "ulimit -f 1;", {"fixmate", "a.bam", "out.bam"}, "", "out.bam"},
    {"calmd_sam_full", "", {"calmd", "a.bam", "ref.fa"}, "> /dev/full", ""},
    {"calmd_bam_full", "", {"calmd", "-b", "a.bam", "ref.fa"}, "> /dev/full", ""},
    {"calmd_limit", "ulimit -f 1;", {"calmd", "-b", "a.bam", "ref.fa"}, "> out.bam", "out.bam"},
    {"mpileup_full", "", {"mpileup", "a.bam", "b.bam"}, "> /dev/full", ""},
    {"mpileup_ref_full", "", {"mpileup", "-f", "ref.fa", "a.bam"}, "> /dev/full", ""},
    {"mpileup_limit", "ulimit -f 1;", {"mpileup", "a.bam"}, "> out.txt", "out.txt"},
    {"stats_full", "", {"stats", "-f", "ref.fa", "a.bam"}, "> /dev/full", ""},
    {"stats_json_full", "", {"stats", "-j", "/dev/full", "a.bam"}, "> /dev/null", ""},
    {"stats_html_limit", "ulimit -f 1;", {"stats", "-o", "out.html", "a.bam"}, "> /dev/null", "out.html"},
};

class FailedWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(FailedWrite, FailsWithMessageAndKeepsInputs) {
    const WriteCase &c = GetParam();
    TempDir dir;
    write_sorted_bam(dir.file("a.bam"), 400);
    write_sorted_bam(dir.file("b.bam"), 3);
    write_file(dir.file("h.sam"), kText);
    std::string fasta = ">chr1\n";
    for (int i = 0; i < 40; ++i) fasta += pseudo_random_bases(static_cast<unsigned>(i), 60) + "\n";
    write_file(dir.file("ref.fa"), fasta);
    // Indexed before the listing is taken, so ref.fa.fai counts as already present and the
    // commands that read ref.fa have no reason to create it.
    ASSERT_EQ(run_alnkit({"faidx", dir.file("ref.fa")}).status, 0);
    const std::vector<std::string> inputs = {"a.bam", "b.bam", "h.sam", "ref.fa"};
    std::vector<std::string> contents;
    for (const std::string &f : inputs) contents.push_back(read_file(dir.file(f)));
    std::set<std::string> before = listing(dir.path());

    // The limit is set in this child shell and inherited by the command, so the test's own files
    // are not affected. Passing the limit raises SIGXFSZ, which kills a process by default;
    // expect_orderly therefore also demands that the command survives it and reports a write
    // error.
    const RunResult r = run_shell("cd '" + dir.path().string() + "' && unset http_proxy; " + c.limit + " " +
                                  alnkit_command_line(c.args) + " " + c.redirect);
    expect_orderly(r, c.name);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_FALSE(r.err.empty());
    for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(read_file(dir.file(inputs[i])), contents[i]) << inputs[i];
    // This case deletes the index in its own shell prefix, and the failed build must not leave a
    // new one, so the name has to go from the expected listing.
    if (std::string(c.name) == "faidx_build_limit") before.erase("ref.fa.fai");
    std::set<std::string> after = listing(dir.path());
    const std::string out = c.out;
    // erase returns 0 when the command left no output, which is accepted as well. The order of the
    // tests matters: the name is taken out of the listing for text outputs too, and only a BAM
    // goes on to the block check.
    if (!out.empty() && after.erase(out) && out.ends_with(".bam")) {
        // A cut-off output must read as cut off, never as complete.
        const std::vector<std::string> blocks = bgzf_blocks(read_file(dir.file(out)));
        // Readers take a final end-marker block as proof that a BAM is complete, so a command that
        // writes one while closing after a failed write would pass off a partial file as whole.
        EXPECT_TRUE(blocks.empty() || !is_eof_block(blocks.back())) << out << " looks complete";
    }
    // With the allowed output taken out, any name left over is a stray temporary, such as one of
    // sort's files under the prefix x.
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Commands, FailedWrite, testing::ValuesIn(kWriteCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- failing servers ----------------------------------------------------

class FailingServer : public testing::TestWithParam<const char *> {};

// A transfer that breaks off must not pass for the whole file.
TEST_P(FailingServer, BrokenTransferIsReported) {
    TempDir dir;
    const std::string bam = dir.file("big.bam");
    write_sorted_bam(bam, 3000);
    ScriptedServer server(GetParam(), bam);
    for (const char *command : {"flagstat", "view"}) {
        const RunResult r =
            run_shell("unset http_proxy; " + alnkit_command_line({command, server.url("big.bam")}));
        expect_orderly(r, command);
        EXPECT_TRUE(r.status != 0 || lower(r.err).find("truncated") != std::string::npos) << command << r.err;
        // Neither the full count nor the last record.
        EXPECT_EQ(r.out.find("3002 + 0 in total"), std::string::npos) << r.out;
        // Record u is the last in the file and has flag 4. Its line in the output of view would
        // mean that the whole file seemed to have arrived.
        EXPECT_EQ(r.out.find("\nu\t4\t"), std::string::npos) << command;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FailingServer, testing::Values("http-close", "http-stall", "ftp-close", "ftp-stall"),
                         [](const auto &info) {
                             std::string s = info.param;
                             // A hyphen is not allowed in a GoogleTest name, so http-close becomes
                             // http_close.
                             std::replace(s.begin(), s.end(), '-', '_');
                             return s;
                         });

}  // namespace
