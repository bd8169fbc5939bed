// The coordinate-sorted alignments the .bai target queries, shared with the
// seed generator so that the seed index belongs to them.
#pragma once

#include <string>

#include "bam/sam_reader.h"
#include "io/bgzf.h"

inline constexpr char kBaiFixtureSam[] =
    "@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:2000\n@SQ\tSN:chr3\tLN:500\n"
    "a\t0\tchr1\t5\t30\t10M\t*\t0\t0\tACGTACGTAC\t*\n"
    "b\t16\tchr1\t20000\t30\t5M2000N5M\t*\t0\t0\tACGTACGTAC\t*\n"
    "c\t0\tchr1\t99990\t30\t5M\t*\t0\t0\tACGTA\t*\n"
    "d\t0\tchr2\t1\t30\t5M\t*\t0\t0\tACGTA\t*\n"
    "e\t4\tchr2\t1\t0\t*\t*\t0\t0\tACGTA\t*\n"
    "f\t4\t*\t0\t0\t*\t*\t0\t0\tACGTA\t*\n";

// Writes the alignments as a BAM file at `bam` from SAM text at `sam`;
// false when any step fails.
inline bool write_bai_fixture(const std::string &sam, const std::string &bam) {
    FILE *f = std::fopen(sam.c_str(), "w");
    if (f == nullptr || std::fputs(kBaiFixtureSam, f) < 0 || std::fclose(f) != 0) return false;
    tamFilePtr in(sam_open(sam.c_str()));
    if (!in) return false;
    bamHeaderPtr h(sam_header_read(in.get()));
    BGZF *out = bgzf_open(bam.c_str(), "w");
    if (!out) return false;
    bool ok = bam_header_write(out, h.get()) == 0;
    bam1Ptr b(bam_init1());
    while (ok && sam_read1(in.get(), h.get(), b.get()) >= 0) ok = bam_write1(out, b.get()) > 0;
    return bgzf_close(out) == 0 && ok;
}
