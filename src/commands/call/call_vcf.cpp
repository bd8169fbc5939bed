/*
 * Turns the header of the likelihood input, and then one called record at a time, into VCF text
 * appended to a kstring_t, so the caller decides where it goes. call_find_slots has to run before
 * call_vcf_record, which uses the slots to find the per-sample arrays. Two allele numberings meet
 * here: the record's own, used to look up ALT and PL, and the position in site.alleles, used for
 * GT and AC. No state is kept between calls.
 */
#include "commands/call/call_vcf.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "commands/mpileup/mpileup.h"

namespace {

// Descriptions hold no commas: some readers split on them even when quoted.
const char kDefinitions[] =
    "##INFO=<ID=INDEL,Number=0,Type=Flag,Description=\"The site is an indel\">\n"
    "##INFO=<ID=IS,Number=2,Type=Float,Description=\"Most reads of one sample carrying an indel and the fraction of "
    "that sample's reads they make\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Raw read depth\">\n"
    "##INFO=<ID=DP4,Number=4,Type=Integer,Description=\"Observations of the reference on the forward and reverse "
    "strand then of the other alleles on the forward and reverse strand\">\n"
    "##INFO=<ID=MQ,Number=1,Type=Integer,Description=\"Root mean square mapping quality of the observations\">\n"
    "##INFO=<ID=VDB,Number=1,Type=Float,Description=\"Variant distance bias: density of the mean distance of the "
    "other alleles from the read ends\">\n"
    "##INFO=<ID=RPB,Number=1,Type=Float,Description=\"Read position bias: rank-sum z of the read positions of the "
    "other alleles against the reference\">\n"
    "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Copies of each ALT allele in the called genotypes\">\n"
    "##INFO=<ID=AN,Number=1,Type=Integer,Description=\"Alleles in the called genotypes\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Phred-scaled probability that the genotype is wrong "
    "(at most 99)\">\n"
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred-scaled genotype likelihoods\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Bases of the sample that passed the filters\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Bases of the sample that show the reference then the "
    "others\">\n";

// A last line without a newline is returned whole, since substr clamps the count, and *from then
// becomes txt.size(), which ends the caller's loop.
std::string_view next_line(std::string_view txt, size_t *from) {
    const size_t nl = txt.find('\n', *from);
    const std::string_view l = txt.substr(*from, nl - *from);
    *from = nl == std::string_view::npos ? txt.size() : nl + 1;
    return l;
}

// A BCF contig line, whose values are raw, as VCF text: the values of the
// keys that mpileup writes percent-encoded.
std::string encode_contig(std::string_view line) {
    // The keys are searched in this order, each from the end of the previous hit, so a key out of
    // order is not recognised and stays part of the text before it.
    static const char *const keys[] = {",length=", ",URL=", ",md5="};
    std::string_view body = line.substr(std::strlen("##contig=<ID="));
    if (body.ends_with('>')) body.remove_suffix(1);
    size_t cut[3];
    size_t at = 0;
    for (int k = 0; k < 3; ++k) {
        const size_t p = body.find(keys[k], at);
        cut[k] = p;
        if (p != std::string_view::npos) at = p + std::strlen(keys[k]);
    }
    std::string out = "##contig=<ID=";
    // npos is the largest size_t, so absent keys never win the minimum; with no key at all the ID
    // is the whole body.
    size_t id_end = body.size();
    for (size_t c : cut) id_end = std::min(id_end, c);
    out += body.substr(0, id_end);
    for (int k = 0; k < 3; ++k) {
        if (cut[k] == std::string_view::npos) continue;
        const size_t vbeg = cut[k] + std::strlen(keys[k]);
        // A value runs to the next key that was found, not to the next comma, so a URL holding a
        // comma stays in one piece until it is encoded.
        size_t vend = body.size();
        for (int j = k + 1; j < 3; ++j)
            if (cut[j] != std::string_view::npos) {
                vend = cut[j];
                break;
            }
        out += keys[k];
        out += mplp_vcf_value(std::string(body.substr(vbeg, vend - vbeg)).c_str());
    }
    return out + ">";
}

std::string_view contig_id(std::string_view line) {
    std::string_view body = line.substr(std::strlen("##contig=<ID="));
    return body.substr(0, body.find_first_of(",>"));
}

// The n-th comma-separated allele of ALT.
std::string_view alt_allele(const char *alt, int n) {
    // n counts from 1 because allele 0 is REF: for "A,C,X" and n = 2 the loop cuts "A," and "C" is
    // returned. n must not exceed the number of ALT alleles.
    std::string_view a(alt);
    for (int i = 1; i < n; ++i) a = a.substr(a.find(',') + 1);
    return a.substr(0, a.find(','));
}

// Looks for letters instead of parsing: "nan" and "inf" hold an n or i in either case, while a
// number such as 1.5e-05 holds neither.
bool finite_value(std::string_view v) {
    return !v.empty() && v.find_first_of("nNiI") == std::string_view::npos;
}

// Rounds halves upwards: 2.5 is written as 3.
void put_num(kstring_t *s, double v) { kputl(static_cast<long>(std::floor(v + 0.5)), s); }

}  // namespace

