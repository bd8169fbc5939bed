// mpileup on worker threads. The work (every reference, or the region) is
// cut into chunks of reference positions; each worker piles up one chunk at
// a time through its own streams, region iterators and copy of the
// likelihood state, and hands its output to the calling thread, which
// writes the chunks strictly in order.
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
#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "base/thread_census.h"
#include "commands/mpileup/mpileup.h"
#include "index/bam_iter.h"
#include "index/bedidx.h"
#include "pileup/bam_pileup.h"

namespace {

constexpr const char *kCmd = "mpileup";
constexpr int kChunkLength = 50000;  // positions per chunk
constexpr int kWarmup = 1024;        // first warm-up stretch before a chunk
constexpr size_t kPiece = 1 << 16;   // output handed over in pieces of this size
// A worker ahead of the writer holds at most this much output of its chunk
// before it waits for its turn.
constexpr size_t kChunkOutputCap = 8u << 20;
constexpr int kIndexedEnd = 1 << 29;  // the index covers positions below this

struct chunk_t {
    int tid;
    int beg, end;  // columns [beg, end)
    int origin;    // where the run starts reading: its region's start, or 0
    size_t run;    // the region it belongs to (0 without regions)
};

// Chunk lengths are an internal choice; ALNKIT_MPILEUP_CHUNK=LEN[,WARMUP]
// makes them tiny so that tests put boundaries everywhere.
void chunk_sizes(int *len, int *warmup) {
    *len = kChunkLength;
    *warmup = kWarmup;
    const char *v = std::getenv("ALNKIT_MPILEUP_CHUNK");
    if (!v || !*v) return;
    char *end = nullptr;
    const long l = std::strtol(v, &end, 10);
    if (l > 0 && l < INT_MAX) *len = static_cast<int>(l);
    if (end && *end == ',') {
        const long w = std::strtol(end + 1, nullptr, 10);
        if (w > 0 && w < INT_MAX) *warmup = static_cast<int>(w);
    }
}

// The chunks in output order: each region in turn, or every reference
// whole (the last chunk of a reference, or of a region reaching past it,
// also takes the reads that run past its end).
std::vector<chunk_t> plan_chunks(const mplp_conf_t *conf, const pileup_inputs &in, int len) {
    const bam_header_t *h = in.header();
    std::vector<chunk_t> chunks;
    auto cut = [&](size_t run, int tid, int beg, int end, int last_end) {
        const int l = static_cast<int>(std::min<uint32_t>(h->target_len[tid], kIndexedEnd));
        const int stop = std::max(beg + 1, std::min(end, l));
        for (int64_t b = beg; b < stop; b += len) {
            const bool last = stop - b <= len;
            const int e = last ? last_end : static_cast<int>(b + len);
            if (conf->bed && !bed_overlap(conf->bed, h->target_name[tid], static_cast<int>(b), e)) continue;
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

// Output of whole columns on its way to the writer, and where each column
// ends in it (see mplp_output::write_columns).
struct output_piece {
    std::string bytes;
    std::vector<uint32_t> ends;
};

// What a chunk hands to the writer.
struct chunk_result {
    std::deque<output_piece> pieces;
    size_t bytes = 0;  // in pieces
    bool done = false;
    bool failed = false;
    std::string messages;
    uint64_t columns = 0;
};

// The references the chunks in flight need, fetched once and shared.
class shared_references {
public:
    shared_references(const faidx_t *fai, const bam_header_t *h) : fai_(fai), h_(h) {}
    struct seq_t {
        char *seq = nullptr;
        int len = 0;
        ~seq_t() { std::free(seq); }
    };
    std::shared_ptr<const seq_t> get(int tid) {
        std::lock_guard<std::mutex> lock(m_);
        for (auto &e : kept_)
            if (e.first == tid) return e.second;
        // Those no chunk holds any more go.
        std::erase_if(kept_, [](const auto &e) { return e.second.use_count() == 1; });
        auto s = std::make_shared<seq_t>();
        // By name and whole, as the single-threaded run fetches it.
        s->seq = faidx_fetch_seq(fai_, h_->target_name[tid], 0, INT_MAX - 1, &s->len);
        if (!s->seq) s->len = 0;
        kept_.emplace_back(tid, s);
        return s;
    }

private:
    const faidx_t *fai_;
    const bam_header_t *h_;
    std::mutex m_;
    std::vector<std::pair<int, std::shared_ptr<seq_t>>> kept_;
};

// The chunks, their results and the turns of the workers.
class chunk_board {
public:
    chunk_board(size_t n_chunks, size_t window) : results_(n_chunks), window_(window) {}

    // The next chunk to pile up, or -1 when there is none or the run stops.
    // Waits while the writer is a window behind.
    long take() {
        std::unique_lock<std::mutex> lock(m_);
        cv_work_.wait(lock, [&] { return stop_ || next_ >= results_.size() || next_ < head_ + window_; });
        if (stop_ || next_ >= results_.size()) return -1;
        return static_cast<long>(next_++);
    }
    // False when the run stops: the chunk is abandoned.
    bool put(size_t k, output_piece piece) {
        std::unique_lock<std::mutex> lock(m_);
        chunk_result &r = results_[k];
        r.bytes += piece.bytes.size();
        r.pieces.push_back(std::move(piece));
        cv_write_.notify_one();
        cv_work_.wait(lock, [&] { return stop_ || r.bytes <= kChunkOutputCap; });
        return !stop_;
    }
    // A chunk that had its turn leaves the generator's state it ended with.
    void finish(size_t k, bool failed, std::string messages, uint64_t columns, const ks_rand48 *rng) {
        std::lock_guard<std::mutex> lock(m_);
        if (rng) rng_ = *rng;
        chunk_result &r = results_[k];
        r.done = true;
        r.failed = failed;
        r.messages = std::move(messages);
        r.columns = columns;
        while (done_ < results_.size() && results_[done_].done) ++done_;
        cv_write_.notify_one();
        cv_work_.notify_all();
    }
    // Waits until every chunk before k is done and gives the random
    // generator's state they left, which chunk k goes on from. False when
    // the run stops.
    bool wait_turn(size_t k, ks_rand48 *rng) {
        std::unique_lock<std::mutex> lock(m_);
        cv_work_.wait(lock, [&] { return stop_ || done_ >= k; });
        *rng = rng_;
        return !stop_;
    }
    void stop() {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
        cv_work_.notify_all();
    }
    // The writer's side: the pieces of chunk k so far (waiting for some),
    // and whether the chunk is done. Moves the window on once it is.
    bool take_output(size_t k, std::deque<output_piece> *pieces, chunk_result *summary) {
        std::unique_lock<std::mutex> lock(m_);
        chunk_result &r = results_[k];
        cv_write_.wait(lock, [&] { return r.done || !r.pieces.empty(); });
        pieces->swap(r.pieces);
        r.bytes = 0;
        const bool done = r.done;  // its last pieces came before
        if (done) {
            summary->failed = r.failed;
            summary->messages = std::move(r.messages);
            summary->columns = r.columns;
            head_ = k + 1;
        }
        cv_work_.notify_all();
        return done;
    }

private:
    std::mutex m_;
    std::condition_variable cv_work_, cv_write_;
    std::vector<chunk_result> results_;
    size_t window_;
    size_t next_ = 0;  // next chunk to hand out
    size_t head_ = 0;  // chunk being written
    size_t done_ = 0;  // chunks [0, done_) are done
    bool stop_ = false;
    ks_rand48 rng_;  // as the chunks done so far left it
};

struct worker_t;

// One input of a worker, with the warm-up bookkeeping of its reads.
struct worker_input {
    mplp_aux_t aux{};
    worker_t *w = nullptr;
    // Ends of the reads seen that may still be buffered, smallest first.
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<>> ends;
};

// A read that starts before a chunk and may have been dropped by the cap
// in one run and not in the other: it spans the positions (beg, end].
struct uncertain_read {
    int64_t beg, end;
};

struct worker_t {
    const mplp_threads_t *run;
    chunk_board *board;
    shared_references *refs;
    const std::vector<chunk_t> *chunks;
    std::vector<pileup_input> in;
    std::vector<worker_input> inputs;
    std::vector<void *> data;
    mplp_calls calls;
    bool calling = false;
    KString buf;
    std::vector<uint32_t> ends;  // of the columns in buf
    std::vector<char> quals;
    std::vector<int> n_plp;
    std::vector<const bam_pileup1_t *> plp;
    // The attempt in progress: its chunk, warm-up start and whether that
    // start is one the single-threaded run shares (nothing before it).
    size_t k = 0;
    int64_t chunk_beg = 0, warm = 0;
    bool clean = false;
    std::vector<uncertain_read> uncertain;
    bool had_turn = false, turn_refused = false;
};

int tracked_read(void *data, bam1_t *b) {
    auto *wi = static_cast<worker_input *>(data);
    const int ret = mplp_func(&wi->aux, b);
    worker_t &w = *wi->w;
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

bool deep_column(void *data) {
    auto *w = static_cast<worker_t *>(data);
    if (w->board->wait_turn(w->k, w->calls.random_generator())) {
        w->had_turn = true;
        return true;
    }
    w->turn_refused = true;
    return false;
}

enum class attempt_result { done, failed, again, abandoned };

// Why the pileup stopped early, as the single-threaded run says it.
void report_failure(worker_t &w, bam_mplp_t iter) {
    for (const pileup_input &a : w.in)
        if (a.failed) return;  // its reader has said why
    for (int i = 0; i < iter->n; ++i) {
        if (iter->iter[i]->error || iter->iter[i]->read_error) {
            diag_printf("[%s] the input %s is not sorted by coordinate\n", kCmd, w.in[static_cast<size_t>(i)].fn);
            return;
        }
    }
    diag_printf("[%s] the pileup failed\n", kCmd);
}

attempt_result attempt(worker_t &w, const chunk_t &c, const shared_references::seq_t *ref, uint64_t *columns) {
    const mplp_threads_t &run = *w.run;
    const bam_header_t *h = run.inputs->header();
    const int qbeg = static_cast<int>(w.clean ? w.warm : w.warm - 1);
    const int qend = std::min(c.end, kIndexedEnd);
    w.uncertain.clear();
    for (size_t i = 0; i < w.in.size(); ++i) {
        pileup_input &a = w.in[i];
        a.failed = false;
        a.iter.reset(bam_iter_query(run.indexes[i].get(), c.tid, qbeg, qend));
        if (!a.iter) {
            diag_printf("[%s] fail to query the region in %s\n", kCmd, a.fn);
            return attempt_result::failed;
        }
        worker_input &wi = w.inputs[i];
        wi.ends = {};
        wi.aux.chunk_tid = c.tid;
        wi.aux.chunk_seq = ref ? ref->seq : nullptr;
        wi.aux.chunk_len = ref ? ref->len : 0;
        wi.aux.baq_from = c.beg;
        mplp_func_restart(&wi.aux);
    }
    bamMplpPtr iter(bam_mplp_init(static_cast<int>(w.in.size()), tracked_read, w.data.data()));
    if (!iter) {
        diag_printf("[%s] out of memory\n", kCmd);
        return attempt_result::failed;
    }
    bam_mplp_set_maxcnt(iter.get(), run.maxcnt);
    const mplp_ref_t mref{ref ? ref->seq : nullptr, ref ? ref->len : 0};
    const mplp_conf_t *conf = run.conf;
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
        if (conf->bed && !bed_overlap(conf->bed, h->target_name[tid], pos, pos + 1)) continue;
        if (w.calling) {
            const int r = w.calls.column(tid, pos, w.n_plp.data(), w.plp.data(), mref, s);
            if (w.turn_refused) return attempt_result::abandoned;
            if (r < 0) return attempt_result::failed;
        } else if (!mplp_text_column(s, &w.quals, conf, h->target_name[tid], pos, mref,
                                     static_cast<int>(w.in.size()), w.n_plp.data(), w.plp.data())) {
            diag_printf("[%s] out of memory\n", kCmd);
            return attempt_result::failed;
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
        report_failure(w, iter.get());
        return attempt_result::failed;
    }
    if (!checked && !found_common_state(w)) return attempt_result::again;
    return attempt_result::done;
}

void pile_chunk(worker_t &w, size_t k) {
    const chunk_t &c = (*w.chunks)[k];
    int len, warmup;
    chunk_sizes(&len, &warmup);
    // Nothing comes before the start of the reference, or of the region.
    const int64_t origin = c.origin;
    diag_capture messages;
    std::shared_ptr<const shared_references::seq_t> ref;
    if (w.refs) ref = w.refs->get(c.tid);
    w.k = k;
    w.chunk_beg = c.beg;
    w.had_turn = w.turn_refused = false;
    w.calls.set_deep_column_hook(deep_column, &w);
    int64_t back = warmup;
    uint64_t columns = 0;
    attempt_result r;
    for (;;) {
        w.warm = std::max<int64_t>(origin, c.beg - back);
        w.clean = w.warm == origin;
        columns = 0;
        messages.text().clear();
        r = attempt(w, c, ref.get(), &columns);
        if (r != attempt_result::again) break;
        back *= 2;
    }
    for (pileup_input &a : w.in) a.iter.reset();
    if (r == attempt_result::abandoned) return;
    kstring_t *s = w.buf.get();
    if (s->l && !w.board->put(k, {std::string(s->s, s->l), std::move(w.ends)})) return;
    s->l = 0;
    w.ends.clear();
    w.board->finish(k, r == attempt_result::failed, std::move(messages.text()), columns,
                    w.had_turn ? w.calls.random_generator() : nullptr);
}

void work(worker_t *w) {
    for (long k; (k = w->board->take()) >= 0;) pile_chunk(*w, static_cast<size_t>(k));
}

// A worker's own streams (the headers were read and checked by the caller)
// and likelihood state. False after a message.
bool open_worker(worker_t &w, const mplp_threads_t &run) {
    const pileup_inputs &inputs = *run.inputs;
    const size_t n = inputs.aux.size();
    w.in.resize(n);
    w.inputs.resize(n);
    for (size_t i = 0; i < n; ++i) {
        pileup_input &a = w.in[i];
        a.fn = inputs.aux[i].fn;
        a.cmd = kCmd;
        a.header = inputs.aux[i].header;
        a.fp.reset(bgzf_open_cli(a.fn, "r"));
        if (!a.fp) {
            std::fprintf(stderr, "[%s] failed to open %s: %s\n", kCmd, a.fn, std::strerror(errno));
            return false;
        }
        worker_input &wi = w.inputs[i];
        wi.w = &w;
        wi.aux.in = &a;
        wi.aux.h = inputs.header();
        wi.aux.ref = nullptr;
        wi.aux.conf = run.conf;
        w.data.push_back(&wi);
    }
    w.n_plp.assign(n, 0);
    w.plp.assign(n, nullptr);
    w.calling = (run.conf->flag & (MPLP_GLF | MPLP_VCF)) != 0;
    if (w.calling && !w.calls.open(run.conf, inputs, run.sm)) {
        std::fprintf(stderr, "[%s] out of memory\n", kCmd);
        return false;
    }
    return true;
}

}  // namespace

int mplp_run_threads(mplp_threads_t *run) {
    int len, warmup;
    chunk_sizes(&len, &warmup);
    const std::vector<chunk_t> chunks = plan_chunks(run->conf, *run->inputs, len);
    const auto n_workers = static_cast<size_t>(run->n_threads);
    chunk_board board(chunks.size(), 2 * n_workers + 2);
    std::unique_ptr<shared_references> refs;
    if (run->conf->fai) refs = std::make_unique<shared_references>(run->conf->fai, run->inputs->header());

    std::vector<std::unique_ptr<worker_t>> workers;
    for (size_t i = 0; i < n_workers; ++i) {
        auto w = std::make_unique<worker_t>();
        w->run = run;
        w->board = &board;
        w->refs = refs.get();
        w->chunks = &chunks;
        if (!open_worker(*w, *run)) return 1;
        workers.push_back(std::move(w));
    }
    std::vector<std::thread> threads;
    for (auto &w : workers) {
        threads.emplace_back(work, w.get());
        thread_census_note();
    }

    // The writer: every chunk's output and then its messages, in order.
    const bam_header_t *h = run->inputs->header();
    int status = 0;
    uint64_t columns = 0;
    std::deque<output_piece> pieces;
    for (size_t k = 0; k < chunks.size(); ++k) {
        chunk_result summary;
        bool done;
        do {
            done = board.take_output(k, &pieces, &summary);
            for (const output_piece &p : pieces)
                if (!run->out->write_columns(p.bytes.data(), p.bytes.size(), p.ends)) status = 1;
            pieces.clear();
        } while (!done && status == 0);
        if (status) break;  // the output failed: closing it says so
        columns += summary.columns;
        if (!summary.messages.empty()) {
            run->progress->erase();
            std::fputs(summary.messages.c_str(), stderr);
        }
        if (summary.failed) {
            status = 1;
            break;
        }
        const chunk_t &c = chunks[k];
        const int64_t reached = std::min<int64_t>(c.end, h->target_len[c.tid]);
        run->progress->update_now(h->target_name[c.tid], reached - 1, run->work->done(c.run, c.tid, reached), columns);
    }
    board.stop();
    for (std::thread &t : threads) t.join();
    return status;
}

mplp_work::mplp_work(const bam_header_t *h, const pileup_inputs &in) : by_region_(in.by_region) {
    int64_t sum = 0;
    if (by_region_) {
        for (const bam_region_t &r : in.regions) {
            before_.push_back(sum);
            beg_.push_back(r.beg);
            sum += std::max<int64_t>(std::min<int64_t>(r.end, h->target_len[r.tid]) - r.beg, 0);
        }
    } else {
        for (int i = 0; i < h->n_targets; ++i) {
            before_.push_back(sum);
            sum += h->target_len[i];
        }
    }
    total_ = std::max<int64_t>(sum, 1);
}

double mplp_work::done(size_t run, int tid, int64_t pos) const {
    const size_t i = by_region_ ? run : static_cast<size_t>(tid);
    if (i >= before_.size()) return 1;
    const int64_t into = by_region_ ? pos - beg_[i] : pos;
    return static_cast<double>(before_[i] + into) / static_cast<double>(total_);
}
