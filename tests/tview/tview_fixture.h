// A small indexed BAM file and its reference for the viewer's tests, built
// at test time from SAM text: mismatches, an insertion, a deletion, a
// reference skip, a reverse-strand read, a paired read without its proper
// pair, and a row that is used again once its read has ended.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/bam_fixture.h"
#include "support/run.h"

namespace tview_test {

// chr1, 60 bases.
inline const std::string kChr1 = "ACGTACGTACGTAAACCCGGGTTTACGTACGTACGTAAACCCGGGTTTACGTACGTACGT";
inline const std::string kChr2 = "TTTTTGGGGGCCCCCAAAAATTTTTGGGGG";

// 1-based positions:
//   alpha   1  10M         mismatch G at 4          level 1
//   bravo   3  5M3I5M      reverse, inserts TTT     level 2
//   charlie 5  3M2D5M      deletes 8-9              level 3
//   delta  14  4M10N4M     paired, not proper       level 1 again
//   echo   20  10M         mismatch C at 22         level 2 again
inline std::string fixture_sam() {
    return "@HD\tVN:1.4\tSO:coordinate\n"
           "@SQ\tSN:chr1\tLN:60\n"
           "@SQ\tSN:chr2\tLN:30\n"
           "@RG\tID:g1\tSM:s1\n"
           "@RG\tID:g2\tSM:s2\n"
           "@RG\tID:g3\n"
           "alpha\t0\tchr1\t1\t60\t10M\t*\t0\t0\tACGGACGTAC\tIIIIIIIIII\tRG:Z:g1\n"
           "bravo\t16\tchr1\t3\t20\t5M3I5M\t*\t0\t0\tGTACGTTTTACGT\t+++++++++++++\tRG:Z:g2\n"
           "charlie\t0\tchr1\t5\t5\t3M2D5M\t*\t0\t0\tACGCGTAA\t55555555\tRG:Z:g1\n"
           "delta\t1\tchr1\t14\t40\t4M10N4M\t*\t0\t0\tAACCTACG\t((((((((\tRG:Z:g2\n"
           "echo\t0\tchr1\t20\t60\t10M\t*\t0\t0\tGGCTTACGTA\tIIIIIIIIII\tRG:Z:g1\n"
           "foxtrot\t0\tchr2\t5\t60\t6M\t*\t0\t0\tTGGGGG\tIIIIII\tRG:Z:g3\n";
}

inline std::string fixture_fasta() { return ">chr1\n" + kChr1 + "\n>chr2\n" + kChr2 + "\n"; }

// Writes SAM text as an indexed BAM file.
inline void make_indexed_bam(const std::string &sam_path, const std::string &sam, const std::string &bam) {
    write_file(sam_path, sam);
    const RunResult v = run_alnkit({"view", "-Sb", "-o", bam, sam_path});
    ASSERT_EQ(v.status, 0) << v.err;
    const RunResult i = run_alnkit({"index", bam});
    ASSERT_EQ(i.status, 0) << i.err;
}

// 4000 reads of 100 bases tiling a 100 kb reference, many BGZF blocks of
// BAM: enough to cut the file between the windows of its start and end.
inline std::string tiled_reads_sam() {
    const int len = 100000;
    const std::string ref = pseudo_random_bases(11, len);
    std::string sam = "@SQ\tSN:chr1\tLN:" + std::to_string(len) + "\n";
    for (int i = 0, pos = 1; i < 4000; ++i, pos += 24)
        sam += "r" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(pos) + "\t60\t100M\t*\t0\t0\t" +
               ref.substr(static_cast<size_t>(pos - 1), 100) + "\t" + std::string(100, 'I') + "\n";
    return sam;
}

struct Fixture {
    TempDir dir;
    std::string bam = dir.file("aln.bam");
    std::string fa = dir.file("ref.fa");
    Fixture() {
        make_indexed_bam(dir.file("aln.sam"), fixture_sam(), bam);
        write_file(fa, fixture_fasta());
        // The FASTA index is built once here, so that no test sees the
        // message of building it.
        const RunResult f = run_alnkit({"faidx", fa});
        EXPECT_EQ(f.status, 0) << f.err;
    }
};

// A ruler of `width` columns with labels at the given columns.
inline std::string ruler(size_t width, const std::vector<std::pair<size_t, std::string>> &labels) {
    std::string r(width, ' ');
    for (const auto &[col, label] : labels) r.replace(col, label.size(), label);
    return r;
}

// s as one word of /bin/sh.
inline std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// s padded with blanks to n characters.
inline std::string pad(const std::string &s, size_t n) { return s + std::string(n > s.size() ? n - s.size() : 0, ' '); }

}  // namespace tview_test
