// Chunks of reference positions piled up on worker threads and written in
// order.
//
// A chunk [S, E) prints only its own columns, but the pileup at S must be
// the one the single-threaded run has there: the reads buffered at S, and
// which of them the depth cap dropped. The cap drops a read starting at P
// when the input buffers more than maxcnt - 2 reads at that moment, and the
// reads buffered then are exactly the kept ones that start at or before P
// and end at or after P. So a worker starts reading a warm-up stretch
// before S, at A, and counts for every read starting at P in [A, S) all the
// reads it has seen that could be buffered with it: reading from A - 1, it
// has seen every read that ends at or after A, so the count bounds what
// either run buffers. A read whose count leaves room under the cap was kept
// by both runs. At a position T in [A, S] that no read starting before T
// and ending at or after T crosses unless it was surely kept, both runs
// buffer the same reads; from there on they see the same reads and do the
// same. When the warm-up finds no such T, the worker starts again twice as
// far back, and at the start of the reference (or of the region) nothing
// came before. Details in docs/architecture.md.
#include "commands/pileup_chunks.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <queue>
#include <string>
#include <utility>

#include "base/diag.h"
#include "commands/chunk_board.h"
#include "index/bam_iter.h"
#include "index/bedidx.h"
#include "io/knetfile.h"

namespace {

constexpr int kChunkLength = 50000;  // positions per chunk
constexpr int kWarmup = 1024;        // first warm-up stretch before a chunk
constexpr size_t kPiece = 1 << 16;   // output handed over in pieces of this size
constexpr int kIndexedEnd = 1 << 29;  // the index covers positions below this

struct worker_t;

// One input of a worker, with the warm-up bookkeeping of its reads.
struct worker_input {
    size_t i = 0;
    worker_t *w = nullptr;
    // Ends of the reads seen that may still be buffered, smallest first.
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<>> ends;
};

// A read that starts before a chunk and may have been dropped by the cap
// in one run and not in the other: it spans the positions (beg, end].
struct uncertain_read {
    int64_t beg, end;
};

struct worker_t final : pileup_chunk_turn {
    const pileup_chunks_t *run = nullptr;
    chunk_board *board = nullptr;
    const std::vector<pileup_chunk> *chunks = nullptr;
    std::vector<pileup_input> in;
    std::vector<worker_input> inputs;
    std::vector<void *> data;
    std::unique_ptr<pileup_chunk_columns> columns;
    KString buf;
    std::vector<uint32_t> ends;  // of the columns in buf
    std::vector<int> n_plp;
    std::vector<const bam_pileup1_t *> plp;
    // The attempt in progress: its chunk, warm-up start and whether that
    // start is one the single-threaded run shares (nothing before it).
    size_t k = 0;
    int64_t chunk_beg = 0, warm = 0;
    bool clean = false;
    std::vector<uncertain_read> uncertain;
    bool had_turn = false;

