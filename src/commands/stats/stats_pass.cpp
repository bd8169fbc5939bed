/*
 * Reads alignment records into batches, counts them and sweeps them for coverage depth. next()
 * lends a record slot of the current batch, the read loop fills it, and push() commits it and
 * submits the batch once it is full. add() then counts the batch on a worker, touching only that
 * batch, the options and the thread's own accumulator. sweep() handles batches as they come back,
 * so the depth state and failed_ belong to the reading thread and need no lock. Without workers,
 * submit_current() runs both steps itself.
 */
#include "commands/stats/stats_pass.h"

#include <cstdio>
#include <functional>

#include "commands/record_check.h"
#include "commands/stats/thread_accums.h"
#include "index/bam_iter.h"
#include "io/batch_pipeline.h"

namespace {

constexpr const char *kWho = "stats";

struct stats_batch {
    // Counting a record costs little, so a batch is made large enough that
    // handing it over is rare (with 256 KiB batches the hand-overs cost a
    // tenth of the CPU time); 4 per thread stay a few tens of MiB.
    static constexpr int max_records = 16384;
    // Tested after a record is added, so a batch may exceed it by part of one record. 2^20 bytes
    // over 16384 records is 64 bytes each: records averaging more than that close the batch by
    // size, not by number.
    static constexpr int64_t max_bytes = 1 << 20;

    // recs, region and counts grow together and are indexed alike. Only the first n entries are
    // current; later ones are left from an earlier use of the batch.
    std::vector<bam1Ptr> recs;
    std::vector<int> region;      // per record: the region it was read for
    std::vector<uint8_t> counts;  // per record: 0 when an earlier region had it
    std::vector<std::pair<int, ref_bases>> refs;  // the references its records need
    int n = 0;
    int64_t bytes = 0;

    // The records stay allocated for the next filling. Clearing refs gives up this batch's share
    // of the sequences, so it must wait until counting is over.
    void reset() {
        n = 0;
        bytes = 0;
        refs.clear();
    }
    // The view points into a string held by refs and is valid until reset(). A tid with no entry,
    // as for an unmapped record, gives an empty view.
    stats_ref_view ref_of(int tid) const {
        for (const auto &[t, bases] : refs)
            if (t == tid) return {bases->data(), static_cast<int64_t>(bases->size())};
        return {};
    }
};

class pass {
public:
    // sweep_ is built from h_, so h_ must stay declared before it: members are initialised in
    // declaration order.
    pass(samfile_t *in, const stats_pass_options &o, stats_result &out)
        : in_(in), h_(in->header), o_(o), out_(out), sweep_(h_->n_targets) {}

    int run() {
        // If the workers cannot be started, the pass still runs, with the counting done on the
        // reading thread.
        const bool threaded = o_.n_threads > 0 && pipe_.start(o_.n_threads, [this](stats_batch &b) { add(b); });
        if (!threaded) {
            single_ = std::make_unique<stats_batch>();
            pipe_ptr_ = nullptr;
        } else {
            pipe_ptr_ = &pipe_;
        }
        const bool ok = o_.by_region ? read_regions() : read_all();
        submit_current();
        // Drained after a read error too. The loop also has to end before the merge, and it can
        // itself set failed_, which is why that is tested afterwards.
        while (pipe_ptr_ && take_oldest()) {
        }
        // out_ is written only beyond these checks, so a failed pass leaves the caller's result as
        // it was.
        if (!ok || failed_) return 1;
        finish_depth();
        if (failed_) return 1;
        accums_.merge_into(out_.acc);
        out_.depth = sweep_.totals();
        out_.depth_done = depth_on_;
        return 0;
    }

private:
    bool read_all() {
        for (;;) {
            bam1_t *b = next();
            if (!b) return false;
            const int r = samread_checked(in_, b, kWho);
            if (r == -1) return true;
            if (r < -1) return false;
            if (!push(0, true)) return false;
        }
    }

