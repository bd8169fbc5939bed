#include "bam/sam_format.h"

#include <array>
#include <cstring>

#include "base/bits.h"
#include "base/decimal.h"

#include "bam/bam_aux.h"

const char bam_flag2char_table[16] = {'p', 'P', 'u', 'U', 'r', 'R', '1', '2', 's', 'f', 'd', 0, 0, 0, 0, 0};

namespace {

// Every append reports failure as a negative value; `ok` collects them so
// the field code reads as a plain sequence.
struct LineWriter {
    kstring_t *s;
    bool ok = true;

    void c(int ch) { ok &= kputc(static_cast<unsigned char>(ch), s) >= 0; }
    void str(const char *p) { ok &= kputs(p, s) >= 0; }
    void w(int v) { ok &= kputw(v, s) >= 0; }
    void uw(unsigned v) { ok &= kputuw(v, s) >= 0; }
    void l(long v) { ok &= kputl(v, s) >= 0; }
    void g(double v) { ok &= ksprintf(s, "%g", v) >= 0; }
    void lg(double v) { ok &= ksprintf(s, "%lg", v) >= 0; }
    void hex(unsigned v) { ok &= ksprintf(s, "0x%x", v) >= 0; }
};

// The fields before the sequence are written through a raw pointer into
// room reserved once per line: a capacity check per character or number
// costs more than the digits themselves.
size_t ref_width(const bam_header_t *header, int32_t tid) {
    if (tid < 0) return 1;
    if (header && tid < header->n_targets) return std::strlen(header->target_name[tid]);
    return decimal::max_width<int32_t>;
}

char *put_ref(char *p, const bam_header_t *header, int32_t tid) {
    if (tid < 0) {
        *p++ = '*';
    } else if (header && tid < header->n_targets) {
        const char *name = header->target_name[tid];
        const size_t n = std::strlen(name);
        std::memcpy(p, name, n);
        p += n;
    } else {
        p = decimal::put(p, tid);
    }
    return p;
}

char *put_flag(char *p, unsigned flag, int of) {
    if (of == BAM_OFHEX) {
        static constexpr char hex[] = "0123456789abcdef";
        *p++ = '0';
        *p++ = 'x';
        int n = 1;
        while (n < 8 && (flag >> (4 * n)) != 0) ++n;
        for (int k = n - 1; k >= 0; --k) *p++ = hex[(flag >> (4 * k)) & 0xf];
    } else if (of == BAM_OFSTR) {
        for (int bit = 0; bit < 16; ++bit)
            if ((flag >> bit & 1) && bam_flag2char_table[bit]) *p++ = bam_flag2char_table[bit];
    } else {
        p = decimal::put(p, flag);
    }
    return p;
}

// Room for the flag in any rendering: "0x" and eight hex digits at most.
constexpr size_t FLAG_WIDTH = 10;
// An operation: its length and its letter.
constexpr size_t CIGAR_OP_WIDTH = decimal::max_width<uint32_t> + 1;

char *put_cigar(char *p, const bam1_t *b) {
    if (b->core.n_cigar == 0) {
        *p++ = '*';
        return p;
    }
    // The CIGAR follows the name, so its words are not aligned.
    const auto *c = reinterpret_cast<const uint8_t *>(bam1_cigar(b));
    for (unsigned k = 0; k < b->core.n_cigar; ++k) {
        const uint32_t op = load_unaligned<uint32_t>(c + 4 * k);
        p = decimal::put(p, bam_cigar_oplen(op));
        *p++ = bam_cigar_op(op) < 10 ? BAM_CIGAR_STR[bam_cigar_op(op)] : '?';
    }
    return p;
}

// The two letters of every byte of packed 4-bit bases.
std::array<std::array<char, 2>, 256> base_pairs() {
    std::array<std::array<char, 2>, 256> t{};
    for (int v = 0; v < 256; ++v) t[v] = {bam_nt16_rev_table[v >> 4], bam_nt16_rev_table[v & 0xf]};
    return t;
}

// Phred values plus 33, eight at a time. Each byte wraps on its own, as
// adding to one char would: the low seven bits are added without letting a
// carry out of any byte, then the top bit is put back by xor.
void put_qual(char *p, const uint8_t *qual, int n) {
    constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7full, add = 0x2121212121212121ull;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        std::memcpy(&x, qual + i, 8);
        const uint64_t y = ((x & low7) + add) ^ (x & ~low7);
        std::memcpy(p + i, &y, 8);
    }
    for (; i < n; ++i) p[i] = static_cast<char>(qual[i] + 33);
}

