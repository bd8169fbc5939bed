// depth: for every reference position covered in any of several BAM files,
// the number of reads per file whose base there passes the filters. With
// -@ N and indexed inputs, N workers pile up chunks of positions
// (pileup_chunks.h); otherwise the calling thread piles up and N threads
// inflate the inputs.
#include <getopt.h>

#include <cerrno>
#include <climits>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_region_list.h"
#include "base/kstring.h"
#include "commands/commands.h"
#include "commands/file_list.h"
#include "commands/pileup_chunks.h"
#include "commands/pileup_input.h"
#include "index/bedidx.h"
#include "io/output_file.h"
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
    std::fprintf(stderr, "   --region-file FILE  regions, one per line (region strings or BED lines);\n");
    std::fprintf(stderr, "                       -r may be repeated, regions are read in the order given\n");
    std::fprintf(stderr, "   -o <file>           output file (.gz: compressed), complete or absent [stdout]\n");
    std::fprintf(stderr, "   -@ <int>            worker threads (indexed inputs; else only for reading) [1]\n");
    std::fprintf(stderr, "\n");
    return 1;
}

// The pileup's own cap: at most this many reads per input at a position.
constexpr int kDepthCap = 8000;

struct Options {
    const char *fn_bed = nullptr, *file_list = nullptr, *fn_out = "-";
    RegionList regions;
    bool bad_region_file = false;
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

// Deletions and skips never count. Without a minimum base quality (no
// stored quality is below 0) a read without bases counts; with one, only
// an entry whose base has that quality does. Inlined into both column loops
// (one thread's and the chunks'): as a call per input and column it costs a
// whole-file run 5%.
[[gnu::always_inline]] inline int depth_at(const bam_pileup1_t *plp, int n, int base_q) {
    int m = 0;
    if (base_q <= 0) {
        for (int j = 0; j < n; ++j) m += plp[j].is_del || plp[j].is_refskip;
        return n - m;
    }
    for (int j = 0; j < n; ++j) {
        const bam_pileup1_t &p = plp[j];
        if (!pileup_has_base(p) || bam1_qual(p.b)[p.qpos] < base_q) ++m;
    }
    return n - m;
}

// One pass of the pileup over the selected region (or the whole files),
// lines appended to `line` and written whenever it holds 64 KiB. False when
// the pileup or a write failed.
bool depth_run(pileup_inputs &inputs, const Options &o, const void *bed, KString &line, OutputFile &out) {
    const bam_header_t *h = inputs.header();
    const int n = static_cast<int>(inputs.aux.size());
    std::vector<void *> data;
    for (auto &a : inputs.aux) data.push_back(&a);
    bamMplpPtr mplp(bam_mplp_init(n, read_bam, data.data()));
    bam_mplp_set_maxcnt(mplp.get(), kDepthCap);
    std::vector<int> n_plp(n);
    std::vector<const bam_pileup1_t *> plp(n);
    int tid, pos, ret;
    while ((ret = bam_mplp_auto(mplp.get(), &tid, &pos, n_plp.data(), plp.data())) > 0) {
        if (pos < inputs.beg || pos >= inputs.end) continue;
        if (bed && !bed_overlap(bed, h->target_name[tid], pos, pos + 1)) continue;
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
            if (!out.write(s->s, s->l)) return false;
            s->l = 0;
        }
    }
    return ret >= 0 && !pileup_inputs_failed(&inputs);
}

// The columns of one worker's chunks, as depth_run prints them.
class depth_columns final : public pileup_chunk_columns {
public:
    depth_columns(std::vector<pileup_input> &in, const pileup_inputs &inputs, const Options &o)
        : in_(in), h_(inputs.header()), end_(inputs.by_region ? INT_MAX : inputs.end), base_q_(o.base_q) {}
    int read(size_t i, bam1_t *b) override { return read_bam(&in_[i], b); }
    column_status column(int tid, int pos, const int *n_plp, const bam_pileup1_t *const *plp,
                         kstring_t *s) override {
        if (pos >= end_) return column_status::ok;  // beyond what the whole files print
        kputs(h_->target_name[tid], s);
        kputc('\t', s);
        kputw(pos + 1, s);
        for (size_t i = 0; i < in_.size(); ++i) {
            kputc('\t', s);
            kputw(depth_at(plp[i], n_plp[i], base_q_), s);
        }
        kputc('\n', s);
        return column_status::ok;
    }

private:
    std::vector<pileup_input> &in_;
    const bam_header_t *h_;
    int end_;
    int base_q_;
};

