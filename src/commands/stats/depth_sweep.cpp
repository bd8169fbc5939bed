/*
 * Keeps depth as a difference array: add() enters a +1 where an aligned block starts and a -1 just
 * past its end, and settle() sums these changes from left to right into the histogram and the
 * per-reference totals. A scope must be opened with begin() before reads count, and begin() closes
 * the previous one through end(). The totals are complete only after the last end(), because
 * changes still in the ring are not in them.
 */
#include "commands/stats/depth_sweep.h"

#include <algorithm>
#include <cassert>

depth_sweep::depth_sweep(int n_refs) : ring_(1 << 12) {
    t_.positions.assign(static_cast<size_t>(n_refs), 0);
    t_.depth_sum.assign(static_cast<size_t>(n_refs), 0);
}

void depth_sweep::begin(int tid, int64_t beg, int64_t end) {
    this->end();
    tid_ = tid;
    beg_ = done_ = high_ = beg;
    end_ = std::max(beg, end);
    last_pos_ = -1;
    depth_ = 0;
}

void depth_sweep::end() {
    if (tid_ < 0) return;
    settle(end_);
    // A read's last step may lie at end_, past what was settled.
    for (int64_t x = done_; x < high_; ++x) ring_[static_cast<size_t>(x) & (ring_.size() - 1)] = 0;
    tid_ = -1;
}

// With a single 5M read at 10 in the scope [0, 20), settling to 20 counts depth 0 at 0 to 9, depth
// 1 at 10 to 14 and depth 0 from 15 on, and adds 5 to the depth sum.
void depth_sweep::settle(int64_t to) {
    to = std::min(to, end_);
    if (to <= done_) return;
    const size_t mask = ring_.size() - 1;
    int64_t x = done_;
    int64_t sum = 0;
    for (; x < to && x < high_; ++x) {
        int32_t &d = ring_[static_cast<size_t>(x) & mask];
        depth_ += d;
        // Zeroed because a later position will share this slot.
        d = 0;
        ++t_.hist[static_cast<size_t>(std::min<int64_t>(depth_, depth_totals::max_depth))];
        sum += depth_;
    }
    // Past the last pending change every read has ended.
    if (x < to) {
        assert(depth_ == 0);
        t_.hist[0] += to - x;
    }
    t_.positions[static_cast<size_t>(tid_)] += to - done_;
    t_.depth_sum[static_cast<size_t>(tid_)] += sum;
    done_ = to;
    high_ = std::max(high_, done_);
}

void depth_sweep::step(int64_t at, int delta) {
    // The ring covers [done_, done_ + size); grow it when a read reaches past.
    if (at - done_ >= static_cast<int64_t>(ring_.size())) {
        size_t n = ring_.size();
        while (at - done_ >= static_cast<int64_t>(n)) n *= 2;
        std::vector<int32_t> grown(n, 0);
        // A position's slot depends on the ring size, so pending changes must be placed anew; the
        // size stays a power of two for the mask to work.
        for (int64_t x = done_; x < high_; ++x)
            grown[static_cast<size_t>(x) & (n - 1)] = ring_[static_cast<size_t>(x) & (ring_.size() - 1)];
        ring_.swap(grown);
    }
    ring_[static_cast<size_t>(at) & (ring_.size() - 1)] += delta;
    high_ = std::max(high_, at + 1);
}

bool depth_sweep::add(const bam1_t *b) {
    const bam1_core_t &c = b->core;
    if (c.pos < last_pos_) return false;
    last_pos_ = c.pos;
    if (tid_ < 0 || c.tid != tid_) return true;
    settle(c.pos);
    const uint32_t *cig = bam1_cigar(b);
    int64_t r = c.pos;
    for (uint32_t k = 0; k < c.n_cigar; ++k) {
        const uint32_t op = bam_cigar_op(cig[k]);
        const int64_t len = bam_cigar_oplen(cig[k]);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            // Cut to what is still open in the scope: a read starting before beg_ counts only from
            // there.
            const int64_t s = std::max(r, done_), e = std::min(r + len, end_);
            if (s < e) {
                step(s, 1);
                step(e, -1);
            }
        }
        if (bam_cigar_type(op) & 2) r += len;
    }
    return true;
}