    bool wait() override {
        if (!board->wait_turn(k)) return false;
        had_turn = true;
        return true;
    }
};

int tracked_read(void *data, bam1_t *b) {
    auto *wi = static_cast<worker_input *>(data);
    worker_t &w = *wi->w;
    const int ret = w.columns->read(wi->i, b);
    if (ret < 0 || w.clean || b->core.pos >= w.chunk_beg) return ret;
    const int64_t beg = b->core.pos;
    const int64_t end = bam_calend(&b->core, bam1_cigar(b));
    while (!wi->ends.empty() && wi->ends.top() < beg) wi->ends.pop();
    const auto count = static_cast<int64_t>(wi->ends.size());
    wi->ends.push(end);
    if (beg < w.warm || count + 2 > w.run->maxcnt) w.uncertain.push_back({beg, end});
    return ret;
}

// True when some position T in [warm, chunk_beg] is crossed by no
// uncertain read (one with beg < T <= end).
bool found_common_state(worker_t &w) {
    std::sort(w.uncertain.begin(), w.uncertain.end(),
              [](const uncertain_read &a, const uncertain_read &b) { return a.beg < b.beg; });
    int64_t t = w.warm;  // smallest position not known to be crossed
    for (const uncertain_read &r : w.uncertain) {
        if (t > w.chunk_beg) return false;
        if (r.beg >= t) return true;
        t = std::max(t, r.end + 1);
    }
    return t <= w.chunk_beg;
}

enum class attempt_result { done, failed, again, abandoned };

attempt_result attempt(worker_t &w, const pileup_chunk &c, uint64_t *columns) {
    const pileup_chunks_t &run = *w.run;
    const bam_header_t *h = run.inputs->header();
    const int qbeg = static_cast<int>(w.clean ? w.warm : w.warm - 1);
    const int qend = std::min(c.end, kIndexedEnd);
    w.uncertain.clear();
    for (size_t i = 0; i < w.in.size(); ++i) {
        pileup_input &a = w.in[i];
        a.failed = false;
        a.iter.reset(bam_iter_query((*run.indexes)[i].get(), c.tid, qbeg, qend));
        if (!a.iter) {
            diag_printf("[%s] fail to query the region in %s\n", run.cmd, a.fn);
            return attempt_result::failed;
        }
        w.inputs[i].ends = {};
        w.columns->restart(i, c);
    }
    bamMplpPtr iter(bam_mplp_init(static_cast<int>(w.in.size()), tracked_read, w.data.data()));
    if (!iter) {
        diag_printf("[%s] out of memory\n", run.cmd);
        return attempt_result::failed;
    }
    bam_mplp_set_maxcnt(iter.get(), run.maxcnt);
    bool checked = w.clean;
    kstring_t *s = w.buf.get();
    s->l = 0;
    w.ends.clear();
    int tid, pos, ret;
    while ((ret = bam_mplp_auto(iter.get(), &tid, &pos, w.n_plp.data(), w.plp.data())) > 0) {
        if (pos < c.beg) continue;
        // Even a chunk without columns is only right from a common state:
        // its reads may have been dropped where one thread keeps them.
        if (!checked) {
            if (!found_common_state(w)) return attempt_result::again;
            checked = true;
        }
        if (pos >= c.end) break;
        if (run.bed && !bed_overlap(run.bed, h->target_name[tid], pos, pos + 1)) continue;
        switch (w.columns->column(tid, pos, w.n_plp.data(), w.plp.data(), s)) {
        case pileup_chunk_columns::column_status::ok: break;
        case pileup_chunk_columns::column_status::failed: return attempt_result::failed;
        case pileup_chunk_columns::column_status::abandoned: return attempt_result::abandoned;
        }
        ++*columns;
        w.ends.push_back(static_cast<uint32_t>(s->l));
        if (s->l >= kPiece) {
            if (!w.board->put(w.k, {std::string(s->s, s->l), std::move(w.ends)})) return attempt_result::abandoned;
            s->l = 0;
            w.ends.clear();
        }
    }
    if (ret < 0) {
        if (!std::any_of(w.in.begin(), w.in.end(), [](const pileup_input &a) { return a.failed; }))
            w.columns->report_failure(iter.get());  // else its reader has said why
        return attempt_result::failed;
    }
    if (!checked && !found_common_state(w)) return attempt_result::again;
    return attempt_result::done;
}

void pile_chunk(worker_t &w, size_t k) {
    const pileup_chunk &c = (*w.chunks)[k];
    int len, warmup;
    pileup_chunk_sizes(&len, &warmup);
    // Nothing comes before the start of the reference, or of the region.
    const int64_t origin = c.origin;
    diag_capture messages;
    w.k = k;
    w.chunk_beg = c.beg;
    w.had_turn = false;
    w.columns->begin_chunk(c, &w);
    int64_t back = warmup;
    uint64_t columns = 0;
    attempt_result r;
    for (;;) {
        w.warm = std::max<int64_t>(origin, c.beg - back);
        w.clean = w.warm == origin;
        columns = 0;
        messages.text().clear();
        r = attempt(w, c, &columns);
        if (r != attempt_result::again) break;
        back *= 2;
    }
    for (pileup_input &a : w.in) a.iter.reset();
    if (r == attempt_result::abandoned) return;
    kstring_t *s = w.buf.get();
    if (s->l && !w.board->put(k, {std::string(s->s, s->l), std::move(w.ends)})) return;
    s->l = 0;
    w.ends.clear();
    w.columns->end_chunk(w.had_turn);
    w.board->finish(k, r == attempt_result::failed, std::move(messages.text()), columns);
}

void work(worker_t *w) {
    for (long k; (k = w->board->take()) >= 0;) pile_chunk(*w, static_cast<size_t>(k));
}

// A worker's own streams (the headers were read and checked by the caller)
// and the command's part. False after a message.
bool open_worker(worker_t &w, const pileup_chunks_t &run) {
    const pileup_inputs &inputs = *run.inputs;
    const size_t n = inputs.aux.size();
    w.in.resize(n);
    w.inputs.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const pileup_input &from = inputs.aux[i];
        pileup_input &a = w.in[i];
        a.fn = from.fn;
        a.cmd = from.cmd;
        a.header = from.header;
        a.min_mapQ = from.min_mapQ;
        a.min_len = from.min_len;
        a.fp.reset(bgzf_open_cli(a.fn, "r"));
        if (!a.fp) {
            std::fprintf(stderr, "[%s] failed to open %s: %s\n", run.cmd, a.fn, std::strerror(errno));
            return false;
        }
        worker_input &wi = w.inputs[i];
        wi.i = i;
        wi.w = &w;
        w.data.push_back(&wi);
    }
    w.n_plp.assign(n, 0);
    w.plp.assign(n, nullptr);
    w.columns = run.make_columns(w.in);
    return w.columns != nullptr;
}

}  // namespace

