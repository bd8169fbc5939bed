/*
 * Exercises bam_remove_B, which edits a record in place so that its CIGAR has no B (step back)
 * operation and bases covered twice are merged into one. The tests build a record from text, call
 * the function and read the parts back as text, along with the packed data length. They cover
 * records that are rewritten, records that must stay as they were, and a buffer without spare
 * room.
 */
#include <gtest/gtest.h>

#include "bam/bam.h"
#include "support/bam_fixture.h"

namespace {

// Turns quality text into stored scores by taking off 33, so '+' (43) gives 10.
std::vector<uint8_t> phred(const std::string &qual) {
    std::vector<uint8_t> q;
    for (char ch : qual) q.push_back(static_cast<uint8_t>(ch - 33));
    return q;
}

struct MergeCase {
    const char *what;
    const char *cigar, *seq, *qual;
    const char *want_cigar, *want_seq, *want_qual;
};

TEST(BamRemoveB, MergesTheOverlapAndRewritesTheRecord) {
    // Qualities as Phred+33: '+' = 10, '5' = 20, '?' = 30, ':' = 25.
    const MergeCase cases[] = {
        {"distinct bases: higher quality wins, keeps the difference", "5M2B5M", "ACGTAGCTCA", "\"#$?+5:()*",
         "8M", "ACGTCTCA", "\"#$+0()*"},
        {"equal bases keep the higher quality", "5M2B5M", "ACGTATACCC", "!!!+?5!!!!", "8M", "ACGTACCC",
         "!!!5?!!!"},
        {"a tie keeps the earlier base with quality 0", "3M1B2M", "ACGTA", "!!+++", "4M", "ACGA", "!!!+"},
        {"a final B is dropped", "5M3B", "ACGTA", "!!!!!", "5M", "ACGTA", "!!!!!"},
        {"stepping back across a deletion drops it", "3M2D3M4B4M", "AAACCCGGGG", "++++++????", "6M", "AAGGGG",
         "++5555"},
        {"an odd result length", "4M1B2M", "ACGTTC", "++++++", "5M", "ACGTC", "+++++"},
        {"the back step shortens an insertion", "3M2I2B4M", "AAACCGGGG", "+++++????", "7M", "AAAGGGG",
         "+++55??"},
    };
    for (const MergeCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The tags lie behind the qualities, so they have to move down when the sequence shrinks.
        const std::string aux = aux_i("NM", 3) + aux_z("XY", "tail");
        bam1Ptr b = make_bam({.name = "q1", .tid = 0, .pos = 10, .cigar = c.cigar, .seq = c.seq, .qual = c.qual,
                              .aux = aux});
        ASSERT_EQ(bam_remove_B(b.get()), 0);
        EXPECT_EQ(bam_cigar_of(b.get()), c.want_cigar);
        EXPECT_EQ(bam_seq_of(b.get()), c.want_seq);
        EXPECT_EQ(bam_qual_of(b.get()), phred(c.want_qual));
        EXPECT_EQ(bam_name_of(b.get()), "q1");
        EXPECT_EQ(bam_aux_of(b.get()), aux);
        EXPECT_EQ(b->core.flag & BAM_FUNMAP, 0);
        const int l = b->core.l_qseq;
        // The leading 4 is "q1" with its NUL, padded to four bytes. For 8M that makes 4 + 4 + 4 +
        // 8 bytes before the tags.
        EXPECT_EQ(b->data_len, 4 + 4 * static_cast<int>(b->core.n_cigar) + (l + 1) / 2 + l + b->l_aux);
        if (l & 1) {
            EXPECT_EQ(bam1_seq(b.get())[l / 2] & 0xf, 0) << "the unused low nibble stays 0";
        }
    }
}

TEST(BamRemoveB, RecordWithoutQualitiesKeepsTheMarker) {
    bam1Ptr b = make_bam({.cigar = "5M2B5M", .seq = "ACGTAGCTCA", .qual = "*"});
    ASSERT_EQ(bam_remove_B(b.get()), 0);
    EXPECT_EQ(bam_cigar_of(b.get()), "8M");
    // A first byte of 0xff means the record has no qualities, so the merge must not treat it as a
    // score.
    EXPECT_EQ(bam1_qual(b.get())[0], 0xff);
}

TEST(BamRemoveB, RecordWithoutSequenceGetsOnlyANewCigar) {
    const std::string aux = aux_a("XA", 'q');
    bam1Ptr b = make_bam({.name = "noseq", .cigar = "5M2B5M", .aux = aux});
    ASSERT_EQ(bam_remove_B(b.get()), 0);
    EXPECT_EQ(bam_cigar_of(b.get()), "8M");
    EXPECT_EQ(b->core.l_qseq, 0);
    EXPECT_EQ(bam_name_of(b.get()), "noseq");
    EXPECT_EQ(bam_aux_of(b.get()), aux);
    EXPECT_EQ(b->data_len, 8 + 4 + static_cast<int>(aux.size()));  // the name is padded to 8
}

// A result of -1 does not imply the unmapped flag: an impossible B sets it, a sequence length that
// disagrees with the CIGAR does not.
struct LeftAloneCase {
    const char *what;
    BamFields fields;
    int result;
    bool marked_unmapped;
};

TEST(BamRemoveB, RecordsThatAreNotRewritten) {
    const LeftAloneCase cases[] = {
        {"no B at all", {.cigar = "5M2I3M", .seq = "ACGTACGTAC"}, 0, false},
        {"unmapped", {.flag = BAM_FUNMAP, .cigar = "5M2B5M", .seq = "ACGTAGCTCA"}, 0, false},
        {"B first", {.cigar = "2B5M", .seq = "ACGTA"}, -1, true},
        {"B longer than the query so far", {.cigar = "2M5B5M", .seq = "ACGTACG"}, -1, true},
        {"sequence longer than the CIGAR says", {.cigar = "5M2B5M", .seq = "ACGTAGCTCAT"}, -1, false},
        {"sequence shorter than the CIGAR says", {.cigar = "5M2B5M", .seq = "ACG"}, -1, false},
    };
    for (const LeftAloneCase &c : cases) {
        SCOPED_TRACE(c.what);
        bam1Ptr b = make_bam(c.fields);
        // The call edits the record in place, so the comparison needs a copy taken beforehand.
        bam1Ptr before(bam_dup1(b.get()));
        EXPECT_EQ(bam_remove_B(b.get()), c.result);
        EXPECT_EQ(b->core.flag, before->core.flag | (c.marked_unmapped ? BAM_FUNMAP : 0));
        EXPECT_EQ(bam_cigar_of(b.get()), bam_cigar_of(before.get()));
        EXPECT_EQ(bam_seq_of(b.get()), bam_seq_of(before.get()));
        EXPECT_EQ(b->data_len, before->data_len);
    }
}

TEST(BamRemoveB, WorksInAnExactlySizedBuffer) {
    // A duplicate has no spare capacity, so the CIGAR scratch must be grown.
    bam1Ptr src = make_bam({.cigar = "3M1B3M1B3M", .seq = "ACGTTTTTG", .qual = "+++++++++"});
    bam1Ptr b(bam_dup1(src.get()));
    ASSERT_EQ(b->m_data, b->data_len);
    ASSERT_EQ(bam_remove_B(b.get()), 0);
    EXPECT_EQ(bam_cigar_of(b.get()), "7M");
    EXPECT_EQ(bam_seq_of(b.get()), "ACGTTTG");
    // Clearing the lowest set bit of a power of two leaves 0.
    EXPECT_EQ(b->m_data & (b->m_data - 1), 0) << "grown to a power of two";
}

}  // namespace
