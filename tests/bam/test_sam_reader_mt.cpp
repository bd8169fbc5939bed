// The threaded SAM reader against the one-record reader on the same bytes:
// the same records, results, line numbers and messages, wherever a line
// falls relative to the chunks (tiny chunks put every line near an edge).
#include "bam/sam_reader_mt.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/bam_fixture.h"
#include "support/run.h"

namespace {

// Everything a reading loop sees: per record its result and contents, the
// error of a malformed one, and what was printed.
struct ReadLog {
    std::vector<int> results;
    std::vector<std::string> records;
    std::string error;
    std::string err;
};

ReadLog read_all(const std::string &path, int threads, size_t chunk) {
    ReadLog log;
    testing::internal::CaptureStderr();
    tamFilePtr fp(sam_open(path.c_str()));
    if (fp) {
        bamHeaderPtr h(sam_header_read(fp.get()));
        if (threads > 1) sam_set_threads_chunked(fp.get(), threads, chunk);
        bam1Ptr b(bam_init1());
        for (;;) {
            sam_parse_error_t e;
            const int r = sam_read1_checked(fp.get(), h.get(), b.get(), &e);
            if (r == -1) break;
            log.results.push_back(r);
            if (r == SAM_PARSE_ERROR) {
                log.error = std::string(e.msg) + (e.missing_header ? " (no header)" : "") + " at line " +
                            std::to_string(e.line);
                break;
            }
            if (r < 0) break;
            log.records.push_back(bam_record_bytes(b.get()));
        }
    }
    log.err = testing::internal::GetCapturedStderr();
    return log;
}

// Runs both readers on `text`, threaded with several thread counts and
// chunk sizes; returns the plain run.
ReadLog expect_same_reading(const std::string &text, std::vector<size_t> chunks = {1, 97, 300, 4096}) {
    TempDir dir;
    const std::string path = dir.file("in.sam");
    write_file(path, text);
    ReadLog plain = read_all(path, 1, 0);
    for (size_t chunk : chunks) {
        for (int threads : {2, 5}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + ", threads " + std::to_string(threads));
            const ReadLog t = read_all(path, threads, chunk);
            EXPECT_EQ(t.results, plain.results);
            EXPECT_TRUE(t.records == plain.records) << "records differ";
            EXPECT_EQ(t.error, plain.error);
            EXPECT_EQ(t.err, plain.err);
        }
    }
    return plain;
}

const char kHeader[] = "@HD\tVN:1.0\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:50000\n";

// Lines of every shape: short and far longer than a chunk, aux fields,
// blank lines, CR LF ends, a carriage return inside a line (it ends the
// record there) and fields separated by vertical tabs and form feeds.
std::vector<std::string> record_lines(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) {
        const int len = rng() % 7 == 0 ? 1500 + static_cast<int>(rng() % 1000) : 5 + static_cast<int>(rng() % 60);
        const std::string seq = pseudo_random_bases(static_cast<unsigned>(i), len);
        std::string line = "q" + std::to_string(i) + "\t" + std::to_string(rng() % 256) + "\t" +
                           (rng() % 2 ? "chr1" : "chr2") + "\t" + std::to_string(1 + rng() % 40000) + "\t" +
                           std::to_string(rng() % 60) + "\t" + std::to_string(len) + "M\t=\t" +
                           std::to_string(rng() % 40000) + "\t-" + std::to_string(rng() % 500) + "\t" + seq + "\t" +
                           (rng() % 4 ? std::string(static_cast<size_t>(len), 'F') : "*");
        switch (rng() % 9) {
        case 0: line += "\tNM:i:3\tXZ:Z:some text\tXB:B:s,1,-2"; break;
        case 1: line += "\r"; break;
        case 2: line += "\n"; break;  // a blank line follows
        case 3: line += "\tXA:A:z\rcr" + std::to_string(i) + "\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*"; break;
        case 4: line[line.find('\t')] = '\v'; break;
        case 5: line += "\fXF:f:2.5"; break;
        default: break;
        }
        lines.push_back(line);
    }
    return lines;
}

std::string join(const std::vector<std::string> &lines) {
    std::string s = kHeader;
    for (const std::string &l : lines) s += l + "\n";
    return s;
}

TEST(SamReaderThreads, ReadsEveryLineShapeAlike) {
    const ReadLog plain = expect_same_reading(join(record_lines(400, 1)));
    EXPECT_GT(plain.records.size(), 400u);
    EXPECT_EQ(plain.error, "");
    // Input the token reader holds whole before the threads start; empty
    // input after the header, and no header at all.
    const ReadLog small = expect_same_reading(std::string(kHeader) + "s1\t0\tchr1\t1\t0\t*\t*\t0\t0\t*\t*\n" +
                                              "s2\t4\t*\t0\t0\t*\t*\t0\t0\tAC\tFF");
    EXPECT_EQ(small.records.size(), 2u);
    expect_same_reading(kHeader);
    expect_same_reading("");
    // The token reader's position is past its buffer after a field that
    // ran to the end of the input.
    expect_same_reading("@HD\tVN:1.0");
    expect_same_reading("lonely");
    expect_same_reading(join(record_lines(30, 2)).substr(sizeof kHeader - 1));
}

