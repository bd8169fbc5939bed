// chunks: cuts the references of an indexed BAM file into jobs of about
// equal work, one line of regions per job, for scattering a whole-genome
// run over many processes or machines. Work is measured as the compressed
// bytes the index's linear offsets span, so a deep stretch gets short jobs
// and empty references cost nothing; together the jobs cover every base of
// every reference exactly once, in the header's order.
#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "commands/commands.h"
#include "index/bam_index.h"
#include "io/output_file.h"

namespace {

constexpr const char *kCmd = "chunks";
constexpr int64_t kWindow = int64_t{1} << BAM_LIDX_SHIFT;

int usage() {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Usage: alnkit chunks [-s BASES | -n N] [-o out] <in.bam>\n\n");
    std::fprintf(stderr, "Prints jobs of about equal work, one a line, each a list of regions; together\n");
    std::fprintf(stderr, "they cover every base of every reference once. The BAM file must be indexed.\n\n");
    std::fprintf(stderr, "Options: -n INT   number of jobs\n");
    std::fprintf(stderr, "         -s INT   as many jobs as the genome has INT bases [1000000]\n");
    std::fprintf(stderr, "         -o FILE  output file [stdout]\n\n");
    return 1;
}

// One window of the linear index (or a whole reference shorter than one):
// bases [beg, end) of reference tid and the work they hold.
struct window {
    int tid;
    int64_t beg, end;
    double work;
};

uint64_t file_offset(uint64_t voffset) { return voffset >> 16; }

// The windows of every reference in header order, weighted by the
// compressed bytes from the window's first record to the next window's
// (the last window's reach to past the reference's last record).
std::vector<window> weigh_windows(const bam_header_t *h, const bam_index_t *idx) {
    std::vector<window> out;
    for (int tid = 0; tid < h->n_targets; ++tid) {
        const int64_t len = h->target_len[tid];
        const bam_lidx_t &lin = idx->index2[tid];
        const bam_binlist_t *pseudo = bam_index_pseudo_bin(idx, tid);
        const uint64_t ref_end = pseudo && pseudo->n >= 1 ? file_offset(pseudo->list[0].v) : 0;
        const size_t first = out.size();
        for (int64_t beg = 0; beg < len; beg += kWindow) out.push_back({tid, beg, std::min(len, beg + kWindow), 0});
        if (!pseudo || lin.n <= 0) continue;
        // Offsets before the reference's first record are 0.
        auto start_of = [&](int64_t w) -> uint64_t {
            return w < lin.n && lin.offset[w] != 0 ? file_offset(lin.offset[w]) : 0;
        };
        for (size_t i = first; i < out.size(); ++i) {
            const int64_t w = static_cast<int64_t>(i - first);
            const uint64_t a = start_of(w);
            if (a == 0) continue;
            uint64_t b = w + 1 < lin.n ? start_of(w + 1) : ref_end;
            if (b < a) b = a;
            out[i].work = static_cast<double>(b - a);
        }
        // Records within one block weigh nothing by offsets; give every
        // reference with records at least one block's worth, spread over
        // its windows, so that it is not free.
        double sum = 0;
        for (size_t i = first; i < out.size(); ++i) sum += out[i].work;
        if (sum == 0 && pseudo->n >= 2 && pseudo->list[1].u + pseudo->list[1].v > 0)
            for (size_t i = first; i < out.size(); ++i) out[i].work = 1.0 / static_cast<double>(out.size() - first);
    }
    return out;
}

// Where a job begins: base pos (0-based) of reference tid.
struct job_start {
    int tid;
    int64_t pos;
    bool operator<(const job_start &o) const { return tid != o.tid ? tid < o.tid : pos < o.pos; }
};

// Places the k-th of n_jobs - 1 cuts where the running work reaches k / n
// of the total, inside a window in proportion to its work (taken as even
// within the window). References no longer than one window are never cut
// inside: the cut moves to their end, so small references travel whole.
std::vector<job_start> cut(const bam_header_t *h, const std::vector<window> &w, int64_t n_jobs) {
    double total = 0;
    for (const window &x : w) total += x.work;
    const bool by_length = total == 0;  // nothing mapped: share out the bases
    auto work_of = [by_length](const window &x) {
        return by_length ? static_cast<double>(x.end - x.beg) : x.work;
    };
    if (by_length)
        for (const window &x : w) total += work_of(x);
    std::vector<job_start> starts;
    if (w.empty()) return starts;
    starts.push_back({w.front().tid, 0});
    double acc = 0;
    int64_t k = 1;
    for (const window &x : w) {
        const double work = work_of(x);
        while (k < n_jobs && work > 0 && acc + work >= total * static_cast<double>(k) / static_cast<double>(n_jobs)) {
            const double frac = (total * static_cast<double>(k) / static_cast<double>(n_jobs) - acc) / work;
            int64_t pos = x.beg + static_cast<int64_t>(std::llround(frac * static_cast<double>(x.end - x.beg)));
            if (h->target_len[x.tid] <= kWindow) pos = x.end;
            job_start s{x.tid, std::clamp<int64_t>(pos, x.beg, x.end)};
            if (s.pos == h->target_len[s.tid]) s = {s.tid + 1, 0};  // the start of the next reference
            while (s.tid < h->n_targets && h->target_len[s.tid] == 0) ++s.tid;
            if (s.tid < h->n_targets && starts.back() < s) starts.push_back(s);
            ++k;
        }
        acc += work;
    }
    return starts;
}

std::string region(const bam_header_t *h, int tid, int64_t beg, int64_t end) {
    return std::string(h->target_name[tid]) + ":" + std::to_string(beg + 1) + "-" + std::to_string(end);
}

// The regions from job start a up to b (or to the end of the genome).
std::string job_line(const bam_header_t *h, const job_start &a, const job_start *b) {
    std::string line;
    const int last = b ? b->tid : h->n_targets - 1;
    for (int tid = a.tid; tid <= last; ++tid) {
        const int64_t beg = tid == a.tid ? a.pos : 0;
        const int64_t end = b && tid == b->tid ? b->pos : h->target_len[tid];
        if (end <= beg) continue;  // nothing of b's reference yet, or no bases at all
        if (!line.empty()) line += ' ';
        line += region(h, tid, beg, end);
    }
    return line + "\n";
}

bool positive_arg(const char *opt, const char *arg, int64_t *v) {
    char *end = nullptr;
    errno = 0;
    const long long x = std::strtoll(arg, &end, 10);
    if (end == arg || *end != '\0' || errno != 0 || x <= 0) {
        std::fprintf(stderr, "[%s] %s needs a positive number, not \"%s\"\n", kCmd, opt, arg);
        return false;
    }
    *v = x;
    return true;
}

}  // namespace

