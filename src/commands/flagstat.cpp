// Placeholder until the flagstat command is built.
#include <cstdio>

#include "commands/commands.h"

int bam_flagstat(int, char *[]) {
    std::fprintf(stderr, "[main] command 'flagstat' is not available in this build\n");
    return 1;
}
