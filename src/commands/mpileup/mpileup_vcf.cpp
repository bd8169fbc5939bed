// VCF 4.2 text of the records that mpileup -g writes: the same fields, with
// every INFO and FORMAT key declared, the unseen allele as the symbolic
// allele <X>, and no value that is not a finite number.
#include <cstdint>
#include <cstring>
#include <string>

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

// The unseen allele becomes <X>; no allele at all, ".".
void put_alt(kstring_t *s, const char *alt) {
    if (!*alt) {
        kputc('.', s);
        return;
    }
    for (const char *p = alt;;) {
        const char *e = std::strchr(p, ',');
        const size_t l = e ? static_cast<size_t>(e - p) : std::strlen(p);
        if (l == 1 && *p == 'X') kputs("<X>", s);
        else kputsn(p, static_cast<int>(l), s);
        if (!e) break;
        kputc(',', s);
        p = e + 1;
    }
}

// The INFO entries whose values are all finite numbers: a NaN or an
// infinity, printed as "nan" or "inf", is left out with its key, since no
// Float can hold it.
void put_info(kstring_t *s, const char *info) {
    const size_t start = s->l;
    for (const char *p = info; *p;) {
        const char *e = std::strchr(p, ';');
        const size_t l = e ? static_cast<size_t>(e - p) : std::strlen(p);
        const char *eq = static_cast<const char *>(std::memchr(p, '=', l));
        const bool finite = !eq || !std::memchr(eq, 'n', l - static_cast<size_t>(eq - p));
        if (l && finite) {
            if (s->l > start) kputc(';', s);
            kputsn(p, static_cast<int>(l), s);
        }
        if (!e) break;
        p = e + 1;
    }
    if (s->l == start) kputc('.', s);
}

// One sample's value of one FORMAT slot: PL's bytes, DP's and DV's 16-bit
// and SP's 32-bit numbers, comma-separated when there are several.
void put_value(kstring_t *s, const bcf_ginfo_t &g, int n_alleles, int sample) {
    const uint8_t *at = g.data + static_cast<size_t>(sample) * static_cast<size_t>(g.len);
    if (g.fmt == bcf_fmt_key("PL")) {
        const int n_g = n_alleles * (n_alleles + 1) / 2;
        for (int k = 0; k < n_g && k < g.len; ++k) {
            if (k) kputc(',', s);
            kputuw(at[k], s);
        }
    } else if (g.len == 2) {
        uint16_t v;
        std::memcpy(&v, at, sizeof v);
        kputuw(v, s);
    } else if (g.len == 4) {
        int32_t v;
        std::memcpy(&v, at, sizeof v);
        kputw(v, s);
    } else {
        kputc('.', s);
    }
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

void mplp_vcf_record(kstring_t *s, const bam_header_t *h, const bcf1_t *b, int n_smpl) {
    kputs(h->target_name[b->tid], s);
    kputc('\t', s);
    kputw(b->pos + 1, s);
    kputs("\t.\t", s);
    kputs(b->ref, s);
    kputc('\t', s);
    put_alt(s, b->alt);
    kputs("\t.\t.\t", s);
    put_info(s, b->info);
    kputc('\t', s);
    kputs(b->fmt, s);
    for (int i = 0; i < n_smpl; ++i) {
        kputc('\t', s);
        for (int k = 0; k < b->n_gi; ++k) {
            if (k) kputc(':', s);
            put_value(s, b->gi[k], b->n_alleles, i);
        }
    }
    kputc('\n', s);
}