int main_chunks(int argc, char *argv[]) {
    int64_t n_jobs = 0, bases = 1000000;
    const char *fn_out = "-";
    int c;
    while ((c = getopt(argc, argv, "n:s:o:")) >= 0) {
        switch (c) {
        case 'n':
            if (!positive_arg("-n", optarg, &n_jobs)) return 1;
            break;
        case 's':
            if (!positive_arg("-s", optarg, &bases)) return 1;
            n_jobs = 0;
            break;
        case 'o': fn_out = optarg; break;
        default: return usage();
        }
    }
    if (optind + 1 != argc) return usage();
    const char *fn = argv[optind];

    BGZFPtr fp(bgzf_open(fn, "r"));
    if (!fp) {
        std::fprintf(stderr, "[%s] failed to open %s: %s\n", kCmd, fn, std::strerror(errno));
        return 1;
    }
    bamHeaderPtr h(bam_header_read(fp.get()));
    if (!h) {
        std::fprintf(stderr, "[%s] failed to read the header of %s\n", kCmd, fn);
        return 1;
    }
    bamIndexPtr idx(bam_index_load(fn));
    if (!idx) {
        std::fprintf(stderr, "[%s] failed to load the index of %s (made by alnkit index)\n", kCmd, fn);
        return 1;
    }
    if (idx->n != h->n_targets) {
        std::fprintf(stderr, "[%s] the index of %s has %d references but its header %d\n", kCmd, fn, idx->n,
                     h->n_targets);
        return 1;
    }

    const std::vector<window> w = weigh_windows(h.get(), idx.get());
    if (n_jobs == 0) {
        int64_t total = 0;
        for (int i = 0; i < h->n_targets; ++i) total += h->target_len[i];
        n_jobs = std::max<int64_t>(1, (total + bases - 1) / bases);
    }
    const std::vector<job_start> starts = cut(h.get(), w, n_jobs);

    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a failed write
    OutputFile out;
    if (!out.open(kCmd, fn_out, output_compression::none)) return 1;
    for (size_t j = 0; j < starts.size(); ++j)
        if (!out.write(job_line(h.get(), starts[j], j + 1 < starts.size() ? &starts[j + 1] : nullptr))) return 1;
    return out.commit() ? 0 : 1;
}
