/*
 * Reads a text file of names into a malloc'ed array of malloc'ed strings that the caller takes
 * over. Each line is trimmed at its end and its file looked up before it is kept, so one name that
 * cannot be found rejects the whole list. The names gather in a vector first, and the outputs are
 * set only once nothing can fail any more; until then each error exit frees what was collected.
 */
#include "commands/file_list.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Tells a binary file, given by mistake in place of a list, from a list with a wrong name.
bool has_unprintable(const char *s) {
    for (; *s; ++s)
        if (!std::isprint(static_cast<unsigned char>(*s))) return true;
    return false;
}

void free_names(std::vector<char *> &names) {
    for (char *s : names) std::free(s);
    names.clear();
}

}  // namespace

int read_file_list(const char *file_list, int *n, char ***names) {
    *n = 0;
    *names = nullptr;
    FILE *fh = std::fopen(file_list, "r");
    if (!fh) {
        std::fprintf(stderr, "%s: %s\n", file_list, std::strerror(errno));
        return 1;
    }
    std::vector<char *> files;
    char buf[1024];
    // Lines longer than the buffer are read as several names, as fgets
    // hands them over.
    while (std::fgets(buf, sizeof buf, fh)) {
        // Trims the newline and other trailing space, including the carriage return of a CRLF
        // file. Leading space stays part of the name.
        size_t len = std::strlen(buf);
        while (len > 0 && std::isspace(static_cast<unsigned char>(buf[len - 1]))) --len;
        if (len == 0) continue;
        buf[len] = '\0';
        struct stat st;
        if (stat(buf, &st) != 0) {
            if (has_unprintable(buf))
                std::fprintf(stderr, "Does the file \"%s\" really contain a list of files and do all exist?\n",
                             file_list);
            else
                std::fprintf(stderr, "The file list \"%s\" appears broken, could not locate: %s\n", file_list, buf);
            free_names(files);
            std::fclose(fh);
            return 1;
        }
        char *name = strdup(buf);
        if (!name) {
            std::fprintf(stderr, "%s: %s\n", file_list, std::strerror(errno));
            free_names(files);
            std::fclose(fh);
            return 1;
        }
        files.push_back(name);
    }
    // fgets returns null both at the end and on an error, and fclose ends access to the flag, so
    // it is read first.
    const bool read_error = std::ferror(fh) != 0;
    std::fclose(fh);
    if (read_error) {
        std::fprintf(stderr, "%s: %s\n", file_list, std::strerror(EIO));
        free_names(files);
        return 1;
    }
    if (files.empty()) {
        std::fprintf(stderr, "No files read from %s\n", file_list);
        return 1;
    }
    auto *arr = static_cast<char **>(std::malloc(files.size() * sizeof(char *)));
    if (!arr) {
        std::fprintf(stderr, "%s: %s\n", file_list, std::strerror(ENOMEM));
        free_names(files);
        return 1;
    }
    // Ownership of the strings passes to the array; the vector frees only its own storage.
    std::memcpy(arr, files.data(), files.size() * sizeof(char *));
    *n = static_cast<int>(files.size());
    *names = arr;
    return 0;
}

// With 0 and null, as in an unused file_list_t, this does nothing.
void free_file_list(int n, char **names) {
    for (int i = 0; i < n; ++i) std::free(names[i]);
    std::free(names);
}
