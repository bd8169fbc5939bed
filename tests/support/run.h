// Runs the real alnkit binary (or any program) as a child process and
// captures what it prints, for end-to-end tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct RunResult {
    int status = -1;   // exit status, or 128 + signal number when killed
    std::string out;   // standard output
    std::string err;   // standard error
};

// Runs argv[0] with the given arguments; `input` is fed to standard input.
RunResult run_program(const std::vector<std::string> &argv, const std::string &input = "");
// Runs the alnkit binary under test with the given arguments.
RunResult run_alnkit(const std::vector<std::string> &args, const std::string &input = "");
// A /bin/sh command that runs the alnkit binary with these arguments, each
// quoted, for scripts that add redirections or limits around it.
std::string alnkit_command_line(const std::vector<std::string> &args);
// Runs a /bin/sh script.
RunResult run_shell(const std::string &script, const std::string &input = "");

// A fresh directory removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
