// bedcov: each line of a BED file followed, for every BAM file, by the sum
// of the per-position read depths over the line's interval. Every line is
// piled up on its own, so with -@ N the lines are cut into jobs that N
// workers sum side by side, each through its own streams, and the calling
// thread writes the jobs in order (chunk_board.h).
#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bam/bam.h"
#include "bam/bam_name_hash.h"
#include "bam/sam_reader.h"
#include "base/kseq.h"
#include "base/kstring.h"
#include "base/diag.h"
#include "commands/chunk_board.h"
#include "commands/commands.h"
#include "commands/pileup_chunks.h"
#include "commands/pileup_input.h"
#include "index/bam_index.h"
#include "pileup/bam_pileup.h"

namespace {

// Half-open and zero-based as in BED: beg is counted, end is not, so 100 to 200 covers 100
// positions.
struct Interval {
    int beg, end;
};

// The depth cap of each input at one position.
constexpr int kMaxDepth = 64000;

// Pileup callback; data is one element of aux. A read below min_mapQ is flagged as unmapped rather
// than skipped, so each call still returns one record with the reader's own code. With -Q 20,
// quality 19 is flagged and 20 is not.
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
    // Once x reaches 2^40 further digits are consumed but no longer added, so a long number cannot
    // overflow. The result still exceeds any 32-bit reference length, and the clipping in
    // parse_bed_line reduces it to that length.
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

// The inputs of one thread, the first header's references and the scratch
// of the per-line pileup.
struct line_summer {
    std::vector<pileup_input> *aux;
    const std::vector<bamIndexPtr> *idx;
    std::vector<void *> data;
    std::vector<int64_t> cnt;
    std::vector<int> n_plp;
    std::vector<const bam_pileup1_t *> plp;
    std::string chrom;

    line_summer(std::vector<pileup_input> &inputs, const std::vector<bamIndexPtr> &indexes)
        : aux(&inputs), idx(&indexes), cnt(inputs.size()), n_plp(inputs.size()), plp(inputs.size()) {
        for (auto &a : inputs) data.push_back(&a);
    }

