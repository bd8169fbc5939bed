/*
 * Tests the basic operations on BAM records and headers: the base code tables, aux type widths,
 * buffer growth, copying, validation and header duplication. Most cases build a record or header
 * with the fixture helpers, apply one operation and compare the fields or raw bytes with expected
 * values. The copy tests also look at buffer pointers and capacities, since a copy must own its
 * data and the two copying functions size their buffers differently.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>

#include "bam/bam.h"
#include "support/bam_fixture.h"

namespace {

TEST(BamNt16, LetterToCode) {
    const std::string codes = "=ACMGRSVTWYHKDBN";
    // Stops before code 15, because N shares that code with every other character tried in the
    // last loop.
    for (int code = 0; code < 15; ++code) {
        const unsigned char up = static_cast<unsigned char>(codes[code]);
        EXPECT_EQ(bam_nt16_table[up], code) << up;
        if (code > 0) {
            EXPECT_EQ(bam_nt16_table[static_cast<unsigned char>(std::tolower(up))], code) << up;
        }
    }
    // The digits 0 to 3 stand for A, C, G and T and give the same one-bit codes as those letters.
    const std::pair<char, int> digits[] = {{'0', 1}, {'1', 2}, {'2', 4}, {'3', 8}};
    for (const auto &[digit, code] : digits) EXPECT_EQ(bam_nt16_table[static_cast<unsigned char>(digit)], code);
    // The int values 0 and 255 reach both ends of the range an unsigned char can index.
    for (int c : {int{'N'}, int{'n'}, int{'X'}, int{'x'}, int{'U'}, int{'4'}, int{'.'}, int{'*'}, int{' '}, 0, 255})
        EXPECT_EQ(bam_nt16_table[c], 15) << c;
}

TEST(BamNt16, CodeToLetterAndTwoBitBase) {
    EXPECT_STREQ(bam_nt16_rev_table, "=ACMGRSVTWYHKDBN");
    // Only the one-bit codes name a single base: 1, 2, 4 and 8 become 0, 1, 2 and 3. The '=' code
    // and the ambiguity codes become 4.
    const int want_nt4[16] = {4, 0, 1, 4, 2, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4};
    for (int code = 0; code < 16; ++code) EXPECT_EQ(bam_nt16_nt4_table[code], want_nt4[code]) << code;
}

TEST(BamSwitches, Defaults) {
    EXPECT_EQ(bam_verbose, 2);
    EXPECT_EQ(bam_no_B, 0);
    // The value 1 has its non-zero byte first in memory on a little-endian host, so a first byte
    // of 0 means big-endian.
    const uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    EXPECT_EQ(bam_is_be, first == 0 ? 1 : 0);
}

TEST(BamAuxType2Size, Widths) {
    // A result of 0 does not only mean variable length: 'd' gives 0 as well, and so does the
    // unknown type 'a'. A caller has to handle those types itself.
    const std::pair<char, int> cases[] = {{'A', 1}, {'c', 1}, {'C', 1}, {'s', 2}, {'S', 2}, {'i', 4}, {'I', 4},
                                          {'f', 4}, {'F', 4}, {'d', 0}, {'Z', 0}, {'H', 0}, {'B', 0}, {'a', 0}};
    for (const auto &[type, size] : cases) EXPECT_EQ(bam_aux_type2size(type), size) << type;
}

TEST(BamGrowData, RoundsUpToAPowerOfTwoAndKeepsContents) {
    const std::pair<int, int> cases[] = {{100, 128}, {128, 128}, {129, 256}, {1, 1}};
    for (const auto &[size, cap] : cases) {
        bam1Ptr b(bam_init1());
        ASSERT_TRUE(bam_grow_data(b.get(), size));
        EXPECT_EQ(b->m_data, cap) << size;
    }
    bam1Ptr b(bam_init1());
    ASSERT_TRUE(bam_grow_data(b.get(), 5));
    // Five bytes include the NUL, so the string comparison after the growth to 1024 also shows
    // that the terminator was kept.
    std::memcpy(b->data, "abcd", 5);
    ASSERT_TRUE(bam_grow_data(b.get(), 1000));
    EXPECT_EQ(b->m_data, 1024);
    EXPECT_STREQ(reinterpret_cast<char *>(b->data), "abcd");
    ASSERT_TRUE(bam_grow_data(b.get(), 10));
    EXPECT_EQ(b->m_data, 1024) << "never shrinks";
    // The cast comes before the addition, since INT_MAX + 1 would overflow in int. The refused
    // request must leave the capacity as it was.
    EXPECT_FALSE(bam_grow_data(b.get(), static_cast<int64_t>(INT_MAX) + 1));
    EXPECT_EQ(b->m_data, 1024);
}

TEST(BamCopy1, CopiesIntoTheDestinationsOwnBuffer) {
    bam1Ptr src = make_bam({.name = "read1", .flag = 99, .tid = 1, .pos = 500, .mapq = 60, .cigar = "3S7M",
                            .mtid = 1, .mpos = 700, .isize = 300, .seq = "ACGTACGTAC", .qual = "ABCDEFGHIJ",
                            .aux = aux_i("NM", 1)});
    struct Case {
        const char *what;
        int64_t dst_capacity;
        int want_capacity;
    };
    // The source needs 8 bytes for the padded name, 8 for two CIGAR words, 5 for the packed bases
    // and 10 for the qualities, plus at least 4 for NM. That is over 32, so a buffer that has to
    // grow ends at 64, while 4096 is already enough and stays.
    const Case cases[] = {{"empty destination", 0, 64}, {"small destination", 8, 64}, {"large one", 4096, 4096}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bam1Ptr dst(bam_init1());
        if (c.dst_capacity) {
            ASSERT_TRUE(bam_grow_data(dst.get(), c.dst_capacity));
        }
        uint8_t *const own = dst->data;
        ASSERT_EQ(bam_copy1(dst.get(), src.get()), dst.get());
        EXPECT_EQ(dst->m_data, c.want_capacity);
        // The pointer is compared only when the old buffer was large enough, because growing may
        // move it.
        if (c.dst_capacity >= src->data_len) {
            EXPECT_EQ(dst->data, own);
        }
        EXPECT_NE(dst->data, src->data);
        EXPECT_EQ(std::memcmp(&dst->core, &src->core, sizeof src->core), 0);
        // The aux length is kept outside the core struct, so the comparison above does not cover
        // it.
        EXPECT_EQ(dst->l_aux, src->l_aux);
        ASSERT_EQ(dst->data_len, src->data_len);
        EXPECT_EQ(std::memcmp(dst->data, src->data, src->data_len), 0);
    }
    // Copying a record onto itself must return it with its contents intact.
    ASSERT_EQ(bam_copy1(src.get(), src.get()), src.get());
    EXPECT_EQ(bam_seq_of(src.get()), "ACGTACGTAC");
}

TEST(BamDup1, ExactCopyWithAnExactBuffer) {
    bam1Ptr src = make_bam({.name = "r", .tid = 0, .pos = 5, .cigar = "4M", .seq = "ACGT", .qual = "####"});
    // Gives the source spare room (500 rounds up to 512), so a duplicate that took over the
    // source's capacity would fail the next check.
    ASSERT_TRUE(bam_grow_data(src.get(), 500));
    bam1Ptr d(bam_dup1(src.get()));
    EXPECT_EQ(d->m_data, d->data_len);
    EXPECT_NE(d->data, src->data);
    ASSERT_EQ(d->data_len, src->data_len);
    EXPECT_EQ(std::memcmp(d->data, src->data, src->data_len), 0);
    EXPECT_EQ(std::memcmp(&d->core, &src->core, sizeof src->core), 0);
}

TEST(BamValidate1, StructuralChecks) {
    bamHeaderPtr h = make_header({{"chr1", 1000}, {"chr2", 2000}});
    struct Case {
        const char *what;
        BamFields fields;
        bool with_header;
        int valid;
    };
    // An id of -1 means unplaced and is the lowest valid value. The header has two references, so
    // 1 is the last valid id and 2 the first one past the end, which can only be noticed when a
    // header is given.
    const Case cases[] = {
        {"a plain record", {.tid = 1, .pos = 3, .mtid = 0}, true, 1},
        {"unplaced", {}, true, 1},
        {"tid below -1", {.tid = -2}, false, 0},
        {"mtid below -1", {.mtid = -2}, false, 0},
        {"tid past the references", {.tid = 2}, true, 0},
        {"mtid past the references", {.mtid = 2}, true, 0},
        {"tid past, but no header to know", {.tid = 2}, false, 1},
    };
    for (const Case &c : cases) {
        bam1Ptr b = make_bam(c.fields);
        EXPECT_EQ(bam_validate1(c.with_header ? h.get() : nullptr, b.get()), c.valid) << c.what;
    }

    // Damaged names.
    bam1Ptr b = make_bam({.name = "abc"});
    // The name "abc" fills data[0] to data[3] with its NUL, so l_qname is 4. Each kind of damage
    // below starts from a fresh record, so that only one rule is broken at a time.
    b->data[1] = '\0';
    EXPECT_EQ(bam_validate1(nullptr, b.get()), 0) << "NUL before the end of the name";
    b = make_bam({.name = "abc"});
    b->data[3] = 'x';
    EXPECT_EQ(bam_validate1(nullptr, b.get()), 0) << "no NUL at all";
    b = make_bam({.name = "abc"});
    b->core.l_qname = 0;
    EXPECT_EQ(bam_validate1(nullptr, b.get()), 0) << "empty name";
    b = make_bam({.name = "abc"});
    // Only the recorded length shrinks, not the buffer, so the check has to compare data_len with
    // l_qname.
    b->data_len = 2;
    EXPECT_EQ(bam_validate1(nullptr, b.get()), 0) << "data shorter than the name";
}

TEST(BamHeader, InitIsEmpty) {
    bamHeaderPtr h(bam_header_init());
    EXPECT_EQ(h->n_targets, 0);
    EXPECT_EQ(h->l_text, 0u);
    EXPECT_EQ(h->text, nullptr);
    EXPECT_EQ(h->target_name, nullptr);
    EXPECT_EQ(h->dict, nullptr);
    EXPECT_EQ(h->hash, nullptr);
    // Has no expectation of its own: the test passes if destroying a null header simply returns.
    bam_header_destroy(nullptr);
}

TEST(BamHeader, DupIsDeepAndIndependent) {
    bamHeaderPtr h = make_header({{"chr1", 1000}, {"chrM", 16571}}, "@HD\tVN:1.0\n");
    // An arbitrary number unrelated to the text, which shows that the field is copied and not
    // recomputed.
    h->n_text = 77;
    bamHeaderPtr d(bam_header_dup(h.get()));
    ASSERT_EQ(d->n_targets, 2);
    EXPECT_EQ(d->l_text, h->l_text);
    EXPECT_EQ(d->n_text, 77u);
    EXPECT_STREQ(d->text, "@HD\tVN:1.0\n");
    // The copy starts with these lookup pointers null, so code that needs them must set them up
    // for the copy itself.
    EXPECT_EQ(d->dict, nullptr);
    EXPECT_EQ(d->hash, nullptr);
    EXPECT_EQ(d->rg2lib, nullptr);
    // Changing the source after the copy reveals shared storage: a text, name or length array used
    // by both headers would show the new values in the copy.
    h->text[0] = 'X';
    h->target_name[1][0] = 'X';
    h->target_len[1] = 1;
    EXPECT_STREQ(d->text, "@HD\tVN:1.0\n");
    EXPECT_STREQ(d->target_name[0], "chr1");
    EXPECT_STREQ(d->target_name[1], "chrM");
    EXPECT_EQ(d->target_len[0], 1000u);
    EXPECT_EQ(d->target_len[1], 16571u);

    // A header without text still gets an empty NUL-terminated one.
    bamHeaderPtr bare(bam_header_init());
    bamHeaderPtr bare_dup(bam_header_dup(bare.get()));
    ASSERT_NE(bare_dup->text, nullptr);
    EXPECT_STREQ(bare_dup->text, "");
}

}  // namespace
