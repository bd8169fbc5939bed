/*
 * Walks over the leading -@ words, taking each number from the same word or the next one, so a
 * later number overrides an earlier one.
 */
#include "commands/thread_option.h"

#include <cstdlib>
#include <cstring>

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
