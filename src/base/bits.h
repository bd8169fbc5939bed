// Size and byte helpers shared by the buffers and codecs.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// Smallest power of two >= x (1 for 0): every growing buffer takes this
// capacity, so appends are amortised constant time.
constexpr uint64_t kroundup_pow2(uint64_t x) { return x <= 1 ? 1 : std::bit_ceil(x); }

// Aux values follow their tag and type bytes at any offset, so they are
// read and written at possibly unaligned addresses, as are the words of the
// byte streams the file formats are made of.
template <typename T>
T load_unaligned(const void *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void store_unaligned(void *p, T v) {
    std::memcpy(p, &v, sizeof v);
}
