// call: genotypes from the likelihood records of mpileup (-g, -u or
// --vcf), as VCF 4.2 text on standard output. Per record: the genotype
// model over the samples' PL, the indel support rules, and a line for the
// site (with -v only for sites where some sample carries a non-reference
// allele).
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/kstring.h"
#include "commands/call/call_input.h"
#include "commands/call/call_output.h"
#include "commands/call/call_vcf.h"
#include "commands/call/genotype_model.h"
#include "commands/call/indel_neighbours.h"
#include "commands/call/site_info.h"
#include "commands/commands.h"

namespace {

constexpr const char *kCmd = "call";

struct call_conf_t {
    bool only_variant = false;
    double theta_snp = 1.1e-3;
    double theta_indel = 1e-4;
    long min_support = 2;
    long window = 5;
};

int usage() {
    std::fprintf(stderr,
                 "\n"
                 "Usage: alnkit call [options] [in.bcf|in.vcf|-]\n\n"
                 "Options: -v        output variant sites only\n"
                 "         -o FILE   output file, BGZF-compressed when it ends in .gz [stdout]\n"
                 "         -t FLOAT  SNP prior: theta, the expected heterozygosity [1.1e-3]\n"
                 "         -i FLOAT  indel prior: theta for indel sites [1e-4]\n"
                 "         -m INT    drop indel sites with fewer supporting reads [2]\n"
                 "         -w INT    of two indel sites within INT bases drop the less\n"
                 "                   supported; 0 keeps both [5]\n"
                 "\n"
                 "Reads what mpileup -g, -u or --vcf writes (standard input by default) and writes\n"
                 "VCF 4.2 text with genotypes.\n\n");
    return 1;
}

bool parse_theta(const char *arg, double *out) {
    char *end;
    errno = 0;
    const double v = std::strtod(arg, &end);
    if (end == arg || *end || errno || !(v > 0 && v < 0.3)) return false;
    *out = v;
    return true;
}

bool parse_count(const char *arg, long *out) {
    char *end;
    errno = 0;
    const long v = std::strtol(arg, &end, 10);
    if (end == arg || *end || errno || v < 0 || v > 1000000) return false;
    *out = v;
    return true;
}

std::string command_line(int argc, char *argv[]) {
    std::string s;
    for (int i = 0; i < argc; ++i) s.append(i ? " " : "").append(argv[i]);
    return s;
}

// The index of the unseen-allele placeholder among the record's alleles.
int unseen_allele(const char *alt) {
    int i = 1;
    for (const char *p = alt; *p; ++i) {
        const char *e = std::strchr(p, ',');
        const size_t l = e ? static_cast<size_t>(e - p) : std::strlen(p);
        if (l == 1 && *p == 'X') return i;
        if (!e) break;
        p = e + 1;
    }
    return -1;
}

// The reads that support an indel site: those of the sample with the most
// reads carrying an indel there (IS), but no more than the observations
// of the site assigned to a non-reference allele (I16), since reads with
// a different indel at the same place count in IS.
long indel_support(const site_info_t &info) {
    long n = info.support;
    if (info.has_i16) n = std::min(n, static_cast<long>(info.i16[2] + info.i16[3]));
    return n;
}

// The record's place, for the messages.
const char *where(const bcf_hdr_t *h, const bcf1_t *b, std::string *buf) {
    *buf = std::string(h->ns[b->tid]) + ":" + std::to_string(b->pos + 1);
    return buf->c_str();
}

}  // namespace

int main_call(int argc, char *argv[]) {
    call_conf_t conf;
    int c;
    const char *fn_out = "-";
    while ((c = getopt(argc, argv, "vo:t:i:m:w:")) >= 0) {
        bool ok = true;
        switch (c) {
        case 'v': conf.only_variant = true; break;
        case 'o': fn_out = optarg; break;
        case 't': ok = parse_theta(optarg, &conf.theta_snp); break;
        case 'i': ok = parse_theta(optarg, &conf.theta_indel); break;
        case 'm': ok = parse_count(optarg, &conf.min_support); break;
        case 'w': ok = parse_count(optarg, &conf.window); break;
        default: return usage();
        }
        if (!ok) {
            std::fprintf(stderr, "[%s] invalid value of -%c: %s\n", kCmd, c, optarg);
            return 1;
        }
    }
    if (argc - optind > 1) return usage();
    const char *fn = optind < argc ? argv[optind] : "-";
    if (optind == argc && isatty(STDIN_FILENO)) return usage();  // nothing piped in

    call_input in;
    if (!in.open(fn)) return 1;
    const bcf_hdr_t *h = in.header();
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a failed write
    call_output out;
    if (!out.open(fn_out)) return 1;
    call_vcf_header(out.buf(), h, in.is_bcf(), command_line(argc, argv));
    out.end_header();

    bcf1Ptr b(bcf_init1());
    call_model_work work;
    call_site_t site;
    site_info_t info;
    indel_neighbours neighbours(static_cast<int>(conf.window));
    KString line;
    std::string place;
    int last_tid = -1, last_pos = -1, status = 0, r;
    while ((r = in.read(b.get())) >= 0) {
        if (b->tid < last_tid || (b->tid == last_tid && b->pos < last_pos)) {
            std::fprintf(stderr, "[%s] the records are not sorted: %s comes after %s:%d\n", kCmd,
                         where(h, b.get(), &place), h->ns[last_tid], last_pos + 1);
            status = 1;
            break;
        }
        last_tid = b->tid;
        last_pos = b->pos;
        const call_slots_t slots = call_find_slots(b.get());
        if (slots.pl < 0 || b->gi[slots.pl].len != b->n_alleles * (b->n_alleles + 1) / 2) {
            std::fprintf(stderr, "[%s] the record at %s has no PL values: not genotype likelihoods of mpileup\n",
                         kCmd, where(h, b.get(), &place));
            status = 1;
            break;
        }
        // INFO is read in full only for sites that are written, and for
        // indel sites, whose support decides whether they are called.
        const bool indel = info_has_flag(b->info, "INDEL");
        if (indel && !parse_site_info(b->info, &info)) {
            std::fprintf(stderr, "[%s] malformed INFO at %s\n", kCmd, where(h, b.get(), &place));
            status = 1;
            break;
        }
        neighbours.release(b->tid, b->pos, out.buf());
        const long support = indel ? indel_support(info) : 0;
        if (indel && support < conf.min_support) continue;
        call_genotypes(b->gi[slots.pl].data, h->n_smpl, b->n_alleles, unseen_allele(b->alt),
                       indel ? conf.theta_indel : conf.theta_snp, conf.only_variant, &work, &site);
        if (conf.only_variant && !site.variant) continue;
        if (!indel && !parse_site_info(b->info, &info)) {
            std::fprintf(stderr, "[%s] malformed INFO at %s\n", kCmd, where(h, b.get(), &place));
            status = 1;
            break;
        }
        if (!info.indel && !neighbours.waiting()) {
            call_vcf_record(out.buf(), h, b.get(), slots, info, site);
        } else {
            line.get()->l = 0;
            call_vcf_record(line.get(), h, b.get(), slots, info, site);
            const bool rule = info.indel && site.variant && conf.window > 0;
            const int end = rule ? b->pos + static_cast<int>(std::strlen(b->ref)) - 1 : -1;
            neighbours.add(b->tid, b->pos, end, support, site.qual, {line.get()->s, line.get()->l});
        }
        out.flush_if_full();
    }
    if (r < -1) status = 1;
    if (status != 0) return status;  // a named output is not left behind
    neighbours.drain(out.buf());
    return out.commit() ? 0 : 1;
}