class depth_writer final : public pileup_chunk_writer {
public:
    explicit depth_writer(OutputFile &out) : out_(out) {}
    bool write(const char *p, size_t n, const std::vector<uint32_t> &) override {
        return n == 0 ? !out_.failed() : out_.write(p, n);
    }

private:
    OutputFile &out_;
};

// Every chunk on n_threads workers, written in order. False when a chunk
// or a write failed.
bool depth_chunks(const pileup_inputs &inputs, const std::vector<bamIndexPtr> &indexes, const Options &o,
                  const void *bed, OutputFile &out) {
    depth_writer writer(out);
    const pileup_chunks_t run{"depth", &inputs, &indexes, bed, kDepthCap, o.n_threads,
                              [&](std::vector<pileup_input> &in) -> std::unique_ptr<pileup_chunk_columns> {
                                  return std::make_unique<depth_columns>(in, inputs, o);
                              },
                              &writer};
    return run_pileup_chunks(run) == 0;
}

bool parse_options(int argc, char *argv[], Options &o) {
    enum { OPT_REGION_FILE = 0x100 };
    static const option lopts[] = {{"region-file", required_argument, nullptr, OPT_REGION_FILE},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "r:b:q:Q:l:f:o:@:", lopts, nullptr)) >= 0) {
        switch (c) {
        case 'l': o.min_len = std::atoi(optarg); break;
        case 'r': o.regions.add(optarg); break;
        case OPT_REGION_FILE:
            if (!o.regions.add_file("depth", optarg)) return false;
            break;
        case 'b': o.fn_bed = optarg; break;
        case 'q': o.base_q = std::atoi(optarg); break;
        case 'Q': o.map_q = std::atoi(optarg); break;
        case 'f': o.file_list = optarg; break;
        case 'o': o.fn_out = optarg; break;
        case '@': o.n_threads = static_cast<int>(std::strtol(optarg, nullptr, 0)); break;
        default: break;
        }
    }
    return true;
}

}  // namespace

int main_depth(int argc, char *argv[]) {
    Options o;
    if (!parse_options(argc, argv, o)) return 1;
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

    // Every input reads the same regions of the same references, one
    // region after another.
    pileup_inputs inputs;
    if (!pileup_inputs_open(&inputs, "depth", n, names, o.regions, 1)) return 1;
    for (auto &a : inputs.aux) {
        a.min_mapQ = o.map_q;
        a.min_len = o.min_len;
    }
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a failed write
    OutputFile out;
    if (!out.open(nullptr, o.fn_out)) {
        std::fprintf(stderr, "[depth] fail to open the output \"%s\": %s\n", o.fn_out, std::strerror(errno));
        return 1;
    }

    // Chunks need every input's index; without them the threads inflate.
    std::vector<bamIndexPtr> indexes;
    const bool chunked = o.n_threads > 1 && load_chunk_indexes(inputs, nullptr, &indexes);
    KString line;
    bool ok = true;
    if (chunked) {
        ok = depth_chunks(inputs, indexes, o, bed.get(), out);
    } else {
        if (o.n_threads > 1) pileup_inputs_read_ahead(&inputs, o.n_threads);
        for (size_t r = 0; ok && r < inputs.n_runs(); ++r)
            ok = pileup_inputs_select(&inputs, r) && depth_run(inputs, o, bed.get(), line, out);
    }
    const bool written = !out.failed() && (line.ks.l == 0 || out.write(line.ks.s, line.ks.l));
    if (!written) {
        std::fprintf(stderr, "[depth] failed to write the output.\n");
        return 1;  // the output is removed
    }
    if (!ok) return 1;
    if (!out.commit()) {
        std::fprintf(stderr, "[depth] failed to write the output.\n");
        return 1;
    }
    return 0;
}
