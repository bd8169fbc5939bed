// The text pileup: per column the reference name, position and base, then
// per input the depth, the read bases and the qualities (and, on request,
// mapping qualities and read positions). Lines are built in place in the
// caller's buffer: room for the widest rendering of an input is reserved
// once, then every character is stored through a pointer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/decimal.h"
#include "commands/mpileup/mpileup.h"

namespace {

inline char quality_char(int q) { return static_cast<char>(q + 33 < 126 ? q + 33 : 126); }

inline char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
inline char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

inline char *put_uint(char *p, unsigned v) { return decimal::put_digits(p, v, decimal::digits(v)); }

// The character of a read base, per reference base (4-bit code, or none),
// strand and read base: '.' or ',' for a stored '=' and for the reference
// base itself, else the letter, lower case on the reverse strand.
struct base_chars_t {
    char c[17][2][16];
    base_chars_t() {
        for (int ref = -1; ref < 16; ++ref)
            for (int rev = 0; rev < 2; ++rev)
                for (int code = 0; code < 16; ++code) {
                    const char letter = bam_nt16_rev_table[code];
                    const bool same = code == 0 || code == ref;
                    c[ref + 1][rev][code] = same ? (rev ? ',' : '.') : rev ? to_lower(letter) : letter;
                }
    }
};
const base_chars_t g_base_chars;

struct column_ctx {
    int pos;
    const mplp_ref_t *ref;
    const char (*chars)[16];  // [strand][read base] for this column's reference base
    int min_baseQ;
};

// The bases of an entry that starts or ends a read or carries an indel
// (the others are a single character).
char *put_entry_bases(char *p, const bam_pileup1_t &e, const column_ctx &col, const uint8_t *seq) {
    const bam1_t *b = e.b;
    const bool rev = bam1_strand(b);
    if (e.is_head) {
        *p++ = '^';
        *p++ = quality_char(static_cast<int>(b->core.qual));
    }
    if (!e.is_del) *p++ = col.chars[rev][bam1_seqi(seq, e.qpos)];
    else *p++ = e.is_refskip ? (rev ? '<' : '>') : '*';
    if (e.indel > 0) {
        *p++ = '+';
        p = put_uint(p, static_cast<unsigned>(e.indel));
        for (int j = 1; j <= e.indel; ++j) {
            const char c = bam_nt16_rev_table[bam1_seqi(seq, e.qpos + j)];
            *p++ = rev ? to_lower(c) : c;
        }
    } else if (e.indel < 0) {
        *p++ = '-';
        p = put_uint(p, static_cast<unsigned>(-e.indel));
        for (int j = 1; j <= -e.indel; ++j) {
            const char c = col.ref->base(col.pos + j);
            *p++ = rev ? to_lower(c) : to_upper(c);
        }
    }
    if (e.is_tail) *p++ = '$';
    return p;
}

// Room for an entry's rendering beside the letters of its indel: "^q", a
// base, the indel's sign and length, "$", a quality, a mapping quality and
// a position with its comma.
constexpr size_t kEntryRoom = 32;

// Appends one input's fields in one pass over its entries: the bases go
// straight into the line, after room for the widest depth, and the
// qualities into quals, both only for entries that pass the base-quality
// test. False when memory runs out.
bool put_input(kstring_t *s, const bam_pileup1_t *plp, int n, const column_ctx &col, int flag, char *quals) {
    size_t room_end = s->l + 64 + static_cast<size_t>(n) * kEntryRoom;
    if (ks_resize(s, room_end) < 0) return false;
    char *p = s->s + s->l;
    *p++ = '\t';
    if (n == 0) {
        *p++ = '0', *p++ = '\t', *p++ = '*', *p++ = '\t', *p++ = '*';
        if (flag & MPLP_PRINT_MAPQ) *p++ = '\t', *p++ = '*';
        if (flag & MPLP_PRINT_POS) *p++ = '\t', *p++ = '*';
        s->l = static_cast<size_t>(p - s->s);
        return true;
    }
    const int width_room = decimal::digits(static_cast<unsigned>(n));
    const size_t depth_at = static_cast<size_t>(p - s->s);
    const size_t bases_at = depth_at + static_cast<size_t>(width_room) + 1;
    char *b = s->s + bases_at, *q = quals;
    for (int j = 0; j < n; ++j) {
        const bam_pileup1_t &e = plp[j];
        const bam1_t *rec = e.b;
        const int32_t l_qseq = rec->core.l_qseq;
        const uint8_t *seq = bam1_seq(rec);
        // A deletion at the very end of a read (CIGAR ending in D) takes
        // the quality of the read's last base.
        const int bq = seq[(l_qseq + 1) / 2 + (e.qpos < l_qseq ? e.qpos : l_qseq - 1)];
        if (bq < col.min_baseQ) continue;
        *q++ = quality_char(bq);
        if (!e.is_head && !e.is_del && !e.is_tail && e.indel == 0) {
            *b++ = col.chars[bam1_strand(rec)][bam1_seqi(seq, e.qpos)];
            continue;
        }
        if (e.indel) {  // its letters need room of their own
            const size_t at = static_cast<size_t>(b - s->s);
            room_end += static_cast<size_t>(std::abs(e.indel));
            if (ks_resize(s, room_end) < 0) return false;
            b = s->s + at;
        }
        b = put_entry_bases(b, e, col, seq);
    }
    const unsigned depth = static_cast<unsigned>(q - quals);
    const int width = decimal::digits(depth);
    p = put_uint(s->s + depth_at, depth);
    *p++ = '\t';
    const size_t l_bases = static_cast<size_t>(b - (s->s + bases_at));
    if (width < width_room) std::memmove(p, s->s + bases_at, l_bases);
    p += l_bases;
    *p++ = '\t';
    std::memcpy(p, quals, depth);
    p += depth;
    // These two list every entry, also those below the base quality.
    if (flag & MPLP_PRINT_MAPQ) {
        *p++ = '\t';
        for (int j = 0; j < n; ++j) *p++ = quality_char(static_cast<int>(plp[j].b->core.qual));
    }
    if (flag & MPLP_PRINT_POS) {
        *p++ = '\t';
        for (int j = 0; j < n; ++j) {
            if (j) *p++ = ',';
            p = put_uint(p, static_cast<unsigned>(plp[j].qpos + 1));
        }
    }
    s->l = static_cast<size_t>(p - s->s);
    return true;
}

}  // namespace