// A key the record lacks leaves its slot at the default, which callers test as negative; of a
// repeated key the last one counts.
call_slots_t call_find_slots(const bcf1_t *b) {
    call_slots_t slots;
    for (int i = 0; i < b->n_gi; ++i) {
        const uint32_t k = b->gi[i].fmt;
        if (k == bcf_fmt_key("PL")) slots.pl = i;
        else if (k == bcf_fmt_key("DP")) slots.dp = i;
        else if (k == bcf_fmt_key("DV")) slots.dv = i;
    }
    return slots;
}

void call_vcf_header(kstring_t *s, const bcf_hdr_t *h, bool encode, const std::string &command_line) {
    kputs("##fileformat=VCFv4.2\n", s);
    ksprintf(s, "##alnkitVersion=%s\n", ALNKIT_VERSION);
    ksprintf(s, "##alnkitCommand=%s\n", command_line.c_str());
    const std::string_view txt(h->txt ? h->txt : "");
    // The views point into h->txt, not into the encoded copies, so they stay valid for the whole
    // function.
    std::unordered_set<std::string_view> declared;
    for (size_t from = 0; from < txt.size();) {
        const std::string_view l = next_line(txt, &from);
        if (l.starts_with("##reference=")) {
            kputsn(l.data(), static_cast<int>(l.size()), s);
            kputc('\n', s);
        } else if (l.starts_with("##contig=<ID=")) {
            const std::string c = encode ? encode_contig(l) : std::string(l);
            kputs(c.c_str(), s);
            kputc('\n', s);
            declared.insert(contig_id(l));
        }
    }
    // References without a contig line of their own still get one, with the ID alone.
    for (int i = 0; i < h->n_ref; ++i)
        if (!declared.count(h->ns[i])) ksprintf(s, "##contig=<ID=%s>\n", h->ns[i]);
    kputs(kDefinitions, s);
    kputs("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT", s);
    for (int i = 0; i < h->n_smpl; ++i) {
        kputc('\t', s);
        kputs(h->sns[i], s);
    }
    kputc('\n', s);
}

