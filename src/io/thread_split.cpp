/*
 * Splits a thread count between two stages and starts read-ahead workers on a BGZF handle.
 */
#include "io/thread_split.h"

#include "io/bgzf.h"

int first_stage_threads(int n_threads, int first_weight, int second_weight) {
    if (n_threads < 2) return 0;
    const int total = first_weight + second_weight;
    // Rounds to nearest in integers: 5 threads weighted 1:2 give (10 + 3) / 6 = 2.
    const int n = (2 * n_threads * first_weight + total) / (2 * total);
    return n < 1 ? 1 : n > n_threads - 1 ? n_threads - 1 : n;
}

// With 8 threads and 3 others, 6: five workers plus the writing thread.
int compressing_threads(int n_threads, int others) { return n_threads < 2 ? 1 : n_threads - others + 1; }

int start_read_ahead(BGZF *fp, int n_workers) {
    if (n_workers < 1) return 0;
    bgzf_read_pool *pool = bgzf_read_pool_init(n_workers, 1);
    if (pool == nullptr) return -1;
    const int r = bgzf_mt_read_shared(fp, pool);
    bgzf_read_pool_release(pool);  // the handle keeps it alive
    return r;
}
