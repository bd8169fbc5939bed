// Parsing a record's text block into fields and FORMAT slots.
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/bits.h"
#include "bcf/bcf_internal.h"

namespace {

constexpr int kFieldStarts = 5;  // REF, ALT, FILTER, INFO, FORMAT

// Bytes per sample of a key's values; -1 for a key whose size the caller
// chose (it keeps the slot's len). g is the number of genotypes.
int64_t key_size(uint32_t key, int64_t g) {
    switch (key) {
    case bcf_fmt_key("PL"): return g;
    case bcf_fmt_key("GL"): return 4 * g;
    case bcf_fmt_key("DP"):
    case bcf_fmt_key("DV"):
    case bcf_fmt_key("HQ"): return 2;
    case bcf_fmt_key("GQ"):
    case bcf_fmt_key("GT"): return 1;
    case bcf_fmt_key("SP"): return 4;
    default: return -1;
    }
}

// Points ref..fmt at the five fields after ID; the number of field starts
// found (stopping at one too many), which must be kFieldStarts. A NUL
// starts a field unless it is the block's last byte; the fields are found
// with memchr, as most of a block is its INFO field.
int split_fields(bcf1_t *b) {
    char **starts[kFieldStarts] = {&b->ref, &b->alt, &b->flt, &b->info, &b->fmt};
    for (char **p : starts) *p = nullptr;
    if (b->l_str < 2) return 0;
    char *p = b->str;
    char *const last = b->str + b->l_str - 1;
    int n = 0;
    while (p < last) {
        auto *nul = static_cast<char *>(std::memchr(p, '\0', static_cast<size_t>(last - p)));
        if (!nul) break;
        if (n == kFieldStarts) return n + 1;
        p = nul + 1;
        *starts[n++] = p;
    }
    return n;
}

// The FORMAT field as a view that ends at its NUL or at the end of the
// block, whichever comes first.
std::string_view format_field(const bcf1_t *b) {
    const size_t room = static_cast<size_t>(b->str + b->l_str - b->fmt);
    return {b->fmt, strnlen(b->fmt, room)};
}

bool grow_slots(bcf1_t *b, int n) {
    if (n <= b->m_gi) return true;
    const uint64_t m = kroundup_pow2(static_cast<uint64_t>(n));
    if (m > INT_MAX) return false;
    auto *gi = static_cast<bcf_ginfo_t *>(std::realloc(b->gi, m * sizeof(bcf_ginfo_t)));
    if (!gi) return false;
    std::memset(gi + b->m_gi, 0, (m - static_cast<uint64_t>(b->m_gi)) * sizeof(bcf_ginfo_t));
    b->gi = gi;
    b->m_gi = static_cast<int>(m);
    return true;
}

// Each slot's len by the size table, for the record's n_smpl samples; -1
// (with a message) when a slot's values would not fit an int.
int size_slots(bcf1_t *b) {
    const int64_t g = static_cast<int64_t>(b->n_alleles) * (b->n_alleles + 1) / 2;
    for (int i = 0; i < b->n_gi; ++i) {
        bcf_ginfo_t &slot = b->gi[i];
        const int64_t len = key_size(slot.fmt, g);
        if (len < 0) continue;
        if (len * b->n_smpl > INT_MAX) {
            std::fprintf(stderr, "[bcf_sync] per-sample values of %lld bytes do not fit a record at %d:%d\n",
                         static_cast<long long>(len * b->n_smpl), b->tid, b->pos);
            return -1;
        }
        slot.len = static_cast<int>(len);
    }
    return 0;
}

// n_keys slots, or -1 after a message.
int set_slot_count(bcf1_t *b, int64_t n_keys) {
    if (n_keys > INT_MAX || !grow_slots(b, static_cast<int>(n_keys))) {
        std::fprintf(stderr, "[bcf_sync] too many FORMAT keys at %d:%d\n", b->tid, b->pos);
        return -1;
    }
    b->n_gi = static_cast<int>(n_keys);
    return 0;
}

// Each slot's data resized to its values for n_smpl samples.
int size_data(bcf1_t *b) {
    for (int i = 0; i < b->n_gi; ++i) {
        bcf_ginfo_t &slot = b->gi[i];
        const size_t bytes = static_cast<size_t>(slot.len) * static_cast<size_t>(b->n_smpl);
        if (bytes == 0) continue;
        auto *data = static_cast<uint8_t *>(std::realloc(slot.data, bytes));
        if (!data) {
            std::fprintf(stderr, "[bcf_sync] out of memory at %d:%d\n", b->tid, b->pos);
            return -1;
        }
        slot.data = data;
    }
    return 0;
}

}  // namespace

int bcf_sync_layout(bcf1_t *b) {
    assert(b->n_smpl >= 0);
    const int n_fields = split_fields(b);
    if (n_fields != kFieldStarts) {
        std::fprintf(stderr, "[%s] incorrect number of fields (%d != 5) at %d:%d\n", "bcf_sync", n_fields, b->tid,
                     b->pos);
        return -1;
    }
    b->n_alleles = 1;
    if (*b->alt) {
        b->n_alleles = 2;
        for (const char *p = b->alt; *p; ++p) b->n_alleles += *p == ',';
    }
    const std::string_view format = format_field(b);
    int64_t n_keys = 1;
    for (char c : format) n_keys += c == ':';
    if (set_slot_count(b, n_keys) != 0) return -1;
    size_t from = 0;
    for (int i = 0; i < b->n_gi; ++i) {
        const size_t colon = format.find(':', from);
        b->gi[i].fmt = bcf_fmt_key(format.substr(from, colon - from));
        from = colon + 1;
    }
    return size_slots(b);
}

int bcf_sync(bcf1_t *b) {
    if (bcf_sync_layout(b) != 0) return -1;
    return size_data(b);
}

int bcf_set_layout(bcf1_t *b, const bcf_text_layout &layout) {
    assert(b->n_smpl >= 0);
    char **starts[kFieldStarts] = {&b->ref, &b->alt, &b->flt, &b->info, &b->fmt};
    for (int i = 0; i < kFieldStarts; ++i) {
        assert(layout.starts[i] > 0 && layout.starts[i] < b->l_str && b->str[layout.starts[i] - 1] == '\0');
        *starts[i] = b->str + layout.starts[i];
    }
    b->n_alleles = layout.n_alleles;
    if (set_slot_count(b, layout.n_keys) != 0) return -1;
    for (int i = 0; i < b->n_gi; ++i) b->gi[i].fmt = layout.keys[i];
    if (size_slots(b) != 0) return -1;
    return size_data(b);
}
