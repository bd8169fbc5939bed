// VCF 4.2 text of the records that mpileup -g writes: the same fields, with
// every INFO and FORMAT key declared, the unseen allele as the symbolic
// allele <X>, and no value that is not a finite number.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/decimal.h"
#include "commands/mpileup/mpileup.h"

namespace {

// Descriptions hold no commas: some readers split on them even when quoted.
const char kDefinitions[] =
    "##ALT=<ID=X,Description=\"An allele not seen in any read\">\n"
    "##INFO=<ID=INDEL,Number=0,Type=Flag,Description=\"The record is an indel\">\n"
    "##INFO=<ID=IS,Number=2,Type=Float,Description=\"Most reads of one sample supporting an indel and the fraction of "
    "that sample's reads they make\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Raw read depth\">\n"
    "##INFO=<ID=I16,Number=16,Type=Float,Description=\"Reads of the reference and of the other alleles by strand "
    "then sum and sum of squares of base quality and of mapping quality and of the distance to the nearer read end for "
    "each\">\n"
    "##INFO=<ID=QS,Number=4,Type=Float,Description=\"Share of the quality sum of each allele in allele order\">\n"
    "##INFO=<ID=VDB,Number=1,Type=Float,Description=\"Variant distance bias: density of the mean distance of the "
    "other alleles from the read ends\">\n"
    "##INFO=<ID=RPB,Number=1,Type=Float,Description=\"Read position bias: rank-sum z of the read positions of the "
    "other alleles against the reference\">\n"
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred-scaled genotype likelihoods\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Bases of the sample that passed the filters\">\n"
    "##FORMAT=<ID=DV,Number=1,Type=Integer,Description=\"Bases of the sample that differ from the reference\">\n"
    "##FORMAT=<ID=SP,Number=1,Type=Integer,Description=\"Phred-scaled strand bias P value\">\n";

// A field of a synced record: it ends at the NUL before the next field.
std::string_view field(const char *start, const char *next) {
    return {start, static_cast<size_t>(next - start - 1)};
}

char *put_text(char *p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// The unseen allele becomes <X>; no allele at all, ".". Writes at most
// 3 * alt.size() + 1 characters at p; returns the end.
char *put_alt(char *p, std::string_view alt) {
    if (alt.empty()) {
        *p++ = '.';
        return p;
    }
    for (size_t from = 0;;) {
        const size_t comma = alt.find(',', from);
        const std::string_view allele = alt.substr(from, comma - from);
        p = put_text(p, allele == "X" ? "<X>" : allele);
        if (comma == std::string_view::npos) return p;
        *p++ = ',';
        from = comma + 1;
    }
}

// The INFO entries whose values are all finite numbers: a NaN or an
// infinity, printed as "nan" or "inf", is left out with its key, since no
// Float can hold it. A field without any 'n' has every entry finite, which
// spares the look into each. Writes at most info.size() + 1 characters at
// p; returns the end.
char *put_info(char *p, std::string_view info) {
    const bool any_n = info.find('n') != std::string_view::npos;
    char *const start = p;
    for (size_t from = 0; from < info.size();) {
        const size_t semi = std::min(info.find(';', from), info.size());
        const std::string_view entry = info.substr(from, semi - from);
        const size_t eq = entry.find('=');
        const bool finite = !any_n || eq == std::string_view::npos || entry.find('n', eq) == std::string_view::npos;
        if (!entry.empty() && finite) {
            if (p > start) *p++ = ';';
            p = put_text(p, entry);
        }
        from = semi + 1;
    }
    if (p == start) *p++ = '.';
    return p;
}

// Characters one sample's value of a slot takes at most.
size_t value_width(const bcf_ginfo_t &g, int n_alleles) {
    if (g.fmt == bcf_fmt_key("PL")) return static_cast<size_t>(n_alleles * (n_alleles + 1) / 2) * 4;
    if (g.len == 2) return 5;
    if (g.len == 4) return 11;
    return 1;
}

// One sample's value of one FORMAT slot, written at p (which has room for
// value_width): PL's bytes, DP's and DV's 16-bit and SP's 32-bit numbers,
// comma-separated when there are several. Returns the end.
char *put_value(char *p, const bcf_ginfo_t &g, int n_alleles, int sample) {
    const uint8_t *at = g.data + static_cast<size_t>(sample) * static_cast<size_t>(g.len);
    if (g.fmt == bcf_fmt_key("PL")) {
        const int n_g = n_alleles * (n_alleles + 1) / 2;
        for (int k = 0; k < n_g && k < g.len; ++k) {
            if (k) *p++ = ',';
            p = decimal::put(p, static_cast<unsigned>(at[k]));
        }
    } else if (g.len == 2) {
        uint16_t v;
        std::memcpy(&v, at, sizeof v);
        p = decimal::put(p, static_cast<unsigned>(v));
    } else if (g.len == 4) {
        int32_t v;
        std::memcpy(&v, at, sizeof v);
        p = decimal::put(p, v);
    } else {
        *p++ = '.';
    }
    return p;
}

// The sample columns, each with room made for it first; false when the
// string cannot grow.
bool put_samples(kstring_t *s, const bcf1_t *b, int n_smpl) {
    size_t width = 1;  // the tab
    for (int k = 0; k < b->n_gi; ++k) width += value_width(b->gi[k], b->n_alleles) + 1;
    for (int i = 0; i < n_smpl; ++i) {
        if (ks_resize(s, s->l + width + 1) != 0) return false;
        char *p = s->s + s->l;
        *p++ = '\t';
        for (int k = 0; k < b->n_gi; ++k) {
            if (k) *p++ = ':';
            p = put_value(p, b->gi[k], b->n_alleles, i);
        }
        s->l = static_cast<size_t>(p - s->s);
        s->s[s->l] = '\0';
    }
    return true;
}

}  // namespace

std::string mplp_vcf_value(const char *v) {
    std::string out;
    for (const char *p = v; *p; ++p) {
        if (std::strchr(",<>\"=; \t", *p)) {
            static const char hex[] = "0123456789ABCDEF";
            const auto c = static_cast<unsigned char>(*p);
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += *p;
        }
    }
    return out;
}

void mplp_vcf_header(kstring_t *s, const std::string &meta, const bam_sample_t *sm) {
    kputs("##fileformat=VCFv4.2\n", s);
    kputsn(meta.data(), static_cast<int>(meta.size()), s);
    kputs(kDefinitions, s);
    kputs("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT", s);
    for (int i = 0; i < sm->n; ++i) {
        kputc('\t', s);
        kputs(sm->smpl[i], s);
    }
    kputc('\n', s);
}

bool mplp_vcf_record(kstring_t *s, const bam_header_t *h, const bcf1_t *b, int n_smpl) {
    const std::string_view name = h->target_name[b->tid];
    const std::string_view ref = field(b->ref, b->alt), alt = field(b->alt, b->flt), info = field(b->info, b->fmt);
    const std::string_view fmt(b->fmt, strnlen(b->fmt, static_cast<size_t>(b->str + b->l_str - b->fmt)));
    // Room for the columns up to FORMAT, then the pieces go straight in.
    const size_t width = name.size() + decimal::max_width<int32_t> + ref.size() + 3 * alt.size() + info.size() +
                         fmt.size() + 16;
    if (ks_resize(s, s->l + width) != 0) return false;
    char *p = s->s + s->l;
    p = put_text(p, name);
    *p++ = '\t';
    p = decimal::put(p, b->pos + 1);
    p = put_text(p, "\t.\t");
    p = put_text(p, ref);
    *p++ = '\t';
    p = put_alt(p, alt);
    p = put_text(p, "\t.\t.\t");
    p = put_info(p, info);
    *p++ = '\t';
    p = put_text(p, fmt);
    s->l = static_cast<size_t>(p - s->s);
    s->s[s->l] = '\0';
    if (!put_samples(s, b, n_smpl)) return false;
    kputc('\n', s);
    return true;
}