bool mplp_text_column(kstring_t *s, std::vector<char> *quals, const mplp_conf_t *conf, const char *ref_name, int pos,
                      const mplp_ref_t &ref, int n, const int *n_plp, const bam_pileup1_t *const *plp) {
    const char ref_base = ref.base(pos);
    const int ref_code = ref.seq ? bam_nt16_table[static_cast<unsigned char>(ref_base)] : -1;
    const column_ctx col{pos, &ref, g_base_chars.c[ref_code + 1], conf->min_baseQ};
    const size_t l_name = std::strlen(ref_name);
    if (ks_resize(s, s->l + l_name + 16) < 0) return false;
    char *p = s->s + s->l;
    std::memcpy(p, ref_name, l_name);
    p += l_name;
    *p++ = '\t';
    p = put_uint(p, static_cast<unsigned>(pos + 1));
    *p++ = '\t';
    *p++ = ref_base;
    s->l = static_cast<size_t>(p - s->s);
    for (int i = 0; i < n; ++i) {
        if (quals->size() < static_cast<size_t>(n_plp[i])) quals->resize(static_cast<size_t>(n_plp[i]) * 2);
        if (!put_input(s, plp[i], n_plp[i], col, conf->flag, quals->data())) return false;
    }
    kputc('\n', s);
    return true;
}
