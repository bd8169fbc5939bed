// A combined call as a BCF record: the text block (ID, REF, ALT, FILTER,
// INFO, FORMAT) and the per-sample values.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/decimal.h"
#include "base/kstring.h"
#include "pileup/bam2bcf.h"
#include "pileup/kfunc.h"

namespace {

// The reference bases [from, to] that exist.
void put_ref(const char *ref, int ref_len, int from, int to, kstring_t *s) {
    // Clamping drops positions outside the reference, so an allele near its end is cut short; a
    // range wholly outside writes nothing.
    from = std::max(from, 0);
    to = std::min(to, ref_len - 1);
    if (from <= to) kputsn(ref + from, to - from + 1, s);
}

int32_t offset(const kstring_t &s) { return static_cast<int32_t>(s.l); }

// REF and ALT, their starts and the number of alleles in the layout.
void put_snp_alleles(const bcf_call_t *bc, kstring_t *s, bcf_text_layout *layout) {
    layout->starts[0] = offset(*s);
    kputc("ACGTN"[bc->ori_ref], s);
    kputc('\0', s);
    layout->starts[1] = offset(*s);
    layout->n_alleles = 1;
    for (int i = 1; i < 5 && bc->a[i] >= 0; ++i) {
        if (i > 1) kputc(',', s);
        kputc(i == bc->unseen ? 'X' : "ACGT"[bc->a[i] & 3], s);
        ++layout->n_alleles;
    }
    kputc('\0', s);
}

// Each allele is the base before the indel and the indelreg bases after
// it, with the indel applied.
void put_indel_alleles(int pos, const bcf_call_t *bc, const bcf_callaux_t *bca, const char *ref, int ref_len,
                       kstring_t *s) {
    const int reg = bca->indelreg;
    put_ref(ref, ref_len, pos, pos + reg, s);
    kputc('\0', s);
    for (int i = 1; i < 4 && bc->a[i] >= 0; ++i) {
        if (i > 1) kputc(',', s);
        put_ref(ref, ref_len, pos, pos, s);
        const int slot = bc->a[i];
        const int type = bca->indel_types[slot];
        if (type < 0) {
            // Resumes after the deleted bases: with pos 100, reg 5 and type -2, REF covers 100 to
            // 105 and this allele is base 100 followed by 103 to 105.
            put_ref(ref, ref_len, pos + 1 - type, pos + reg, s);
        } else if (type != B2B_INDEL_NULL) {
            for (int k = 0; k < type; ++k) {
                // inscns is one flat array with maxins codes per indel type, so slot 2 with maxins
                // 4 starts at index 8.
                const int code = bca->inscns[slot * bca->maxins + k];
                kputc(code >= 0 && code < 4 ? "ACGT"[code] : 'N', s);
            }
            put_ref(ref, ref_len, pos + 1, pos + reg, s);
        }
    }
    kputc('\0', s);
}

// Room for the numbers of the INFO field that every call has: "DP=" and
// ori_depth, ";I16=" and 16 comma-separated values, ";QS=" and 4 "%f"
// values (47 characters at most for a float), and a spare byte.
constexpr size_t kNumbersRoom = 3 + 10 + 5 + 16 * 11 + 4 + 4 * 48 + 1;

char *put_text(char *p, const char *text, size_t n) {
    std::memcpy(p, text, n);
    return p + n;
}

// "%f" of v, without printf where the digits can be had exactly.
char *put_fixed6(char *p, float v) {
    if (char *end = decimal::put_fixed6(p, v)) return end;
    return p + std::snprintf(p, 48, "%f", v);
}

// DP, I16 and QS, written into the room made for them; returns the end.
char *put_numbers(const bcf_call_t *bc, char *p) {
    p = put_text(p, "DP=", 3);
    p = decimal::put(p, bc->ori_depth);
    p = put_text(p, ";I16=", 5);
    for (int i = 0; i < 16; ++i) {
        if (i) *p++ = ',';
        p = decimal::put(p, bc->anno[i]);
    }
    p = put_text(p, ";QS=", 4);
    for (int i = 0; i < 4; ++i) {
        if (i) *p++ = ',';
        p = put_fixed6(p, bc->qsum[i]);
    }
    return p;
}

// False when the string cannot grow.
bool put_info(const bcf_call_t *bc, const bcf_callaux_t *bca, kstring_t *s) {
    if (bc->ori_ref < 0) ksprintf(s, "INDEL;IS=%d,%f;", bca->max_support, bca->max_frac);
    if (ks_resize(s, s->l + kNumbersRoom) != 0) return false;
    s->l = static_cast<size_t>(put_numbers(bc, s->s + s->l) - s->s);
    s->s[s->l] = '\0';
    if (bc->vdb != -1) ksprintf(s, ";VDB=%e", bc->vdb);
    if (bc->read_pos_bias != -1) ksprintf(s, ";RPB=%e", bc->read_pos_bias);
    kputc('\0', s);
    return true;
}

// "PL" and the keys fmt_flag asks for, with the field's NUL; the keys
// packed into keys (room for four), their number returned.
int put_format(int fmt_flag, kstring_t *s, uint32_t *keys) {
    static constexpr struct {
        int bit;
        const char *text;
    } kOthers[] = {{B2B_FMT_DP, ":DP"}, {B2B_FMT_DV, ":DV"}, {B2B_FMT_SP, ":SP"}};
    kputsn("PL", 2, s);
    keys[0] = bcf_fmt_key("PL");
    int n = 1;
    for (const auto &k : kOthers) {
        if (!(fmt_flag & k.bit)) continue;
        kputsn(k.text, 3, s);
        keys[n++] = bcf_fmt_key(k.text + 1);
    }
    kputc('\0', s);
    return n;
}

// Phred-scaled strand bias: Fisher's two-sided P of ref/alt by strand,
// 0 when any margin is below 2.
int32_t strand_bias(const bcf_callret1_t &r) {
    const unsigned *a = r.anno;
    if (a[0] + a[1] < 2 || a[2] + a[3] < 2 || a[0] + a[2] < 2 || a[1] + a[3] < 2) return 0;
    double left, right, two;
    kt_fisher_exact(static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(a[2]),
                    static_cast<int>(a[3]), &left, &right, &two);
    // Catches a P that underflowed to zero, and NaN too, before the logarithm is taken.
    if (!(two > 0)) return 255;
    // 4.343 is about 10/ln 10, and 0.499 makes the later truncation round: P = 0.01 gives 20.499,
    // stored as 20.
    const double q = -4.343 * std::log(two) + 0.499;
    return q >= 255 ? 255 : static_cast<int32_t>(q);
}

// Clamps to 16 bits, so 70000 is stored as 65535; memcpy puts no alignment demand on the target.
void put_u16(uint8_t *at, int v) {
    const uint16_t x = static_cast<uint16_t>(std::min(std::max(v, 0), 65535));
    std::memcpy(at, &x, sizeof x);
}

void fill_sample_values(bcf1_t *b, const bcf_callret1_t *bcr, int n) {
    // Starts at 1 because slot 0 is PL, which the caller copies itself.
    for (int k = 1; k < b->n_gi; ++k) {
        bcf_ginfo_t &slot = b->gi[k];
        for (int i = 0; i < n; ++i) {
            uint8_t *at = slot.data + static_cast<size_t>(i) * static_cast<size_t>(slot.len);
            if (slot.fmt == bcf_fmt_key("DP")) {
                put_u16(at, bcr[i].depth);
            } else if (slot.fmt == bcf_fmt_key("DV")) {
                put_u16(at, bcr[i].n_supp);
            } else if (slot.fmt == bcf_fmt_key("SP")) {
                const int32_t sp = strand_bias(bcr[i]);
                std::memcpy(at, &sp, sizeof sp);
            }
        }
    }
}

}  // namespace

