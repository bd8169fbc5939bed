// stats: one pass over an alignment file giving the summary figures and
// distributions people check before trusting the data, as cut-able text on
// standard output and optionally as JSON and as an HTML report with plots.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bam/bam_region_list.h"
#include "bam/sam.h"
#include "commands/commands.h"
#include "commands/thread_option.h"
#include "commands/stats/stats_pass.h"
#include "commands/stats/stats_report.h"
#include "commands/stats/stats_writers.h"
#include "io/bgzf.h"
#include "io/file_identity.h"
#include "io/knetfile.h"

namespace {

int usage() {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Usage: alnkit stats [options] <in.bam>|<in.sam>|-\n\n");
    std::fprintf(stderr, "Options: -@ INT    worker threads, inflating (or parsing) and counting [0]\n");
    std::fprintf(stderr, "         -f FILE   reference FASTA: mismatches from the reference, not from NM/MD tags\n");
    std::fprintf(stderr, "         -r STR    region (repeatable; needs an indexed BAM file)\n");
    std::fprintf(stderr, "         --region-file FILE  regions, one a line (region strings or BED)\n");
    std::fprintf(stderr, "         -q INT    skip records with MAPQ below INT [0]\n");
    std::fprintf(stderr, "         -F INT    skip records with any of these flag bits [0]\n");
    std::fprintf(stderr, "         -o FILE   write an HTML report with plots\n");
    std::fprintf(stderr, "         -j FILE   write the figures as JSON\n");
    std::fprintf(stderr, "\n");
    return 1;
}

struct options {
    stats_pass_options pass;
    const char *fn_ref = nullptr, *fn_html = nullptr, *fn_json = nullptr;
    RegionList regions;
};

// A whole decimal, hexadecimal or octal number in [lo, hi].
bool parse_int(const char *s, long lo, long hi, long *v) {
    char *end = nullptr;
    errno = 0;
    *v = std::strtol(s, &end, 0);
    return end != s && *end == '\0' && errno == 0 && *v >= lo && *v <= hi;
}

bool parse_options(int argc, char *argv[], options &o) {
    enum { OPT_REGION_FILE = 0x100 };
    static const option lopts[] = {{"region-file", required_argument, nullptr, OPT_REGION_FILE},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    long v;
    while ((c = getopt_long(argc, argv, "@:f:r:q:F:o:j:", lopts, nullptr)) >= 0) {
        switch (c) {
        case '@':
            if (!parse_int(optarg, 0, 1024, &v)) return false;
            o.pass.n_threads = static_cast<int>(v);
            break;
        case 'f': o.fn_ref = optarg; break;
        case 'r': o.regions.add(optarg); break;
        case OPT_REGION_FILE:
            if (!o.regions.add_file("stats", optarg)) return false;
            break;
        case 'q':
            if (!parse_int(optarg, 0, 255, &v)) return false;
            o.pass.filter.min_mapq = static_cast<int>(v);
            break;
        case 'F':
            if (!parse_int(optarg, 0, 0xffff, &v)) return false;
            o.pass.filter.skip_flags = static_cast<uint16_t>(v);
            break;
        case 'o': o.fn_html = optarg; break;
        case 'j': o.fn_json = optarg; break;
        default: return false;
        }
    }
    return optind + 1 == argc;
}

// The regions resolved, sorted and joined where they overlap or touch;
// false after a message for one that does not resolve.
bool resolve_regions(bam_header_t *h, const RegionList &list, std::vector<stats_region> &out) {
    std::vector<bam_region_t> resolved;
    if (!list.resolve("stats", h, &resolved)) return false;
    for (const bam_region_t &r : resolved) {
        const int64_t len = h->target_len[r.tid];
        out.push_back({r.tid, std::max<int64_t>(r.beg, 0), std::min<int64_t>(r.end, len)});
    }
    std::sort(out.begin(), out.end(),
              [](const stats_region &a, const stats_region &b) { return a.tid != b.tid ? a.tid < b.tid : a.beg < b.beg; });
    std::vector<stats_region> joined;
    for (const stats_region &g : out) {
        if (!joined.empty() && joined.back().tid == g.tid && g.beg <= joined.back().end)
            joined.back().end = std::max(joined.back().end, g.end);
        else
            joined.push_back(g);
    }
    out.swap(joined);
    return true;
}

// BAM unless the file starts with anything but the two gzip bytes every BGZF
// block starts with: a cut-off BAM file is then reported as such rather than
// read as SAM text, and an empty file is not taken for an empty SAM file.
// Standard input and URLs are BAM.
bool input_is_bam(const char *fn) {
    if (std::strcmp(fn, "-") == 0 || knet_is_url(fn)) return true;
    FILE *fp = std::fopen(fn, "rb");
    if (!fp) return true;  // the BAM reader says why it cannot be opened
    unsigned char magic[2];
    const size_t n = std::fread(magic, 1, 2, fp);
    std::fclose(fp);
    return n == 0 || (n == 2 && magic[0] == 0x1f && magic[1] == 0x8b);
}

// Writes a report file with `write`; false after a message. The file is
// opened only once the figures are known, so that bad input leaves no file.
template <class Write>
bool write_report_file(const char *name, const stats_report &rep, Write write) {
    FILE *fp = std::fopen(name, "w");
    if (!fp) {
        std::fprintf(stderr, "[stats] fail to open '%s' for writing: %s\n", name, std::strerror(errno));
        return false;
    }
    const bool written = write(rep, fp);
    const bool closed = std::fclose(fp) == 0;
    if (written && closed) return true;
    std::fprintf(stderr, "[stats] fail to write '%s'.\n", name);
    return false;
}

}  // namespace

int main_stats(int argc, char *argv[]) {
    std::signal(SIGPIPE, SIG_IGN);
    options o;
    if (!parse_options(argc, argv, o)) return usage();
    const char *fn_in = argv[optind];
    for (const char *out : {o.fn_html, o.fn_json})
        if (out && output_is_an_input(out, {fn_in, o.fn_ref})) {
            std::fprintf(stderr, "[stats] output file \"%s\" is also an input; it is left untouched.\n", out);
            return 1;
        }

    samfile_ptr in(samopen(fn_in, input_is_bam(fn_in) ? "rb" : "r", nullptr));
    if (!in || !in->header) {
        std::fprintf(stderr, "[stats] fail to open \"%s\" for reading.\n", fn_in);
        return 1;
    }
    // -@ N: N workers in all, split between reading (inflating BAM, parsing
    // SAM) and counting, which cost about the same per record.
    const int n = o.pass.n_threads < 2 ? 0 : o.pass.n_threads;
    const int readers = n ? first_stage_threads(n, 1, 1) : 0;
    o.pass.n_threads = n - readers;
    if (in->type & TYPE_BAM) start_read_ahead(in->x.bam, readers);
    else sam_set_threads(in->x.tamr, readers);

    bamIndexPtr idx;
    if (o.regions.restricts()) {
        o.pass.by_region = true;
        if (!(in->type & TYPE_BAM) || !(idx.reset(bam_index_load(fn_in)), idx)) {
            std::fprintf(stderr, "[stats] regions need a coordinate-sorted BAM file with an index; \"%s\" has none.\n",
                         fn_in);
            return 1;
        }
        if (!resolve_regions(in->header, o.regions, o.pass.regions)) return 1;
        o.pass.idx = idx.get();
    }
    std::unique_ptr<stats_reference> ref;
    if (o.fn_ref) {
        ref = stats_reference::open(o.fn_ref, in->header);
        if (!ref) return 1;
        o.pass.ref = ref.get();
    }
    auto result = std::make_unique<stats_result>();
    if (stats_run_pass(in.get(), o.pass, *result) != 0) return 1;

    const stats_report rep = make_stats_report(*result, {fn_in, in->header, o.fn_ref != nullptr});
    if (!write_stats_text(rep, stdout) || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "[stats] failed to write the report: %s\n", std::strerror(errno));
        return 1;
    }
    if (o.fn_json && !write_report_file(o.fn_json, rep, write_stats_json)) return 1;
    if (o.fn_html && !write_report_file(o.fn_html, rep, write_stats_html)) return 1;
    return 0;
}
