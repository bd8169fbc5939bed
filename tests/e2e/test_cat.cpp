// End-to-end tests of `alnkit cat` on BAM files built at test time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "bam/bam.h"
#include "io/bgzf.h"
#include "support/bam_fixture.h"
#include "support/bgzf_bytes.h"
#include "support/run.h"

namespace {

// Builds small BAM files, runs the cat command on them and reads the result back, comparing
// records as raw bytes and headers as text. The fixture makes three inputs before each test and
// keeps what went into them in vectors that share one index, so most expected outputs come from
// memory and not from the program under test. Several tests also walk the compressed blocks,
// because a stray empty block changes no record. The last tests cover exit status, messages and
// inputs that must stay untouched.
const std::vector<RefSeq> kRefs = {{"chr1", 100000}, {"chr2", 50000}};

// The number in the name and the seed built from i and the first letter of the prefix make records
// tell apart. The step of 7 keeps the seeds of files a, b and c (97, 98 and 99 plus multiples of
// 7) from ever meeting, so a record taken from the wrong file shows up in its bases as well as its
// name.
std::vector<bam1Ptr> records_of(const std::string &prefix, int n) {
    std::vector<bam1Ptr> recs;
    for (int i = 0; i < n; ++i)
        recs.push_back(make_bam(prefix + std::to_string(i), 0, i % 2, 10 * i, 30, "30M", -1, -1, 0,
                                pseudo_random_bases(static_cast<unsigned>(i) * 7 + prefix[0], 30),
                                std::string(30, 'F')));
    return recs;
}

// Turns records into byte strings so that two lists compare by content; comparing the bam1Ptr
// vectors directly would compare pointers. A mismatch in order, count or any serialized byte fails
// the comparison.
std::vector<std::string> record_list(const std::vector<bam1Ptr> &recs) {
    std::vector<std::string> out;
    for (const auto &b : recs) out.push_back(bam_record_bytes(b.get()));
    return out;
}

// The length comes from l_text, so a text with an embedded zero byte is not cut short. A missing
// header gives an empty string, which then fails the comparison instead of crashing the test.
std::string header_text(const BamContents &c) { return c.header ? std::string(c.header->text, c.header->l_text) : ""; }

// The output is a well-formed chain of blocks with one end-of-file marker,
// the last block; the BGZF reader passes empty blocks over, so a marker
// left in the middle would not show in the records.
void expect_single_final_marker(const std::string &bgzf) {
    const std::vector<std::string> blocks = bgzf_blocks(bgzf);
    // back() below needs at least one block. A failed ASSERT leaves this helper but not the test
    // that called it.
    ASSERT_FALSE(blocks.empty());
    int markers = 0;
    for (const std::string &b : blocks) {
        // Bytes 16 and 17 are read next, so the block must reach that far.
        ASSERT_GE(b.size(), 18u) << "trailing bytes that are no block";
        const auto *h = reinterpret_cast<const unsigned char *>(b.data());
        // Those two bytes hold the block's size minus one, low byte first. The 28-byte marker
        // stores 27 (0x1b, 0x00), and 27 + 1 matches its length.
        ASSERT_EQ(b.size(), static_cast<size_t>(h[16] | h[17] << 8) + 1) << "cut block";
        markers += is_eof_block(b);
    }
    EXPECT_EQ(markers, 1);
    EXPECT_TRUE(is_eof_block(blocks.back()));
}

class CatTest : public ::testing::Test {
protected:
    // Makes a.bam, b.bam and c.bam with 40, 70 and 100 records. The different sizes and the file
    // name in the @CO line show which input a header or a run of records came from. Entry i of
    // each of the three vectors belongs to the same file, so they must be filled together.
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            const std::string name = std::string(1, static_cast<char>('a' + i));
            inputs_.push_back(dir_.file(name + ".bam"));
            texts_.push_back("@HD\tVN:1.0\n@CO\tfile " + name + "\n");
            recs_.push_back(records_of(name, 40 + 30 * i));
            ASSERT_TRUE(write_bam(inputs_.back(), kRefs, texts_.back(), recs_.back()));
        }
    }
    // Expected bytes of the first n_inputs files, joined in input order: all_records(2) gives 40 +
    // 70 = 110 strings. The index is not checked, so n_inputs may not exceed the three files of
    // SetUp.
    std::vector<std::string> all_records(size_t n_inputs) const {
        std::vector<std::string> all;
        for (size_t i = 0; i < n_inputs; ++i)
            for (const auto &r : record_list(recs_[i])) all.push_back(r);
        return all;
    }
    // Takes the arguments by value because the subcommand name is inserted in front of them.
    RunResult cat(std::vector<std::string> args) {
        args.insert(args.begin(), "cat");
        return run_alnkit(args);
    }

    TempDir dir_;
    std::vector<std::string> inputs_;
    std::vector<std::string> texts_;
    std::vector<std::vector<bam1Ptr>> recs_;
};

