// targetcut: the regions of a reference that reads cover (the targets of a
// capture experiment, say), each printed as one SAM-like line with its
// consensus bases and qualities. Every position gets an evidence class from
// the pileup's consensus, and each chromosome is cut into background and
// target by a two-state dynamic program.
#include <getopt.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bam/bam.h"
#include "base/kstring.h"
#include "commands/commands.h"
#include "commands/record_check.h"
#include "index/faidx.h"
#include "index/held_reference.h"
#include "io/bgzf.h"
#include "pileup/bam_pileup.h"
#include "pileup/bam_prob_realn.h"
#include "pileup/column_bases.h"
#include "pileup/errmod.h"

namespace {

// Emission scores e[state][evidence class] and transition scores
// p[from][to]; state 0 is background, 1 target.
struct score_param_t {
    int e[2][3];
    int p[2][2];
};

score_param_t g_param = {{{0, 0, 0}, {-4, 1, 6}}, {{0, -14000}, {0, 0}}};

struct ct_t {
    int min_baseQ = 13;
    bamFile fp = nullptr;
    const bam_header_t *h = nullptr;
    const char *fn = nullptr;
    faidx_t *fai = nullptr;
    held_reference *ref = nullptr;  // with -f: the reference BAQ reads
    errmod_t *em = nullptr;
    std::vector<uint16_t> bases;
    bool failed = false;
};

int read_aln(void *data, bam1_t *b) {
    auto *g = static_cast<ct_t *>(data);
    const int ret = bam_read1_checked(g->fp, g->h, b, "main_cut_target");
    if (ret < -1) g->failed = true;
    if (ret < 0) return ret;
    if (g->ref && b->core.tid >= 0 && !(b->core.flag & BAM_FUNMAP)) {
        int len;
        const char *seq = g->ref->fetch(b->core.tid, g->h->target_name[b->core.tid], &len);
        if (seq) bam_prob_realn_core(b, seq, len, BAQ_APPLY | BAQ_EXTEND);
    }
    return ret;
}

// Consensus quality (bits 10-15), base (8-9) and number of usable bases
// (0-7) of one column; 0 without a usable base.
uint16_t column_consensus(ct_t *g, const bam_pileup1_t *plp, int n) {
    const int k = column_bases(plp, n, g->min_baseQ, &g->bases);
    if (k == 0) return 0;
    float q[16];
    errmod_cal(g->em, k, 4, g->bases.data(), q);
    int s[4];
    for (int i = 0; i < 4; ++i) s[i] = static_cast<int>(q[i * 4 + i] + 0.499) << 2 | i;
    for (int i = 1; i < 4; ++i)
        for (int j = i; j > 0 && s[j] < s[j - 1]; --j) std::swap(s[j], s[j - 1]);
    const int qual = std::min((s[1] >> 2) - (s[0] >> 2), 63);
    return static_cast<uint16_t>(qual << 10 | (s[0] & 3) << 8 | std::min(k, 255));
}

int evidence_class(uint16_t v) { return v == 0 ? 0 : (v >> 8) == 0 ? 1 : 2; }

// Segments one chromosome and prints its target regions; false when the
// output fails.
bool process_cns(const bam_header_t *h, int tid, int l, const uint16_t *cns) {
    if (l <= 0) return true;
    // Per position: bit s holds the predecessor chosen for state s; bit 2
    // the state the backtrack settles on.
    std::vector<uint8_t> tb(static_cast<size_t>(l));
    int64_t f[2] = {0, 0};
    for (int i = 0; i < l; ++i) {
        const int c = evidence_class(cns[i]);
        int64_t next[2];
        uint8_t from = 0;
        for (int t = 0; t < 2; ++t) {
            const int64_t a = f[0] + g_param.e[t][c] + g_param.p[0][t];
            const int64_t b = f[1] + g_param.e[t][c] + g_param.p[1][t];
            next[t] = a > b ? a : b;
            if (!(a > b)) from |= static_cast<uint8_t>(1 << t);
        }
        tb[i] = from;
        f[0] = next[0];
        f[1] = next[1];
    }
    int s = f[0] > f[1] ? 0 : 1;
    for (int i = l - 1; i > 0; --i) {
        const int prev = tb[i] >> s & 1;
        tb[i] = static_cast<uint8_t>(s << 2);
        s = prev;
    }
    tb[0] = 0;

    const char *name = h->target_name[tid];
    KString line;
    kstring_t *str = line.get();
    for (int i = 0; i < l;) {
        if (!(tb[i] >> 2)) {
            ++i;
            continue;
        }
        const int a = i;
        while (i < l && tb[i] >> 2) ++i;
        str->l = 0;
        ksprintf(str, "%s:%d-%d\t0\t%s\t%d\t60\t%dM\t*\t0\t0\t", name, a + 1, i, name, a + 1, i - a);
        for (int j = a; j < i; ++j) kputc(cns[j] < 256 ? 'N' : "ACGT"[cns[j] >> 8 & 3], str);
        kputc('\t', str);
        for (int j = a; j < i; ++j) kputc(33 + (cns[j] >> 10), str);
        kputc('\n', str);
        if (std::fwrite(str->s, 1, str->l, stdout) != str->l) return false;
    }
    return true;
}

int usage() {
    std::fprintf(stderr, "Usage: alnkit targetcut [-Q minQ] [-i inPen] [-0 em0] [-1 em1] [-2 em2] [-f ref] <in.bam>\n");
    return 1;
}

}  // namespace