// Needs a PL slot holding one value per genotype of all the record's alleles, and one entry in
// site.samples per sample of the header; main_call checks the PL length beforehand.
void call_vcf_record(kstring_t *s, const bcf_hdr_t *h, const bcf1_t *b, const call_slots_t &slots,
                     const site_info_t &info, const call_site_t &site) {
    kputs(h->ns[b->tid], s);
    kputc('\t', s);
    kputw(b->pos + 1, s);
    kputs("\t.\t", s);
    kputs(b->ref, s);
    kputc('\t', s);
    const int n_kept = static_cast<int>(site.alleles.size());
    // Only the reference was kept, so ALT is the missing value.
    if (n_kept == 1) kputc('.', s);
    for (int i = 1; i < n_kept; ++i) {
        if (i > 1) kputc(',', s);
        const std::string_view a = alt_allele(b->alt, site.alleles[static_cast<size_t>(i)]);
        kputsn(a.data(), static_cast<int>(a.size()), s);
    }
    ksprintf(s, "\t%.2f\t.\t", site.qual);

    if (info.indel) {
        kputs("INDEL;", s);
        if (!info.is.empty()) {
            kputs("IS=", s);
            kputsn(info.is.data(), static_cast<int>(info.is.size()), s);
            kputc(';', s);
        }
    }
    kputs("DP=", s);
    kputl(std::max(info.dp, 0L), s);
    if (info.has_i16) {
        kputs(";DP4=", s);
        for (int i = 0; i < 4; ++i) {
            if (i) kputc(',', s);
            put_num(s, info.i16[i]);
        }
        // Entries 9 and 11 are divided by the number of observations before the root: four
        // observations with squares summing to 14400 give MQ 60. Without observations MQ is left
        // out, which avoids dividing by zero.
        const double n = info.i16[0] + info.i16[1] + info.i16[2] + info.i16[3];
        if (n > 0) {
            kputs(";MQ=", s);
            put_num(s, std::sqrt((info.i16[9] + info.i16[11]) / n));
        }
    }
    if (finite_value(info.vdb)) {
        kputs(";VDB=", s);
        kputsn(info.vdb.data(), static_cast<int>(info.vdb.size()), s);
    }
    if (finite_value(info.rpb)) {
        kputs(";RPB=", s);
        kputsn(info.rpb.data(), static_cast<int>(info.rpb.size()), s);
    }
    // Genotypes already number the kept alleles, so ac is indexed like the ALT column. Samples
    // 0/1, 1/1 and ./. give AC=3 and AN=4, as an uncalled sample adds to neither.
    int an = 0;
    int ac[8] = {};
    for (const call_sample_t &cs : site.samples) {
        if (cs.gt[0] < 0) continue;
        an += 2;
        for (int a : cs.gt)
            if (a > 0 && a < 8) ++ac[a];
    }
    if (n_kept > 1) {
        kputs(";AC=", s);
        for (int i = 1; i < n_kept; ++i) {
            if (i > 1) kputc(',', s);
            kputw(ac[i], s);
        }
    }
    kputs(";AN=", s);
    kputw(an, s);

    // A length of 2 bytes means one 16-bit value per sample. DV is a single count, which cannot be
    // divided among several ALT alleles, so AD needs n_kept <= 2.
    const bool has_dp = slots.dp >= 0 && b->gi[slots.dp].len == 2;
    const bool has_ad = has_dp && slots.dv >= 0 && b->gi[slots.dv].len == 2 && n_kept <= 2;
    kputs("\tGT:GQ:PL", s);
    if (has_dp) kputs(":DP", s);
    if (has_ad) kputs(":AD", s);
    const int g = b->n_alleles * (b->n_alleles + 1) / 2;
    const bcf_ginfo_t &pl = b->gi[slots.pl];
    for (int smp = 0; smp < h->n_smpl; ++smp) {
        const call_sample_t &cs = site.samples[static_cast<size_t>(smp)];
        kputc('\t', s);
        if (cs.gt[0] < 0) {
            // Only GT and GQ are missing here; the PL values still follow.
            kputs("./.:.:", s);
        } else {
            kputw(cs.gt[0], s);
            kputc('/', s);
            kputw(cs.gt[1], s);
            kputc(':', s);
            kputw(cs.gq, s);
            kputc(':', s);
        }
        // The PL of the kept alleles' genotypes, the smallest made 0.
        const uint8_t *row = pl.data + static_cast<size_t>(smp) * g;
        // The smallest value may belong to a genotype of a dropped allele, so the minimum is taken
        // again over the kept ones: 20, 10, 60 becomes 10, 0, 50.
        int low = 255;
        for (int i = 0; i < n_kept; ++i)
            for (int j = 0; j <= i; ++j)
                low = std::min<int>(low, row[call_gt_index(site.alleles[static_cast<size_t>(j)],
                                                           site.alleles[static_cast<size_t>(i)])]);
        // Both loops visit genotypes in VCF order: 0/0, 0/1, 1/1, 0/2 and so on.
        for (int i = 0; i < n_kept; ++i)
            for (int j = 0; j <= i; ++j) {
                if (i || j) kputc(',', s);
                kputw(row[call_gt_index(site.alleles[static_cast<size_t>(j)], site.alleles[static_cast<size_t>(i)])] -
                          low,
                      s);
            }
        uint16_t dp = 0, dv = 0;
        if (has_dp) {
            // memcpy because the values lie in a byte array that need not be aligned for uint16_t.
            std::memcpy(&dp, b->gi[slots.dp].data + 2 * static_cast<size_t>(smp), 2);
            kputc(':', s);
            kputuw(dp, s);
        }
        if (has_ad) {
            std::memcpy(&dv, b->gi[slots.dv].data + 2 * static_cast<size_t>(smp), 2);
            // Keeps dp - dv from going below zero. DP 10 and DV 3 give AD 7,3, or just 7 when no
            // ALT allele is kept.
            dv = std::min(dv, dp);
            kputc(':', s);
            kputuw(static_cast<unsigned>(dp - dv), s);
            if (n_kept == 2) {
                kputc(',', s);
                kputuw(dv, s);
            }
        }
    }
    kputc('\n', s);
}
