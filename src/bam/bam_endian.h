// Byte-order helpers. BAM files are little-endian; records and headers are
// kept in host order in memory, so a big-endian host converts at the edges.
#pragma once

#include <cstdint>
#include <cstring>

struct bam1_core_t;

inline bool bam_host_is_big_endian() {
    const uint32_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 0;
}

inline uint16_t bam_swap_endian_2(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t bam_swap_endian_4(uint32_t v) {
    v = ((v & 0x0000FFFFU) << 16) | (v >> 16);
    return ((v & 0x00FF00FFU) << 8) | ((v & 0xFF00FF00U) >> 8);
}
inline uint64_t bam_swap_endian_8(uint64_t v) {
    return static_cast<uint64_t>(bam_swap_endian_4(static_cast<uint32_t>(v))) << 32 |
           bam_swap_endian_4(static_cast<uint32_t>(v >> 32));
}

// Reverses n bytes in place; p need not be aligned.
inline void bam_swap_bytes(uint8_t *p, int n) {
    for (int i = 0, j = n - 1; i < j; ++i, --j) {
        const uint8_t t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

// Converts the variable part of a record (CIGAR words and multi-byte aux
// values) between host and file order by reversing bytes. Its callers only
// use it on big-endian hosts. `to_host` is true when converting file order
// to host order (a B array's count must then be reversed before it is
// used) and false for the other direction (used, then reversed). Never
// touches bytes outside data[0, data_len); a malformed aux section ends
// the walk.
void bam_swap_data(const bam1_core_t *c, int data_len, uint8_t *data, bool to_host);