// Room for the sequence, the tab and the qualities.
size_t seq_qual_width(const bam1_t *b) { return b->core.l_qseq <= 0 ? 3 : 2 * static_cast<size_t>(b->core.l_qseq) + 1; }

char *put_seq_qual(char *p, const bam1_t *b) {
    const int n = b->core.l_qseq;
    if (n <= 0) {
        std::memcpy(p, "*\t*", 3);
        return p + 3;
    }
    const uint8_t *seq = bam1_seq(b);
    const uint8_t *qual = bam1_qual(b);
    // Two bases per packed byte, then the odd one.
    static const auto pairs = base_pairs();
    for (int i = 0; i < n / 2; ++i, p += 2) std::memcpy(p, pairs[seq[i]].data(), 2);
    if (n & 1) *p++ = bam_nt16_rev_table[bam1_seqi(seq, n - 1)];
    *p++ = '\t';
    if (qual[0] == 0xff) {
        *p++ = '*';
    } else {
        put_qual(p, qual, n);
        p += n;
    }
    return p;
}

void put_int_element(LineWriter &out, char subtype, const uint8_t *v) {
    switch (subtype) {
    case 'c': out.w(static_cast<int8_t>(*v)); break;
    case 'C': out.w(*v); break;
    case 's': out.w(load_unaligned<int16_t>(v)); break;
    case 'S': out.w(load_unaligned<uint16_t>(v)); break;
    case 'i': out.w(load_unaligned<int32_t>(v)); break;
    case 'I': out.uw(load_unaligned<uint32_t>(v)); break;
    case 'f': out.g(load_unaligned<float>(v)); break;
    }
}

bool is_array_subtype(char t) { return t && std::strchr("cCsSiIf", t); }

// Writes one entry's "TG:T:value"; false when the entry has no text (an
// unknown type or array subtype), which ends the aux fields of the line.
bool put_aux_entry(LineWriter &out, const uint8_t *tag) {
    const char type = static_cast<char>(tag[2]);
    const uint8_t *v = tag + 3;
    switch (type) {
    case 'A': case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
    case 'f': case 'd': case 'Z': case 'H': break;
    case 'B': if (!is_array_subtype(static_cast<char>(*v))) return false; break;
    default: return false;
    }
    // The common entries (text and integers) go straight into reserved room.
    const bool text = type == 'Z' || type == 'H';
    const bool integer = !text && std::strchr("cCsSiI", type) != nullptr;
    if (text || integer) {
        const size_t n = text ? std::strlen(reinterpret_cast<const char *>(v)) : 0;
        kstring_t *s = out.s;
        if (ks_resize(s, s->l + 6 + (text ? n : decimal::max_width<int64_t>) + 1) < 0) {
            out.ok = false;
            return true;
        }
        char *p = s->s + s->l;
        *p++ = '\t';
        *p++ = static_cast<char>(tag[0]);
        *p++ = static_cast<char>(tag[1]);
        *p++ = ':';
        *p++ = text ? type : 'i';
        *p++ = ':';
        if (text) {
            std::memcpy(p, v, n);
            p += n;
        } else {
            switch (type) {
            case 'c': p = decimal::put(p, static_cast<int>(static_cast<int8_t>(*v))); break;
            case 'C': p = decimal::put(p, static_cast<int>(*v)); break;
            case 's': p = decimal::put(p, static_cast<int>(load_unaligned<int16_t>(v))); break;
            case 'S': p = decimal::put(p, static_cast<int>(load_unaligned<uint16_t>(v))); break;
            case 'i': p = decimal::put(p, load_unaligned<int32_t>(v)); break;
            case 'I': p = decimal::put(p, load_unaligned<uint32_t>(v)); break;
            }
        }
        *p = 0;
        s->l = static_cast<size_t>(p - s->s);
        return true;
    }
    out.c('\t');
    out.c(tag[0]);
    out.c(tag[1]);
    out.c(':');
    switch (type) {
    case 'A': out.str("A:"); out.c(*v); break;
    case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
        out.str("i:");
        put_int_element(out, type, v);
        break;
    case 'f': out.str("f:"); out.g(load_unaligned<float>(v)); break;
    case 'd': out.str("d:"); out.lg(load_unaligned<double>(v)); break;
    case 'Z': out.str("Z:"); out.str(reinterpret_cast<const char *>(v)); break;
    case 'H': out.str("H:"); out.str(reinterpret_cast<const char *>(v)); break;
    case 'B': {
        const char sub = static_cast<char>(*v);
        const uint32_t n = load_unaligned<uint32_t>(v + 1);
        const int width = bam_aux_type2size(sub);
        out.str("B:");
        out.c(sub);
        for (uint32_t k = 0; k < n; ++k) {
            out.c(',');
            put_int_element(out, sub, v + 5 + static_cast<size_t>(k) * width);
        }
        break;
    }
    }
    return true;
}

