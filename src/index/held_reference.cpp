#include "index/held_reference.h"

#include <climits>

const char *held_reference::fetch(int tid, const char *name, int *len) {
    if (tid != tid_) {
        tid_ = tid;
        len_ = 0;
        // By name and whole, so that names holding ':' are found.
        seq_.reset(faidx_fetch_seq(fai_, name, 0, INT_MAX - 1, &len_));
        if (!seq_) len_ = 0;
    }
    *len = len_;
    return seq_.get();
}
