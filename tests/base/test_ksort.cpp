#include "base/ksort.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Tagged {
    int key;
    char tag;
};
struct by_key {
    bool operator()(const Tagged &a, const Tagged &b) const { return a.key < b.key; }
};

std::string tags(const std::vector<Tagged> &v)
{
    std::string s;
    for (const auto &t : v) s += t.tag;
    return s;
}

enum class Pattern { sorted, reverse, equal, random, few_distinct, organ_pipe };

std::vector<uint64_t> make(Pattern p, size_t n, uint32_t seed)
{
    std::vector<uint64_t> v(n);
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < n; ++i) {
        switch (p) {
        case Pattern::sorted: v[i] = i; break;
        case Pattern::reverse: v[i] = n - i; break;
        case Pattern::equal: v[i] = 42; break;
        case Pattern::random: v[i] = rng(); break;
        case Pattern::few_distinct: v[i] = rng() % 4; break;
        case Pattern::organ_pipe: v[i] = i < n / 2 ? i : n - i; break;
        }
    }
    return v;
}

const Pattern all_patterns[] = {Pattern::sorted, Pattern::reverse,      Pattern::equal,
                                Pattern::random, Pattern::few_distinct, Pattern::organ_pipe};
const size_t all_sizes[] = {0, 1, 2, 3, 16, 17, 18, 33, 100, 1000, 5000};

}  // namespace

TEST(KSort, UnstableSortsOrderEveryPattern)
{
    using sorter = void (*)(size_t, uint64_t *);
    const std::pair<const char *, sorter> sorters[] = {
        {"introsort", [](size_t n, uint64_t *a) { ks_introsort(n, a); }},
        {"combsort", [](size_t n, uint64_t *a) { ks_combsort(n, a); }},
    };
    for (auto [name, sort] : sorters)
        for (Pattern p : all_patterns)
            for (size_t n : all_sizes) {
                auto v = make(p, n, static_cast<uint32_t>(n));
                auto want = v;
                std::sort(want.begin(), want.end());
                sort(n, v.data());
                ASSERT_EQ(v, want) << name << " pattern " << static_cast<int>(p) << " n " << n;
            }
}

// Already sorted input is the worst case of the pivot rule (the last, largest
// element is chosen, so each partition peels off one element) and is what
// runs the budget down to the comb sort fallback; the patterns above cover it.
TEST(KSort, IntrosortWithCustomOrder)
{
    std::vector<uint32_t> v(20000);
    std::mt19937 rng(3);
    for (auto &x : v) x = rng() % 50;
    auto want = v;
    std::sort(want.begin(), want.end(), std::greater<>());
    ks_introsort<uint32_t, std::greater<uint32_t>>(v.size(), v.data());
    EXPECT_EQ(v, want);
}

// n = 5, keys 2 1 2 1 2 tagged A-E. Pivot candidates: first (2,A), middle
// s + (t - s) / 2 + 1 = 3 (1,D), last (2,E). The middle is less than the
// first and less than the last, so the last, E, is the pivot (already at t).
// Partition: i stops at 2 (C, not less than 2), j stops at 3 (D, 1 is not
// greater), swap -> A B D C E; next i stops at 3, j drops below it; swap i
// with the pivot -> A B D E C. Both parts are small; the final insertion
// sort moves B and D to the front: B D A E C.
TEST(KSort, IntrosortOrderOfEqualElementsFollowsPartition)
{
    std::vector<Tagged> v = {{2, 'A'}, {1, 'B'}, {2, 'C'}, {1, 'D'}, {2, 'E'}};
    ks_introsort<Tagged, by_key>(v.size(), v.data());
    EXPECT_EQ(tags(v), "BDAEC");

    // Two elements: swapped only when the second is less.
    std::vector<Tagged> two = {{1, 'A'}, {1, 'B'}};
    ks_introsort<Tagged, by_key>(2, two.data());
    EXPECT_EQ(tags(two), "AB");
}

// n = 4, keys 1 0 1 0 tagged A-D. Gap 4 / 1.247... = 3: (A, D) swap -> D B C A.
// Gap 3 / 1.247... = 2: no pair out of order, and with gap <= 2 and no swap the
// loop ends; the final gap is 2, so an insertion sort runs, changing nothing.
TEST(KSort, CombsortOrderOfEqualElements)
{
    std::vector<Tagged> v = {{1, 'A'}, {0, 'B'}, {1, 'C'}, {0, 'D'}};
    ks_combsort<Tagged, by_key>(v.size(), v.data());
    EXPECT_EQ(tags(v), "DBCA");
}

// n = 12: the first gap 12 / 1.247... = 9 becomes 11, so the first pass
// compares only a[0] with a[11] and swaps them. Every later pass finds the
// keys in order. With a gap of 9 the zero would first land at index 2 and
// reach the front by other swaps, leaving A elsewhere.
TEST(KSort, CombsortGapNineBecomesEleven)
{
    std::vector<Tagged> v;
    for (char c = 'A'; c <= 'K'; ++c) v.push_back({1, c});
    v.push_back({0, 'L'});
    ks_combsort<Tagged, by_key>(v.size(), v.data());
    EXPECT_EQ(tags(v), "LBCDEFGHIJKA");
}