int main_cut_target(int argc, char *argv[]) {
    ct_t g;
    faidx_ptr fai;
    int c;
    while ((c = getopt(argc, argv, "f:Q:i:o:0:1:2:")) >= 0) {
        switch (c) {
        case 'Q': g.min_baseQ = std::atoi(optarg); break;
        case 'i': g_param.p[0][1] = -std::atoi(optarg); break;
        case '0': g_param.e[1][0] = std::atoi(optarg); break;
        case '1': g_param.e[1][1] = std::atoi(optarg); break;
        case '2': g_param.e[1][2] = std::atoi(optarg); break;
        case 'f':
            fai.reset(fai_load(optarg));
            if (!fai) std::fprintf(stderr, "[%s] fail to load the fasta index.\n", "main_cut_target");
            break;
        default: break;
        }
    }
    if (argc == optind) return usage();
    g.fn = argv[optind];

    BGZFPtr fp(bgzf_open_cli(g.fn, "r"));
    if (!fp) {
        std::fprintf(stderr, "[main_cut_target] fail to open %s.\n", g.fn);
        return 1;
    }
    bamHeaderPtr h(bam_header_read(fp.get()));
    if (!h) return 1;  // the header reader has said why
    errmodPtr em(errmod_init(static_cast<float>(1 - 0.83)));
    if (!em) return 1;
    held_reference ref(fai.get());
    g.fp = fp.get();
    g.h = h.get();
    g.fai = fai.get();
    g.ref = fai ? &ref : nullptr;
    g.em = em.get();

    bamPlpPtr plp(bam_plp_init(read_aln, &g));
    std::vector<uint16_t> cns;
    int tid, pos, n, cur_tid = -1;
    bool write_ok = true;
    const bam_pileup1_t *col;
    while ((col = bam_plp_auto(plp.get(), &tid, &pos, &n)) != nullptr && write_ok) {
        if (tid < 0) break;
        if (tid != cur_tid) {
            if (cur_tid >= 0) write_ok = process_cns(h.get(), cur_tid, static_cast<int>(cns.size()), cns.data());
            cur_tid = tid;
            cns.assign(h->target_len[tid], 0);
        }
        if (pos >= 0 && static_cast<size_t>(pos) < cns.size()) cns[static_cast<size_t>(pos)] = column_consensus(&g, col, n);
    }
    if (n < 0 || g.failed) return 1;  // the reader or the pileup has said why
    if (write_ok && cur_tid >= 0) write_ok = process_cns(h.get(), cur_tid, static_cast<int>(cns.size()), cns.data());
    if (!write_ok || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "[main_cut_target] failed to write the output.\n");
        return 1;
    }
    return 0;
}