TEST_F(CatTest, JoinsRecordsInOrderUnderTheFirstHeader) {
    const std::string out = dir_.file("out.bam");
    RunResult r = cat({"-o", out, inputs_[0], inputs_[1], inputs_[2]});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    BamContents c = read_bam(out);
    EXPECT_EQ(header_text(c), texts_[0]);
    EXPECT_EQ(c.last, -1);
    EXPECT_EQ(record_list(c.records), all_records(3));
    expect_single_final_marker(read_file(out));
}

TEST_F(CatTest, WritesStandardOutputAndReadsStandardInput) {
    // The "-" stands for standard input, which is fed the bytes of the second file. Without -o the
    // result arrives in r.out, and it goes through a file below because read_bam takes a path.
    RunResult r = run_alnkit({"cat", inputs_[0], "-"}, read_file(inputs_[1]));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string path = dir_.file("stdout.bam");
    write_file(path, r.out);
    BamContents c = read_bam(path);
    EXPECT_EQ(header_text(c), texts_[0]);
    EXPECT_EQ(record_list(c.records), all_records(2));
    expect_single_final_marker(r.out);
}

TEST_F(CatTest, HeaderOptionReplacesEveryInputHeader) {
    const std::string sam = dir_.file("h.sam");
    const std::string text = "@HD\tVN:1.0\tSO:unsorted\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chrX\tLN:7\n";
    // The header file also carries an alignment line. It must turn up neither in the header text
    // nor among the records, which is why both are compared in full below.
    write_file(sam, text + "r1\t4\t*\t0\t0\t*\t*\t0\t0\tA\tI\n");
    const std::string out = dir_.file("out.bam");
    RunResult r = cat({"-h", sam, "-o", out, inputs_[0], inputs_[1]});
    ASSERT_EQ(r.status, 0) << r.err;
    BamContents c = read_bam(out);
    EXPECT_EQ(header_text(c), text);
    // The reference list is stored apart from the text in a BAM header, so it is checked
    // separately. Its second entry is chrX of length 7 where the inputs had chr2 of 50000, yet the
    // records must still come out byte for byte as they were.
    ASSERT_EQ(c.header->n_targets, 2);
    EXPECT_STREQ(c.header->target_name[1], "chrX");
    EXPECT_EQ(c.header->target_len[1], 7u);
    EXPECT_EQ(record_list(c.records), all_records(2));
    expect_single_final_marker(read_file(out));
}

// Inputs shaped unlike this program's own files: the header sharing its
// block with records, no end-of-file marker.
TEST_F(CatTest, KeepsEveryRecordWhateverTheBlockLayout) {
    // Inflating the whole file and compressing it again as one stream loses the block boundary
    // after the header, so records follow the header inside the same block.
    const std::string reblocked = dir_.file("reblocked.bam");
    ASSERT_TRUE(write_bgzf_file(reblocked, inflate_file(inputs_[1])));
    const std::string bytes = read_file(inputs_[2]);
    const std::string no_marker = dir_.file("nomarker.bam");
    // Cuts exactly the marker off the end; the blocks with records stay whole.
    write_file(no_marker, bytes.substr(0, bytes.size() - sizeof BGZF_EOF_MARKER));
    struct Case {
        std::string what;
        std::vector<std::string> inputs;
        bool warns;
    };
    // The re-blocked file is tried both as the first input, whose header is kept, and as a later
    // one, whose header is dropped while the records behind it in the block must survive. A
    // missing marker must lead to a warning but still to status 0 and a complete output.
    const std::vector<Case> cases = {
        {"header block holds records", {inputs_[0], reblocked, inputs_[2]}, false},
        {"first input re-blocked", {reblocked, inputs_[0], inputs_[2]}, false},
        {"no marker in the middle", {inputs_[0], no_marker, inputs_[1]}, true},
        {"no marker at the end", {inputs_[0], inputs_[1], no_marker}, true},
    };
    for (const Case &c : cases) {
        const std::string out = dir_.file("out.bam");
        std::vector<std::string> args{"-o", out};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        RunResult r = cat(args);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("WARNING: Unexpected block structure") != std::string::npos, c.warns) << c.what << ": "
                                                                                                     << r.err;
        BamContents got = read_bam(out);
        EXPECT_EQ(got.last, -1) << c.what;
        // The expected list is read from the inputs of the case, since their order differs from
        // that of the fixture and two of them are rewritten copies.
        std::vector<std::string> want;
        for (const std::string &in : c.inputs)
            for (const auto &rec : read_bam(in).records) want.push_back(bam_record_bytes(rec.get()));
        EXPECT_EQ(record_list(got.records), want) << c.what;
        EXPECT_TRUE(is_eof_block(bgzf_blocks(read_file(out)).back())) << c.what;
    }
}

