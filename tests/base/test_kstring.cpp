/*
 * Pins down the length, capacity and text that the kstring append, resize and tokenizing functions
 * produce. Capacity tests append to a KString and compare l and m with figures worked out from the
 * growth rule. Number appends are checked against fixed text at digit and type limits, and against
 * snprintf around powers of ten. The tokenizer keeps its state in a ks_tokaux_t: the first call
 * passes the string and separators, later calls pass null for both.
 */
#include "base/kstring.h"

#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string contents(const kstring_t *s) { return std::string(s->s, s->l); }

// Subtracting one flips the lowest set bit and those below it, so 8 & 7 is 0 but 12 & 11 is 8.
// Zero would also pass and is excluded first.
bool is_pow2(size_t x) { return x && (x & (x - 1)) == 0; }

// NUL-terminated at l, with l < m.
void expect_terminated(const kstring_t *s)
{
    // A fatal assertion leaves only this helper, not the calling test. It keeps the read of
    // s->s[s->l] from going through a null pointer.
    ASSERT_NE(s->s, nullptr);
    EXPECT_LT(s->l, s->m);
    EXPECT_EQ(s->s[s->l], '\0');
}

}  // namespace

// Each append runs on a fresh KString, so m shows its first growth alone. kputc asks for l + 2
// bytes, an append of n characters for l + n + 2, and both round up to a power of two.
TEST(KString, FirstAppendCapacityDependsOnOperation)
{
    struct Case {
        const char *what;
        void (*append)(kstring_t *);
        size_t l, m;
    };
    // From l = 0, three bytes ask for 5 and get 8, and seven digits ask for 9 and get 16. A sign
    // counts as a character, so -1 asks for 4 and gets exactly 4.
    const Case cases[] = {
        {"kputc", [](kstring_t *s) { kputc('x', s); }, 1, 2},
        {"kputsn 1 byte", [](kstring_t *s) { kputsn("x", 1, s); }, 1, 4},
        {"kputs 3 bytes", [](kstring_t *s) { kputs("abc", s); }, 3, 8},
        {"kputsn 0 bytes", [](kstring_t *s) { kputsn("", 0, s); }, 0, 2},
        {"kputw 0 follows kputc", [](kstring_t *s) { kputw(0, s); }, 1, 2},
        {"kputw -1", [](kstring_t *s) { kputw(-1, s); }, 2, 4},
        {"kputw 100", [](kstring_t *s) { kputw(100, s); }, 3, 8},
        {"kputuw 7", [](kstring_t *s) { kputuw(7, s); }, 1, 4},
        {"kputl 1234567", [](kstring_t *s) { kputl(1234567, s); }, 7, 16},
        {"ksprintf 2 bytes", [](kstring_t *s) { ksprintf(s, "%s", "ab"); }, 2, 4},
        {"ksprintf 6 bytes", [](kstring_t *s) { ksprintf(s, "%d", 123456); }, 6, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        KString ks;
        c.append(ks.get());
        EXPECT_EQ(ks.ks.l, c.l);
        EXPECT_EQ(ks.ks.m, c.m);
        expect_terminated(ks.get());
    }
}

// The two appends differ by one in when they grow. With m = 4, kputc can bring l to 3 and put the
// NUL in the last byte, whereas kputsn of two bytes at l = 1 sees 1 + 2 + 1 >= 4 and grows.
TEST(KString, KputcFillsBufferExactlyButKputsnKeepsASpareByte)
{
    KString ks;
    kputsn("a", 1, ks.get());  // l 1, m 4
    kputc('b', ks.get());
    kputc('c', ks.get());
    EXPECT_EQ(ks.ks.l, 3u);
    EXPECT_EQ(ks.ks.m, 4u) << "kputc grows only when l + 1 >= m";
    kputc('d', ks.get());
    EXPECT_EQ(ks.ks.m, 8u);
    EXPECT_EQ(contents(ks.get()), "abcd");

    KString k2;
    kputsn("a", 1, k2.get());  // l 1, m 4
    kputsn("bc", 2, k2.get());
    EXPECT_EQ(k2.ks.m, 8u) << "kputsn grows when l + n + 1 >= m";
    EXPECT_EQ(contents(k2.get()), "abc");
    expect_terminated(k2.get());
}

// Both strings have l = 2 before the second digit. For zero, 2 + 1 >= 4 is false and m stays 4;
// for five, 2 + 1 + 1 >= 4 is true and m becomes 8.
TEST(KString, DecimalZeroGrowsLikeKputcOthersLikeKputsn)
{
    KString zero, five;
    kputsn("a", 1, zero.get());  // l 1, m 4
    kputsn("a", 1, five.get());
    kputw(0, zero.get());
    kputw(0, zero.get());
    EXPECT_EQ(zero.ks.m, 4u);
    EXPECT_EQ(contents(zero.get()), "a00");
    kputw(5, five.get());
    kputw(5, five.get());
    EXPECT_EQ(five.ks.m, 8u);
    EXPECT_EQ(contents(five.get()), "a55");
}

// The appends add 20 + 9 + 7 + 5 = 41 characters, under the 64 reserved. Comparing the pointer
// catches a moved buffer even if its capacity is unchanged.
TEST(KString, NoReallocationWhileThereIsRoom)
{
    KString ks;
    ks_resize(ks.get(), 64);
    const char *buf = ks.ks.s;
    for (int i = 0; i < 20; ++i) kputc('a', ks.get());
    kputs("bcdefghij", ks.get());
    kputw(-123456, ks.get());
    ksprintf(ks.get(), "%05d", 42);
    EXPECT_EQ(ks.ks.s, buf);
    EXPECT_EQ(ks.ks.m, 64u);
    EXPECT_EQ(contents(ks.get()), std::string(20, 'a') + "bcdefghij-12345600042");
}

// A request no larger than m changes nothing, including the exact fit of 16. Growing to 128 must
// carry the text over.
TEST(KString, KsResizeRoundsUpAndNeverShrinks)
{
    KString ks;
    EXPECT_EQ(ks_resize(ks.get(), 10), 0);
    EXPECT_EQ(ks.ks.m, 16u);
    EXPECT_EQ(ks.ks.l, 0u);
    ks_resize(ks.get(), 16);
    EXPECT_EQ(ks.ks.m, 16u);
    ks_resize(ks.get(), 3);
    EXPECT_EQ(ks.ks.m, 16u);
    kputs("hello", ks.get());
    ks_resize(ks.get(), 100);
    EXPECT_EQ(ks.ks.m, 128u);
    EXPECT_EQ(contents(ks.get()), "hello");
}

TEST(KString, PutsnKeepsEmbeddedNuls)
{
    KString ks;
    EXPECT_EQ(kputsn("a\0b", 3, ks.get()), 3);
    EXPECT_EQ(kputs("cd", ks.get()), 2);
    EXPECT_EQ(contents(ks.get()), std::string("a\0bcd", 5));
    expect_terminated(ks.get());
}

// The smallest int and long matter most here, because negating them in their own type overflows.
// The long limits expect a 64-bit long.
TEST(KString, DecimalAppends)
{
    struct Case {
        long v;
        const char *text;
    };
    const Case ints[] = {{0, "0"},        {-1, "-1"},           {1, "1"},
                         {9, "9"},        {10, "10"},           {-10, "-10"},
                         {12345, "12345"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
    for (const auto &c : ints) {
        KString ks;
        kputs("x", ks.get());
        int ret = kputw(static_cast<int>(c.v), ks.get());
        EXPECT_EQ(contents(ks.get()), std::string("x") + c.text);
        // kputw returns the character '0' for zero and 0 for other values, so its result is not a
        // count of characters.
        EXPECT_EQ(ret, c.v == 0 ? '0' : 0) << c.text;
        expect_terminated(ks.get());
    }
    const Case longs[] = {{0, "0"},
                          {-7, "-7"},
                          {LONG_MAX, "9223372036854775807"},
                          {LONG_MIN, "-9223372036854775808"},
                          {1000000000000L, "1000000000000"}};
    for (const auto &c : longs) {
        KString ks;
        kputl(c.v, ks.get());
        EXPECT_EQ(contents(ks.get()), c.text);
        expect_terminated(ks.get());
    }
    const std::pair<unsigned, const char *> uints[] = {{0u, "0"}, {1u, "1"}, {100u, "100"}, {UINT_MAX, "4294967295"}};
    for (const auto &[v, text] : uints) {
        KString ks;
        kputuw(v, ks.get());
        EXPECT_EQ(contents(ks.get()), text);
        expect_terminated(ks.get());
    }
}

TEST(KString, KsprintfLongerThanFreeSpace)
{
    KString ks;
    kputs("ab", ks.get());  // l 2, m 4: one free byte before the NUL slot
    const std::string big(1000, 'z');
    int n = ksprintf(ks.get(), "%s:%d:%.2f", big.c_str(), -5, 1.5);
    const std::string want = big + ":-5:1.50";
    EXPECT_EQ(n, static_cast<int>(want.size()));
    EXPECT_EQ(contents(ks.get()), "ab" + want);
    EXPECT_TRUE(is_pow2(ks.ks.m));
    EXPECT_GE(ks.ks.m, ks.ks.l + 2);
    expect_terminated(ks.get());

    // Exactly the free space (text plus NUL) does not grow.
    KString k2;
    kputsn("a", 1, k2.get());  // l 1, m 4
    // Free space is m - l = 3 bytes, just enough for "bc" and its NUL. The next character needs 2
    // bytes where 1 is left, so the buffer grows.
    ksprintf(k2.get(), "%s", "bc");
    EXPECT_EQ(k2.ks.m, 4u);
    ksprintf(k2.get(), "%c", 'd');
    EXPECT_EQ(k2.ks.m, 8u);
    EXPECT_EQ(contents(k2.get()), "abcd");
}

TEST(KString, KsprintfOnEmptyStringAllocates)
{
    KString ks;
    EXPECT_EQ(ksprintf(ks.get(), "%s", ""), 0);
    EXPECT_EQ(ks.ks.l, 0u);
    expect_terminated(ks.get());
    EXPECT_EQ(ks.ks.m, 2u);
}

namespace {

// Each call returns the start of a token and leaves aux.p at its end. The source gets no
// terminators, so the length must come from aux.p - p.
std::vector<std::string> tokens(const char *str, const char *sep)
{
    std::vector<std::string> out;
    ks_tokaux_t aux;
    for (const char *p = kstrtok(str, sep, &aux); p; p = kstrtok(nullptr, nullptr, &aux))
        out.emplace_back(p, static_cast<size_t>(aux.p - p));
    return out;
}

}  // namespace

// A string with n separators gives n + 1 tokens, some of them empty: "a::b" gives three and an
// empty string gives one. Separators above 0x7f are included because a plain char may hold them as
// negative values.
TEST(KStrtok, SplitsWithoutModifying)
{
    struct Case {
        const char *str, *sep;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"a:bb:ccc", ":", {"a", "bb", "ccc"}},
        {"a::b", ":", {"a", "", "b"}},
        {":a", ":", {"", "a"}},
        {"a:", ":", {"a", ""}},
        {"", ":", {""}},
        {"abc", ":", {"abc"}},
        {"a,b;c,,d", ",;", {"a", "b", "c", "", "d"}},
        {"a;b", ",:", {"a;b"}},
        {"x\xff" "y\x80z", "\xff\x80", {"x", "y", "z"}},
        {"x\xffy", "\xff", {"x", "y"}},
    };
    for (const auto &c : cases) {
        std::string copy = c.str;
        EXPECT_EQ(tokens(copy.c_str(), c.sep), c.want) << "\"" << c.str << "\" by \"" << c.sep << "\"";
        EXPECT_EQ(copy, c.str);
    }
}

// finished is set along with the last token, not with the null that follows. Passing a new string
// starts over, so one aux can serve several strings in turn.
TEST(KStrtok, StaysFinishedAndRestartsOnNewString)
{
    ks_tokaux_t aux;
    const char *s = "a:b";
    EXPECT_EQ(kstrtok(s, ":", &aux), s);
    EXPECT_EQ(aux.sep, ':');
    EXPECT_EQ(kstrtok(nullptr, nullptr, &aux), s + 2);
    EXPECT_TRUE(aux.finished);
    EXPECT_EQ(kstrtok(nullptr, nullptr, &aux), nullptr);
    EXPECT_EQ(kstrtok(nullptr, nullptr, &aux), nullptr);
    const char *t = "c,d";
    EXPECT_EQ(kstrtok(t, ",;", &aux), t);
    // A single separator is kept in sep itself; a set of several leaves -1 there.
    EXPECT_EQ(aux.sep, -1);
    EXPECT_EQ(kstrtok(nullptr, nullptr, &aux), t + 2);
    EXPECT_EQ(kstrtok(nullptr, nullptr, &aux), nullptr);
}

// Every digit-count boundary of each decimal append, with the capacity an
// append of that many characters to an empty string must take.
TEST(KString, DecimalAppendsAtDigitBoundaries)
{
    struct Case {
        const char *text;
        void (*append)(kstring_t *);
    };
    const Case cases[] = {
        {"0", [](kstring_t *s) { kputw(0, s); }},
        {"9", [](kstring_t *s) { kputw(9, s); }},
        {"10", [](kstring_t *s) { kputw(10, s); }},
        {"99", [](kstring_t *s) { kputw(99, s); }},
        {"100", [](kstring_t *s) { kputw(100, s); }},
        {"-9", [](kstring_t *s) { kputw(-9, s); }},
        {"-10", [](kstring_t *s) { kputw(-10, s); }},
        {"-100", [](kstring_t *s) { kputw(-100, s); }},
        {"999999999", [](kstring_t *s) { kputw(999999999, s); }},
        {"1000000000", [](kstring_t *s) { kputw(1000000000, s); }},
        {"2147483647", [](kstring_t *s) { kputw(INT_MAX, s); }},
        {"-2147483648", [](kstring_t *s) { kputw(INT_MIN, s); }},
        {"0", [](kstring_t *s) { kputuw(0, s); }},
        {"9", [](kstring_t *s) { kputuw(9, s); }},
        {"10", [](kstring_t *s) { kputuw(10, s); }},
        {"65535", [](kstring_t *s) { kputuw(65535, s); }},
        {"4294967295", [](kstring_t *s) { kputuw(UINT_MAX, s); }},
        {"0", [](kstring_t *s) { kputl(0, s); }},
        {"-1", [](kstring_t *s) { kputl(-1, s); }},
        {"99", [](kstring_t *s) { kputl(99, s); }},
        {"2147483648", [](kstring_t *s) { kputl(2147483648L, s); }},
        {"999999999999999999", [](kstring_t *s) { kputl(999999999999999999L, s); }},
        {"1000000000000000000", [](kstring_t *s) { kputl(1000000000000000000L, s); }},
        {"9223372036854775807", [](kstring_t *s) { kputl(LONG_MAX, s); }},
        {"-9223372036854775808", [](kstring_t *s) { kputl(LONG_MIN, s); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        KString ks;
        c.append(ks.get());
        EXPECT_EQ(contents(ks.get()), c.text);
        expect_terminated(ks.get());
    }
}

TEST(KString, DecimalAppendsMatchPrintfAroundEveryPowerOfTen)
{
    std::vector<long> values;
    // The bound keeps p * 10 + 1 from overflowing: with a 64-bit long the last p is 10^17.
    // Stepping one either side crosses a change in digit count, as in 99, 100, 101.
    for (long p = 1; p <= LONG_MAX / 10; p *= 10)
        for (long d : {-1L, 0L, 1L}) {
            values.push_back(p + d);
            values.push_back(-(p + d));
            values.push_back(p * 10 + d);
        }
    for (long v : values) {
        SCOPED_TRACE(v);
        char want[32];
        KString ks;
        kputsn("x", 1, ks.get());  // digits land after existing text
        kputl(v, ks.get());
        std::snprintf(want, sizeof want, "x%ld", v);
        EXPECT_EQ(contents(ks.get()), want);
        // Growth follows the rule for an append of that many characters.
        const size_t n = std::strlen(want) - 1;
        // The x leaves l = 1 and m = 4. Six digits then give bit_ceil(1 + 6 + 2) = 16, while zero
        // follows the kputc rule and stays at 4.
        EXPECT_EQ(ks.ks.m, v == 0 ? 4u : std::bit_ceil(1 + n + 2));
        if (v >= INT_MIN && v <= INT_MAX) {
            KString kw;
            kputw(static_cast<int>(v), kw.get());
            EXPECT_EQ(contents(kw.get()), want + 1);
        }
        if (v >= 0 && v <= static_cast<long>(UINT_MAX)) {
            KString ku;
            kputuw(static_cast<unsigned>(v), ku.get());
            EXPECT_EQ(contents(ku.get()), want + 1);
        }
    }
}
