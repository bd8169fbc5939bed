// The index command: writes the .bai of a coordinate-sorted BAM file.
#include <cstdio>

#include "commands/commands.h"
#include "commands/thread_option.h"
#include "index/bam_index.h"

// Parses the thread option, then passes the BAM name and the optional output name, null when not
// given, to bam_index_build_mt; a nonzero result from it becomes exit status 1.
int bam_index(int argc, char *argv[]) {
    int n_threads = 1;
    const int first = parse_thread_option(argc, argv, &n_threads);
    if (first < 0 || first == argc) {
        std::fprintf(stderr, "Usage: alnkit index <in.bam> [out.index]\n");
        std::fprintf(stderr, "Option: -@ INT   threads inflating the input beside the reading one (1: none) [1]\n");
        return 1;
    }
    const char *out = argc > first + 1 ? argv[first + 1] : nullptr;
    return bam_index_build_mt(argv[first], out, n_threads) == 0 ? 0 : 1;
}
