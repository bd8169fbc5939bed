// markdup: marks the duplicate templates of a coordinate-sorted BAM file
// (flag 0x400), or removes them. Two passes over the input: the first
// collects every template's key (library, and each read's unclipped 5' end)
// and score, matching mates by name, and decides; the second writes the
// records in their input order with the flag set or cleared. A duplicate
// template is marked whole: its primary records, an unmapped mate, and its
// secondary and supplementary records.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "commands/commands.h"
#include "commands/markdup/dup_decide.h"
#include "commands/markdup/dup_mark.h"
#include "commands/markdup/dup_metrics.h"
#include "commands/markdup/dup_scan.h"
#include "commands/markdup/reread_input.h"
#include "commands/thread_option.h"
#include "io/bgzf_abandon.h"
#include "io/file_identity.h"
#include "sort/bam_sort.h"

namespace {

constexpr const char *kWho = "markdup";

struct markdup_options {
    bool remove = false;
    int n_threads = 1;
    size_t max_mem = size_t{768} << 20;
    const char *metrics = nullptr;
    int optical_distance = 100;
};

int usage() {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Usage:   alnkit markdup [-r] [-@ N] [-m MEM] [-M metrics.txt] [-d DIST] <in.srt.bam> <out.bam>\n\n");
    std::fprintf(stderr, "Options: -r        remove duplicates instead of marking them\n");
    std::fprintf(stderr, "         -@ INT    number of BAM reading and compression threads [1]\n");
    std::fprintf(stderr, "         -m INT    memory for the duplicate keys; suffix K/M/G recognized [768M]\n");
    std::fprintf(stderr, "         -M FILE   write duplication metrics to FILE\n");
    std::fprintf(stderr, "         -d INT    maximum pixel distance of optical duplicates [100]\n");
    std::fprintf(stderr, "\n");
    return 1;
}

// -1 when the options are unusable (usage follows).
int parse_options(int argc, char *argv[], markdup_options &o) {
    int c;
    while ((c = getopt(argc, argv, "r@:m:M:d:")) >= 0) {
        switch (c) {
        case 'r': o.remove = true; break;
        case '@': o.n_threads = static_cast<int>(std::strtol(optarg, nullptr, 0)); break;
        case 'm': o.max_mem = parse_mem(optarg); break;
        case 'M': o.metrics = optarg; break;
        case 'd': o.optical_distance = std::atoi(optarg); break;
        default: return -1;
        }
    }
    return optind + 2 > argc ? -1 : 0;
}

// The libraries in name order.
int write_metrics(const char *path, std::vector<dup_metrics> libraries) {
    std::sort(libraries.begin(), libraries.end(),
              [](const dup_metrics &a, const dup_metrics &b) { return a.library < b.library; });
    std::FILE *fp = std::fopen(path, "w");
    if (!fp) {
        std::fprintf(stderr, "[%s] fail to open '%s' for writing.\n", kWho, path);
        return -1;
    }
    const int r = write_dup_metrics(fp, libraries);
    if (std::fclose(fp) != 0 || r != 0) {
        std::fprintf(stderr, "[%s] fail to write '%s'.\n", kWho, path);
        return -1;
    }
    return 0;
}

// Both passes; the output gets the header once the first has succeeded.
// -@ N is N workers in all: `inflating` read ahead through both passes;
// the rest analyse records and sort keys in the first pass and compress
// (beside the writing thread) in the second, so the writer's workers start
// only once the first pass is over.
int mark_duplicates(BGZF *in, BGZF *out, const markdup_options &o, int inflating) {
    const int others = o.n_threads < 2 ? 0 : o.n_threads - inflating;
    bamHeaderPtr header(bam_header_read(in));
    if (!header) {
        std::fprintf(stderr, "[%s] fail to read the header.\n", kWho);
        return -1;
    }
    const int64_t first_record = bgzf_tell(in);
    dup_scan scan(o.max_mem, others);
    dup_marks marks;
    if (dup_scan_records(in, header.get(), others, scan) != 0 ||
        dup_decide(scan, o.optical_distance, marks) != 0)
        return -1;
    if (bgzf_seek(in, first_record, SEEK_SET) != 0) {
        std::fprintf(stderr, "[%s] fail to read the input again.\n", kWho);
        return -1;
    }
    bgzf_set_threads(out, compressing_threads(o.n_threads, inflating));
    if (bam_header_write(out, header.get()) != 0) {
        std::fprintf(stderr, "[%s] fail to write the output.\n", kWho);
        return -1;
    }
    if (dup_mark_records(in, marks, scan.n_records, o.remove, out) != 0) return -1;
    if (o.metrics && write_metrics(o.metrics, scan.libraries) != 0) return -1;
    return 0;
}

}  // namespace

int bam_markdup(int argc, char *argv[]) {
    // A reader of "-" that has gone away makes the next write fail, which is
    // reported, instead of ending the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    markdup_options o;
    if (parse_options(argc, argv, o) != 0) return usage();
    const char *fn_in = argv[optind], *fn_out = argv[optind + 1];
    if (output_is_an_input(fn_out, {fn_in}) || (o.metrics && output_is_an_input(o.metrics, {fn_in}))) {
        std::fprintf(stderr, "[%s] an output file is the input file '%s'; it is left untouched.\n", kWho, fn_in);
        return 1;
    }
    BGZFPtr in(open_rereadable(fn_in, kWho));
    if (!in) return 1;
    BGZF *out = bgzf_open_cli(fn_out, "w");
    if (!out) {
        std::fprintf(stderr, "[%s] fail to open '%s' for writing.\n", kWho, fn_out);
        return 1;
    }
    // Inflating costs about a fourth of compressing the same records again.
    const int inflating = first_stage_threads(o.n_threads, 1, 4);
    start_read_ahead(in.get(), inflating);
    if (mark_duplicates(in.get(), out, o, inflating) != 0) {
        bgzf_abandon(out);
        return 1;
    }
    if (bgzf_close(out) != 0) {
        std::fprintf(stderr, "[%s] fail to write '%s'.\n", kWho, fn_out);
        return 1;
    }
    return 0;
}
