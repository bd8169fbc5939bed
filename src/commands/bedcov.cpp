// bedcov: each line of a BED file followed, for every BAM file, by the sum
// of the per-position read depths over the line's interval.
#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_name_hash.h"
#include "bam/sam_reader.h"
#include "base/kseq.h"
#include "base/kstring.h"
#include "commands/commands.h"
#include "commands/pileup_input.h"
#include "index/bam_index.h"
#include "pileup/bam_pileup.h"

namespace {

struct Interval {
    int beg, end;
};

// The depth cap of each input at one position.
constexpr int kMaxDepth = 64000;

int read_bam(void *data, bam1_t *b) {
    auto *a = static_cast<pileup_input *>(data);
    const int ret = pileup_input_read(a, b);
    if (ret >= 0 && static_cast<int>(b->core.qual) < a->min_mapQ) b->core.flag |= BAM_FUNMAP;
    return ret;
}

// Reads decimal digits at *p (at least one) and steps past them.
bool parse_digits(const char **p, int64_t *v) {
    const char *q = *p;
    int64_t x = 0;
    for (; *q >= '0' && *q <= '9'; ++q)
        if (x < (int64_t{1} << 40)) x = x * 10 + (*q - '0');
    if (q == *p) return false;
    *p = q;
    *v = x;
    return true;
}

// "chrom<TAB>begin<TAB>end[<TAB>...]": the chromosome, named in the first
// header, and the interval clipped to the reference.
bool parse_bed_line(const char *line, const bam_header_t *h, int *tid, std::string *chrom, Interval *iv) {
    const char *tab = std::strchr(line, '\t');
    if (!tab) return false;
    chrom->assign(line, static_cast<size_t>(tab - line));
    const int32_t t = bam_get_tid(h, chrom->c_str());
    if (t < 0) return false;
    const char *p = tab + 1;
    int64_t beg, end;
    if (!parse_digits(&p, &beg) || *p != '\t') return false;
    ++p;
    if (!parse_digits(&p, &end) || (*p != '\t' && *p != '\0')) return false;
    const int64_t len = h->target_len[t];
    *tid = t;
    iv->beg = static_cast<int>(beg < len ? beg : len);
    iv->end = static_cast<int>(end < len ? end : len);
    // A start after the end holds no position: the line sums to 0.
    if (iv->end < iv->beg) iv->end = iv->beg;
    return true;
}

int usage() {
    std::fprintf(stderr, "Usage: alnkit bedcov <in.bed> <in1.bam> [...]\n");
    return 1;
}

}  // namespace

int main_bedcov(int argc, char *argv[]) {
    int min_mapQ = 0, c;
    while ((c = getopt(argc, argv, "Q:")) >= 0) {
        if (c == 'Q') min_mapQ = std::atoi(optarg);
    }
    if (optind + 2 > argc) return usage();
    const char *fn_bed = argv[optind];
    const int n = argc - optind - 1;

    std::vector<pileup_input> aux(static_cast<size_t>(n));
    std::vector<bamHeaderPtr> headers;
    std::vector<bamIndexPtr> idx;
    for (int i = 0; i < n; ++i) {
        pileup_input &a = aux[static_cast<size_t>(i)];
        a.fn = argv[optind + 1 + i];
        a.cmd = "bedcov";
        a.min_mapQ = min_mapQ;
        a.fp.reset(bgzf_open(a.fn, "r"));
        idx.emplace_back(a.fp ? bam_index_load(a.fn) : nullptr);
        if (!a.fp || !idx.back()) {
            std::fprintf(stderr, "ERROR: fail to open index BAM file '%s'\n", a.fn);
            return 2;
        }
        bgzf_set_cache_size(a.fp.get(), 20);
        headers.emplace_back(bam_header_read(a.fp.get()));
        if (!headers.back()) {
            std::fprintf(stderr, "[bedcov] fail to read the header of '%s'.\n", a.fn);
            return 1;
        }
        bam_init_header_hash(headers.back().get());
        a.header = headers.back().get();
    }
    const bam_header_t *h = headers.front().get();

    gzFile fp = sam_gzopen(fn_bed);
    if (!fp) {
        std::fprintf(stderr, "[bedcov] fail to open the BED file '%s'.\n", fn_bed);
        return 1;
    }
    kstream_ptr ks(ks_init(fp, KS_BUFSIZE_DEFAULT));

    std::vector<void *> data;
    for (auto &a : aux) data.push_back(&a);
    std::vector<int64_t> cnt(static_cast<size_t>(n));
    std::vector<int> n_plp(static_cast<size_t>(n));
    std::vector<const bam_pileup1_t *> plp(static_cast<size_t>(n));
    KString line, out;
    std::string chrom;
    bool failed = false;
    int dret;
    while (!failed && ks_getuntil(ks.get(), KS_SEP_LINE, line.get(), &dret) >= 0) {
        int tid;
        Interval iv;
        if (!parse_bed_line(line.ks.s, h, &tid, &chrom, &iv)) {
            std::fprintf(stderr, "Errors in BED line '%s'\n", line.ks.s);
            continue;
        }
        for (int i = 0; i < n; ++i) {
            // Each file finds the chromosome in its own reference list.
            const int t = i == 0 ? tid : bam_get_tid(aux[i].header, chrom.c_str());
            if (t < 0) {
                std::fprintf(stderr, "[bedcov] '%s' has no reference named '%s'.\n", aux[i].fn, chrom.c_str());
                failed = true;
            }
            aux[i].iter.reset(t < 0 ? nullptr : bam_iter_query(idx[i].get(), t, iv.beg, iv.end));
            if (t >= 0 && !aux[i].iter) failed = true;
        }
        if (failed) break;
        bamMplpPtr mplp(bam_mplp_init(n, read_bam, data.data()));
        bam_mplp_set_maxcnt(mplp.get(), kMaxDepth);
        std::fill(cnt.begin(), cnt.end(), 0);
        int ctid, pos, ret;
        while ((ret = bam_mplp_auto(mplp.get(), &ctid, &pos, n_plp.data(), plp.data())) > 0) {
            if (pos < iv.beg || pos >= iv.end) continue;
            for (int i = 0; i < n; ++i) cnt[i] += n_plp[i];
        }
        if (ret < 0) failed = true;
        for (const auto &a : aux) failed = failed || a.failed;
        if (failed) break;
        kstring_t *s = out.get();
        kputsn(line.ks.s, static_cast<int>(line.ks.l), s);
        for (int i = 0; i < n; ++i) {
            kputc('\t', s);
            kputl(static_cast<long>(cnt[i]), s);
        }
        kputc('\n', s);
        if (s->l >= 1 << 16) {
            if (std::fwrite(s->s, 1, s->l, stdout) != s->l) break;
            s->l = 0;
        }
    }
    gzclose(fp);
    if (out.ks.l) std::fwrite(out.ks.s, 1, out.ks.l, stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "[bedcov] failed to write the output.\n");
        return 1;
    }
    return failed ? 1 : 0;
}
