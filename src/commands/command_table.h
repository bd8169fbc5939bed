// The command words the program answers to, in the order they are matched.
#pragma once

#include <span>

struct alnkit_command {
    const char *word;
    int (*run)(int argc, char *argv[]);  // null: not built into this program yet
};

std::span<const alnkit_command> alnkit_commands();
