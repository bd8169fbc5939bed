/*
 * Decides whether two names lead to the same regular file by device and inode number, so links and
 * different spellings of a path still match.
 */
#include "io/file_identity.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cstring>

namespace {

std::optional<file_identity> regular(const struct stat &st) {
    // Pipes, terminals and devices such as /dev/null get no identity, so they never count as the
    // same file.
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return file_identity{st.st_dev, st.st_ino};
}

}  // namespace

std::optional<file_identity> file_identity_of(const char *path) {
    struct stat st;
    if (path == nullptr || ::stat(path, &st) != 0) return std::nullopt;
    return regular(st);
}

std::optional<file_identity> file_identity_of_fd(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return regular(st);
}

std::optional<file_identity> file_identity_of_name(const char *name, int std_fd) {
    // With "-", a shell redirection such as "- < a > a" is still caught through the descriptors.
    if (name != nullptr && std::strcmp(name, "-") == 0) return file_identity_of_fd(std_fd);
    return file_identity_of(name);
}

bool same_file(const std::optional<file_identity> &a, const std::optional<file_identity> &b) {
    // Two empty identities don't match: an output yet to be created equals no input.
    return a && b && *a == *b;
}

bool output_is_an_input(const char *out, std::initializer_list<const char *> inputs) {
    const auto o = file_identity_of_name(out, STDOUT_FILENO);
    for (const char *in : inputs)
        if (in && same_file(o, file_identity_of_name(in, STDIN_FILENO))) return true;
    return false;
}