// Each bad line, put at each of the first lines, so at the first, a middle
// and the last line of a chunk and across chunk edges: the same message
// and line number, and no record after it.
TEST(SamReaderThreads, ParseErrorsAndWarningsComeAtTheSameLine) {
    const std::vector<std::string> good = record_lines(60, 3);
    const std::vector<std::string> bad = {
        "e1\t0\tchr1\t5\t30\t4M1Q\t*\t0\t0\tACGTA\tFFFFF",     // invalid CIGAR operation
        "e2\t0\tchr1\t5\t30\t5M\t*\t0\t0\tACGTA\tFFF",          // sequence and quality
        "e3\t0\tchr1\t5\t30\t5M\t*\t0\t0\tACGTA\tFFFFF\tNM3",   // missing colon
        "e4\t0\tchr1\t5\t30\t5M\t*\t0\t0\tACGTA",               // truncated line
        "e5\t0\tchr1\t5\t30\t6M\t*\t0\t0\tACGTA\tFFFFF",        // CIGAR and sequence length
    };
    const std::vector<std::string> warnings = {
        "w1\t0\tchrZ\t5\t30\t5M\t*\t0\t0\tACGTA\tFFFFF",               // unknown reference
        "w2\t0\tchr1\t5\t30\t*\t*\t0\t0\tACGTA\tFFFFF",                // mapped without CIGAR
        "w3\t0\tchr1\t5\t30\t5M\t*\t0\t0\tACGTA\tFFFFF\tXI:i:-9999999999",  // integer out of range
    };
    for (size_t k = 0; k < 30; ++k) {
        SCOPED_TRACE("at line " + std::to_string(k));
        for (const std::string &line : bad) {
            std::vector<std::string> lines = good;
            lines.insert(lines.begin() + static_cast<long>(k), line);
            const ReadLog plain = expect_same_reading(join(lines), {1, 300});
            EXPECT_NE(plain.error, "");
        }
        std::vector<std::string> lines = good;
        for (size_t w = 0; w < warnings.size(); ++w)
            lines.insert(lines.begin() + static_cast<long>(k + 7 * w), warnings[w]);
        const ReadLog plain = expect_same_reading(join(lines), {1, 300});
        EXPECT_NE(plain.err.find("reference 'chrZ'"), std::string::npos) << plain.err;
        EXPECT_NE(plain.err.find("mapped sequence without CIGAR"), std::string::npos) << plain.err;
        EXPECT_NE(plain.err.find("out of range"), std::string::npos) << plain.err;
    }
}

// Input that ends inside a record, at every byte of the last lines.
TEST(SamReaderThreads, InputCutAnywhereEndsAlike) {
    const std::string text = join(record_lines(12, 4));
    for (size_t cut = text.size() - 300; cut <= text.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        expect_same_reading(text.substr(0, cut), {1});
    }
}

// An input whose length is a multiple of the token reader's 16 KiB buffer
// and ends just after a separator: that reader then finds one more, empty,
// field (here an empty quality string, a parse error) where otherwise the
// input just ends; the threaded reader must end the same way.
TEST(SamReaderThreads, EndOnABufferBoundaryIsTheSame) {
    for (const char *tail : {"\t", "\t0\t*\t", "\tACGT\t", "\tACGT\tFFFF\tNM:i:1\t", "\tACGT\tFFFF\n"}) {
        for (long extra : {-1L, 0L, 1L}) {
            SCOPED_TRACE(std::string(tail) + " " + std::to_string(extra));
            std::string text = kHeader;
            const std::string body = std::string("z\t0\tchr1\t5\t30\t4M\t*\t0\t0") + tail;
            const std::string line = "p\t4\t*\t0\t0\t*\t*\t0\t0\tA\tF\n";
            while (text.size() + line.size() + body.size() + 100 < 3 * 16384) text += line;
            // Pad with a blank-free filler line to the exact length.
            const long pad = 3 * 16384 + extra - static_cast<long>(text.size() + body.size());
            ASSERT_GE(pad, 30);
            text += "f\t4\t*\t0\t0\t*\t*\t0\t0\t" + std::string(static_cast<size_t>(pad) - 21, 'A') + "\t*\n";
            text += body;
            ASSERT_EQ(static_cast<long>(text.size()), 3 * 16384 + extra);
            expect_same_reading(text, {300, 100000});
        }
    }
}

}  // namespace
