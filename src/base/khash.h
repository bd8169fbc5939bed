// Open-addressing hash tables (maps and sets) with double hashing over a
// fixed list of prime bucket counts. Walking a table visits buckets in index
// order, and that order shows in the output of the commands that walk one,
// so probing, growth and rehashing follow fixed rules.
//
// Each use names its instantiation with an alias:
//     using kh_s_t = khash_map<kh_cstr_t, int>;
//     kh_ptr<kh_s_t> h(kh_init<kh_s_t>());
//     int ret; khiter_t k = kh_put(h.get(), "chr1", &ret); kh_val(h.get(), k) = 0;
// String keys are pointers the table neither copies nor frees.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

using khint32_t = uint32_t;
using khint64_t = uint64_t;
using khint_t = khint32_t;
using khiter_t = khint_t;
using kh_cstr_t = const char *;

inline constexpr int kh_prime_count = 32;
inline constexpr khint32_t kh_prime_list[kh_prime_count] = {
    0u,         3u,         11u,        23u,        53u,        97u,        193u,       389u,
    769u,       1543u,      3079u,      6151u,      12289u,     24593u,     49157u,     98317u,
    196613u,    393241u,    786433u,    1572869u,   3145739u,   6291469u,   12582917u,  25165843u,
    50331653u,  100663319u, 201326611u, 402653189u, 805306457u, 1610612741u, 3221225473u, 4294967291u};
inline constexpr double kh_hash_upper = 0.77;

// Bytes are taken as signed, as plain char is on the platforms we build for.
inline khint_t kh_str_hash_func(const char *s)
{
    const signed char *p = reinterpret_cast<const signed char *>(s);
    khint_t h = static_cast<khint_t>(*p);
    if (h)
        for (++p; *p; ++p) h = (h << 5) - h + static_cast<khint_t>(*p);
    return h;
}
inline khint_t kh_int_hash_func(khint32_t key) { return key; }
inline khint_t kh_int64_hash_func(khint64_t key) { return static_cast<khint32_t>(key >> 33 ^ key ^ key << 11); }

// Hash and equality of a key type; specialise for other key types.
template <typename Key>
struct kh_key_traits;

template <>
struct kh_key_traits<khint32_t> {
    static khint_t hash(khint32_t k) { return kh_int_hash_func(k); }
    static bool equal(khint32_t a, khint32_t b) { return a == b; }
};
template <>
struct kh_key_traits<khint64_t> {
    static khint_t hash(khint64_t k) { return kh_int64_hash_func(k); }
    static bool equal(khint64_t a, khint64_t b) { return a == b; }
};
template <>
struct kh_key_traits<kh_cstr_t> {
    static khint_t hash(kh_cstr_t k) { return kh_str_hash_func(k); }
    static bool equal(kh_cstr_t a, kh_cstr_t b) { return std::strcmp(a, b) == 0; }
};

struct kh_no_value {};

template <typename Key, typename Val, bool IsMap, typename Traits = kh_key_traits<Key>>
struct khash_t {
    using key_type = Key;
    using val_type = Val;
    using traits = Traits;
    static constexpr bool is_map = IsMap;

    khint_t n_buckets, size, n_occupied, upper_bound;
    khint32_t *flags;
    Key *keys;
    Val *vals;  // null in sets
};

template <typename Key, typename Val, typename Traits = kh_key_traits<Key>>
using khash_map = khash_t<Key, Val, true, Traits>;
template <typename Key, typename Traits = kh_key_traits<Key>>
using khash_set = khash_t<Key, kh_no_value, false, Traits>;

