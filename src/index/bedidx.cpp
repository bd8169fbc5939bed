#include "index/bedidx.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <zlib.h>

#include "base/bits.h"
#include "base/khash.h"
#include "base/kseq.h"
#include "base/ksort.h"
#include "base/kstring.h"

namespace {

// Sequence name (owned copy) -> its regions.
using kh_reg_t = khash_map<kh_cstr_t, bed_reglist_t>;

kh_reg_t *as_table(void *h) { return static_cast<kh_reg_t *>(h); }
const kh_reg_t *as_table(const void *h) { return static_cast<const kh_reg_t *>(h); }

uint32_t reg_start(uint64_t r) { return static_cast<uint32_t>(r >> 32); }
uint32_t reg_end(uint64_t r) { return static_cast<uint32_t>(r); }

// Builds the window index of one sorted list; false when out of memory.
bool index_list(bed_reglist_t *p) {
    std::free(p->idx);
    p->idx = nullptr;
    p->m = 0;
    if (p->n == 0) return true;
    size_t cap = 0;
    int n_windows = 0;
    for (int i = 0; i < p->n; ++i) {
        const int beg = static_cast<int>(reg_start(p->a[i]) >> BED_LIDX_SHIFT);
        const int end = static_cast<int>(reg_end(p->a[i]) >> BED_LIDX_SHIFT);
        if (static_cast<size_t>(end) + 1 > cap) {
            const size_t new_cap = kroundup_pow2(static_cast<size_t>(end) + 1);
            auto *q = static_cast<int *>(std::realloc(p->idx, new_cap * sizeof(int)));
            if (!q) return false;
            for (size_t w = cap; w < new_cap; ++w) q[w] = -1;
            p->idx = q;
            cap = new_cap;
        }
        for (int w = beg; w <= end; ++w)
            if (p->idx[w] < 0) p->idx[w] = i;
        n_windows = end + 1;
    }
    // The last region in sorted order has the largest start, so any region
    // reaching further also touches its window: queries beyond it start there.
    p->m = n_windows;
    return true;
}

bool append_region(bed_reglist_t *p, uint64_t r) {
    if (p->n == p->m) {
        const int new_m = p->m ? p->m << 1 : 4;
        auto *q = static_cast<uint64_t *>(std::realloc(p->a, static_cast<size_t>(new_m) * sizeof(uint64_t)));
        if (!q) return false;
        p->a = q;
        p->m = new_m;
    }
    p->a[p->n++] = r;
    return true;
}

// The list of `name`, created empty under a copy of the name when new.
bed_reglist_t *list_of(kh_reg_t *h, const char *name) {
    khint_t k = kh_get(h, name);
    if (k != kh_end(h)) return &kh_val(h, k);
    char *copy = strdup(name);
    if (!copy) return nullptr;
    int ret;
    k = kh_put(h, copy, &ret);
    kh_val(h, k) = bed_reglist_t{0, 0, nullptr, nullptr};
    return &kh_val(h, k);
}

bool is_digit_token(const kstring_t &s) { return s.l > 0 && s.s[0] >= '0' && s.s[0] <= '9'; }

// The columns of one line that make a region; -1 where a column is absent.
struct BedLine {
    int64_t beg = -1, end = -1;
};

// Reads the columns after the name; `dret` is the byte that ended the name
// and on return the byte that ended the last token read.
BedLine read_coordinates(kstream_t *ks, kstring_t *str, int &dret) {
    BedLine line;
    if (dret == '\n' || dret == 0) return line;
    ks_getuntil(ks, KS_SEP_SPACE, str, &dret);
    if (is_digit_token(*str)) line.beg = std::strtoll(str->s, nullptr, 10);
    if (dret == '\n' || dret == 0) return line;
    ks_getuntil(ks, KS_SEP_SPACE, str, &dret);
    if (is_digit_token(*str)) {
        line.end = std::strtoll(str->s, nullptr, 10);
        if (line.end < line.beg) line.end = -1;
    }
    return line;
}

// Two-column lines give a 1-based position.
bool to_region(const BedLine &line, uint64_t *r) {
    int64_t start = line.beg, end = line.end;
    if (line.beg > 0 && line.end < 0) {
        start = line.beg - 1;
        end = line.beg;
    }
    if (start < 0 || end <= start || end > static_cast<int64_t>(UINT32_MAX)) return false;
    *r = static_cast<uint64_t>(start) << 32 | static_cast<uint64_t>(end);
    return true;
}

gzFile open_input(const char *fn) {
    if (std::strcmp(fn, "-") == 0) return gzdopen(dup(STDIN_FILENO), "rb");
    return gzopen(fn, "rb");
}

}  // namespace