void pileup_chunk_sizes(int *len, int *warmup) {
    *len = kChunkLength;
    *warmup = kWarmup;
    const char *v = std::getenv("ALNKIT_PILEUP_CHUNK");
    if (!v || !*v) return;
    char *end = nullptr;
    const long l = std::strtol(v, &end, 10);
    if (l > 0 && l < INT_MAX) *len = static_cast<int>(l);
    if (end && *end == ',') {
        const long w = std::strtol(end + 1, nullptr, 10);
        if (w > 0 && w < INT_MAX) *warmup = static_cast<int>(w);
    }
}

std::vector<pileup_chunk> plan_pileup_chunks(const pileup_inputs &in, const void *bed, int len) {
    const bam_header_t *h = in.header();
    std::vector<pileup_chunk> chunks;
    auto cut = [&](size_t run, int tid, int beg, int end, int last_end) {
        const int l = static_cast<int>(std::min<uint32_t>(h->target_len[tid], kIndexedEnd));
        const int stop = std::max(beg + 1, std::min(end, l));
        for (int64_t b = beg; b < stop; b += len) {
            const bool last = stop - b <= len;
            const int e = last ? last_end : static_cast<int>(b + len);
            if (bed && !bed_overlap(bed, h->target_name[tid], static_cast<int>(b), e)) continue;
            chunks.push_back({tid, static_cast<int>(b), e, beg, run});
        }
    };
    if (in.by_region) {
        for (size_t r = 0; r < in.regions.size(); ++r) {
            const bam_region_t &reg = in.regions[r];
            cut(r, reg.tid, reg.beg, reg.end, reg.end);
        }
    } else {
        for (int tid = 0; tid < h->n_targets; ++tid) cut(0, tid, 0, INT_MAX, INT_MAX);
    }
    return chunks;
}

bool load_chunk_indexes(const pileup_inputs &in, const char *note_cmd, std::vector<bamIndexPtr> *indexes) {
    for (const pileup_input &a : in.aux) {
        if (std::strcmp(a.fn, "-") == 0) {
            if (note_cmd) std::fprintf(stderr, "[%s] standard input is read on one thread\n", note_cmd);
            return false;
        }
        bamIndexPtr idx(knet_is_url(a.fn) ? bam_index_load(a.fn) : bam_index_load_local(a.fn));
        if (!idx) {
            if (note_cmd)
                std::fprintf(stderr, "[%s] %s has no index: the inputs are read on one thread\n", note_cmd, a.fn);
            return false;
        }
        indexes->push_back(std::move(idx));
    }
    return true;
}

int run_pileup_chunks(const pileup_chunks_t &run) {
    int len, warmup;
    pileup_chunk_sizes(&len, &warmup);
    const std::vector<pileup_chunk> chunks = plan_pileup_chunks(*run.inputs, run.bed, len);
    const auto n_workers = static_cast<size_t>(run.n_threads);
    chunk_board board(chunks.size(), 2 * n_workers + 2);

    std::vector<std::unique_ptr<worker_t>> workers;
    for (size_t i = 0; i < n_workers; ++i) {
        auto w = std::make_unique<worker_t>();
        w->run = &run;
        w->board = &board;
        w->chunks = &chunks;
        if (!open_worker(*w, run)) return 1;
        workers.push_back(std::move(w));
    }
    // The chunks' writer, told which chunk each job was.
    struct chunk_writer final : ordered_writer {
        pileup_chunk_writer *to;
        const std::vector<pileup_chunk> *chunks;
        bool write(const char *p, size_t n, const std::vector<uint32_t> &ends) override {
            return to->write(p, n, ends);
        }
        void before_messages() override { to->before_messages(); }
        void job_written(size_t k, uint64_t columns) override { to->chunk_written((*chunks)[k], columns); }
    } writer;
    writer.to = run.writer;
    writer.chunks = &chunks;
    return run_in_order(board, chunks.size(), workers.size(), [&](size_t i) { work(workers[i].get()); }, &writer);
}
