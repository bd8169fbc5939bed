#include <cassert>

#include "io/bgzf.h"
#include "io/bgzf_internal.h"

// Worker threads are not available yet: handles stay single-threaded.
int bgzf_mt(BGZF *, int, int) { return -1; }

int bgzf_mt_lazy_flush(BGZF *) {
    assert(!"no worker threads");
    return -1;
}
int bgzf_mt_flush(BGZF *) {
    assert(!"no worker threads");
    return -1;
}
void bgzf_mt_destroy(BGZF *) {}