    // Appends the line (line[0..len), NUL-terminated) and its sums to s;
    // false when reading failed (after a message, if any). A line that does
    // not parse is reported and skipped.
    bool sum(const char *line, size_t len, kstring_t *s) {
        std::vector<pileup_input> &in = *aux;
        const bam_header_t *h = in.front().header;
        const int n = static_cast<int>(in.size());
        int tid;
        Interval iv;
        if (!parse_bed_line(line, h, &tid, &chrom, &iv)) {
            diag_printf("Errors in BED line '%s'\n", line);
            return true;
        }
        bool failed = false;
        for (int i = 0; i < n; ++i) {
            // Each file finds the chromosome in its own reference list.
            const int t = i == 0 ? tid : bam_get_tid(in[i].header, chrom.c_str());
            if (t < 0) {
                diag_printf("[bedcov] '%s' has no reference named '%s'.\n", in[i].fn, chrom.c_str());
                failed = true;
            }
            in[i].iter.reset(t < 0 ? nullptr : bam_iter_query((*idx)[i].get(), t, iv.beg, iv.end));
            if (t >= 0 && !in[i].iter) failed = true;
        }
        if (failed) return false;
        bamMplpPtr mplp(bam_mplp_init(n, read_bam, data.data()));
        bam_mplp_set_maxcnt(mplp.get(), kMaxDepth);
        std::fill(cnt.begin(), cnt.end(), 0);
        int ctid, pos, ret;
        while ((ret = bam_mplp_auto(mplp.get(), &ctid, &pos, n_plp.data(), plp.data())) > 0) {
            if (pos < iv.beg || pos >= iv.end) continue;
            for (int i = 0; i < n; ++i) cnt[i] += n_plp[i];
        }
        if (ret < 0) return false;
        for (const auto &a : in)
            if (a.failed) return false;
        kputsn(line, static_cast<int>(len), s);
        for (int i = 0; i < n; ++i) {
            kputc('\t', s);
            kputl(static_cast<long>(cnt[i]), s);
        }
        kputc('\n', s);
        return true;
    }
};

// Lines of the BED file for one worker: their bytes one after another and
// where each ends.
struct line_job {
    std::string text;
    std::vector<size_t> ends;
};

// The BED file cut into jobs of lines whose intervals span about a
// chunk's length of positions in all (a line that does not parse counts
// as one position).
std::vector<line_job> read_jobs(kstream_t *ks, const bam_header_t *h) {
    int len, warmup;
    pileup_chunk_sizes(&len, &warmup);
    std::vector<line_job> jobs;
    KString line;
    std::string chrom;
    int64_t span = len;  // of the last job
    int dret;
    while (ks_getuntil(ks, KS_SEP_LINE, line.get(), &dret) >= 0) {
        if (span >= len) {
            jobs.emplace_back();
            span = 0;
        }
        line_job &j = jobs.back();
        j.text.append(line.ks.s, line.ks.l);
        j.ends.push_back(j.text.size());
        int tid;
        Interval iv;
        span += parse_bed_line(line.ks.s, h, &tid, &chrom, &iv) ? std::max(iv.end - iv.beg, 1) : 1;
    }
    return jobs;
}

// One worker's own streams over the inputs and its summer.
struct bedcov_worker {
    std::vector<pileup_input> aux;
    std::unique_ptr<line_summer> summer;
    KString line, out;
    std::vector<uint32_t> ends;
};

// The lines of job k, their output handed over in pieces and the job
// finished with its messages. False when the run stops.
bool sum_job(bedcov_worker &w, const line_job &job, chunk_board &board, size_t k) {
    diag_capture messages;
    kstring_t *s = w.out.get();
    s->l = 0;
    w.ends.clear();
    bool ok = true;
    size_t from = 0;
    for (const size_t to : job.ends) {
        kstring_t *l = w.line.get();
        l->l = 0;
        kputsn(job.text.data() + from, static_cast<int>(to - from), l);
        from = to;
        if (!(ok = w.summer->sum(l->s, l->l, s))) break;
        w.ends.push_back(static_cast<uint32_t>(s->l));
        if (s->l >= 1 << 16) {
            if (!board.put(k, {std::string(s->s, s->l), std::move(w.ends)})) return false;
            s->l = 0;
            w.ends.clear();
        }
    }
    if (s->l && !board.put(k, {std::string(s->s, s->l), std::move(w.ends)})) return false;
    board.finish(k, !ok, std::move(messages.text()), job.ends.size());
    return true;
}

// Every job's lines summed on n_threads workers and written in order to
// standard output. 0, or 1 when a line or a write failed.
int bedcov_threads(const std::vector<pileup_input> &inputs, const std::vector<bamIndexPtr> &idx, kstream_t *ks,
                   int n_threads) {
    const std::vector<line_job> jobs = read_jobs(ks, inputs.front().header);
    std::vector<std::unique_ptr<bedcov_worker>> workers;
    for (int t = 0; t < n_threads; ++t) {
        auto w = std::make_unique<bedcov_worker>();
        w->aux.resize(inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) {
            pileup_input &a = w->aux[i];
            a.fn = inputs[i].fn;
            a.cmd = inputs[i].cmd;
            a.header = inputs[i].header;
            a.min_mapQ = inputs[i].min_mapQ;
            a.fp.reset(bgzf_open(a.fn, "r"));
            if (!a.fp) {
                std::fprintf(stderr, "ERROR: fail to open index BAM file '%s'\n", a.fn);
                return 2;
            }
            bgzf_set_cache_size(a.fp.get(), 20);
        }
        w->summer = std::make_unique<line_summer>(w->aux, idx);
        workers.push_back(std::move(w));
    }
    chunk_board board(jobs.size(), 2 * workers.size() + 2);
    auto work = [&](size_t t) {
        for (long k; (k = board.take()) >= 0;)
            if (!sum_job(*workers[t], jobs[static_cast<size_t>(k)], board, static_cast<size_t>(k))) return;
    };
    struct stdout_writer final : ordered_writer {
        bool write(const char *p, size_t n, const std::vector<uint32_t> &) override {
            return std::fwrite(p, 1, n, stdout) == n;
        }
    } writer;
    return run_in_order(board, jobs.size(), workers.size(), work, &writer);
}

}  // namespace

int main_bedcov(int argc, char *argv[]) {
    int min_mapQ = 0, n_threads = 1, c;
    while ((c = getopt(argc, argv, "Q:@:")) >= 0) {
        if (c == 'Q') min_mapQ = std::atoi(optarg);
        else if (c == '@') n_threads = static_cast<int>(std::strtol(optarg, nullptr, 0));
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

    gzFile fp = sam_gzopen(fn_bed);
    if (!fp) {
        std::fprintf(stderr, "[bedcov] fail to open the BED file '%s'.\n", fn_bed);
        return 1;
    }
    kstream_ptr ks(ks_init(fp, KS_BUFSIZE_DEFAULT));

    int status = 0;
    if (n_threads > 1) {
        status = bedcov_threads(aux, idx, ks.get(), n_threads);
    } else {
        line_summer summer(aux, idx);
        KString line, out;
        int dret;
        while (ks_getuntil(ks.get(), KS_SEP_LINE, line.get(), &dret) >= 0) {
            kstring_t *s = out.get();
            if (!summer.sum(line.ks.s, line.ks.l, s)) {
                status = 1;
                break;
            }
            if (s->l >= 1 << 16) {
                if (std::fwrite(s->s, 1, s->l, stdout) != s->l) break;
                s->l = 0;
            }
        }
        if (out.ks.l) std::fwrite(out.ks.s, 1, out.ks.l, stdout);
    }
    gzclose(fp);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "[bedcov] failed to write the output.\n");
        return 1;
    }
    return status;
}
