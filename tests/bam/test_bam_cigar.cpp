#include <gtest/gtest.h>

#include "bam/bam.h"
#include "support/bam_fixture.h"

namespace {

struct BinCase {
    uint32_t beg, end;
    int bin;
};

TEST(BamReg2Bin, SmallestBinHoldingTheInterval) {
    const BinCase cases[] = {
        {0, 1, 4681},
        {0, 16384, 4681},                  // exactly one 16 KiB bin
        {0, 16385, 585},                   // one base over: next level up
        {100000, 100100, 4687},
        {16384, 32768, 4682},
        {16383, 16385, 585},               // straddles a level-5 boundary
        {131071, 131073, 73},              // straddles a level-4 boundary
        {0, 67108864, 1},                  // exactly one 64 MiB bin
        {0, 67108865, 0},
        {1u << 26, (1u << 26) + 1, 8777},  // first level-5 bin of the second 64 MiB
        {0, 1u << 29, 0},
    };
    for (const BinCase &c : cases) EXPECT_EQ(bam_reg2bin(c.beg, c.end), c.bin) << c.beg << "-" << c.end;
}

struct EndCase {
    const char *cigar;
    int32_t pos;
    uint32_t end;
};

TEST(BamCalend, EndOnTheReference) {
    const EndCase cases[] = {
        {"10M5D10M", 100, 125},
        {"5S10M2I10M", 100, 120},
        {"3=2X4N1H2P", 7, 16},      // =, X and N consume the reference; H, P do not
        {"10M5B10M", 100, 115},     // B steps back 5 reference bases
        {"10M5B", 100, 110},        // a final B changes nothing
        {"5B10M", 100, 110},        // nothing to step back over: back to pos
        {"5M3D4I2B3M", 0, 11},      // the step back ends inside an insertion
        {"5M3D2I4B3M", 0, 6},       // it crosses a deletion: 3 + 2 reference bases back
        {"2H3I5B4M", 50, 54},       // runs past the first operation: back to pos
        {"*", 42, 42},
    };
    for (const EndCase &c : cases) {
        bam1Ptr b = make_bam({.pos = c.pos, .cigar = c.cigar});
        EXPECT_EQ(bam_calend(&b->core, bam1_cigar(b.get())), c.end) << c.cigar;
    }
}

TEST(BamCigar2Qlen, CountsQueryConsumingOperations) {
    const std::pair<const char *, int32_t> cases[] = {
        {"5S10M2I3D10M", 27},
        {"3=2X4N1H2P5B", 5},
        {"*", 0},
    };
    for (const auto &[cigar, qlen] : cases) {
        bam1Ptr b = make_bam({.cigar = cigar});
        EXPECT_EQ(bam_cigar2qlen(&b->core, bam1_cigar(b.get())), qlen) << cigar;
    }
}

}  // namespace
