#include "base/khash.h"

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kh_u32set_t = khash_set<khint32_t>;
using kh_u64map_t = khash_map<khint64_t, int>;
using kh_strmap_t = khash_map<kh_cstr_t, int>;

template <typename H>
std::vector<typename H::key_type> keys_in_order(const H *h)
{
    std::vector<typename H::key_type> out;
    for (khiter_t k = kh_begin(h); k != kh_end(h); ++k)
        if (kh_exist(h, k)) out.push_back(kh_key(h, k));
    return out;
}

template <typename H>
khiter_t put(H *h, typename H::key_type key, int expect_ret)
{
    int ret = -1;
    khiter_t k = kh_put(h, key, &ret);
    EXPECT_EQ(ret, expect_ret) << "key " << key;
    return k;
}

}  // namespace

TEST(KHash, HashFunctions)
{
    EXPECT_EQ(kh_str_hash_func(""), 0u);
    EXPECT_EQ(kh_str_hash_func("a"), 97u);
    EXPECT_EQ(kh_str_hash_func("ab"), 97u * 31 + 98);
    EXPECT_EQ(kh_str_hash_func("abc"), (97u * 31 + 98) * 31 + 99);
    // Bytes are signed: 0xff counts as -1.
    EXPECT_EQ(kh_str_hash_func("\xff"), 0xffffffffu);
    EXPECT_EQ(kh_str_hash_func("\xff" "a"), 66u);
    EXPECT_EQ(kh_int_hash_func(12345u), 12345u);
    EXPECT_EQ(kh_int64_hash_func(1), 2049u);
    EXPECT_EQ(kh_int64_hash_func(uint64_t{1} << 33), 1u);
    EXPECT_EQ(kh_int64_hash_func(uint64_t{1} << 32), 0u);
    EXPECT_EQ(kh_int64_hash_func(0x80000000u), 0x80000000u);
}

TEST(KHash, EmptyTableLookup)
{
    kh_ptr<kh_strmap_t> h(kh_init<kh_strmap_t>());
    EXPECT_EQ(h->n_buckets, 0u);
    EXPECT_EQ(kh_get(h.get(), "chr1"), 0u);
    EXPECT_EQ(kh_get(h.get(), "chr1"), kh_end(h.get()));
    kh_clear(h.get());
    EXPECT_EQ(kh_size(h.get()), 0u);
    kh_destroy(static_cast<kh_strmap_t *>(nullptr));
}

// Worked out from the probing rules with hash(key) = key:
//   put 24: first insert resizes 0 -> 3 buckets (upper bound 2); 24 % 3 = 0.
//   put 5:  5 % 3 = 2.                        table: [24, -, 5]
//   put 1:  n_occupied 2 >= upper bound 2, 3 > 2 * 2 is false, so grow to the
//           prime after 3, i.e. 11 (upper bound 8). Rehash: bucket 0 carries 24
//           to 24 % 11 = 2, where old bucket 2 still holds 5: they swap, and 5
//           goes on to 5 % 11 = 5. Then 1 % 11 = 1.
//   put 13: 13 % 11 = 2 is taken; step 1 + 13 % 10 = 4 -> bucket 6.
//   put 68: 68 % 11 = 2 is taken; step 1 + 68 % 10 = 9 -> 11 wraps to 0.
//   Walk order: 68, 1, 24, 5, 13.
TEST(KHash, IterationOrderFollowsProbingAndRehash)
{
    kh_ptr<kh_u32set_t> h(kh_init<kh_u32set_t>());
    EXPECT_EQ(put(h.get(), 24, 1), 0u);
    EXPECT_EQ(h->n_buckets, 3u);
    EXPECT_EQ(h->upper_bound, 2u);
    EXPECT_EQ(put(h.get(), 5, 1), 2u);
    EXPECT_EQ(keys_in_order(h.get()), (std::vector<khint32_t>{24, 5}));

    EXPECT_EQ(put(h.get(), 1, 1), 1u);
    EXPECT_EQ(h->n_buckets, 11u);
    EXPECT_EQ(h->upper_bound, 8u);
    EXPECT_EQ(kh_get(h.get(), 24), 2u);
    EXPECT_EQ(kh_get(h.get(), 5), 5u);

    EXPECT_EQ(put(h.get(), 13, 1), 6u);
    EXPECT_EQ(put(h.get(), 68, 1), 0u);
    EXPECT_EQ(keys_in_order(h.get()), (std::vector<khint32_t>{68, 1, 24, 5, 13}));
    EXPECT_EQ(kh_size(h.get()), 5u);
    EXPECT_EQ(h->n_occupied, 5u);
    // A key on the same probe path that is absent.
    EXPECT_EQ(kh_get(h.get(), 79), kh_end(h.get()));
}