namespace khash_detail {

// Two flag bits per bucket, 16 buckets per word: bit 1 = empty, bit 0 = deleted.
inline khint32_t bits(const khint32_t *f, khint_t i) { return f[i >> 4] >> ((i & 0xfU) << 1); }
inline bool is_empty(const khint32_t *f, khint_t i) { return bits(f, i) & 2; }
inline bool is_del(const khint32_t *f, khint_t i) { return bits(f, i) & 1; }
inline bool is_either(const khint32_t *f, khint_t i) { return bits(f, i) & 3; }
inline void set_del_true(khint32_t *f, khint_t i) { f[i >> 4] |= 1U << ((i & 0xfU) << 1); }
inline void set_empty_false(khint32_t *f, khint_t i) { f[i >> 4] &= ~(2U << ((i & 0xfU) << 1)); }
inline void set_both_false(khint32_t *f, khint_t i) { f[i >> 4] &= ~(3U << ((i & 0xfU) << 1)); }
inline size_t flag_words(khint_t n) { return (n >> 4) + 1; }

inline khint_t upper_bound_of(khint_t n) { return static_cast<khint_t>(n * kh_hash_upper + 0.5); }

// Arrays of trivially copyable elements grow with realloc; others are moved
// into a new array, which needs them default-constructible.
template <typename T>
T *resize_array(T *p, khint_t old_n, khint_t new_n)
{
    if constexpr (std::is_trivially_copyable_v<T>) {
        return static_cast<T *>(std::realloc(static_cast<void *>(p), sizeof(T) * new_n));
    } else {
        T *q = new T[new_n];
        khint_t keep = old_n < new_n ? old_n : new_n;
        for (khint_t i = 0; i < keep; ++i) q[i] = std::move(p[i]);
        delete[] p;
        return q;
    }
}

template <typename T>
void free_array(T *p)
{
    if constexpr (std::is_trivially_copyable_v<T>)
        std::free(static_cast<void *>(p));
    else
        delete[] p;
}

}  // namespace khash_detail

template <typename H>
H *kh_init()
{
    auto *h = static_cast<H *>(std::calloc(1, sizeof(H)));
    return h;
}

template <typename K, typename V, bool M, typename T>
void kh_destroy(khash_t<K, V, M, T> *h)
{
    if (!h) return;
    khash_detail::free_array(h->keys);
    if constexpr (M) khash_detail::free_array(h->vals);
    std::free(h->flags);
    std::free(h);
}

template <typename K, typename V, bool M, typename T>
void kh_clear(khash_t<K, V, M, T> *h)
{
    if (h && h->flags) {
        std::memset(h->flags, 0xaa, khash_detail::flag_words(h->n_buckets) * sizeof(khint32_t));
        h->size = h->n_occupied = 0;
    }
}

template <typename K, typename V, bool M, typename T>
khint_t kh_get(const khash_t<K, V, M, T> *h, const std::type_identity_t<K> &key)
{
    using namespace khash_detail;
    if (!h->n_buckets) return 0;
    khint_t k = T::hash(key);
    khint_t i = k % h->n_buckets;
    khint_t inc = 1 + k % (h->n_buckets - 1);
    khint_t last = i;
    while (!is_empty(h->flags, i) && (is_del(h->flags, i) || !T::equal(h->keys[i], key))) {
        if (i + inc >= h->n_buckets)
            i = i + inc - h->n_buckets;
        else
            i += inc;
        if (i == last) return h->n_buckets;
    }
    return is_either(h->flags, i) ? h->n_buckets : i;
}

template <typename K, typename V, bool M, typename T>
void kh_resize(khash_t<K, V, M, T> *h, khint_t new_n_buckets)
{
    using namespace khash_detail;
    {
        int t = kh_prime_count - 1;
        while (kh_prime_list[t] > new_n_buckets) --t;
        // Beyond the last prime there is nothing to grow to.
        new_n_buckets = t + 1 < kh_prime_count ? kh_prime_list[t + 1] : kh_prime_list[t];
    }
    if (h->size >= upper_bound_of(new_n_buckets)) return;

    const size_t nw = flag_words(new_n_buckets);
    auto *new_flags = static_cast<khint32_t *>(std::malloc(nw * sizeof(khint32_t)));
    std::memset(new_flags, 0xaa, nw * sizeof(khint32_t));
    if (h->n_buckets < new_n_buckets) {
        h->keys = resize_array(h->keys, h->n_buckets, new_n_buckets);
        if constexpr (M) h->vals = resize_array(h->vals, h->n_buckets, new_n_buckets);
    }
    // Rehash in place: each live entry is carried to its new bucket; when
    // that bucket still holds a live entry not yet moved, the two swap and
    // the displaced one is carried on.
    for (khint_t j = 0; j != h->n_buckets; ++j) {
        if (is_either(h->flags, j)) continue;
        K key = std::move(h->keys[j]);
        V val{};
        if constexpr (M) val = std::move(h->vals[j]);
        set_del_true(h->flags, j);
        for (;;) {
            khint_t k = T::hash(key);
            khint_t i = k % new_n_buckets;
            khint_t inc = 1 + k % (new_n_buckets - 1);
            while (!is_empty(new_flags, i)) {
                if (i + inc >= new_n_buckets)
                    i = i + inc - new_n_buckets;
                else
                    i += inc;
            }
            set_empty_false(new_flags, i);
            if (i < h->n_buckets && !is_either(h->flags, i)) {
                using std::swap;
                swap(h->keys[i], key);
                if constexpr (M) swap(h->vals[i], val);
                set_del_true(h->flags, i);
            } else {
                h->keys[i] = std::move(key);
                if constexpr (M) h->vals[i] = std::move(val);
                break;
            }
        }
    }
    if (h->n_buckets > new_n_buckets) {
        h->keys = resize_array(h->keys, h->n_buckets, new_n_buckets);
        if constexpr (M) h->vals = resize_array(h->vals, h->n_buckets, new_n_buckets);
    }
    std::free(h->flags);
    h->flags = new_flags;
    h->n_buckets = new_n_buckets;
    h->n_occupied = h->size;
    h->upper_bound = upper_bound_of(h->n_buckets);
}