void *bed_read(const char *fn) {
    if (!fn) return nullptr;
    errno = 0;
    gzFile fp = open_input(fn);
    if (!fp) {
        std::fprintf(stderr, "[bed_read] fail to open file '%s': %s\n", fn,
                     errno ? std::strerror(errno) : "not readable");
        return nullptr;
    }
    kstream_ptr ks(ks_init(fp, KS_BUFSIZE_BED));
    bed_ptr set(kh_init<kh_reg_t>());
    KString str;
    bool ok = ks && set;
    int dret = 0;
    while (ok && ks_getuntil(ks.get(), KS_SEP_SPACE, &str, &dret) >= 0) {
        bed_reglist_t *p = list_of(as_table(set.get()), str.ks.s);
        if (!p) {
            ok = false;
            break;
        }
        const BedLine line = read_coordinates(ks.get(), &str, dret);
        if (dret != '\n' && dret != 0) ks_getuntil(ks.get(), '\n', &str, &dret);
        uint64_t r;
        if (to_region(line, &r)) ok = append_region(p, r);
    }
    ks.reset();
    // The token reader ends at a read error as at the end of the input; a
    // set made from part of a file must not pass for the whole of it.
    int zerr = Z_OK;
    const char *zmsg = gzerror(fp, &zerr);
    const bool read_failed = zerr != Z_OK && zerr != Z_STREAM_END;
    if (read_failed)
        std::fprintf(stderr, "[bed_read] fail to read file '%s': %s\n", fn,
                     zerr == Z_ERRNO ? std::strerror(errno) : zmsg);
    gzclose(fp);
    if (read_failed) return nullptr;
    if (!ok) {
        std::fprintf(stderr, "[bed_read] out of memory while reading '%s'\n", fn);
        return nullptr;
    }
    bed_index(set.get());
    return set.release();
}

void bed_index(void *reg_hash) {
    kh_reg_t *h = as_table(reg_hash);
    if (!h) return;
    for (khint_t k = kh_begin(h); k < kh_end(h); ++k) {
        if (!kh_exist(h, k)) continue;
        bed_reglist_t *p = &kh_val(h, k);
        ks_introsort(static_cast<size_t>(p->n), p->a);
        if (!index_list(p)) {
            // Without an index every query scans the list from its start.
            std::free(p->idx);
            p->idx = nullptr;
            p->m = 0;
        }
    }
}

int bed_overlap(const void *reg_hash, const char *chr, int beg, int end) {
    const kh_reg_t *h = as_table(reg_hash);
    if (!h || !chr) return 0;
    const khint_t k = kh_get(h, chr);
    if (k == kh_end(h)) return 0;
    const bed_reglist_t *p = &kh_val(h, k);
    if (p->n == 0) return 0;
    int first = 0;
    if (p->idx && p->m > 0) {
        int w = beg < 0 ? 0 : beg >> BED_LIDX_SHIFT;
        if (w >= p->m) w = p->m - 1;
        first = p->idx[w];
        for (int j = w - 1; first < 0 && j >= 0; --j) first = p->idx[j];
        if (first < 0) first = 0;
    }
    for (int i = first; i < p->n; ++i) {
        if (static_cast<int64_t>(reg_start(p->a[i])) >= end) break;
        if (static_cast<int64_t>(reg_end(p->a[i])) > beg) return 1;
    }
    return 0;
}

void bed_destroy(void *reg_hash) {
    kh_reg_t *h = as_table(reg_hash);
    if (!h) return;
    for (khint_t k = kh_begin(h); k < kh_end(h); ++k) {
        if (!kh_exist(h, k)) continue;
        std::free(kh_val(h, k).a);
        std::free(kh_val(h, k).idx);
        std::free(const_cast<char *>(kh_key(h, k)));
    }
    kh_destroy(h);
}