    // A record is counted for the first region it overlaps only.
    bool read_regions() {
        for (size_t k = 0; k < o_.regions.size(); ++k) {
            const stats_region &g = o_.regions[k];
            bamIterPtr iter(bam_iter_query(o_.idx, g.tid, static_cast<int>(g.beg), static_cast<int>(g.end)));
            if (!iter) {
                std::fprintf(stderr, "[%s] out of memory\n", kWho);
                return false;
            }
            // Looking one region back is enough because regions are sorted and disjoint: a record
            // reaching this region from an older one also spans the one between. With regions
            // 100-200 and 300-400, a record covering 150-350 has 150 < 200 and 350 > 100, so it is
            // not counted again for the second.
            const stats_region *prev = k > 0 && o_.regions[k - 1].tid == g.tid ? &o_.regions[k - 1] : nullptr;
            for (;;) {
                bam1_t *b = next();
                if (!b) return false;
                const int r = bam_iter_read_checked(in_->x.bam, iter.get(), h_, b, kWho);
                if (r == -1) break;
                if (r < -1) return false;
                bool counts = true;
                if (prev) {
                    // A record without a CIGAR has no reference span and is taken as one base
                    // long.
                    const int64_t end = b->core.n_cigar ? bam_calend(&b->core, bam1_cigar(b)) : b->core.pos + 1;
                    counts = !(b->core.pos < prev->end && end > prev->beg);
                }
                if (!push(static_cast<int>(k), counts)) return false;
            }
        }
        return true;
    }

    // The record slot to read into next; null once something failed.
    bam1_t *next() {
        // When no slot is free, taking back the oldest batch releases one and the loop tries
        // again.
        while (!failed_ && !cur_) {
            cur_ = pipe_ptr_ ? pipe_.acquire() : single_.get();
            if (cur_) cur_->reset();
            else if (!take_oldest()) failed_ = true;  // cannot happen: a started ring has slots
        }
        if (failed_) return nullptr;
        // Grows the batch only past its earlier high-water mark. A slot whose read fails or hits
        // the end is never committed, as only push() advances n.
        if (static_cast<size_t>(cur_->n) == cur_->recs.size()) {
            bam1Ptr b(bam_init1());
            if (!b) {
                std::fprintf(stderr, "[%s] out of memory\n", kWho);
                failed_ = true;
                return nullptr;
            }
            cur_->recs.push_back(std::move(b));
            cur_->region.push_back(0);
            cur_->counts.push_back(0);
        }
        return cur_->recs[static_cast<size_t>(cur_->n)].get();
    }

    bool push(int region, bool counts) {
        const size_t i = static_cast<size_t>(cur_->n);
        const bam1_t *b = cur_->recs[i].get();
        cur_->region[i] = region;
        cur_->counts[i] = counts ? 1 : 0;
        // Sequences are fetched here, on the reading thread, so workers only read them. Each
        // reference is fetched at most once per batch, and only for a mapped record that will be
        // counted.
        if (counts && o_.ref && !(b->core.flag & BAM_FUNMAP) && b->core.tid >= 0 && !have_ref(b->core.tid)) {
            ref_bases bases = o_.ref->fetch(b->core.tid);
            if (!bases) {
                failed_ = true;
                return false;
            }
            cur_->refs.emplace_back(b->core.tid, std::move(bases));
        }
        cur_->bytes += static_cast<int64_t>(sizeof b->core) + b->data_len;
        if (++cur_->n == stats_batch::max_records || cur_->bytes >= stats_batch::max_bytes) submit_current();
        return true;
    }

    bool have_ref(int tid) const {
        for (const auto &entry : cur_->refs)
            if (entry.first == tid) return true;
        return false;
    }

    // Clearing cur_ makes the following next() obtain and reset a batch; a submitted one must not
    // be touched until take() returns it.
    void submit_current() {
        if (!cur_) return;
        if (pipe_ptr_) {
            pipe_.submit(cur_);
        } else {
            add(*cur_);
            sweep(*cur_);
        }
        cur_ = nullptr;
    }

