/*
 * Sites join at the back through add, which only marks the losers; release and drain take lines
 * from the front and skip the marked ones, so input order holds.
 */
#include "commands/call/indel_neighbours.h"

void indel_neighbours::pop(kstring_t *out) {
    const site &s = queue_.front();
    if (!s.dropped) kputsn(s.line.data(), static_cast<int>(s.line.size()), out);
    else ++dropped_;
    queue_.pop_front();
}

void indel_neighbours::release(int tid, int pos, kstring_t *out) {
    while (!queue_.empty() && (queue_.front().end < 0 || final_at(queue_.front(), tid, pos))) pop(out);
}

void indel_neighbours::add(int tid, int pos, int end, long support, double qual, std::string_view line) {
    site n{tid, pos, end, support, qual, false, std::string(line)};
    if (end >= 0) {
        for (site &s : queue_) {
            // With a window of 10, a waiting indel that ends at 105 still meets one starting at
            // 115, but not 116.
            if (s.end < 0 || s.tid != tid || pos > s.end + window_) continue;
            const bool stronger = n.support > s.support || (n.support == s.support && n.qual > s.qual);
            if (stronger) s.dropped = true;
            else n.dropped = true;
        }
    }
    queue_.push_back(std::move(n));
}

void indel_neighbours::drain(kstring_t *out) {
    while (!queue_.empty()) pop(out);
}
