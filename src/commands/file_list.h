// Lists of input file names, one per line, as given to -b of mpileup and -f
// of depth.
#pragma once

// 0 with *n names in *names (each and the array malloc'ed, freed with
// free_file_list); 1 after a message when the list cannot be read, names a
// file that does not exist, or names none.
int read_file_list(const char *file_list, int *n, char ***names);
void free_file_list(int n, char **names);

// Owns the names read by read_file_list.
struct file_list_t {
    int n = 0;
    char **names = nullptr;
    file_list_t() = default;
    file_list_t(const file_list_t &) = delete;
    file_list_t &operator=(const file_list_t &) = delete;
    ~file_list_t() { free_file_list(n, names); }
};