// An empty block as a stored deflate block: 31 bytes, where the marker
// has 28, so that padding with both reaches any length.
std::string stored_empty_block() {
    // The first 16 bytes are the marker's own gzip header. The next two hold the size minus one,
    // 0x1e = 30, and then come a final stored block of length 0 with its complement ffff and eight
    // zero bytes for checksum and length: 16 + 7 + 8 = 31. The explicit 7 is needed because the
    // literal contains zero bytes.
    std::string b(reinterpret_cast<const char *>(BGZF_EOF_MARKER), 16);
    b += std::string("\x1e\x00\x01\x00\x00\xff\xff", 7);
    b += std::string(8, '\0');
    return b;
}

// The marker is copied in 65536-byte reads, so where it falls depends on
// the input's length past its header block: the final read may bring all
// of it, part of it, or nothing at all.
TEST_F(CatTest, RecognisesTheMarkerWhereverTheLastReadSplitsIt) {
    const std::string original = read_file(inputs_[1]);
    const size_t header_block = bgzf_blocks(original)[0].size();
    const std::string body = original.substr(0, original.size() - sizeof BGZF_EOF_MARKER);
    const std::string marker(reinterpret_cast<const char *>(BGZF_EOF_MARKER), sizeof BGZF_EOF_MARKER);
    // With 10, the last read brings the final 10 bytes of the marker and the read before it the
    // first 18. With 28 it brings the marker alone, with 29 or 100 also bytes of the block before.
    for (size_t final_read : {0, 1, 10, 27, 28, 29, 100}) {
        SCOPED_TRACE("final read of " + std::to_string(final_read) + " bytes");
        // Empty blocks before the marker bring the length past the header
        // to a multiple of 65536 plus final_read.
        const size_t rest = body.size() - header_block + marker.size();
        // Solves (rest + pad) % 65536 == final_read. The added 65536 * 2 keeps the unsigned
        // subtraction from going below zero.
        size_t pad = (final_read + 65536 * 2 - rest % 65536) % 65536;
        // Up to 27 stored blocks may be needed, so pad must have room for 31 * 27 = 837 bytes or
        // the subtraction in the loop would wrap. Another 65536 leaves the remainder as it is.
        if (pad < 31 * 27) pad += 65536;
        // Since 31 leaves 3 when divided by 28, and 3 and 28 share no factor, one count from 0 to
        // 27 always fits. For pad = 1000 it is 16: 1000 - 496 = 504, which is 18 markers.
        size_t stored = 0;
        while ((pad - 31 * stored) % 28 != 0) ++stored;
        std::string padded = body;
        for (size_t i = 0; i < stored; ++i) padded += stored_empty_block();
        for (size_t i = 0; i < (pad - 31 * stored) / 28; ++i) padded += marker;
        padded += marker;
        // Checks the padding sum itself, so that a change to it cannot quietly move the marker
        // away from the split being tested.
        ASSERT_EQ((padded.size() - header_block) % 65536, final_read);
        const std::string input = dir_.file("padded.bam");
        write_file(input, padded);

        const std::string out = dir_.file("out.bam");
        RunResult r = cat({"-o", out, input, inputs_[0]});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        BamContents got = read_bam(out);
        EXPECT_EQ(got.last, -1);
        std::vector<std::string> want = record_list(recs_[1]);
        for (const auto &rec : record_list(recs_[0])) want.push_back(rec);
        EXPECT_EQ(record_list(got.records), want);
        // The padding blocks pass through; the input's own marker does not.
        const std::string bytes = read_file(out);
        EXPECT_TRUE(is_eof_block(bgzf_blocks(bytes).back()));
        const size_t out_markers = [&] {
            size_t n = 0;
            for (const auto &b : bgzf_blocks(bytes)) n += is_eof_block(b);
            return n;
        }();
        // Both inputs lose their own marker and one is written at the end, hence the + 1. In the
        // example with pad = 1000 that makes 18 + 1 = 19; the 31-byte blocks are not counted.
        EXPECT_EQ(out_markers, (pad - 31 * stored) / 28 + 1);
    }
}

