// End-to-end tests of `alnkit view` and `alnkit import`: conversion round
// trips, filter options, header modes, output formats and failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bam/bam.h"
#include "e2e/view_fixture.h"
#include "io/bgzf.h"
#include "support/bam_fixture.h"
#include "support/run.h"

namespace {

// Input shared by the conversion tests. Its text is compared byte for byte with what `view -h`
// prints, so it has to be laid out exactly as the tool writes SAM. The import test also counts on
// six records on chr1 and chr2, and the compression test on an aux value holding "with spaces and
// : colons".
const std::string kFieldsSam = std::string(ALNKIT_SOURCE_DIR) + "/tests/data/view_fields.sam";

// The decompressed bytes of a BGZF file.
std::string inflate(const std::string &path) {
    // A file that does not open gives an empty string, the same as one without content, so a
    // caller comparing two results has to check first that one of them is not empty.
    BGZFPtr fp(bgzf_open(path.c_str(), "r"));
    if (!fp) return "";
    std::string out;
    char buf[65536];
    // Signed, because bgzf_read returns a negative number on an error; the loop stops on that as
    // well as on 0 at the end of the file.
    int n;
    while ((n = bgzf_read(fp.get(), buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
}

// The trip through BAM is checked as text, so header, field order and aux types must all come back
// unchanged. The same content then goes in as SAM and as BAM, by path and through standard input.
TEST(ViewConvertTest, SamToBamToSamKeepsEveryFieldAndAuxType) {
    TempDir dir;
    const std::string sam = read_file(kFieldsSam);
    const std::string bam = dir.file("f.bam");
    const RunResult to_bam = run_alnkit({"view", "-Sb", "-o", bam, kFieldsSam});
    ASSERT_EQ(to_bam.status, 0) << to_bam.err;
    const RunResult back = run_alnkit({"view", "-h", bam});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, sam);

    const RunResult sam_to_sam = run_alnkit({"view", "-Sh", kFieldsSam});
    EXPECT_EQ(sam_to_sam.out, sam);
    // The second argument of run_alnkit is what the command reads on standard input, which "-"
    // names as the input file.
    const RunResult from_stdin = run_alnkit({"view", "-Sh", "-"}, sam);
    EXPECT_EQ(from_stdin.out, sam);
    const RunResult bam_stdin = run_alnkit({"view", "-h", "-"}, read_file(bam));
    EXPECT_EQ(bam_stdin.out, sam);
}

// Compressed bytes differ with the level, so the outputs are compared after decompression. Whether
// a level took effect is judged separately, by looking for plain text in the raw file.
TEST(ViewConvertTest, CompressionLevelsAndThreadsGiveTheSameContent) {
    TempDir dir;
    const std::string ref = dir.file("ref.bam");
    ASSERT_EQ(run_alnkit({"view", "-Sb", "-o", ref, kFieldsSam}).status, 0);
    const std::string content = inflate(ref);
    // Without this check, two files that both failed to open would compare as equal in the loop
    // below.
    ASSERT_FALSE(content.empty());
    struct Case {
        std::vector<std::string> opts;
        // True when the output blocks are expected to be uncompressed.
        bool stored;
    };
    // When -u and -1 are both given, the later one decides: "-u -1" compresses and "-1 -u" stores.
    // The thread count must not change the content, and it may be written in hexadecimal.
    const Case cases[] = {
        {{"-b"}, false},       {{"-u"}, true},        {{"-1"}, false},       {{"-u", "-1"}, false},
        {{"-1", "-u"}, true},  {{"-b", "-@", "4"}, false}, {{"-u", "-@", "0x3"}, true},
    };
    for (const Case &c : cases) {
        std::string what;
        for (const auto &o : c.opts) what += o + " ";
        SCOPED_TRACE(what);
        const std::string out = dir.file("out.bam");
        std::vector<std::string> args = {"view", "-S", "-o", out};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back(kFieldsSam);
        const RunResult r = run_alnkit(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(inflate(out), content);
        // Text of an aux value shows literally only in stored (level 0) blocks.
        EXPECT_EQ(read_file(out).find("with spaces and : colons") != std::string::npos, c.stored);
    }
}

TEST(ViewConvertTest, ImportConvertsWithAReferenceList) {
    TempDir dir;
    // One reference per line, name and length separated by a tab; the order gives the reference
    // ids, so chr2 becomes index 1 below.
    write_file(dir.file("refs.txt"), "chr1\t5000\nchr2\t3000\n");
    // SAM without "@SQ" lines: the list supplies the references.
    std::string body;
    // The records alone, used twice: as the input under a header without references, and as the
    // exact text expected back from the BAM file.
    for (const std::string &line : sam_records(read_file(kFieldsSam))) body += line + "\n";
    write_file(dir.file("in.sam"), "@CO\tno references here\n" + body);
    const RunResult r = run_alnkit({"import", dir.file("refs.txt"), dir.file("in.sam"), dir.file("out.bam")});
    ASSERT_EQ(r.status, 0) << r.err;
    const BamContents bam = read_bam(dir.file("out.bam"));
    ASSERT_TRUE(bam.header);
    // Stops the test here if the count is wrong, because the next checks index the reference
    // arrays at 1.
    ASSERT_EQ(bam.header->n_targets, 2);
    EXPECT_STREQ(bam.header->target_name[1], "chr2");
    EXPECT_EQ(bam.header->target_len[1], 3000u);
    EXPECT_EQ(bam.records.size(), 6u);
    const RunResult back = run_alnkit({"view", dir.file("out.bam")});
    EXPECT_EQ(back.out, body);

    // The command takes exactly three operands, so none, two and four are refused. The files named
    // do not exist, and since the usage line must be all of the error output, no complaint about
    // opening them may appear.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"import"}, {"import", "a", "b"}, {"import", "a", "b", "c", "d"}}) {
        const RunResult u = run_alnkit(args);
        EXPECT_EQ(u.status, 1);
        EXPECT_EQ(u.err, "Usage: alnkit import <in.ref_list> <in.sam> <out.bam>\n");
    }
}

// With -T the input is read as SAM although -S is not given. The reference lengths come from the
// sequences themselves: 60 bases of A and 30 of C become LN:60 and LN:30.
TEST(ViewConvertTest, ReferenceFastaServesAsTheList) {
    TempDir dir;
    write_file(dir.file("ref.fa"), ">chr1\n" + std::string(60, 'A') + "\n>chr2\n" + std::string(30, 'C') + "\n");
    write_file(dir.file("in.sam"), "r\t0\tchr2\t5\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
    const RunResult r = run_alnkit({"view", "-bT", dir.file("ref.fa"), "-o", dir.file("out.bam"), dir.file("in.sam")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Reading the FASTA file as a reference list leaves an index beside it.
    EXPECT_FALSE(read_file(dir.file("ref.fa.fai")).empty());
    const RunResult back = run_alnkit({"view", "-h", dir.file("out.bam")});
    EXPECT_EQ(back.out, "@SQ\tSN:chr1\tLN:60\n@SQ\tSN:chr2\tLN:30\nr\t0\tchr2\t5\t60\t4M\t*\t0\t0\tACGT\tIIII\n");
}

// One BAM file for the filter table; names tell the records apart.
class ViewOptionsTest : public ::testing::Test {
protected:
    // Seven records, each differing from the others in flag, mapping quality, clipping, read group
    // or position, so that an option's effect shows in the names that remain. They are added in
    // coordinate order, as the header's SO field declares.
    void SetUp() override {
        std::vector<bam1Ptr> recs;
        // A null rg leaves the record without an RG tag, which the read-group filters treat
        // differently from a tag that names an unlisted group.
        const auto add = [&](const std::string &name, uint16_t flag, int tid, int pos, int mapq,
                             const std::string &cigar, const std::string &seq, const char *rg) {
            recs.push_back(make_bam(name, flag, tid, pos, mapq, cigar, -1, -1, 0, seq, "*",
                                    rg ? aux_z("RG", rg) : ""));
        };
        add("m1a", BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FMREVERSE | BAM_FREAD1, 0, 100, 60, "10M", "ACGTACGTAC", "a");
        add("m1b", BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FREVERSE | BAM_FREAD2, 0, 300, 60, "10M", "ACGTACGTAC", "a");
        add("low", 0, 0, 400, 10, "10M", "ACGTACGTAC", "b");
        add("unm", BAM_FUNMAP, 0, 500, 0, "*", "ACGT", nullptr);
        add("dup", BAM_FDUP, 0, 600, 40, "10M", "ACGTACGTAC", "c");
        add("clip", BAM_FREVERSE, 0, 700, 50, "5H5M", "ACGTA", "b");
        // The group zz has no @RG line in the header and is not in rg.txt, so this record drops
        // out under -r, -R and -l, while the untagged one passes -r and -R.
        add("other", 0, 1, 50, 60, "10M", "ACGTACGTAC", "zz");
        path_ = dir_.file("in.bam");
        ASSERT_TRUE(write_bam(path_, {{"chr1", 10000}, {"chr2", 5000}}, kText, recs));
        // The first interval covers m1a, which starts at 100, and ends before m1b at 300. The
        // second covers the record at 50 on chr2.
        write_file(dir_.file("t.bed"), "chr1\t90\t150\nchr2\t0\t100\n");
        write_file(dir_.file("rg.txt"), "a\nc\n");
    }
    // Compared verbatim with the output of -h and -H. Its @SQ lines must match the reference list
    // given to write_bam, and group c has no LB field, so no library name can select it.
    static constexpr const char *kText =
        "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:10000\n@SQ\tSN:chr2\tLN:5000\n@RG\tID:a\tLB:libA\n"
        "@RG\tID:b\tLB:libB\n@RG\tID:c\n";
    TempDir dir_;
    std::string path_;
};

TEST_F(ViewOptionsTest, FilterOptionsKeepTheExpectedRecords) {
    struct Case {
        std::vector<std::string> opts;
        // The names expected to remain, in file order and separated by spaces.
        const char *names;
    };
    const std::string bed = dir_.file("t.bed"), rg = dir_.file("rg.txt");
    // -f needs all the given bits, while -F drops a record on any of them: 0x404 removes both unm
    // (0x4) and dup (0x400). The limits of -q and -m are inclusive, so dup with quality 40 passes
    // -q 40 but not -q 41, and ten bases pass -m 10 but not -m 11.
    const Case cases[] = {
        {{}, "m1a m1b low unm dup clip other"},
        {{"-f", "0x40"}, "m1a"},
        {{"-f", "64"}, "m1a"},
        {{"-f", "0100"}, "m1a"},            // octal
        {{"-f", "0x10"}, "m1b clip"},
        {{"-F", "4"}, "m1a m1b low dup clip other"},
        {{"-F", "0x404"}, "m1a m1b low clip other"},
        {{"-f", "0x1", "-F", "0x80"}, "m1a"},
        {{"-q", "41"}, "m1a m1b clip other"},
        {{"-q", "40"}, "m1a m1b dup clip other"},
        {{"-m", "10"}, "m1a m1b low dup clip other"},   // 5H5M is 10 with the clip
        {{"-m", "11"}, ""},
        {{"-r", "a"}, "m1a m1b unm"},       // no RG tag: kept
        {{"-r", "nope"}, "unm"},
        {{"-R", rg}, "m1a m1b unm dup"},
        {{"-l", "libB"}, "low clip"},
        {{"-l", "libA", "-r", "b"}, "low clip"},  // the read-group decision is final
        {{"-L", bed}, "m1a other"},
        {{"-L", bed, "-F", "0x10"}, "m1a other"},
        {{"-q", "41", "-r", "b"}, "clip"},   // unm has no group but mapping quality 0
    };
    for (const Case &c : cases) {
        std::string what;
        for (const auto &o : c.opts) what += o + " ";
        SCOPED_TRACE(what);
        std::vector<std::string> args = {"view"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back(path_);
        const RunResult r = run_alnkit(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sam_names(r.out), c.names);

        // The same command is run again as a count. The option goes in behind the subcommand name,
        // which has to stay first.
        args.insert(args.begin() + 1, "-c");
        const RunResult n = run_alnkit(args);
        EXPECT_EQ(n.status, 0) << n.err;
        // The expected count comes from the records printed by the first run, so a filter that
        // leaves nothing must still print a 0.
        const size_t expect_n = sam_records(r.out).size();
        EXPECT_EQ(n.out, std::to_string(expect_n) + "\n");
    }
}

TEST_F(ViewOptionsTest, FlagRenderingsAndQualityScale) {
    // The filter leaves only m1a, so the column holds one value. Its flag is 1 + 2 + 32 + 64 = 99,
    // or 0x63, and the letters pPR1 stand for the same four bits. With both -x and -X the letters
    // win, whatever the order.
    EXPECT_EQ(sam_column(run_alnkit({"view", "-f", "0x40", path_}).out, 1), "99");
    EXPECT_EQ(sam_column(run_alnkit({"view", "-x", "-f", "0x40", path_}).out, 1), "0x63");
    EXPECT_EQ(sam_column(run_alnkit({"view", "-X", "-f", "0x40", path_}).out, 1), "pPR1");
    EXPECT_EQ(sam_column(run_alnkit({"view", "-X", "-x", "-f", "0x40", path_}).out, 1), "pPR1");
    EXPECT_EQ(sam_column(run_alnkit({"view", "-x", "-X", "-f", "0x40", path_}).out, 1), "pPR1");

    TempDir dir;
    // Quality characters are the value plus 33: '!' is 0, '5' is 20, 'N' is 45 and '~' is 93, the
    // highest that can be printed.
    write_file(dir.file("q.sam"), "@SQ\tSN:c\tLN:100\nq\t0\tc\t1\t60\t4M\t*\t0\t0\tACGT\t!5N~\n");
    // 0, 20, 45, 93 times 2: 0, 40, 90, 93 (capped)
    EXPECT_EQ(sam_column(run_alnkit({"view", "-S", "-Q", "2", dir.file("q.sam")}).out, 10), "!I{~");
    // 45 times 100000000 is 4.5 billion, more than 32 bits can hold; the product has to end at the
    // cap of 93 and not wrap round. Zero stays zero.
    EXPECT_EQ(sam_column(run_alnkit({"view", "-S", "-Q", "100000000", dir.file("q.sam")}).out, 10), "!~~~");
}

TEST_F(ViewOptionsTest, HeaderModes) {
    const RunResult plain = run_alnkit({"view", path_});
    EXPECT_EQ(sam_header_lines(plain.out), "");
    const RunResult h = run_alnkit({"view", "-h", path_});
    EXPECT_EQ(sam_header_lines(h.out), kText);
    EXPECT_EQ(sam_records(h.out).size(), 7u);
    const RunResult only = run_alnkit({"view", "-H", path_});
    EXPECT_EQ(only.status, 0);
    EXPECT_EQ(only.out, kText);
    // Together with -c the header is not printed; the count is, and it is 0 because -H reads no
    // records into the output.
    const RunResult counted = run_alnkit({"view", "-H", "-c", path_});
    EXPECT_EQ(counted.out, "0\n");

    // -R also drops the header lines of the groups not listed.
    const RunResult rg = run_alnkit({"view", "-H", "-R", dir_.file("rg.txt"), path_});
    EXPECT_EQ(rg.out,
              "@HD\tVN:1.0\tSO:coordinate\n@SQ\tSN:chr1\tLN:10000\n@SQ\tSN:chr2\tLN:5000\n@RG\tID:a\tLB:libA\n"
              "@RG\tID:c\n");

    // A header without text gets one "@SQ" line per reference.
    TempDir dir;
    std::vector<bam1Ptr> none;
    ASSERT_TRUE(write_bam(dir.file("bare.bam"), {{"x", 10}, {"y", 20}}, "", none));
    EXPECT_EQ(run_alnkit({"view", "-H", dir.file("bare.bam")}).out, "@SQ\tSN:x\tLN:10\n@SQ\tSN:y\tLN:20\n");
}

TEST_F(ViewOptionsTest, CollapsingBackOperations) {
    TempDir dir;
    std::vector<bam1Ptr> recs;
    // 2B steps back two reference bases, so the two 5M blocks overlap by two and cover 5 + 5 - 2 =
    // 8 bases, which -B turns into 8M. The second record begins with its step back and has no
    // earlier block to overlap, so its CIGAR stays as it is.
    recs.push_back(make_bam("back", 0, 0, 10, 60, "5M2B5M", -1, -1, 0, "ACGTACGTAC", "*"));
    recs.push_back(make_bam("lead", 0, 0, 20, 60, "2B3M", -1, -1, 0, "ACG", "*"));
    ASSERT_TRUE(write_bam(dir.file("b.bam"), {{"chr1", 1000}}, "", recs));
    EXPECT_EQ(sam_column(run_alnkit({"view", dir.file("b.bam")}).out, 5), "5M2B5M 2B3M");
    const RunResult b = run_alnkit({"view", "-B", dir.file("b.bam")});
    EXPECT_EQ(sam_column(b.out, 5), "8M 2B3M");
    EXPECT_EQ(sam_column(b.out, 9).substr(0, 8).size(), 8u);
    // The record that cannot be fixed is marked unmapped and still filtered.
    EXPECT_EQ(sam_names(run_alnkit({"view", "-B", "-F", "4", dir.file("b.bam")}).out), "back");
}

TEST_F(ViewOptionsTest, UsageAndLongHelp) {
    const RunResult bare = run_alnkit({"view"});
    EXPECT_EQ(bare.status, 1);
    // rfind with position 0 matches only at the start, so the usage text must be the first thing
    // written.
    EXPECT_EQ(bare.err.rfind("\nUsage:   alnkit view [options] <in.bam>|<in.sam> [region1 [...]]\n\n", 0), 0u);
    EXPECT_EQ(bare.err.find("Notes:"), std::string::npos);
    // -?, an unknown option and a missing option argument choose the long
    // help, which shows when there is no input; with an input the command runs.
    const std::string plain = run_alnkit({"view", path_}).out;
    ASSERT_FALSE(plain.empty());
    for (const std::vector<std::string> &opts :
         {std::vector<std::string>{"-?"}, {"-Z"}, {"-c", "-q"}}) {
        SCOPED_TRACE(opts[0]);
        std::vector<std::string> args = {"view"};
        args.insert(args.end(), opts.begin(), opts.end());
        const RunResult help = run_alnkit(args);
        EXPECT_EQ(help.status, 1);
        EXPECT_NE(help.err.find("Notes:\n\n  1. By default"), std::string::npos) << help.err;
        EXPECT_EQ(help.out, "");
        // Appended at the end, the path would be taken as the value of -q. Placed here, -q remains
        // last with nothing after it, and the options have to be recognised after an operand.
        args.insert(args.begin() + 1, path_);  // the missing argument stays missing
        const RunResult run = run_alnkit(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("Notes:"), std::string::npos);
        // The rejected options change nothing in the result: all seven records are printed, or
        // counted where -c came first.
        EXPECT_EQ(run.out, opts[0] == "-c" ? "7\n" : plain);
    }
}

TEST_F(ViewOptionsTest, InputAndFilterFilesThatCannotBeRead) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    write_file(dir.file("text.txt"), "not a BAM file at all\n");
    // The messages are matched only up to the path, which differs with the temporary directory.
    // The text file can be opened and fails one stage later, at the header.
    const Case cases[] = {
        {{"view", dir.file("missing.bam")}, "[main_samview] fail to open \""},
        {{"view", dir.file("text.txt")}, "[main_samview] fail to read the header from \""},
        {{"view", "-L", dir.file("missing.bed"), path_}, "[main_samview] fail to read the BED file"},
        {{"view", "-R", dir.file("missing.txt"), path_}, "[main_samview] fail to open the read group file"},
        {{"view", "-S", dir.file("missing.sam")}, "[main_samview] fail to open \""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        const RunResult r = run_alnkit(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(ViewOptionsTest, OutputThatIsAnInputIsRefused) {
    // Opening an output for writing would empty it, so the contents are kept to prove that the
    // refusal comes before that.
    const std::string before = read_file(path_);
    const std::string bed = dir_.file("t.bed");
    const std::string bed_text = read_file(bed);
    // The output is the alignment input, then the BED file of -L, then the alignment input again
    // under a different spelling of its path.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"view", "-b", "-o", path_, path_},
          {"view", "-o", bed, "-L", bed, path_},
          {"view", "-o", dir_.file("./in.bam"), path_}}) {
        SCOPED_TRACE(args[3]);
        const RunResult r = run_alnkit(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("is also an input"), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(path_), before);
    EXPECT_EQ(read_file(bed), bed_text);
    // The same file through standard input and a link.
    const std::string link = dir_.file("link.bam");
    // ln without -s makes a hard link: a second name whose path has nothing in common with the
    // first, so comparing path strings would not reveal that the two are one file.
    ASSERT_EQ(run_program({"/bin/ln", path_, link}).status, 0);
    EXPECT_EQ(run_alnkit({"view", "-b", "-o", link, path_}).status, 1);
    // The shell opens the input here, so the command sees no name for it and has to recognise the
    // file from the open descriptor.
    const RunResult piped =
        run_program({"/bin/sh", "-c", std::string(ALNKIT_BIN) + " view -b -o " + path_ + " - < " + path_});
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(read_file(path_), before);
}

// Writes to /dev/full fail for lack of space. Seven records are little enough to sit in a buffer,
// so the failure may show only when the output is flushed or closed, and the exit status has to
// reflect that too.
TEST_F(ViewOptionsTest, FailedWritesAreErrors) {
    for (const char *opts : {"", "-b", "-u", "-b -@ 3", "-h"}) {
        SCOPED_TRACE(opts);
        for (const std::string &redirect : {std::string(" -o /dev/full"), std::string(" > /dev/full")}) {
            const RunResult r = run_program(
                {"/bin/sh", "-c", std::string(ALNKIT_BIN) + " view " + opts + " " + path_ + redirect});
            EXPECT_EQ(r.status, 1) << redirect;
            // A header that does not fit fails already when the output opens.
            const bool reported = r.err.find("[main_samview] fail to write to") != std::string::npos ||
                                  r.err.find("[main_samview] fail to open") != std::string::npos;
            EXPECT_TRUE(reported) << r.err;
        }
    }
    // The count is written on its own path, apart from the records, and must report a failed write
    // as well.
    const RunResult counted = run_program({"/bin/sh", "-c", std::string(ALNKIT_BIN) + " view -c " + path_ + " >/dev/full"});
    EXPECT_EQ(counted.status, 1);
}

TEST(ViewFailureTest, ClosedPipeIsAWriteError) {
    TempDir dir;
    std::vector<bam1Ptr> recs;
    // Twenty thousand lines of about 50 characters make roughly 1 MB, far more than a pipe
    // buffers, so the command is still writing when head leaves after 10 bytes.
    for (int i = 0; i < 20000; ++i)
        recs.push_back(make_bam("r" + std::to_string(i), 0, 0, i, 60, "10M", -1, -1, 0, "ACGTACGTAC", "IIIIIIIIII"));
    ASSERT_TRUE(write_bam(dir.file("big.bam"), {{"chr1", 100000}}, "", recs));
    // The status of the first command of a pipe goes through a file.
    run_program({"/bin/sh", "-c",
                                     "{ " + std::string(ALNKIT_BIN) + " view " + dir.file("big.bam") +
                                         " 2>" + dir.file("err") + "; echo $? >" + dir.file("st") +
                                         "; } | head -c 10 >/dev/null"});
    // A process killed by SIGPIPE would leave 141 here. A status of 1 means the command outlived
    // the closed pipe, saw the write fail and reported it.
    EXPECT_EQ(read_file(dir.file("st")), "1\n");
    EXPECT_NE(read_file(dir.file("err")).find("fail to write to standard output"), std::string::npos);
}

TEST(ViewFailureTest, TruncatedInputAndCorruptReferenceIds) {
    TempDir dir;
    std::vector<bam1Ptr> recs;
    for (int i = 0; i < 3000; ++i)
        recs.push_back(make_bam("r" + std::to_string(i), 0, 0, i, 60, "10M", -1, -1, 0, "ACGTACGTAC", "IIIIIIIIII"));
    ASSERT_TRUE(write_bam(dir.file("in.bam"), {{"chr1", 100000}}, "", recs, "w0"));
    const std::string bytes = read_file(dir.file("in.bam"));
    // Cutting at four fifths keeps the header and many records readable, so the failure comes in
    // the middle of reading and not when the file is opened.
    write_file(dir.file("cut.bam"), bytes.substr(0, bytes.size() * 4 / 5));
    for (const char *opt : {"-b", "-c"}) {
        const RunResult r = run_alnkit({"view", opt, "-o", dir.file("o.bam"), dir.file("cut.bam")});
        EXPECT_EQ(r.status, 1) << opt;
        EXPECT_NE(r.err.find("[main_samview] truncated file.\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");  // no count after a truncated read
    }

    // A reference id outside the header's list: harmless while no name is
    // looked up, corrupt as soon as one is (either id, as a record is whole).
    struct Bad {
        const char *name;
        int32_t tid, mtid;
    };
    // The header has a single reference, so 0 is the only valid id and -1 means none. Each case
    // has one bad id: too large, too large for the mate, or negative but not -1.
    for (const Bad &bad : {Bad{"far", 3, -1}, Bad{"mate", 0, 7}, Bad{"neg", -2, -1}}) {
        SCOPED_TRACE(bad.name);
        std::vector<bam1Ptr> recs;
        recs.push_back(make_bam("ok", 0, 0, 5, 60, "4M", -1, -1, 0, "ACGT", "*"));
        // The mate gets a position only when it has a reference id. The good record before this
        // one shows that reading starts normally and stops at the named record.
        recs.push_back(make_bam(bad.name, 0, bad.tid, 9, 60, "4M", bad.mtid, bad.mtid < 0 ? -1 : 5, 0, "ACGT", "*"));
        const std::string path = dir.file(std::string(bad.name) + ".bam");
        ASSERT_TRUE(write_bam(path, {{"chr1", 1000}}, "", recs));
        write_file(dir.file("t.bed"), "chr1\t0\t1000\n");
        struct Case {
            std::vector<std::string> opts;
            int status;
        };
        // Text output and the BED filter need reference names, so those runs fail, even when -c
        // prints no names and even when only the mate's id is bad. BAM output and a plain count
        // work on the numbers alone and succeed.
        const Case cases[] = {
            {{}, 1}, {{"-L", dir.file("t.bed")}, 1}, {{"-c", "-L", dir.file("t.bed")}, 1},
            {{"-b", "-o", dir.file("o.bam")}, 0}, {{"-c"}, 0},
        };
        for (const Case &c : cases) {
            std::vector<std::string> args = {"view"};
            args.insert(args.end(), c.opts.begin(), c.opts.end());
            args.push_back(path);
            const RunResult r = run_alnkit(args);
            EXPECT_EQ(r.status, c.status) << args[1];
            if (c.status) {
                EXPECT_NE(r.err.find(std::string("[main_samview] corrupt record \"") + bad.name + "\""),
                          std::string::npos)
                    << r.err;
            }
        }
        // Both records are counted, so the bad one is passed through and not silently dropped.
        EXPECT_EQ(run_alnkit({"view", "-c", path}).out, "2\n");
    }
}

}  // namespace