    bool take_oldest() {
        stats_batch *b = pipe_.take();
        if (!b) return false;
        sweep(*b);
        pipe_.release(b);
        return true;
    }

    // On a worker (or the reading thread without workers).
    void add(stats_batch &batch) {
        stats_accum &acc = accums_.mine();
        for (int i = 0; i < batch.n; ++i) {
            // Tested before the filter, so a filtered record lying in two regions also raises
            // `filtered` just once.
            if (!batch.counts[static_cast<size_t>(i)]) continue;
            const bam1_t *b = batch.recs[static_cast<size_t>(i)].get();
            if (!o_.filter.keeps(b->core)) {
                ++acc.filtered;
                continue;
            }
            stats_add(acc, b, o_.ref ? batch.ref_of(b->core.tid) : stats_ref_view{});
        }
    }

    // On the reading thread, batches in input order.
    void sweep(const stats_batch &batch) {
        // The counts flag is ignored on purpose: a record spanning two regions adds depth in both.
        for (int i = 0; i < batch.n && depth_on_ && !failed_; ++i) {
            const bam1_t *b = batch.recs[static_cast<size_t>(i)].get();
            if (!o_.by_region) {
                if (!stats_read_covers(b->core) || !o_.filter.keeps(b->core)) continue;
                sweep_whole(b);
            } else {
                to_region(batch.region[static_cast<size_t>(i)]);
                if (!stats_read_covers(b->core) || !o_.filter.keeps(b->core)) continue;
                if (!sweep_.add(b)) {
                    std::fprintf(stderr, "[%s] the records of a region are not in coordinate order.\n", kWho);
                    failed_ = true;
                }
            }
        }
    }

    // Whole references in header order; one whose reads come after a later
    // reference's means the file is not sorted, and depth is dropped.
    void sweep_whole(const bam1_t *b) {
        const int tid = b->core.tid;
        // Going back to an earlier reference cannot be swept, since its stretch has already been
        // left. Moving ahead begins every skipped reference as well: from 0 to 3 it begins 1, 2
        // and 3, so those without reads still enter the totals.
        if (tid < tid_) return unsorted();
        while (tid_ < tid) next_reference();
        if (!sweep_.add(b)) unsorted();
    }
    void next_reference() {
        ++tid_;
        sweep_.begin(tid_, 0, h_->target_len[tid_]);
    }
    void unsorted() {
        std::fprintf(stderr, "[%s] the input is not sorted by coordinate: no coverage depth.\n", kWho);
        depth_on_ = false;
    }

    void to_region(int k) {
        // Regions that yielded no record are begun on the way, so their positions are swept as
        // well.
        while (region_ < k) {
            ++region_;
            const stats_region &g = o_.regions[static_cast<size_t>(region_)];
            sweep_.begin(g.tid, g.beg, g.end);
        }
    }

    // References or regions after the last read have depth 0 throughout.
    void finish_depth() {
        if (!depth_on_) return;
        if (!o_.by_region)
            while (tid_ + 1 < h_->n_targets) next_reference();
        else
            to_region(static_cast<int>(o_.regions.size()) - 1);
        // Needed once, after the last stretch. With an empty region list to_region(-1) does
        // nothing, as region_ starts at -1.
        sweep_.end();
    }

    samfile_t *in_;
    const bam_header_t *h_;
    // Held by reference, like out_, so both must outlive the pass.
    const stats_pass_options &o_;
    stats_result &out_;
    thread_accums accums_;
    depth_sweep sweep_;
    int tid_ = -1, region_ = -1;
    bool depth_on_ = true, failed_ = false;
    stats_batch *cur_ = nullptr;
    std::unique_ptr<stats_batch> single_;
    batch_pipeline<stats_batch> *pipe_ptr_ = nullptr;
    batch_pipeline<stats_batch> pipe_;  // last: its threads stop before the rest goes
};

}  // namespace

int stats_run_pass(samfile_t *in, const stats_pass_options &o, stats_result &out) {
    pass p(in, o, out);
    return p.run();
}
