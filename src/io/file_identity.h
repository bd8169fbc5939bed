// Which regular file a path or descriptor stands for, so that a command can
// refuse to write over one of its own inputs: opening an output for writing
// truncates it before a single input byte has been read.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>

struct file_identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const file_identity &) const = default;
};

// The identity of an existing regular file; nothing for other kinds (pipes,
// terminals, devices such as /dev/null can be shared harmlessly) or when the
// path does not exist.
std::optional<file_identity> file_identity_of(const char *path);
std::optional<file_identity> file_identity_of_fd(int fd);
// As above, with "-" meaning the descriptor `std_fd` (standard input for
// readers, standard output for writers).
std::optional<file_identity> file_identity_of_name(const char *name, int std_fd);

// True when both name the same existing regular file.
bool same_file(const std::optional<file_identity> &a, const std::optional<file_identity> &b);

// True when the output (a path, "-" for standard output) is the same
// existing regular file as one of the inputs (paths, "-" for standard
// input; null entries are skipped).
bool output_is_an_input(const char *out, std::initializer_list<const char *> inputs);
