/*
 * Finds, reads, adds and removes the tagged entries at the tail of a BAM record. Lookup and
 * removal size entries with bam_aux_value_end, inside the range that bam_aux_section computes. The
 * value readers take the pointer bam_aux_get returns and check its type letter but no bounds, so
 * the entry must have been sized before. The editing functions change the bytes in place and keep
 * data_len and l_aux in step; as they may shift or move the data, entry pointers obtained earlier
 * have to be looked up again.
 */
#include "bam/bam_aux.h"

#include <cctype>
#include <cstring>

#include "base/bits.h"

namespace {

// Remaining bytes from p to end, 0 when p is already past it.
inline size_t room(const uint8_t *p, const uint8_t *end) { return p < end ? static_cast<size_t>(end - p) : 0; }

}  // namespace

const uint8_t *bam_aux_value_end(const uint8_t *type, const uint8_t *end) {
    if (room(type, end) < 1) return nullptr;
    const uint8_t *v = type + 1;
    const size_t avail = room(v, end);
    size_t need = 0;
    // Upper case without the locale's table: clearing bit 5 maps exactly
    // the two cases of each letter below onto one value.
    switch (*type & 0xdf) {
    case 'A': case 'C': need = 1; break;
    case 'S': need = 2; break;
    case 'I': case 'F': need = 4; break;
    case 'D': need = 8; break;
    case 'Z': case 'H': {
        const void *nul = std::memchr(v, 0, avail);
        if (!nul) return nullptr;
        return static_cast<const uint8_t *>(nul) + 1;
    }
    case 'B': {
        if (avail < 5) return nullptr;
        // The count follows the element type byte. The 64-bit sum cannot wrap: 0x40000000 elements
        // of 4 bytes need 4294967301 bytes, which 32 bits would cut to 5.
        const uint64_t n = load_unaligned<uint32_t>(v + 1);
        const uint64_t bytes = 5 + n * static_cast<uint64_t>(bam_aux_type2size(*v));
        if (bytes > avail) return nullptr;
        return v + bytes;
    }
    default: need = 0; break;
    }
    return need <= avail ? v + need : nullptr;
}

// The start comes from the core's lengths and the end from data_len; l_aux is not consulted.
bam_aux_range bam_aux_section(const bam1_t *b) {
    const int64_t off = bam1_aux_offset(&b->core);
    uint8_t *end = b->data + (b->data ? b->data_len : 0);
    if (!b->data || off < 0 || off > b->data_len) return {end, end};
    return {b->data + off, end};
}

// Returns the first match, so later duplicates are not seen. An entry that does not fit ends the
// search, even if the tag occurs after it.
uint8_t *bam_aux_get(const bam1_t *b, const char tag[2]) {
    const auto [begin, end] = bam_aux_section(b);
    const uint8_t *p = begin;
    while (room(p, end) >= 3) {
        const uint8_t *type = p + 2;
        const uint8_t *next = bam_aux_value_end(type, end);
        if (!next) return nullptr;
        if (p[0] == static_cast<uint8_t>(tag[0]) && p[1] == static_cast<uint8_t>(tag[1]))
            return const_cast<uint8_t *>(type);
        p = next;
    }
    return nullptr;
}

int32_t bam_aux2i(const uint8_t *s) {
    if (!s) return 0;
    switch (*s) {
    case 'c': return static_cast<int8_t>(s[1]);
    case 'C': return s[1];
    case 's': return load_unaligned<int16_t>(s + 1);
    case 'S': return load_unaligned<uint16_t>(s + 1);
    case 'i': return load_unaligned<int32_t>(s + 1);
    // Values above INT32_MAX come out negative: 4294967295 gives -1.
    case 'I': return static_cast<int32_t>(load_unaligned<uint32_t>(s + 1));
    default: return 0;
    }
}

// Integer types are not converted: they give 0, as a null pointer does.
float bam_aux2f(const uint8_t *s) {
    if (!s) return 0;
    if (*s == 'd') return static_cast<float>(load_unaligned<double>(s + 1));
    if (*s == 'f') return load_unaligned<float>(s + 1);
    return 0;
}

double bam_aux2d(const uint8_t *s) {
    if (!s) return 0;
    if (*s == 'd') return load_unaligned<double>(s + 1);
    if (*s == 'f') return load_unaligned<float>(s + 1);
    return 0;
}

char bam_aux2A(const uint8_t *s) {
    if (!s || *s != 'A') return 0;
    return static_cast<char>(s[1]);
}

// The string lies in the record itself, so it lasts only until the data is moved or edited.
char *bam_aux2Z(const uint8_t *s) {
    if (!s || (*s != 'Z' && *s != 'H')) return nullptr;
    return reinterpret_cast<char *>(const_cast<uint8_t *>(s + 1));
}

// The value is copied without a check against the type, so for Z and H len has to include the NUL.
// data must not point into b, whose buffer may move as it grows.
int bam_aux_append(bam1_t *b, const char tag[2], char type, int len, const uint8_t *data) {
    if (len < 0) return -1;
    const int64_t need = static_cast<int64_t>(b->data_len) + 3 + len;
    if (need > INT32_MAX || !bam_grow_data(b, need)) return -1;
    uint8_t *p = b->data + b->data_len;
    p[0] = static_cast<uint8_t>(tag[0]);
    p[1] = static_cast<uint8_t>(tag[1]);
    p[2] = static_cast<uint8_t>(type);
    if (len > 0) std::memcpy(p + 3, data, len);
    b->data_len += 3 + len;
    b->l_aux += 3 + len;
    return 0;
}

// A pointer outside the section leaves the record unchanged and still returns 0.
int bam_aux_del(bam1_t *b, uint8_t *s) {
    const auto [begin, end] = bam_aux_section(b);
    if (!s || s < begin + 2 || s >= end) return 0;
    uint8_t *entry = s - 2;
    // An entry cut short takes the rest of the section with it.
    const uint8_t *next = bam_aux_value_end(s, end);
    if (!next) next = end;
    const auto removed = static_cast<int>(next - entry);
    // The ranges can overlap, hence memmove: removing 6 bytes ahead of 10 shifts those 10 down by
    // 6.
    std::memmove(entry, next, static_cast<size_t>(end - next));
    b->data_len -= removed;
    b->l_aux -= removed;
    return 0;
}

// With s null or outside the section nothing is kept and the whole section goes.
int bam_aux_drop_other(bam1_t *b, uint8_t *s) {
    const auto [begin, end] = bam_aux_section(b);
    const auto old_len = static_cast<int>(end - begin);
    int kept = 0;
    if (s && s >= begin + 2 && s < end) {
        uint8_t *entry = s - 2;
        const uint8_t *next = bam_aux_value_end(s, end);
        if (!next) next = end;
        kept = static_cast<int>(next - entry);
        std::memmove(begin, entry, static_cast<size_t>(kept));
    }
    // For a section of 20 bytes and a kept entry of 6, data_len falls by 14 and l_aux becomes 6.
    b->data_len -= old_len - kept;
    b->l_aux = kept;
    return 0;
}