// ret: 1 = took an empty bucket, 2 = reused a deleted bucket, 0 = the key
// was present (its value is left as it was).
template <typename K, typename V, bool M, typename T>
khint_t kh_put(khash_t<K, V, M, T> *h, const std::type_identity_t<K> &key, int *ret)
{
    using namespace khash_detail;
    if (h->n_occupied >= h->upper_bound) {
        // Mostly deleted buckets: rehash at the same size instead of growing.
        if (h->n_buckets > (h->size << 1))
            kh_resize(h, h->n_buckets - 1);
        else
            kh_resize(h, h->n_buckets + 1);
    }
    khint_t x, site;
    x = site = h->n_buckets;
    khint_t k = T::hash(key);
    khint_t i = k % h->n_buckets;
    if (is_empty(h->flags, i)) {
        x = i;
    } else {
        khint_t inc = 1 + k % (h->n_buckets - 1);
        khint_t last = i;
        while (!is_empty(h->flags, i) && (is_del(h->flags, i) || !T::equal(h->keys[i], key))) {
            if (is_del(h->flags, i)) site = i;
            if (i + inc >= h->n_buckets)
                i = i + inc - h->n_buckets;
            else
                i += inc;
            if (i == last) {
                x = site;
                break;
            }
        }
        if (x == h->n_buckets) {
            if (is_empty(h->flags, i) && site != h->n_buckets)
                x = site;
            else
                x = i;
        }
    }
    int r;
    if (is_empty(h->flags, x)) {
        h->keys[x] = key;
        set_both_false(h->flags, x);
        ++h->size;
        ++h->n_occupied;
        r = 1;
    } else if (is_del(h->flags, x)) {
        h->keys[x] = key;
        set_both_false(h->flags, x);
        ++h->size;
        r = 2;
    } else {
        r = 0;
    }
    if (ret) *ret = r;
    return x;
}

template <typename K, typename V, bool M, typename T>
void kh_del(khash_t<K, V, M, T> *h, khint_t x)
{
    using namespace khash_detail;
    if (x != h->n_buckets && !is_either(h->flags, x)) {
        set_del_true(h->flags, x);
        --h->size;
    }
}

template <typename K, typename V, bool M, typename T>
bool kh_exist(const khash_t<K, V, M, T> *h, khint_t x)
{
    return !khash_detail::is_either(h->flags, x);
}

template <typename K, typename V, bool M, typename T>
K &kh_key(khash_t<K, V, M, T> *h, khint_t x)
{
    return h->keys[x];
}
template <typename K, typename V, bool M, typename T>
const K &kh_key(const khash_t<K, V, M, T> *h, khint_t x)
{
    return h->keys[x];
}

template <typename K, typename V, typename T>
V &kh_val(khash_t<K, V, true, T> *h, khint_t x)
{
    return h->vals[x];
}
template <typename K, typename V, typename T>
const V &kh_val(const khash_t<K, V, true, T> *h, khint_t x)
{
    return h->vals[x];
}

template <typename H>
constexpr khint_t kh_begin(const H *) { return 0; }
template <typename H>
khint_t kh_end(const H *h) { return h->n_buckets; }
template <typename H>
khint_t kh_size(const H *h) { return h->size; }

struct kh_deleter {
    template <typename H>
    void operator()(H *h) const { kh_destroy(h); }
};
template <typename H>
using kh_ptr = std::unique_ptr<H, kh_deleter>;