int bcf_call2bcf(int tid, int pos, const bcf_call_t *bc, bcf1_t *b, const bcf_callret1_t *bcr, int fmt_flag,
                 const bcf_callaux_t *bca, const char *ref, int ref_len) {
    const bool is_indel = bc->ori_ref < 0;
    if (is_indel && (!bca || !ref || pos < 0 || pos >= ref_len)) return -1;
    b->tid = tid;
    b->pos = pos;
    b->qual = 0;
    b->n_smpl = bc->n;

    // The layout of the block as it is written, which spares the parse of
    // bcf_sync for a SNP. An indel's alleles are reference text, which might
    // hold anything: its block is parsed like any other.
    uint32_t keys[4];
    bcf_text_layout layout{{}, 1, 0, keys};
    kstring_t s{0, static_cast<size_t>(b->m_str), b->str};
    kputc('\0', &s);  // no ID
    if (is_indel)
        put_indel_alleles(pos, bc, bca, ref, ref_len, &s);
    else
        put_snp_alleles(bc, &s, &layout);
    layout.starts[2] = offset(s);
    kputc('\0', &s);  // no FILTER
    layout.starts[3] = offset(s);
    const bool info = put_info(bc, bca, &s);
    const bool per_sample = fmt_flag && bcr;
    layout.starts[4] = offset(s);
    if (info) layout.n_keys = put_format(per_sample ? fmt_flag : 0, &s, keys);
    b->str = s.s;
    b->l_str = static_cast<int32_t>(s.l);
    b->m_str = static_cast<int32_t>(s.m);
    if (!info) return -1;

    if ((is_indel ? bcf_sync(b) : bcf_set_layout(b, layout)) < 0) return -1;
    assert(b->n_alleles == bc->n_alleles);
    const bcf_ginfo_t &pl = b->gi[0];
    if (bc->n > 0) std::memcpy(pl.data, bc->PL, static_cast<size_t>(pl.len) * static_cast<size_t>(bc->n));
    if (per_sample) fill_sample_values(b, bcr, bc->n);
    return 0;
}
