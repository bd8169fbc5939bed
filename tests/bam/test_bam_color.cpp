#include <gtest/gtest.h>

#include <string>

#include "bam/aux_bytes.h"
#include "bam/bam_color.h"
#include "support/bam_fixture.h"

namespace {

bam1Ptr colour_read(uint16_t flag, const std::string &cigar, const std::string &aux) {
    BamFields f;
    f.flag = flag;
    f.tid = 0;
    f.pos = 0;
    f.cigar = cigar;
    f.seq = "ACGT";
    f.aux = aux;
    const bam1Ptr made = make_bam(f);
    return bam1Ptr(bam_dup1(made.get()));  // exact size: reads past the data are caught
}

// Colours of the stored bases "ACGT": forward from primer T, reverse (the
// read as sequenced is the reverse complement) from primer G.
const std::string fwd_cs = "T3131";
const std::string rev_cs = "G2131";

std::string colours(const bam1_t *b, char (*get)(const bam1_t *, int), int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += get(b, i) ? get(b, i) : '.';
    return s;
}

TEST(BamColor, BaseCodes) {
    const std::string bases = "ACGTacgtNn-=X";
    const int codes[] = {0, 1, 2, 3, 0, 1, 2, 3, 4, 4, 4, 4, 4};
    for (size_t k = 0; k < bases.size(); ++k) EXPECT_EQ(bam_aux_nt2int(bases[k]), codes[k]) << bases[k];
}

TEST(BamColor, ColourOfTwoBases) {
    const struct {
        char a, b, cs;
    } cases[] = {{'A', 'A', '0'}, {'A', 'C', '1'}, {'A', 'G', '2'}, {'A', 'T', '3'}, {'C', 'G', '3'},
                 {'G', 'T', '1'}, {'t', 'a', '3'}, {'c', 'C', '0'}, {'N', 'A', '4'}, {'A', 'N', '4'},
                 {'R', 'R', '4'}};
    for (const auto &c : cases) EXPECT_EQ(bam_aux_ntnt2cs(c.a, c.b), c.cs) << c.a << c.b;
}

TEST(BamColor, ForwardStrand) {
    const bam1Ptr b = colour_read(0, "4M", aux_str("CS", 'Z', fwd_cs) + aux_str("CQ", 'Z', "ABCD"));
    EXPECT_EQ(colours(b.get(), bam_aux_getCSi, 5), "3131.");
    EXPECT_EQ(colours(b.get(), bam_aux_getCQi, 5), "ABCD.");
    EXPECT_EQ(colours(b.get(), bam_aux_getCEi, 5), "----.");
    const bam1Ptr bad = colour_read(0, "4M", aux_str("CS", 'Z', "T0121"));
    // Position 0 is checked against the primer, position 2 against base 1.
    EXPECT_EQ(colours(bad.get(), bam_aux_getCEi, 4), "0-2-");
}

TEST(BamColor, ReverseStrand) {
    const bam1Ptr b = colour_read(BAM_FREVERSE, "4M", aux_str("CS", 'Z', rev_cs) + aux_str("CQ", 'Z', "ABCD"));
    EXPECT_EQ(colours(b.get(), bam_aux_getCSi, 5), "1312.");
    EXPECT_EQ(colours(b.get(), bam_aux_getCQi, 5), "DCBA.");
    EXPECT_EQ(colours(b.get(), bam_aux_getCEi, 5), "----.");
    // Position 3 is the first colour of the read and is checked against the
    // complement of the primer.
    const bam1Ptr bad = colour_read(BAM_FREVERSE, "4M", aux_str("CS", 'Z', "A2101"));
    EXPECT_EQ(colours(bad.get(), bam_aux_getCEi, 4), "-0-2");
}

TEST(BamColor, LeadingHardClipShiftsReverseIndexes) {
    const bam1Ptr b = colour_read(BAM_FREVERSE, "5H4M",
                                  aux_str("CS", 'Z', rev_cs + "00000") + aux_str("CQ", 'Z', "ABCDvwxyz"));
    EXPECT_EQ(colours(b.get(), bam_aux_getCSi, 4), "1312");
    EXPECT_EQ(colours(b.get(), bam_aux_getCQi, 4), "DCBA");
    EXPECT_EQ(colours(b.get(), bam_aux_getCEi, 4), "----");
    // On the forward strand, and for a clip that does not lead, there is no shift.
    const bam1Ptr fwd = colour_read(0, "5H4M", aux_str("CS", 'Z', fwd_cs));
    EXPECT_EQ(colours(fwd.get(), bam_aux_getCSi, 4), "3131");
    const bam1Ptr trailing = colour_read(BAM_FREVERSE, "4M5H", aux_str("CS", 'Z', rev_cs));
    EXPECT_EQ(colours(trailing.get(), bam_aux_getCSi, 4), "1312");
}

TEST(BamColor, MissingOrUnusableTags) {
    const struct {
        const char *what;
        std::string aux;
    } cases[] = {
        {"no tags", ""},
        {"tags of another type", aux_num("CS", 'A', 'T') + aux_num("CQ", 'i', int32_t{5})},
        {"empty strings", aux_str("CS", 'Z', "") + aux_str("CQ", 'Z', "")},
        {"string without NUL", aux_raw("CS", 'Z', "T3131")},
    };
    for (const auto &c : cases) {
        for (const uint16_t flag : {uint16_t{0}, uint16_t{BAM_FREVERSE}}) {
            const bam1Ptr b = colour_read(flag, "4M", c.aux);
            EXPECT_EQ(colours(b.get(), bam_aux_getCSi, 4), "....") << c.what;
            EXPECT_EQ(colours(b.get(), bam_aux_getCQi, 4), "....") << c.what;
            EXPECT_EQ(colours(b.get(), bam_aux_getCEi, 4), "....") << c.what;
        }
    }
}

TEST(BamColor, PositionsOutsideTagOrRead) {
    // Tags shorter than the read, and negative positions, give 0.
    for (const uint16_t flag : {uint16_t{0}, uint16_t{BAM_FREVERSE}}) {
        const bam1Ptr b = colour_read(flag, "4M", aux_str("CS", 'Z', "T3") + aux_str("CQ", 'Z', "A"));
        EXPECT_EQ(bam_aux_getCSi(b.get(), -1), 0);
        EXPECT_EQ(bam_aux_getCQi(b.get(), -1), 0);
        EXPECT_EQ(bam_aux_getCEi(b.get(), -1), 0);
        EXPECT_EQ(bam_aux_getCSi(b.get(), 2), 0);
        EXPECT_EQ(bam_aux_getCQi(b.get(), 1), 0);
        EXPECT_EQ(bam_aux_getCEi(b.get(), 2), 0);
    }
    // A hard clip longer than the tag leaves nothing to read.
    const bam1Ptr clipped = colour_read(BAM_FREVERSE, "9H4M", aux_str("CS", 'Z', rev_cs));
    EXPECT_EQ(colours(clipped.get(), bam_aux_getCSi, 4), "....");
    EXPECT_EQ(colours(clipped.get(), bam_aux_getCEi, 4), "....");
}

}  // namespace