TEST(KHash, PutExistingAndReuseOfDeletedBucket)
{
    kh_ptr<kh_u32set_t> h(kh_init<kh_u32set_t>());
    khiter_t k = put(h.get(), 5, 1);
    EXPECT_EQ(put(h.get(), 5, 0), k);
    EXPECT_EQ(kh_size(h.get()), 1u);

    kh_del(h.get(), k);
    EXPECT_EQ(kh_size(h.get()), 1u - 1u);
    EXPECT_EQ(h->n_occupied, 1u);
    EXPECT_EQ(kh_get(h.get(), 5), kh_end(h.get()));
    kh_del(h.get(), k);  // already deleted: no effect
    kh_del(h.get(), kh_end(h.get()));
    EXPECT_EQ(kh_size(h.get()), 0u);

    // 5 % 3 = 2 is deleted; the probe (step 2) reaches empty bucket 1 and
    // then takes the deleted bucket it passed.
    EXPECT_EQ(put(h.get(), 5, 2), k);
    EXPECT_EQ(kh_size(h.get()), 1u);
    EXPECT_EQ(h->n_occupied, 1u);
    EXPECT_EQ(kh_get(h.get(), 5), k);
}

// X31 hashes "a" 97, "b" 98, "c" 99. In 3 buckets: a -> 1, b -> 2. The third
// put grows to 11 buckets: a -> 97 % 11 = 9, b -> 98 % 11 = 10, then
// c -> 99 % 11 = 0. Walk order: c, a, b.
TEST(KHash, StringSetOrder)
{
    using kh_name_t = khash_set<kh_cstr_t>;
    kh_ptr<kh_name_t> h(kh_init<kh_name_t>());
    put(h.get(), "a", 1);
    put(h.get(), "b", 1);
    EXPECT_EQ(keys_in_order(h.get()), (std::vector<kh_cstr_t>{"a", "b"}));
    put(h.get(), "c", 1);
    std::vector<std::string> got;
    for (kh_cstr_t k : keys_in_order(h.get())) got.emplace_back(k);
    EXPECT_EQ(got, (std::vector<std::string>{"c", "a", "b"}));
}

// Keys 2, 13, 24 all start at bucket 2 of 11. Building: 2 -> bucket 2 and
// 13 -> bucket 1 of 3; the third put rehashes to 11, carrying 13 to bucket 2,
// which displaces 2 onto its probe (step 1 + 2 % 10 = 3) to bucket 5; 24 then
// probes 2 -> 7 (step 5). Key 134 has the same start and step as 24.
TEST(KHash, ProbeSkipsDeletedBucketsAndReusesTheLastOneSeen)
{
    kh_ptr<kh_u32set_t> h(kh_init<kh_u32set_t>());
    put(h.get(), 2, 1);
    put(h.get(), 13, 1);
    put(h.get(), 24, 1);
    ASSERT_EQ(h->n_buckets, 11u);
    EXPECT_EQ(kh_get(h.get(), 13), 2u);
    EXPECT_EQ(kh_get(h.get(), 2), 5u);
    EXPECT_EQ(kh_get(h.get(), 24), 7u);

    kh_del(h.get(), 2);
    kh_del(h.get(), 7);
    // 2 is found past the deleted bucket 2, not inserted a second time.
    EXPECT_EQ(put(h.get(), 2, 0), 5u);
    // 134 passes deleted 2, deleted 7, stops at empty 1, and takes 7.
    EXPECT_EQ(put(h.get(), 134, 2), 7u);
    EXPECT_EQ(kh_get(h.get(), 134), 7u);
    EXPECT_EQ(kh_get(h.get(), 24), kh_end(h.get()));
    EXPECT_EQ(kh_size(h.get()), 2u);
    EXPECT_EQ(h->n_occupied, 3u);
}

