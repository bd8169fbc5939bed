// Coverage depth over stretches of the reference ("scopes": whole
// references, or the regions asked for), from reads handed over in
// coordinate order. Each read's aligned blocks (CIGAR M, = and X) are
// entered as +1/-1 steps in a ring of pending changes; positions before the
// latest read's start are final and go into the histogram. Memory is the
// histogram plus the span of the longest read, whatever the number of reads.
#pragma once

#include <cstdint>
#include <vector>

#include "bam/bam.h"

struct depth_totals {
    static constexpr int max_depth = 10000;  // deeper positions share the last bin
    std::vector<int64_t> hist = std::vector<int64_t>(max_depth + 1);  // positions by depth
    std::vector<int64_t> positions, depth_sum;  // per reference, over its scopes
};

class depth_sweep {
public:
    explicit depth_sweep(int n_refs);
    // Starts the scope [beg, end) of reference tid; the one before ends.
    void begin(int tid, int64_t beg, int64_t end);
    // A read of the current scope's reference. False when it starts before
    // the read added last (the input is not in coordinate order).
    bool add(const bam1_t *b);
    // Ends the current scope, if any.
    void end();
    const depth_totals &totals() const { return t_; }

private:
    void settle(int64_t to);  // positions before `to` are final
    void step(int64_t at, int delta);

    depth_totals t_;
    int tid_ = -1;
    int64_t beg_ = 0, end_ = 0;
    int64_t done_ = 0;   // positions below are in the histogram
    int64_t high_ = 0;   // no pending change at or after this position
    int64_t last_pos_ = -1;
    int64_t depth_ = 0;  // depth at done_ - 1, before the changes at done_
    std::vector<int32_t> ring_;  // pending changes, at position & mask
};
