#include "commands/thread_option.h"

#include <cstdlib>
#include <cstring>

#include "io/bgzf.h"

int parse_thread_option(int argc, char *argv[], int *n_threads) {
    int i = 1;
    while (i < argc && std::strncmp(argv[i], "-@", 2) == 0) {
        const char *value = argv[i][2] != '\0' ? argv[i] + 2 : (i + 1 < argc ? argv[++i] : nullptr);
        if (value == nullptr) return -1;
        *n_threads = static_cast<int>(std::strtol(value, nullptr, 0));
        ++i;
    }
    return i;
}

int first_stage_threads(int n_threads, int first_weight, int second_weight) {
    if (n_threads < 2) return 0;
    const int total = first_weight + second_weight;
    const int n = (2 * n_threads * first_weight + total) / (2 * total);
    return n < 1 ? 1 : n > n_threads - 1 ? n_threads - 1 : n;
}

int start_read_ahead(BGZF *fp, int n_workers) {
    if (n_workers < 1) return 0;
    bgzf_read_pool *pool = bgzf_read_pool_init(n_workers, 1);
    if (pool == nullptr) return -1;
    const int r = bgzf_mt_read_shared(fp, pool);
    bgzf_read_pool_release(pool);  // the handle keeps it alive
    return r;
}
