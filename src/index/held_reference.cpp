/*
 * Serves whole sequences from a short list ordered by last use, fetching through the FASTA index
 * when a tid is not listed.
 */
#include "index/held_reference.h"

#include <algorithm>
#include <climits>

const char *held_reference::fetch(int tid, const char *name, int *len) {
    auto it = std::find_if(kept_.begin(), kept_.end(), [tid](const entry &e) { return e.tid == tid; });
    if (it == kept_.end()) {
        // Drops the least recently used entry; pointers returned for it end here.
        if (kept_.size() == n_kept_) kept_.pop_back();
        entry e;
        e.tid = tid;
        // By name and whole, so that names holding ':' are found.
        e.seq.reset(faidx_fetch_seq(fai_, name, 0, INT_MAX - 1, &e.len));
        // A miss is kept too, sparing a repeated lookup.
        if (!e.seq) e.len = 0;
        kept_.insert(kept_.begin(), std::move(e));
    } else if (it != kept_.begin()) {
        std::rotate(kept_.begin(), it, it + 1);
    }
    *len = kept_.front().len;
    return kept_.front().seq.get();
}