void put_aux(LineWriter &out, const bam1_t *b) {
    const auto [begin, end] = bam_aux_section(b);
    const uint8_t *p = begin;
    while (p < end && end - p >= 3) {
        const uint8_t *next = bam_aux_value_end(p + 2, end);
        if (!next || !put_aux_entry(out, p)) break;
        p = next;
    }
}

}  // namespace

int bam_format1_append(const bam_header_t *header, const bam1_t *b, int of, kstring_t *str) {
    const bam1_core_t &c = b->core;
    const size_t start = str->l;
    const size_t name = c.l_qname > 0 ? static_cast<size_t>(c.l_qname) - 1 : 0;
    const size_t mate = c.mtid < 0 || c.mtid == c.tid ? 1 : ref_width(header, c.mtid);
    const size_t cigar = c.n_cigar == 0 ? 1 : c.n_cigar * CIGAR_OP_WIDTH;
    // Ten tabs, the name, flag, references, two positions, quality, CIGAR,
    // insert size, sequence and qualities, and the NUL.
    const size_t width = 10 + name + FLAG_WIDTH + ref_width(header, c.tid) + 2 * decimal::max_width<long> + 3 +
                         cigar + mate + decimal::max_width<int32_t> + seq_qual_width(b) + 1;
    if (ks_resize(str, start + width) < 0) {
        if (str->s && str->m) str->s[start] = 0;
        return -1;
    }
    char *p = str->s + start;
    std::memcpy(p, bam1_qname(b), name);
    p += name;
    *p++ = '\t';
    p = put_flag(p, c.flag, of);
    *p++ = '\t';
    p = put_ref(p, header, c.tid);
    *p++ = '\t';
    p = decimal::put(p, static_cast<long>(c.pos) + 1);
    *p++ = '\t';
    p = decimal::put(p, static_cast<unsigned>(c.qual));
    *p++ = '\t';
    p = put_cigar(p, b);
    *p++ = '\t';
    if (c.mtid < 0) *p++ = '*';
    else if (c.mtid == c.tid) *p++ = '=';
    else p = put_ref(p, header, c.mtid);
    *p++ = '\t';
    p = decimal::put(p, static_cast<long>(c.mpos) + 1);
    *p++ = '\t';
    p = decimal::put(p, c.isize);
    *p++ = '\t';
    p = put_seq_qual(p, b);
    *p = 0;
    str->l = static_cast<size_t>(p - str->s);
    LineWriter out{str};
    put_aux(out, b);
    return out.ok ? static_cast<int>(str->l - start) : -1;
}

int bam_format1_ks(const bam_header_t *header, const bam1_t *b, int of, kstring_t *str) {
    str->l = 0;
    return bam_format1_append(header, b, of, str);
}

char *bam_format1_core(const bam_header_t *header, const bam1_t *b, int of) {
    kstring_t str{0, 0, nullptr};
    if (bam_format1_ks(header, b, of, &str) < 0) {
        std::free(str.s);
        return nullptr;
    }
    return str.s;
}

char *bam_format1(const bam_header_t *header, const bam1_t *b) { return bam_format1_core(header, b, BAM_OFDEC); }
