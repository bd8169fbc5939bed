// depth: for every reference position covered in any of several BAM files,
// the number of reads per file whose base there passes the filters.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_region.h"
#include "base/kstring.h"
#include "commands/commands.h"
#include "commands/file_list.h"
#include "commands/pileup_input.h"
#include "index/bedidx.h"
#include "pileup/bam_pileup.h"

namespace {

int usage() {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Usage: alnkit depth [options] in1.bam [in2.bam [...]]\n");
    std::fprintf(stderr, "Options:\n");
    std::fprintf(stderr, "   -b <bed>            list of positions or regions\n");
    std::fprintf(stderr, "   -f <list>           list of input BAM filenames, one per line [null]\n");
    std::fprintf(stderr, "   -l <int>            minQLen\n");
    std::fprintf(stderr, "   -q <int>            base quality threshold\n");
    std::fprintf(stderr, "   -Q <int>            mapping quality threshold\n");
    std::fprintf(stderr, "   -r <chr:from-to>    region\n");
    std::fprintf(stderr, "   -@ <int>            threads inflating each input beside the reading one [1]\n");
    std::fprintf(stderr, "\n");
    return 1;
}

struct Options {
    const char *reg = nullptr, *fn_bed = nullptr, *file_list = nullptr;
    int base_q = 0, map_q = 0, min_len = 0, n_threads = 1;
};

// Reads a record for the pileup; a read that must not count is marked
// unmapped, so that the pileup's own filter drops it.
int read_bam(void *data, bam1_t *b) {
    auto *a = static_cast<pileup_input *>(data);
    const int ret = pileup_input_read(a, b);
    if (ret < 0 || (b->core.flag & BAM_FUNMAP)) return ret;
    if (static_cast<int>(b->core.qual) < a->min_mapQ) b->core.flag |= BAM_FUNMAP;
    else if (a->min_len && bam_cigar2qlen(&b->core, bam1_cigar(b)) < a->min_len) b->core.flag |= BAM_FUNMAP;
    return ret;
}

// Deletions and skips never count. A read without bases counts as long as
// no base quality is asked for: no stored quality is below 0.
int depth_at(const bam_pileup1_t *plp, int n, int base_q) {
    int m = 0;
    for (int j = 0; j < n; ++j) {
        const bam_pileup1_t &p = plp[j];
        if (p.is_del || p.is_refskip) ++m;
        else if (base_q > 0 && (p.no_bases || bam1_qual(p.b)[p.qpos] < base_q)) ++m;
    }
    return n - m;
}

}  // namespace

int main_depth(int argc, char *argv[]) {
    Options o;
    int c;
    while ((c = getopt(argc, argv, "r:b:q:Q:l:f:@:")) >= 0) {
        switch (c) {
        case 'l': o.min_len = std::atoi(optarg); break;
        case 'r': o.reg = optarg; break;
        case 'b': o.fn_bed = optarg; break;
        case 'q': o.base_q = std::atoi(optarg); break;
        case 'Q': o.map_q = std::atoi(optarg); break;
        case 'f': o.file_list = optarg; break;
        case '@': o.n_threads = static_cast<int>(std::strtol(optarg, nullptr, 0)); break;
        default: break;
        }
    }
    file_list_t listed;
    char **names = argv + optind;
    int n = argc - optind;
    if (o.file_list) {
        if (read_file_list(o.file_list, &listed.n, &listed.names) != 0) return 1;
        names = listed.names;
        n = listed.n;
    }
    if (n == 0) return usage();

    bed_ptr bed;
    if (o.fn_bed) {
        bed.reset(bed_read(o.fn_bed));
        if (!bed) return 1;  // bed_read has said why
    }

    // Every input reads the same region of the same references.
    pileup_inputs inputs;
    if (!pileup_inputs_open(&inputs, "depth", n, names, o.reg, o.n_threads)) return 1;
    for (auto &a : inputs.aux) {
        a.min_mapQ = o.map_q;
        a.min_len = o.min_len;
    }
    const bam_header_t *h = inputs.header();

    std::vector<void *> data;
    for (auto &a : inputs.aux) data.push_back(&a);
    bamMplpPtr mplp(bam_mplp_init(n, read_bam, data.data()));
    std::vector<int> n_plp(n);
    std::vector<const bam_pileup1_t *> plp(n);
    KString line;
    int tid, pos, ret;
    while ((ret = bam_mplp_auto(mplp.get(), &tid, &pos, n_plp.data(), plp.data())) > 0) {
        if (pos < inputs.beg || pos >= inputs.end) continue;
        if (bed && !bed_overlap(bed.get(), h->target_name[tid], pos, pos + 1)) continue;
        kstring_t *s = line.get();
        kputs(h->target_name[tid], s);
        kputc('\t', s);
        kputw(pos + 1, s);
        for (int i = 0; i < n; ++i) {
            kputc('\t', s);
            kputw(depth_at(plp[i], n_plp[i], o.base_q), s);
        }
        kputc('\n', s);
        if (s->l >= 1 << 16) {
            if (std::fwrite(s->s, 1, s->l, stdout) != s->l) break;
            s->l = 0;
        }
    }
    const bool failed = ret < 0 || pileup_inputs_failed(&inputs);
    if (line.ks.l && std::fwrite(line.ks.s, 1, line.ks.l, stdout) != line.ks.l) line.ks.l = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "[depth] failed to write the output.\n");
        return 1;
    }
    return failed ? 1 : 0;
}