TEST(KHash, ManyDeletesRehashAtSameSize)
{
    kh_ptr<kh_u32set_t> h(kh_init<kh_u32set_t>());
    for (khint32_t key = 0; key < 8; ++key) put(h.get(), key * 7, 1);
    ASSERT_EQ(h->n_buckets, 11u);
    ASSERT_EQ(h->n_occupied, h->upper_bound);
    for (khint32_t key = 0; key < 6; ++key) kh_del(h.get(), kh_get(h.get(), key * 7));
    EXPECT_EQ(kh_size(h.get()), 2u);
    EXPECT_EQ(h->n_occupied, 8u);

    put(h.get(), 100, 1);
    EXPECT_EQ(h->n_buckets, 11u) << "mostly deleted: same prime, not the next one";
    EXPECT_EQ(h->n_occupied, 3u);
    EXPECT_EQ(kh_size(h.get()), 3u);
    for (khint32_t key : {42u, 49u, 100u}) EXPECT_NE(kh_get(h.get(), key), kh_end(h.get())) << key;
    for (khint32_t key = 0; key < 6; ++key) EXPECT_EQ(kh_get(h.get(), key * 7), kh_end(h.get())) << key;
}

TEST(KHash, ResizeChoosesNextPrime)
{
    const std::pair<khint_t, khint_t> cases[] = {{0, 3}, {1, 3}, {2, 3}, {3, 11}, {10, 11}, {11, 23}, {100, 193},
                                                 {12289, 24593}};
    for (auto [n, want] : cases) {
        kh_u32set_t h{};
        kh_resize(&h, n);
        EXPECT_EQ(h.n_buckets, want) << n;
        EXPECT_EQ(h.upper_bound, static_cast<khint_t>(want * 0.77 + 0.5));
        std::free(h.flags);
        std::free(h.keys);
    }
}

TEST(KHash, ResizeRefusedWhenEntriesWouldNotFitAndShrinkKeepsEntries)
{
    kh_ptr<kh_u64map_t> h(kh_init<kh_u64map_t>());
    for (int i = 0; i < 3; ++i) kh_val(h.get(), put(h.get(), 1000 + i, 1)) = i;
    ASSERT_EQ(h->n_buckets, 11u);
    kh_resize(h.get(), 0);  // 3 buckets hold at most 2
    EXPECT_EQ(h->n_buckets, 11u);

    kh_resize(h.get(), 11);
    EXPECT_EQ(h->n_buckets, 23u);
    kh_del(h.get(), kh_get(h.get(), 1000));
    kh_del(h.get(), kh_get(h.get(), 1002));
    kh_resize(h.get(), 0);
    EXPECT_EQ(h->n_buckets, 3u);
    EXPECT_EQ(kh_size(h.get()), 1u);
    khiter_t k = kh_get(h.get(), 1001);
    ASSERT_NE(k, kh_end(h.get()));
    EXPECT_EQ(kh_val(h.get(), k), 1);
    EXPECT_EQ(kh_get(h.get(), 1000), kh_end(h.get()));
}

