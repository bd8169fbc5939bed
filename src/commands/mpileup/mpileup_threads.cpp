// mpileup on worker threads, over the chunks of pileup_chunks.h: each
// worker has its own read filter and copy of the likelihood state, and the
// references of the chunks in flight are fetched once and shared. The
// generator that shuffles the observations of columns deeper than the
// error model takes runs on from column to column, so a chunk that reaches
// such a column waits there for its turn, takes the generator's state the
// chunks before it left and leaves its own.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/diag.h"
#include "commands/mpileup/mpileup.h"
#include "commands/pileup_chunks.h"
#include "pileup/bam_pileup.h"

namespace {

constexpr const char *kCmd = "mpileup";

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

// What a worker makes of the chunks' reads and columns.
class mplp_chunk_columns final : public pileup_chunk_columns {
public:
    mplp_chunk_columns(const mplp_threads_t *run, shared_references *refs, ks_rand48 *rng)
        : run_(run), refs_(refs), rng_(rng) {}

    // False after a message.
    bool open(std::vector<pileup_input> &in) {
        const pileup_inputs &inputs = *run_->inputs;
        aux_.resize(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            mplp_aux_t &x = aux_[i];
            x.in = &in[i];
            x.h = inputs.header();
            x.ref = nullptr;
            x.conf = run_->conf;
        }
        n_ = static_cast<int>(in.size());
        calling_ = (run_->conf->flag & (MPLP_GLF | MPLP_VCF)) != 0;
        if (calling_ && !calls_.open(run_->conf, inputs, run_->sm)) {
            std::fprintf(stderr, "[%s] out of memory\n", kCmd);
            return false;
        }
        return true;
    }
    int read(size_t i, bam1_t *b) override { return mplp_func(&aux_[i], b); }
    void begin_chunk(const pileup_chunk &c, pileup_chunk_turn *turn) override {
        turn_ = turn;
        refused_ = false;
        calls_.set_deep_column_hook(deep_column, this);  // once per chunk: it is called once
        if (refs_) ref_ = refs_->get(c.tid);
        mref_ = {ref_ ? ref_->seq : nullptr, ref_ ? ref_->len : 0};
    }
    void restart(size_t i, const pileup_chunk &c) override {
        mplp_aux_t &x = aux_[i];
        x.chunk_tid = c.tid;
        x.chunk_seq = mref_.seq;
        x.chunk_len = mref_.len;
        x.baq_from = c.beg;
        mplp_func_restart(&x);
    }
    column_status column(int tid, int pos, const int *n_plp, const bam_pileup1_t *const *plp,
                         kstring_t *s) override {
        if (calling_) {
            const int r = calls_.column(tid, pos, n_plp, plp, mref_, s);
            if (refused_) return column_status::abandoned;
            return r < 0 ? column_status::failed : column_status::ok;
        }
        if (mplp_text_column(s, &quals_, run_->conf, run_->inputs->header()->target_name[tid], pos, mref_, n_,
                             n_plp, plp))
            return column_status::ok;
        diag_printf("[%s] out of memory\n", kCmd);
        return column_status::failed;
    }
    // Why the pileup stopped early, as the single-threaded run says it.
    void report_failure(bam_mplp_t iter) override {
        for (int i = 0; i < iter->n; ++i) {
            if (iter->iter[i]->error || iter->iter[i]->read_error) {
                diag_printf("[%s] the input %s is not sorted by coordinate\n", kCmd,
                            aux_[static_cast<size_t>(i)].in->fn);
                return;
            }
        }
        diag_printf("[%s] the pileup failed\n", kCmd);
    }
    // A chunk that had its turn leaves the generator's state it ended with
    // (the next turn is only given once this chunk is done).
    void end_chunk(bool had_turn) override {
        if (had_turn) *rng_ = *calls_.random_generator();
        ref_.reset();
    }

private:
    // Before the first deep column of a chunk: its turn, and the generator
    // as the chunks before it left it.
    static bool deep_column(void *data) {
        auto *self = static_cast<mplp_chunk_columns *>(data);
        if (!self->turn_->wait()) {
            self->refused_ = true;
            return false;
        }
        *self->calls_.random_generator() = *self->rng_;
        return true;
    }

    const mplp_threads_t *run_;
    shared_references *refs_;
    ks_rand48 *rng_;  // shared: as the chunks done so far left it
    std::vector<mplp_aux_t> aux_;
    int n_ = 0;
    bool calling_ = false;
    mplp_calls calls_;
    std::vector<char> quals_;
    std::shared_ptr<const shared_references::seq_t> ref_;
    mplp_ref_t mref_;
    pileup_chunk_turn *turn_ = nullptr;
    bool refused_ = false;
};

// The ordered output, the progress line and the columns so far.
class mplp_chunk_writer final : public pileup_chunk_writer {
public:
    explicit mplp_chunk_writer(const mplp_threads_t *run) : run_(run) {}
    bool write(const char *p, size_t n, const std::vector<uint32_t> &ends) override {
        return run_->out->write_columns(p, n, ends);
    }
    void before_messages() override { run_->progress->erase(); }
    void chunk_written(const pileup_chunk &c, uint64_t columns) override {
        const bam_header_t *h = run_->inputs->header();
        columns_ += columns;
        const int64_t reached = std::min<int64_t>(c.end, h->target_len[c.tid]);
        run_->progress->update_now(h->target_name[c.tid], reached - 1, run_->work->done(c.run, c.tid, reached),
                                   columns_);
    }

private:
    const mplp_threads_t *run_;
    uint64_t columns_ = 0;
};

}  // namespace

int mplp_run_threads(mplp_threads_t *run) {
    std::unique_ptr<shared_references> refs;
    if (run->conf->fai) refs = std::make_unique<shared_references>(run->conf->fai, run->inputs->header());
    ks_rand48 rng;
    mplp_chunk_writer writer(run);
    pileup_chunks_t chunks{kCmd, run->inputs, &run->indexes, run->conf->bed, run->maxcnt, run->n_threads,
                           [&](std::vector<pileup_input> &in) -> std::unique_ptr<pileup_chunk_columns> {
                               auto c = std::make_unique<mplp_chunk_columns>(run, refs.get(), &rng);
                               if (!c->open(in)) return nullptr;
                               return c;
                           },
                           &writer};
    return run_pileup_chunks(chunks);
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
