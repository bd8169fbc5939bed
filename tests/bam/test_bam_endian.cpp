/*
 * Tests the byte-order conversion of a BAM record's variable part against hand-written byte
 * images. A record carrying a list of aux types is swapped to file order, compared section by
 * section, then swapped back and expected to match its original bytes. Aux data that ends inside a
 * value goes through both directions as well. The core struct stays in host order throughout,
 * because the accessors use it to find the sections between calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bam/bam.h"
#include "bam/bam_endian.h"
#include "support/bam_fixture.h"

namespace {

TEST(BamEndian, SwapWords) {
    EXPECT_EQ(bam_swap_endian_2(0x1234), 0x3412);
    EXPECT_EQ(bam_swap_endian_4(0x12345678U), 0x78563412U);
    EXPECT_EQ(bam_swap_endian_8(0x0102030405060708ULL), 0x0807060504030201ULL);
}

// Takes ints so that values above 127, such as 0x81, can be listed without a narrowing error where
// char is signed.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

// One entry of every type, lower- and upper-case, with its byte image and
// the image it must have after conversion.
struct AuxImage {
    std::string host, swapped;
};

AuxImage aux_of_every_type() {
    AuxImage a;
    // The first argument joins the two-character tag and the type letter, so "Xss" is tag Xs of
    // type s; these bytes are the same in both images.
    auto add = [&](const std::string &tag_type, const std::string &value, const std::string &value_swapped) {
        a.host += tag_type + value;
        a.swapped += tag_type + value_swapped;
    };
    add("XAA", "q", "q");
    add("XcC", bytes({0x81}), bytes({0x81}));
    add("Xss", bytes({1, 2}), bytes({2, 1}));
    add("XSS", bytes({3, 4}), bytes({4, 3}));
    add("Xii", bytes({1, 2, 3, 4}), bytes({4, 3, 2, 1}));
    add("Xff", bytes({5, 6, 7, 8}), bytes({8, 7, 6, 5}));
    add("Xdd", bytes({1, 2, 3, 4, 5, 6, 7, 8}), bytes({8, 7, 6, 5, 4, 3, 2, 1}));
    // The explicit length 5 keeps the terminating NUL, which construction from the bare literal
    // would drop.
    add("XZZ", std::string("text\0", 5), std::string("text\0", 5));
    add("XHH", std::string("0AFF\0", 5), std::string("0AFF\0", 5));
    // B arrays: subtype, count (host order here: little-endian test host
    // assumed by the layout of `bytes`), elements.
    add("XBB", "s" + bytes({3, 0, 0, 0}) + bytes({1, 2, 3, 4, 5, 6}),
        "s" + bytes({0, 0, 0, 3}) + bytes({2, 1, 4, 3, 6, 5}));
    add("XbB", "I" + bytes({1, 0, 0, 0}) + bytes({1, 2, 3, 4}), "I" + bytes({0, 0, 0, 1}) + bytes({4, 3, 2, 1}));
    add("XcB", "c" + bytes({2, 0, 0, 0}) + bytes({9, 8}), "c" + bytes({0, 0, 0, 2}) + bytes({9, 8}));
    // Comes after the arrays, so an array length worked out wrongly would show up here too.
    add("Xnd", bytes({1, 2, 3, 4, 5, 6, 7, 8}), bytes({8, 7, 6, 5, 4, 3, 2, 1}));
    return a;
}

TEST(BamEndian, VariablePartRoundTripsThroughFileOrder) {
    if (bam_is_be) GTEST_SKIP() << "the byte images below are written for a little-endian host";
    const AuxImage aux = aux_of_every_type();
    bam1Ptr b = make_bam({.name = "abc", .tid = 0, .pos = 1, .cigar = "5M300I2D", .seq = "ACGTA",
                          .qual = "IIIII", .aux = aux.host});
    bam1Ptr original(bam_dup1(b.get()));

    bam_swap_data(&b->core, b->data_len, b->data, false);
    const uint32_t *cigar = bam1_cigar(b.get());
    const uint32_t *cigar0 = bam1_cigar(original.get());
    // For example, 300I is 300 << 4 | 1 = 0x000012C1 and must become 0xC1120000.
    for (uint32_t k = 0; k < b->core.n_cigar; ++k) EXPECT_EQ(cigar[k], bam_swap_endian_4(cigar0[k])) << k;
    EXPECT_EQ(std::memcmp(b->data, original->data, 4), 0) << "the name is left alone";
    EXPECT_EQ(bam_seq_of(b.get()), "ACGTA");
    EXPECT_EQ(bam_qual_of(b.get()), bam_qual_of(original.get()));
    EXPECT_EQ(bam_aux_of(b.get()), aux.swapped);

    // An array's count gives its length only in host order, so this direction must convert the
    // count before using it, while the call with false must read it before swapping.
    bam_swap_data(&b->core, b->data_len, b->data, true);
    ASSERT_EQ(b->data_len, original->data_len);
    EXPECT_EQ(std::memcmp(b->data, original->data, b->data_len), 0);
}

TEST(BamEndian, TruncatedAuxStaysInsideTheBuffer) {
    // Each aux section ends inside its value; bam_dup1 gives a buffer of
    // exactly data_len bytes, so any access past it is caught.
    const std::string cut[] = {
        "XAi" + bytes({1, 2}),
        "XAd" + bytes({1, 2, 3}),
        "XAZ" + std::string("abc"),
        "XAB",
        "XAB" + std::string("s") + bytes({9, 0, 0, 0}) + bytes({1, 2, 3}),
        "XAB" + std::string("c") + bytes({0xff, 0xff, 0xff, 0x7f}),
        "XA",
    };
    // The count 9 promises 18 bytes of shorts where 3 follow. The last count is 0x7fffffff, or
    // 0xffffff7f when reversed, with no elements behind it, so either reading runs far past the
    // end.
    for (const std::string &aux : cut) {
        bam1Ptr made = make_bam({.name = "a", .cigar = "1M", .seq = "A", .aux = aux});
        bam1Ptr b(bam_dup1(made.get()));
        bam_swap_data(&b->core, b->data_len, b->data, true);
        bam_swap_data(&b->core, b->data_len, b->data, false);
        EXPECT_EQ(bam_cigar_of(b.get()), "1M");
    }
}

}  // namespace
