// Output files appear under their name only once committed, whole; failed
// runs leave nothing behind.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "io/output_file.h"
#include "support/bgzf_bytes.h"
#include "support/run.h"

namespace {

// Sorted, because directory iteration has no fixed order and callers compare the result with a
// list.
std::vector<std::string> names_in(const TempDir &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(OutputFile, AppearsUnderItsNameOnlyAtCommit) {
    TempDir dir;
    const std::string name = dir.file("out.txt");
    write_file(name, "old contents\n");
    OutputFile out;
    ASSERT_TRUE(out.open("test", name.c_str()));
    EXPECT_FALSE(out.is_bgzf());
    ASSERT_TRUE(out.write("line 1\n"));
    ASSERT_TRUE(out.write(std::string(100000, 'x')));
    // Until the commit the old file is untouched and the new one is a
    // temporary beside it.
    EXPECT_EQ(read_file(name), "old contents\n");
    // The two names are the old file and the temporary; after the commit only the final name may
    // remain.
    EXPECT_EQ(names_in(dir).size(), 2u);
    ASSERT_TRUE(out.commit());
    EXPECT_TRUE(read_file(name) == "line 1\n" + std::string(100000, 'x'));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.txt"});
}

TEST(OutputFile, UncommittedOutputLeavesNothing) {
    TempDir dir;
    {
        // The inner scope destroys all three outputs before the directory is listed. Two are
        // dropped without a commit, the third is discarded explicitly, and a commit after that
        // must fail.
        OutputFile out;
        ASSERT_TRUE(out.open("test", dir.file("a.txt").c_str()));
        ASSERT_TRUE(out.write("partial\n"));
        OutputFile gz;
        ASSERT_TRUE(gz.open("test", dir.file("b.vcf.gz").c_str()));
        ASSERT_TRUE(gz.write("partial\n"));
        OutputFile discarded;
        ASSERT_TRUE(discarded.open("test", dir.file("c.txt").c_str()));
        discarded.discard();
        EXPECT_FALSE(discarded.commit());
    }
    EXPECT_TRUE(names_in(dir).empty());
}

TEST(OutputFile, GzNamesAreBgzfWithTheHeaderInBlocksOfItsOwn) {
    TempDir dir;
    const std::string name = dir.file("out.vcf.gz");
    // The header is 21 + 70000 + 1 = 70022 bytes. A BGZF block holds at most 65536 bytes of data,
    // so the header needs more than one block.
    const std::string header = "##fileformat=VCFv4.2\n" + std::string(70000, '#') + "\n";
    std::string body;
    for (int i = 0; i < 5000; ++i) body += "chr1\t" + std::to_string(i + 1) + "\t.\tA\tC\n";
    OutputFile out;
    ASSERT_TRUE(out.open("test", name.c_str()));
    EXPECT_TRUE(out.is_bgzf());
    ASSERT_TRUE(out.write(header));
    // Without this call the tail of the header and the first records could share a block, and the
    // comparison of the first two blocks with the header would fail.
    ASSERT_TRUE(out.end_block());
    ASSERT_TRUE(out.write(body));
    ASSERT_TRUE(out.commit());
    EXPECT_TRUE(inflate_file(name) == header + body);
    // The header fills whole blocks: the blocks before the first record
    // hold exactly the header.
    const std::vector<std::string> blocks = bgzf_blocks(read_file(name));
    // At least two blocks of header, one of records and the empty end-of-file block.
    ASSERT_GE(blocks.size(), 4u);
    EXPECT_TRUE(is_eof_block(blocks.back()));
    EXPECT_TRUE(inflate_bytes(blocks[0] + blocks[1]) == header);
    // Readable by gzip tools.
    const RunResult gz = run_shell("gzip -dc '" + name + "'");
    EXPECT_EQ(gz.status, 0) << gz.err;
    EXPECT_TRUE(gz.out == header + body);
}

TEST(OutputFile, CompressionFollowsTheRequestOrTheName) {
    TempDir dir;
    struct Case {
        const char *name;
        output_compression compression;
        bool bgzf;
    };
    // With by_name the suffix must be exactly .gz, so a.gzip stays plain. An explicit request wins
    // over the name: a.bcf is compressed and b.gz is not.
    const Case cases[] = {
        {"a.gz", output_compression::by_name, true},     {"a.vcf", output_compression::by_name, false},
        {"a.gzip", output_compression::by_name, false},  {"a.bcf", output_compression::bgzf, true},
        {"b.gz", output_compression::none, false},
    };
    for (const Case &c : cases) {
        OutputFile out;
        ASSERT_TRUE(out.open("test", dir.file(c.name).c_str(), c.compression));
        EXPECT_EQ(out.is_bgzf(), c.bgzf) << c.name;
        ASSERT_TRUE(out.write("text\n"));
        ASSERT_TRUE(out.commit());
        EXPECT_EQ(c.bgzf ? inflate_file(dir.file(c.name)) : read_file(dir.file(c.name)), "text\n") << c.name;
    }
}

TEST(OutputFile, FailedWritesAreErrors) {
    TempDir dir;
    for (const output_compression c : {output_compression::none, output_compression::bgzf}) {
        OutputFile out;
        // On Linux /dev/full can be opened, but writing to it fails with a no-space error, so the
        // failure shows only when buffered data is flushed.
        ASSERT_TRUE(out.open("test", "/dev/full", c));
        // Buffered writes may be accepted; the commit must not be.
        for (int i = 0; i < 100 && out.write(std::string(10000, 'x')); ++i) {
        }
        EXPECT_FALSE(out.commit());
    }
    // Here the open itself must fail, since the directory that would hold the output does not
    // exist.
    OutputFile missing;
    EXPECT_FALSE(missing.open("test", dir.file("no/such/dir/out.txt").c_str()));
}

// A write that fails half-way through a regular file (the file size limit)
// leaves neither the output nor its temporary.
TEST(OutputFile, FailedRunRemovesTheTemporary) {
    TempDir dir;
    const std::string name = dir.file("out.vcf.gz");
    // The file size limit and the signal setting apply to a whole process, so the failing run
    // happens in a child and the test process keeps its own.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default SIGXFSZ kills the process at the limit. Ignored, it lets the write fail with
        // an error that OutputFile can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {100000, 100000};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::freopen("/dev/null", "w", stderr);
        OutputFile out;
        if (!out.open("test", name.c_str())) _exit(2);
        std::string text;
        // About 2 MB of varied digits, because the compressed output must still pass the 100000
        // byte limit.
        for (int i = 0; i < 200000; ++i) text += std::to_string(i * 7919) + "\n";
        out.write(text);
        // _exit runs no destructors, so the child does not delete the parent's directory. It also
        // means the temporary must be gone by the time commit returns. Status 1 is the expected
        // failed commit; 2 would be a failed open.
        _exit(out.commit() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(names_in(dir).empty());
}

}  // namespace
