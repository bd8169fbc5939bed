// alnkit <command> [options]: hands the command line to the named command.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "commands/command_table.h"
#include "commands/commands.h"

int main(int argc, char *argv[]) {
    // Past the file-size limit a write should fail like any other, so that
    // the command reports it and exits with its error status instead of
    // being killed half way through.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc < 2) {
        alnkit_usage();
        return 1;
    }
    for (const alnkit_command &cmd : alnkit_commands()) {
        if (std::strcmp(argv[1], cmd.word) != 0) continue;
        if (cmd.run == nullptr) {
            std::fprintf(stderr, "[main] command '%s' is not available in this build\n", argv[1]);
            return 1;
        }
        return cmd.run(argc - 1, argv + 1);
    }
    std::fprintf(stderr, "[main] unrecognized command '%s'\n", argv[1]);
    return 1;
}
