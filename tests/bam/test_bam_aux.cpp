/*
 * Exercises lookup, value readers, append, delete and drop for aux entries on records built from
 * raw bytes. Tests join entries into one string, build a record that ends with them, and check the
 * values found by tag, the aux bytes left over or the record's length counters. bam_aux_get
 * returns a pointer to the type byte, which the readers then interpret, so many checks chain the
 * two. Lookups and removals mostly run on records from exact(), where a walk that steps too far
 * leaves the allocation.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "bam/aux_bytes.h"
#include "bam/bam_aux.h"
#include "support/bam_fixture.h"

namespace {

BamFields fields(std::string aux = "") {
    BamFields f;
    f.name = "read1";
    f.cigar = "3M";
    f.seq = "ACG";
    f.qual = "III";
    f.aux = std::move(aux);
    return f;
}

// An exact-size copy, so that any read past the data is a heap overflow.
bam1Ptr exact(const std::string &aux) {
    const bam1Ptr b = make_bam(fields(aux));
    return bam1Ptr(bam_dup1(b.get()));
}

// Works because the aux entries come last in the data; what remains is the name, CIGAR, bases and
// qualities, which a removal must leave in place.
int fixed_sections(const bam1_t *b) { return b->data_len - b->l_aux; }

// A wrong value size would put the walk out of step with the next tag, so finding XX depends on
// all nine sizes before it; the T8 array alone takes 1 + 4 + 6 bytes for subtype, count and three
// 16-bit elements.
TEST(BamAux, GetFindsEachEntryAfterEveryValueSize) {
    const std::string aux = aux_num("T1", 'A', 'x') + aux_num("T2", 'c', int8_t{-1}) +
                            aux_num("T3", 'S', uint16_t{7}) + aux_num("T4", 'I', uint32_t{8}) +
                            aux_num("T5", 'd', 2.5) + aux_str("T6", 'Z', "zz") + aux_str("T7", 'H', "AB") +
                            aux_array<int16_t>("T8", 's', {1, 2, 3}) + aux_num("T9", 'f', 1.5f) +
                            aux_num("XX", 'i', int32_t{42});
    const bam1Ptr b = exact(aux);
    EXPECT_EQ(bam_aux2A(bam_aux_get(b.get(), "T1")), 'x');
    EXPECT_EQ(bam_aux2i(bam_aux_get(b.get(), "T2")), -1);
    EXPECT_EQ(bam_aux2i(bam_aux_get(b.get(), "T3")), 7);
    EXPECT_EQ(bam_aux2i(bam_aux_get(b.get(), "T4")), 8);
    EXPECT_EQ(bam_aux2d(bam_aux_get(b.get(), "T5")), 2.5);
    EXPECT_STREQ(bam_aux2Z(bam_aux_get(b.get(), "T6")), "zz");
    EXPECT_STREQ(bam_aux2Z(bam_aux_get(b.get(), "T7")), "AB");
    uint8_t *t8 = bam_aux_get(b.get(), "T8");
    ASSERT_NE(t8, nullptr);
    EXPECT_EQ(t8[0], 'B');
    EXPECT_EQ(t8[1], 's');
    EXPECT_EQ(bam_aux2f(bam_aux_get(b.get(), "T9")), 1.5f);
    EXPECT_EQ(bam_aux2i(bam_aux_get(b.get(), "XX")), 42);
    EXPECT_EQ(bam_aux_get(b.get(), "T0"), nullptr);
    // Both tag characters must match, not just one.
    EXPECT_EQ(bam_aux_get(b.get(), "TX"), nullptr);
    EXPECT_EQ(bam_aux_get(b.get(), "X1"), nullptr);
}

TEST(BamAux, FirstOfRepeatedTagsWins) {
    const bam1Ptr b = exact(aux_num("NM", 'i', int32_t{1}) + aux_num("NM", 'i', int32_t{2}));
    EXPECT_EQ(bam_aux2i(bam_aux_get(b.get(), "NM")), 1);
}

// XX is found only if D steps 8 bytes, z runs through its NUL and F steps 4.
TEST(BamAux, TypeLettersAreSizedWithoutCase) {
    // Lower-case letters step like their upper-case forms.
    const bam1Ptr b = exact(aux_num("T1", 'D', 1.0) + aux_str("T2", 'z', "ab") +
                            aux_num("T3", 'F', 1.0f) + aux_num("XX", 'C', uint8_t{9}));
    EXPECT_EQ(bam_aux2i(bam_aux_get(b.get(), "XX")), 9);
}

TEST(BamAux, ValueReaders) {
    struct Case {
        std::string entry;
        int32_t i;
    };
    const Case ints[] = {
        {aux_num("XX", 'c', uint8_t{0xff}), -1},
        {aux_num("XX", 'C', uint8_t{0xff}), 255},
        {aux_num("XX", 's', int16_t{-32768}), -32768},
        {aux_num("XX", 'S', uint16_t{65535}), 65535},
        {aux_num("XX", 'i', int32_t{INT_MIN}), INT_MIN},
        {aux_num("XX", 'I', uint32_t{0xffffffffu}), -1},
        {aux_num("XX", 'f', 3.0f), 0},
        {aux_str("XX", 'Z', "12"), 0},
        {aux_num("XX", 'A', '7'), 0},
    };
    for (const auto &c : ints) {
        const bam1Ptr b = exact(c.entry);
        EXPECT_EQ(bam_aux2i(bam_aux_get(b.get(), "XX")), c.i) << c.entry[2];
    }
    // A null entry reads as zero or null, so the result of bam_aux_get can be handed on without a
    // check for a missing tag.
    EXPECT_EQ(bam_aux2i(nullptr), 0);
    EXPECT_EQ(bam_aux2Z(nullptr), nullptr);
    EXPECT_EQ(bam_aux2A(nullptr), 0);
    EXPECT_EQ(bam_aux2f(nullptr), 0.0f);
    EXPECT_EQ(bam_aux2d(nullptr), 0.0);

    // Float and double can be read through either floating reader, but an integer is not converted
    // and gives 0. The fractions are exact in binary, which is why plain equality holds.
    const bam1Ptr b = exact(aux_num("NM", 'i', int32_t{5}) + aux_num("XF", 'f', 0.25f) + aux_num("XD", 'd', 0.125));
    EXPECT_EQ(bam_aux2Z(bam_aux_get(b.get(), "NM")), nullptr);
    EXPECT_EQ(bam_aux2A(bam_aux_get(b.get(), "NM")), 0);
    EXPECT_EQ(bam_aux2d(bam_aux_get(b.get(), "XF")), 0.25);
    EXPECT_EQ(bam_aux2f(bam_aux_get(b.get(), "XD")), 0.125f);
    EXPECT_EQ(bam_aux2f(bam_aux_get(b.get(), "NM")), 0.0f);
}

TEST(BamAux, AppendThenGetEveryType) {
    const bam1Ptr b = make_bam(fields());
    const int before = b->data_len;
    const int32_t nm = -7;
    const uint8_t a = 'q';
    const double d = -2.75;
    const char z[] = "hello";
    // Dropping three characters removes tag and type, since append adds those itself; left are the
    // subtype, a 4-byte count and two 2-byte elements, 9 bytes.
    const std::string arr = aux_array<uint16_t>("XX", 'S', {1, 65535}).substr(3);
    ASSERT_EQ(bam_aux_append(b.get(), "NM", 'i', 4, reinterpret_cast<const uint8_t *>(&nm)), 0);
    ASSERT_EQ(bam_aux_append(b.get(), "XA", 'A', 1, &a), 0);
    ASSERT_EQ(bam_aux_append(b.get(), "XD", 'd', 8, reinterpret_cast<const uint8_t *>(&d)), 0);
    ASSERT_EQ(bam_aux_append(b.get(), "XZ", 'Z', 6, reinterpret_cast<const uint8_t *>(z)), 0);
    ASSERT_EQ(bam_aux_append(b.get(), "XB", 'B', static_cast<int>(arr.size()),
                             reinterpret_cast<const uint8_t *>(arr.data())), 0);
    EXPECT_EQ(b->data_len, before + (3 + 4) + (3 + 1) + (3 + 8) + (3 + 6) + (3 + 9));
    EXPECT_EQ(b->l_aux, b->data_len - before);
    EXPECT_EQ(b->m_data & (b->m_data - 1), 0) << "capacity grows to powers of two";
    EXPECT_EQ(bam_aux2i(bam_aux_get(b.get(), "NM")), -7);
    EXPECT_EQ(bam_aux2A(bam_aux_get(b.get(), "XA")), 'q');
    EXPECT_EQ(bam_aux2d(bam_aux_get(b.get(), "XD")), -2.75);
    EXPECT_STREQ(bam_aux2Z(bam_aux_get(b.get(), "XZ")), "hello");
    const uint8_t *xb = bam_aux_get(b.get(), "XB");
    ASSERT_NE(xb, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(xb + 1), arr.size()), arr);
    EXPECT_EQ(bam_aux_of(b.get()), aux_num("NM", 'i', nm) + aux_num("XA", 'A', 'q') + aux_num("XD", 'd', d) +
                                       aux_str("XZ", 'Z', "hello") + "XBB" + arr);
}

TEST(BamAux, DeleteFirstMiddleLastAndOnly) {
    const std::string e1 = aux_num("AA", 'i', int32_t{1});
    const std::string e2 = aux_str("BB", 'Z', "two");
    const std::string e3 = aux_array<int8_t>("CC", 'c', {3, 3});
    const struct {
        const char *tag;
        std::string left;
    } cases[] = {{"AA", e2 + e3}, {"BB", e1 + e3}, {"CC", e1 + e2}};
    for (const auto &c : cases) {
        const bam1Ptr b = exact(e1 + e2 + e3);
        const int fixed = fixed_sections(b.get());
        EXPECT_EQ(bam_aux_del(b.get(), bam_aux_get(b.get(), c.tag)), 0);
        EXPECT_EQ(bam_aux_of(b.get()), c.left) << c.tag;
        EXPECT_EQ(b->data_len, fixed + static_cast<int>(c.left.size()));
        EXPECT_EQ(bam_aux_get(b.get(), c.tag), nullptr);
    }
    const bam1Ptr only = exact(e2);
    const int fixed = fixed_sections(only.get());
    bam_aux_del(only.get(), bam_aux_get(only.get(), "BB"));
    EXPECT_EQ(only->l_aux, 0);
    EXPECT_EQ(only->data_len, fixed);
    // "read1" and its NUL take 6 bytes, padded to 8; the one CIGAR operation takes 4, and three
    // 4-bit bases round up to 2.
    EXPECT_EQ(only->data_len, 8 + 4 + 2 + 3);  // name and its padding, CIGAR, sequence, qualities
}

// RG sits in the middle, so it must move forward over the 7 bytes of AA, and CC must be cut off
// behind it. The pointer used for the call is stale afterwards, hence the second lookup.
TEST(BamAux, DropOther) {
    const std::string e1 = aux_num("AA", 'i', int32_t{1});
    const std::string e2 = aux_str("RG", 'Z', "grp");
    const std::string e3 = aux_num("CC", 'd', 1.0);
    const bam1Ptr b = exact(e1 + e2 + e3);
    const int fixed = fixed_sections(b.get());
    EXPECT_EQ(bam_aux_drop_other(b.get(), bam_aux_get(b.get(), "RG")), 0);
    EXPECT_EQ(bam_aux_of(b.get()), e2);
    EXPECT_EQ(b->l_aux, static_cast<int>(e2.size()));
    EXPECT_EQ(b->data_len, fixed + b->l_aux);
    EXPECT_STREQ(bam_aux2Z(bam_aux_get(b.get(), "RG")), "grp");

    const bam1Ptr none = exact(e1 + e2 + e3);
    EXPECT_EQ(bam_aux_drop_other(none.get(), nullptr), 0);
    EXPECT_EQ(none->l_aux, 0);
    EXPECT_EQ(none->data_len, fixed);
}

// Damaged aux data: the walk stops at the damage, entries before it stay
// reachable, and nothing past the record's data is read (checked by the
// address sanitizer, since every record here has an exact-size buffer).
TEST(BamAux, TruncatedEntriesEndTheWalk) {
    const std::string good = aux_num("OK", 'i', int32_t{3});
    const std::string after = aux_num("ZZ", 'C', uint8_t{1});
    // The overflowing count shows why the size needs more than 32 bits: 0x40000001 elements of 4
    // bytes make 0x100000004, which wraps to 4 and would match the one element present.
    const struct {
        const char *what;
        std::string damaged;
        const char *tag;
    } cases[] = {
        {"Z without NUL", aux_raw("XZ", 'Z', "abcdef"), "XZ"},
        {"H without NUL", aux_raw("XH", 'H', "AB"), "XH"},
        {"B count past the end", aux_array_n<int32_t>("XB", 'i', 1000, {1, 2}), "XB"},
        {"B count overflowing a 32-bit size", aux_array_n<int32_t>("XB", 'i', 0x40000001u, {1}), "XB"},
        {"B header cut short", aux_raw("XB", 'B', "i\x02"), "XB"},
        {"i cut short", aux_raw("XI", 'i', "\x01\x02"), "XI"},
        {"d cut short", aux_raw("XD", 'd', "1234567"), "XD"},
        {"type missing", std::string("XT"), "XT"},
        {"tag cut short", std::string("X"), "X?"},
    };
    for (const auto &c : cases) {
        // The damaged entry is last, so it runs into the end of the data.
        const bam1Ptr b = exact(good + c.damaged);
        EXPECT_EQ(bam_aux2i(bam_aux_get(b.get(), "OK")), 3) << c.what;
        EXPECT_EQ(bam_aux_get(b.get(), c.tag), nullptr) << c.what;
        EXPECT_EQ(bam_aux_get(b.get(), "ZZ"), nullptr) << c.what;

        const bam1Ptr del = exact(good + c.damaged);
        bam_aux_del(del.get(), bam_aux_get(del.get(), "OK"));
        // Deleting moves the remaining bytes as they are, so the unreadable tail survives; keeping
        // OK alone, as below, cuts that tail off.
        EXPECT_EQ(bam_aux_of(del.get()), c.damaged) << c.what;

        const bam1Ptr drop = exact(good + c.damaged);
        bam_aux_drop_other(drop.get(), bam_aux_get(drop.get(), "OK"));
        EXPECT_EQ(bam_aux_of(drop.get()), good) << c.what;
    }
    // Damage in front of a good entry hides it.
    const bam1Ptr b = exact(aux_array_n<int8_t>("XB", 'c', 3, {1}) + after);
    // The array claims three one-byte elements but has one, so the other two are taken from the ZZ
    // tag itself, and the walk resumes at a C with too little behind it.
    EXPECT_EQ(bam_aux_get(b.get(), "ZZ"), nullptr);
}

TEST(BamAux, ValueEnd) {
    const std::string z = aux_str("XZ", 'Z', "abc");
    // Offset 2 skips the tag, since the function starts at the type byte. With the end moved one
    // byte in, the NUL lies outside the range and the string counts as unterminated.
    const auto *t = reinterpret_cast<const uint8_t *>(z.data()) + 2;
    const auto *end = reinterpret_cast<const uint8_t *>(z.data()) + z.size();
    EXPECT_EQ(bam_aux_value_end(t, end), end);
    EXPECT_EQ(bam_aux_value_end(t, end - 1), nullptr);
    // An unknown type letter has an empty value.
    const std::string q = aux_raw("XQ", 'q', "rest");
    const auto *tq = reinterpret_cast<const uint8_t *>(q.data()) + 2;
    EXPECT_EQ(bam_aux_value_end(tq, tq + 5), tq + 1);
}

TEST(BamAux, SectionOutsideDataIsEmpty) {
    const bam1Ptr b = exact(aux_num("NM", 'i', int32_t{1}));
    // The aux section would now start at 8 + 4 + 500 + 1000 = 1512, far beyond the 24 bytes
    // present.
    b->core.l_qseq = 1000;  // sections now claim more than the data holds
    EXPECT_EQ(bam_aux_get(b.get(), "NM"), nullptr);
    const int len = b->data_len;
    EXPECT_EQ(bam_aux_drop_other(b.get(), nullptr), 0);
    EXPECT_EQ(b->data_len, len);
}

}  // namespace
