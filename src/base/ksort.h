// In-place array sorts, parameterised by element type and less-than. The
// unstable sorts are deterministic, and the order they leave equal elements
// in shows in output, so the pivot choice, partition and fallbacks are
// fixed rules rather than whatever the standard library happens to do.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

template <typename T>
struct ks_isort_stack_t {
    T *left, *right;
    int depth;
};

namespace ksort_detail {

// Each element moves left past every greater predecessor (shifting them
// right by one, which places every element where adjacent swaps would).
template <typename T, typename Less>
void insertsort(T *s, T *t, Less &lt)
{
    for (T *i = s + 1; i < t; ++i) {
        if (!lt(*i, *(i - 1))) continue;
        T moving = std::move(*i);
        T *j = i;
        do {
            *j = std::move(*(j - 1));
            --j;
        } while (j > s && lt(moving, *(j - 1)));
        *j = std::move(moving);
    }
}

}  // namespace ksort_detail

template <typename T, typename Less = std::less<T>>
void ks_combsort(size_t n, T a[], Less lt = Less{})
{
    const double shrink_factor = 1.2473309501039786540366528676643;
    bool do_swap;
    size_t gap = n;
    do {
        if (gap > 2) {
            gap = static_cast<size_t>(gap / shrink_factor);
            if (gap == 9 || gap == 10) gap = 11;
        }
        do_swap = false;
        for (size_t i = 0; i + gap < n; ++i) {
            if (lt(a[i + gap], a[i])) {
                std::swap(a[i], a[i + gap]);
                do_swap = true;
            }
        }
    } while (do_swap || gap > 2);
    if (gap != 1) ksort_detail::insertsort(a, a + n, lt);
}

template <typename T, typename Less = std::less<T>>
void ks_introsort(size_t n, T a[], Less lt = Less{})
{
    if (n < 1) return;
    if (n == 2) {
        if (lt(a[1], a[0])) std::swap(a[0], a[1]);
        return;
    }
    int d;
    for (d = 2; (size_t{1} << d) < n; ++d) {
    }
    // Every push is the larger part of a range and the walk goes on with
    // the smaller one, so the stack never holds more entries than there are
    // halvings of n: a fixed array does, and a sort allocates nothing.
    std::array<ks_isort_stack_t<T>, 2 * 8 * sizeof(size_t) + 2> stack;
    ks_isort_stack_t<T> *top = stack.data();
    T *s = a, *t = a + (n - 1);
    d <<= 1;
    for (;;) {
        if (s < t) {
            if (--d == 0) {
                ks_combsort(static_cast<size_t>(t - s + 1), s, lt);
                t = s;
                continue;
            }
            T *i = s, *j = t, *k = i + ((j - i) >> 1) + 1;
            if (lt(*k, *i)) {
                if (lt(*k, *j)) k = j;
            } else {
                k = lt(*j, *i) ? i : j;
            }
            T rp = *k;
            if (k != t) std::swap(*k, *t);
            for (;;) {
                do ++i;
                while (lt(*i, rp));
                do --j;
                while (i <= j && lt(rp, *j));
                if (j <= i) break;
                std::swap(*i, *j);
            }
            std::swap(*i, *t);
            if (i - s > t - i) {
                if (i - s > 16) {
                    assert(top < stack.data() + stack.size());
                    *top++ = {s, i - 1, d};
                }
                s = t - i > 16 ? i + 1 : t;
            } else {
                if (t - i > 16) {
                    assert(top < stack.data() + stack.size());
                    *top++ = {i + 1, t, d};
                }
                t = i - s > 16 ? i - 1 : s;
            }
        } else {
            if (top == stack.data()) {
                ksort_detail::insertsort(a, a + n, lt);
                return;
            }
            --top;
            s = top->left;
            t = top->right;
            d = top->depth;
        }
    }
}

// Stable: of two equal elements the one from the left run is taken first.
// temp is scratch of n elements, or null to use a private one.
template <typename T, typename Less = std::less<T>>
int ks_mergesort(size_t n, T array[], T temp[], Less lt = Less{})
{
    std::unique_ptr<T[]> own;
    if (!temp && n > 0) {
        own.reset(new T[n]);
        temp = own.get();
    }
    T *a2[2] = {array, temp};
    int curr = 0;
    for (int shift = 0; (size_t{1} << shift) < n; ++shift) {
        T *a = a2[curr], *b = a2[1 - curr];
        if (shift == 0) {
            size_t i = 0;
            for (; i + 1 < n; i += 2) {
                if (lt(a[i + 1], a[i])) {
                    b[i] = a[i + 1];
                    b[i + 1] = a[i];
                } else {
                    b[i] = a[i];
                    b[i + 1] = a[i + 1];
                }
            }
            if (i < n) b[i] = a[i];
        } else {
            const size_t step = size_t{1} << shift;
            for (size_t i = 0; i < n; i += step << 1) {
                size_t ea, eb;
                if (n < i + step) {
                    // A lone partial run is copied as it is.
                    ea = n;
                    eb = n;
                } else {
                    ea = i + step;
                    eb = n < i + (step << 1) ? n : i + (step << 1);
                }
                size_t j = i, k = ea, p = i;
                while (j < ea && k < eb) {
                    if (lt(a[k], a[j]))
                        b[p++] = a[k++];
                    else
                        b[p++] = a[j++];
                }
                while (j < ea) b[p++] = a[j++];
                while (k < eb) b[p++] = a[k++];
            }
        }
        curr = 1 - curr;
    }
    if (curr == 1)
        for (size_t i = 0; i < n; ++i) array[i] = temp[i];
    return 0;
}

// Sifts l[i] down within the first n elements of a max-heap.
template <typename T, typename Less = std::less<T>>
void ks_heapadjust(size_t i, size_t n, T l[], Less lt = Less{})
{
    size_t k = i;
    T tmp = l[i];
    while ((k = (k << 1) + 1) < n) {
        if (k != n - 1 && lt(l[k], l[k + 1])) ++k;
        if (lt(l[k], tmp)) break;
        l[i] = l[k];
        i = k;
    }
    l[i] = tmp;
}

template <typename T, typename Less = std::less<T>>
void ks_heapmake(size_t n, T l[], Less lt = Less{})
{
    for (size_t i = n >> 1; i-- > 0;) ks_heapadjust(i, n, l, lt);
}

// Fisher-Yates from the end with the process-wide drand48 generator; runs
// that never seed it repeat the same permutation.
template <typename T>
void ks_shuffle(size_t n, T a[])
{
    for (size_t i = n; i > 1; --i) {
        size_t j = static_cast<size_t>(drand48() * static_cast<double>(i));
        std::swap(a[j], a[i - 1]);
    }
}

// The generator of drand48 with a state of its own: x' = (a x + c) mod 2^48,
// each draw x' / 2^48. A fresh one gives the numbers an unseeded drand48
// gives a fresh process, so a caller that owns one draws what it drew from
// the process-wide generator when it was the only one drawing, and several
// threads may each draw from their own.
struct ks_rand48 {
    uint64_t x = 0;
    double next()
    {
        x = (0x5DEECE66Dull * x + 0xB) & ((uint64_t{1} << 48) - 1);
        return static_cast<double>(x) / 281474976710656.0;  // exact: x has 48 bits
    }
};

// The same shuffle drawing from rng.
template <typename T>
void ks_shuffle(size_t n, T a[], ks_rand48 *rng)
{
    for (size_t i = n; i > 1; --i) {
        size_t j = static_cast<size_t>(rng->next() * static_cast<double>(i));
        std::swap(a[j], a[i - 1]);
    }
}
