// The neighbour rule for indel calls: an indel site is dropped when another
// indel site, starting within `window` bases after the end of its REF (or
// it within that of the other's), has more supporting reads (ties: higher
// QUAL; then the earlier stays). One stray read with an indel beside a
// true indel makes a second candidate that the true indel's reads fit
// better than the reference; it is the less supported of the two.
//
// Lines wait here, in input order, from the first variant indel site
// until no later site can be its neighbour; other lines pass straight
// through when nothing waits.
#pragma once

#include <deque>
#include <string>

#include "base/kstring.h"

class indel_neighbours {
public:
    explicit indel_neighbours(int window) : window_(window) {}
    // True when a line for a site at tid:pos must queue (something waits).
    bool waiting() const { return !queue_.empty(); }
    // Everything that can no longer meet a neighbour, out to `out`, given
    // that the next site is at tid:pos.
    void release(int tid, int pos, kstring_t *out);
    // A site's line (an indel site when `end` >= 0: the 0-based last base
    // of its REF, with its support and QUAL; a line of any other site
    // otherwise), behind those waiting.
    void add(int tid, int pos, int end, long support, double qual, std::string_view line);
    void drain(kstring_t *out);
    long dropped() const { return dropped_; }

private:
    struct site {
        int tid, pos, end;  // end < 0: not an indel
        long support;
        double qual;
        bool dropped;
        std::string line;
    };
    bool final_at(const site &s, int tid, int pos) const { return s.tid != tid || pos > s.end + window_; }
    void pop(kstring_t *out);
    std::deque<site> queue_;
    int window_;
    long dropped_ = 0;
};