TEST(KHash, StringKeysAreComparedByContentAndNotCopied)
{
    kh_ptr<kh_strmap_t> h(kh_init<kh_strmap_t>());
    std::string a = "chr1", b = "chr2";
    khiter_t k = put(h.get(), a.c_str(), 1);
    kh_val(h.get(), k) = 10;
    kh_val(h.get(), put(h.get(), b.c_str(), 1)) = 20;
    EXPECT_EQ(kh_key(h.get(), k), a.c_str());
    std::string probe = "chr1";
    EXPECT_EQ(kh_get(h.get(), probe.c_str()), k);
    // This put grows the table (third insert attempt), so look the bucket up again.
    k = put(h.get(), probe.c_str(), 0);
    EXPECT_EQ(kh_key(h.get(), k), a.c_str()) << "a present key is not replaced";
    EXPECT_EQ(kh_val(h.get(), k), 10);
    EXPECT_EQ(kh_size(h.get()), 2u);
    EXPECT_EQ(kh_val(h.get(), kh_get(h.get(), "chr2")), 20);
    EXPECT_EQ(kh_get(h.get(), "chr3"), kh_end(h.get()));
    EXPECT_EQ(kh_get(h.get(), ""), kh_end(h.get()));
}

TEST(KHash, ClearKeepsStorage)
{
    kh_ptr<kh_u32set_t> h(kh_init<kh_u32set_t>());
    for (khint32_t i = 0; i < 50; ++i) put(h.get(), i, 1);
    khint_t nb = h->n_buckets;
    kh_clear(h.get());
    EXPECT_EQ(h->n_buckets, nb);
    EXPECT_EQ(kh_size(h.get()), 0u);
    EXPECT_EQ(h->n_occupied, 0u);
    EXPECT_TRUE(keys_in_order(h.get()).empty());
    EXPECT_EQ(kh_get(h.get(), 3), kh_end(h.get()));
    put(h.get(), 3, 1);
    EXPECT_EQ(h->n_buckets, nb);
}

TEST(KHash, RandomOperationsMatchStdMap)
{
    kh_ptr<kh_u64map_t> h(kh_init<kh_u64map_t>());
    std::map<uint64_t, int> ref;
    std::mt19937_64 rng(7);
    for (int step = 0; step < 60000; ++step) {
        uint64_t key = rng() % 3000 * 0x9e3779b97f4a7c15ULL;
        int op = static_cast<int>(rng() % 3);
        if (op < 2) {
            int ret;
            khiter_t k = kh_put(h.get(), key, &ret);
            ASSERT_EQ(ret == 0, ref.count(key) == 1);
            if (ret) kh_val(h.get(), k) = step;
            ref.emplace(key, step);
            ASSERT_EQ(kh_key(h.get(), k), key);
        } else {
            khiter_t k = kh_get(h.get(), key);
            ASSERT_EQ(k != kh_end(h.get()), ref.count(key) == 1);
            kh_del(h.get(), k);
            ref.erase(key);
        }
        ASSERT_EQ(kh_size(h.get()), ref.size());
        ASSERT_LE(h->n_occupied, h->upper_bound);
    }
    std::map<uint64_t, int> walked;
    for (khiter_t k = kh_begin(h.get()); k != kh_end(h.get()); ++k)
        if (kh_exist(h.get(), k)) walked.emplace(kh_key(h.get(), k), kh_val(h.get(), k));
    EXPECT_EQ(walked, ref);
}

TEST(KHash, NonTrivialValuesSurviveRehash)
{
    using kh_names_t = khash_map<khint32_t, std::string>;
    kh_ptr<kh_names_t> h(kh_init<kh_names_t>());
    for (khint32_t i = 0; i < 500; ++i) kh_val(h.get(), put(h.get(), i, 1)) = "value " + std::to_string(i);
    for (khint32_t i = 0; i < 500; i += 2) kh_del(h.get(), kh_get(h.get(), i));
    ASSERT_EQ(h->n_buckets, 769u);
    kh_resize(h.get(), 300);  // 250 entries fit under 389 * 0.77
    EXPECT_EQ(h->n_buckets, 389u);
    for (khint32_t i = 1; i < 500; i += 2) {
        khiter_t k = kh_get(h.get(), i);
        ASSERT_NE(k, kh_end(h.get()));
        EXPECT_EQ(kh_val(h.get(), k), "value " + std::to_string(i));
    }
}
