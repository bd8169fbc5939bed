// The index command: writes the .bai of a coordinate-sorted BAM file.
#include <cstdio>

#include "commands/commands.h"
#include "index/bam_index.h"

int bam_index(int argc, char *argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "Usage: alnkit index <in.bam> [out.index]\n");
        return 1;
    }
    const char *out = argc >= 3 ? argv[2] : nullptr;
    return bam_index_build2(argv[1], out) == 0 ? 0 : 1;
}