TEST(KSort, MergesortIsStable)
{
    for (size_t n : {0, 1, 2, 3, 5, 8, 9, 31, 64, 1000, 4097}) {
        std::vector<std::pair<int, int>> v(n);
        std::mt19937 rng(static_cast<uint32_t>(n));
        for (size_t i = 0; i < n; ++i) v[i] = {static_cast<int>(rng() % 7), static_cast<int>(i)};
        auto want = v;
        auto first_less = [](const std::pair<int, int> &a, const std::pair<int, int> &b) { return a.first < b.first; };
        std::stable_sort(want.begin(), want.end(), first_less);

        auto a = v;
        EXPECT_EQ(ks_mergesort(n, a.data(), static_cast<std::pair<int, int> *>(nullptr), first_less), 0);
        EXPECT_EQ(a, want) << "own scratch, n " << n;

        auto b = v;
        std::vector<std::pair<int, int>> scratch(n);
        ks_mergesort(n, b.data(), scratch.data(), first_less);
        EXPECT_EQ(b, want) << "caller scratch, n " << n;
    }
}

TEST(KSort, HeapMakeAndAdjust)
{
    for (size_t n : {0, 1, 2, 3, 10, 1001}) {
        std::vector<int> v(n);
        std::mt19937 rng(static_cast<uint32_t>(n));
        for (auto &x : v) x = static_cast<int>(rng() % 100);
        ks_heapmake(n, v.data());
        for (size_t i = 1; i < n; ++i) ASSERT_LE(v[i], v[(i - 1) / 2]) << "n " << n << " i " << i;
        if (n) {
            EXPECT_EQ(v[0], *std::max_element(v.begin(), v.end()));
        }
        // Pop everything: the top goes to the end, the new top is sifted down.
        auto want = v;
        std::sort(want.begin(), want.end());
        for (size_t m = n; m > 1; --m) {
            std::swap(v[0], v[m - 1]);
            ks_heapadjust(0, m - 1, v.data());
        }
        EXPECT_EQ(v, want);
    }
}

TEST(KSort, HeapUnderCustomOrderIsMinHeap)
{
    std::vector<int> v = {5, 3, 8, 1, 9, 2, 7};
    ks_heapmake<int, std::greater<int>>(v.size(), v.data());
    EXPECT_EQ(v[0], 1);
    v[0] = 10;  // replace the top, as a k-way merge does
    ks_heapadjust<int, std::greater<int>>(0, v.size(), v.data());
    EXPECT_EQ(v[0], 2);
    for (size_t i = 1; i < v.size(); ++i) EXPECT_GE(v[i], v[(i - 1) / 2]);
}

TEST(KSort, ShufflePermutesFollowingDrand48)
{
    const size_t n = 1000;
    std::vector<uint16_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    srand48(11);
    ks_shuffle(n, v.data());
    auto sorted = v;
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint16_t> ident(n);
    std::iota(ident.begin(), ident.end(), 0);
    EXPECT_EQ(sorted, ident);
    EXPECT_NE(v, ident);
    double after = drand48();

    // The same draws, taken by hand: the swap for position i - 1 uses
    // floor(drand48() * i), for i from n down to 2, and nothing else draws.
    srand48(11);
    std::vector<uint16_t> want = ident;
    for (size_t i = n; i > 1; --i) std::swap(want[static_cast<size_t>(drand48() * i)], want[i - 1]);
    EXPECT_EQ(v, want);
    EXPECT_EQ(drand48(), after);

    // Reseeding repeats the permutation.
    std::vector<uint16_t> again = ident;
    srand48(11);
    ks_shuffle(n, again.data());
    EXPECT_EQ(again, v);

    // Fewer than two elements consume no numbers.
    srand48(5);
    uint16_t one = 9;
    ks_shuffle(1, &one);
    ks_shuffle(0, &one);
    double first = drand48();
    srand48(5);
    EXPECT_EQ(drand48(), first);
    EXPECT_EQ(one, 9);
}

// An own generator draws what the process-wide one draws from a fresh
// (unseeded, all-zero) state, so the shuffles agree.
TEST(KSort, OwnGeneratorRepeatsAFreshDrand48)
{
    unsigned short zero[3] = {0, 0, 0};
    seed48(zero);
    ks_rand48 rng;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(rng.next(), drand48()) << "draw " << i;

    const size_t n = 700;
    std::vector<uint16_t> a(n), b(n);
    std::iota(a.begin(), a.end(), 0);
    b = a;
    seed48(zero);
    ks_rand48 own;
    ks_shuffle(n, a.data());
    ks_shuffle(n, b.data(), &own);
    EXPECT_EQ(a, b);
    EXPECT_EQ(own.next(), drand48());  // both took the same count of draws
}
