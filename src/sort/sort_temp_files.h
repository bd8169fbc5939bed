// The temporary files of a sort run: created exclusively, merged into the
// output at the end, and gone when the run ends, whatever the outcome.
#pragma once

#include <string>
#include <vector>

// The files this run created; whatever is still listed is removed when the
// run ends, so that no exit path leaves one behind.
class TempFiles {
public:
    TempFiles() = default;
    TempFiles(const TempFiles &) = delete;
    TempFiles &operator=(const TempFiles &) = delete;
    ~TempFiles();
    void add(std::string name);
    // Removes the file now and forgets it.
    void remove(const std::string &name);

private:
    std::vector<std::string> files_;
};

// A new file that did not exist before, or -1 with errno set.
int create_exclusive(const std::string &name);

// Merges temporary files 0 .. n_files - 1 of `prefix` into fnout, in
// several passes when the descriptor limit allows fewer open inputs; 0, or
// -1 after a message.
int merge_temp_files(bool by_qname, int n_files, const char *prefix, const char *fnout, int n_threads, int level,
                     TempFiles &temps);
