// Decimal text of integers written straight into a buffer that already has
// room: the length is counted first, then the digits are filled in from the
// end two at a time from a table of the hundred pairs, so a number costs one
// division per two digits and no reversal.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace decimal {

inline constexpr char kPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Number of digits of v (1 for 0).
template <typename U>
inline int digits(U v) {
    static_assert(std::is_unsigned_v<U>);
    int n = 1;
    for (;;) {
        if (v < 10) return n;
        if (v < 100) return n + 1;
        if (v < 1000) return n + 2;
        if (v < 10000) return n + 3;
        v /= 10000;
        n += 4;
    }
}

// Writes the n = digits(v) digits of v at p; returns p + n.
template <typename U>
inline char *put_digits(char *p, U v, int n) {
    static_assert(std::is_unsigned_v<U>);
    char *e = p + n;
    while (v >= 100) {
        const unsigned r = static_cast<unsigned>(v % 100);
        v /= 100;
        e -= 2;
        std::memcpy(e, kPairs + 2 * r, 2);
    }
    if (v >= 10) {
        std::memcpy(e - 2, kPairs + 2 * v, 2);
    } else {
        e[-1] = static_cast<char>('0' + v);
    }
    return p + n;
}

// The magnitude of a signed value as its unsigned type; the most negative
// value has one, as unsigned arithmetic wraps.
template <typename T>
inline std::make_unsigned_t<T> magnitude(T v) {
    using U = std::make_unsigned_t<T>;
    return v < 0 ? static_cast<U>(0 - static_cast<U>(v)) : static_cast<U>(v);
}

// Room an integer of type T needs at most: its digits and a sign.
template <typename T>
inline constexpr int max_width = std::numeric_limits<std::make_unsigned_t<T>>::digits10 + 2;

// Writes v (with "-" when negative) at p; returns the end.
template <typename T>
inline char *put(char *p, T v) {
    if constexpr (std::is_signed_v<T>) {
        const auto u = magnitude(v);
        if (v < 0) *p++ = '-';
        return put_digits(p, u, digits(u));
    } else {
        return put_digits(p, v, digits(v));
    }
}

// The text printf's "%f" gives a float v (promoted to double) with six
// decimals, when 0 <= v < 2^20 and v is not negative zero: the exact binary
// value times 10^6, rounded to the nearest integer with ties to even (as
// printf rounds), as digits with the point before the last six. Writes at
// most 14 characters at p and returns the end, or returns null (nothing
// written) for any other v, which the caller hands to printf.
inline char *put_fixed6(char *p, float v) {
    if (!(v >= 0.0f) || v >= 1048576.0f || std::signbit(v)) return nullptr;
    // Shares of a total are mostly none or all of it.
    if (v == 0.0f || v == 1.0f) {
        std::memcpy(p, v == 0.0f ? "0.000000" : "1.000000", 8);
        return p + 8;
    }
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int biased = static_cast<int>(bits >> 23);
    uint64_t m = bits & 0x7fffff;
    int e;  // v = m * 2^e
    if (biased == 0) {
        e = -149;
    } else {
        m |= 0x800000;
        e = biased - 150;
    }
    // m * 10^6 < 2^44; v < 2^20, so e < -3 unless m is small enough.
    uint64_t n;
    if (e >= 0) {
        n = (m * 1000000u) << e;
    } else if (-e >= 46) {
        n = 0;  // below half a millionth
    } else {
        const uint64_t scaled = m * 1000000u;
        const int sh = -e;
        n = scaled >> sh;
        const uint64_t rest = scaled & ((uint64_t{1} << sh) - 1), half = uint64_t{1} << (sh - 1);
        if (rest > half || (rest == half && (n & 1))) ++n;
    }
    // n < 2^40, so the whole part and the six decimals fit 32 bits.
    const auto whole = static_cast<uint32_t>(n / 1000000u);
    const auto frac = static_cast<uint32_t>(n % 1000000u);
    p = put_digits(p, whole, digits(whole));
    *p++ = '.';
    // The decimals as three pairs, each independent of the others.
    std::memcpy(p, kPairs + 2 * (frac / 10000), 2);
    std::memcpy(p + 2, kPairs + 2 * (frac / 100 % 100), 2);
    std::memcpy(p + 4, kPairs + 2 * (frac % 100), 2);
    return p + 6;
}

}  // namespace decimal
