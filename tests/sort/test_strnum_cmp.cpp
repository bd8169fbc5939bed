// Name order: digit runs compare as numbers, leading zeros break ties.
#include <gtest/gtest.h>

#include <string>

#include "sort/strnum_cmp.h"
#include "support/bam_fixture.h"

namespace {

int sign(int x) { return (x > 0) - (x < 0); }

TEST(StrnumCmp, OrderTable) {
    struct Case {
        const char *a, *b;
        int want;  // sign of strnum_cmp(a, b)
    };
    const Case cases[] = {
        {"", "", 0},
        {"", "a", -1},
        {"a", "", 1},
        {"r1", "r1", 0},
        {"r2", "r10", -1},            // numbers, not text
        {"r10", "r9", 1},
        {"r19", "r2", 1},             // longer run is larger
        {"r123", "r124", -1},         // same length, first differing digit
        {"r125", "r124", 1},
        {"r007", "r7", -1},           // equal value: more zeros first
        {"r07", "r007", 1},
        {"r0", "r00", 1},             // zero values: position rule too
        {"r00", "r0", -1},
        {"r0a", "r0a", 0},
        {"r0", "r1", -1},             // only b has a non-zero digit
        {"r1", "r0", 1},
        {"r10a", "r10b", -1},         // equal numbers, text decides
        {"r10", "r10a", -1},          // equal prefix: the shorter first
        {"r10a", "r10", 1},
        {"r1/1", "r1/2", -1},
        {"r1/2", "r10", -1},          // '/' < '0' once the numbers differ in length
        {"r12x", "r12", 1},
        {"a1b2", "a1b10", -1},        // later runs compare as numbers too
        {"a01b2", "a1b1", -1},        // zeros decide before later runs
        {"abc", "abd", -1},
        {"ab", "abc", -1},
        {"x5", "xa", -1},             // digit against letter: bytes
        {"\xe9", "a", 1},             // bytes are unsigned
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(sign(strnum_cmp(c.a, c.b)), c.want);
        EXPECT_EQ(sign(strnum_cmp(c.b, c.a)), -c.want);
    }
}

TEST(StrnumCmp, DifferentDigitsGiveTheirDifference) {
    EXPECT_EQ(strnum_cmp("r13", "r17"), '3' - '7');
    EXPECT_EQ(strnum_cmp("ab", "ax"), 'b' - 'x');
}

// Names first, then the mate bits: none, then first of pair, then second.
TEST(BamNameLess, NameThenMateBits) {
    struct Case {
        const char *a;
        uint16_t fa;
        const char *b;
        uint16_t fb;
        bool a_first, b_first;
    };
    const Case cases[] = {
        {"r1", BAM_FPAIRED | BAM_FREAD1, "r1", BAM_FPAIRED | BAM_FREAD2, true, false},
        {"r1", 0, "r1", BAM_FREAD1, true, false},
        {"r1", BAM_FREAD1 | BAM_FREAD2, "r1", BAM_FREAD2, false, true},
        {"r1", BAM_FREVERSE, "r1", 0, false, false},  // other bits do not count
        {"r2", BAM_FREAD2, "r10", BAM_FREAD1, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + "/" + std::to_string(c.fa) + " vs " + c.b + "/" + std::to_string(c.fb));
        bam1Ptr a = make_bam(BamFields{.name = c.a, .flag = c.fa});
        bam1Ptr b = make_bam(BamFields{.name = c.b, .flag = c.fb});
        EXPECT_EQ(bam_name_less(a.get(), b.get()), c.a_first);
        EXPECT_EQ(bam_name_less(b.get(), a.get()), c.b_first);
    }
}

TEST(BamPosKey, ReferenceThenPositionThenStrand) {
    auto key = [](int32_t tid, int32_t pos, uint16_t flag) {
        return bam_pos_key(make_bam(BamFields{.flag = flag, .tid = tid, .pos = pos}).get());
    };
    EXPECT_EQ(key(0, 99, 0), (uint64_t{0} << 32) | (100u << 1));
    EXPECT_EQ(key(2, 99, BAM_FREVERSE), (uint64_t{2} << 32) | (100u << 1) | 1u);
    EXPECT_LT(key(0, 5, 0), key(0, 5, BAM_FREVERSE));
    EXPECT_LT(key(0, 5, BAM_FREVERSE), key(0, 6, 0));
    EXPECT_LT(key(0, 1 << 28, BAM_FREVERSE), key(1, 0, 0));
    EXPECT_LT(key(5, 1 << 28, 0), key(-1, -1, 0));  // no reference: last
    // Unsigned arithmetic: the largest positions stay out of the id bits.
    EXPECT_EQ(key(-1, 0x7ffffffe, BAM_FREVERSE), UINT64_MAX);
    EXPECT_EQ(key(3, INT32_MAX, 0) >> 32, 3u);
}

}  // namespace