TEST_F(CatTest, RefusedCommandLines) {
    const std::string not_bam = dir_.file("text.bam");
    write_file(not_bam, "plain text, no BAM");
    const std::string empty_body = dir_.file("empty.bam");
    ASSERT_TRUE(write_bam(empty_body, kRefs, "@HD\tVN:1.0\n", {}));
    const std::string bytes = read_file(empty_body);
    // With no records and the marker cut off, the file ends right after its header.
    write_file(empty_body, bytes.substr(0, bytes.size() - sizeof BGZF_EOF_MARKER));
    const std::string not_bgzf_header = dir_.file("junk.bam");
    // Sound BGZF whose content is not BAM, so the failure has to come from parsing the header and
    // not from the decompression that already stops text.bam.
    ASSERT_TRUE(write_bgzf_file(not_bgzf_header, "no magic here"));
    struct Case {
        std::string what;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string out = dir_.file("out.bam");
    const std::vector<Case> cases = {
        {"one input", {inputs_[0]}, 1, "Usage: alnkit cat [-h header.sam] [-o out.bam] <in1.bam> <in2.bam> [...]\n"},
        {"no header file",
         {"-h", dir_.file("none.sam"), inputs_[0], inputs_[1]},
         1,
         "[main_cat] ERROR: fail to read the header from '" + dir_.file("none.sam") + "'.\n"},
        {"missing input",
         {"-o", out, inputs_[0], dir_.file("none.bam")},
         255,
         "[bam_cat] ERROR: fail to open file '" + dir_.file("none.bam") + "'.\n"},
        {"nothing after the header",
         {"-o", out, inputs_[0], empty_body},
         255,
         "[bam_cat] ERROR: truncated file?: '" + empty_body + "'.\n"},
        {"output directory missing",
         {"-o", dir_.file("no/out.bam"), inputs_[0], inputs_[1]},
         1,
         "[bam_cat] ERROR: fail to open output file '" + dir_.file("no/out.bam") + "'.\n"},
        {"not BGZF", {"-o", out, inputs_[0], not_bam}, 1, "fail to read the header of '" + not_bam + "'"},
        {"not BAM", {"-o", out, not_bgzf_header, inputs_[0]}, 1, "fail to read the header of '" + not_bgzf_header + "'"},
    };
    for (const Case &c : cases) {
        RunResult r = cat(c.args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        // Searched for as a part of the error output, so other lines around the message do no
        // harm.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    }
}

TEST_F(CatTest, NeverWritesOverAnInput) {
    const std::string sam = dir_.file("h.sam");
    write_file(sam, "@SQ\tSN:chr1\tLN:100000\n");
    // A hard link gives the same file a second name, so comparing path strings would not notice
    // that output and input are one file.
    ASSERT_EQ(::link(inputs_[1].c_str(), dir_.file("alias.bam").c_str()), 0);
    const std::string original = read_file(inputs_[1]);
    const std::string sam_original = read_file(sam);
    struct Case {
        std::string what, script;
    };
    const std::vector<Case> cases = {
        {"output named as an input", alnkit_command_line({"cat", "-o", inputs_[1], inputs_[0], inputs_[1]})},
        {"output linked to an input",
         alnkit_command_line({"cat", "-o", dir_.file("alias.bam"), inputs_[0], inputs_[1]})},
        {"output is the header file", alnkit_command_line({"cat", "-h", sam, "-o", sam, inputs_[0], inputs_[1]})},
        {"standard output appends to an input",
         alnkit_command_line({"cat", inputs_[0], inputs_[1]}) + " >> " + inputs_[1]},
    };
    // The cases share the same files and nothing restores them in between, so damage done by one
    // would show in the later ones too. They run through the shell because the last needs a
    // redirection.
    for (const Case &c : cases) {
        RunResult r = run_shell(c.script);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_FALSE(r.err.empty()) << c.what;
        EXPECT_EQ(read_file(inputs_[1]), original) << c.what;
        EXPECT_EQ(read_file(sam), sam_original) << c.what;
    }
}

TEST_F(CatTest, FailedWritesEndWithStatusOne) {
    // Far more records than the fixture's files have, so that the output outgrows the file size
    // limit set in the third script.
    std::vector<bam1Ptr> many = records_of("z", 3000);
    const std::string big = dir_.file("big.bam");
    ASSERT_TRUE(write_bam(big, kRefs, "", many));
    // Every write to /dev/full fails for lack of space. Crossing the ulimit size raises SIGXFSZ,
    // which by default kills the process, so status 1 with a message requires the program to
    // survive the signal and see the failed write. The exec puts alnkit in the shell's place, so
    // the status is its own.
    const std::vector<std::string> scripts = {
        alnkit_command_line({"cat", inputs_[0], big}) + " > /dev/full",
        alnkit_command_line({"cat", "-o", "/dev/full", inputs_[0], big}),
        "ulimit -f 8; exec " + alnkit_command_line({"cat", "-o", dir_.file("out.bam"), inputs_[0], big}),
    };
    for (const std::string &script : scripts) {
        RunResult r = run_shell(script);
        EXPECT_EQ(r.status, 1) << script;
        EXPECT_NE(r.err.find("fail to write output file"), std::string::npos) << script << ": " << r.err;
    }
}

}  // namespace
