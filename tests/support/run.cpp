/*
 * Starts child processes, feeds their input and collects both output streams at the same time,
 * then reports how they ended. The alnkit and shell runners only build an argument list and hand
 * it to the same function. Scratch directories and whole-file helpers supply the files such runs
 * work on.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

RunResult run_program(const std::vector<std::string> &argv, const std::string &input) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The originals must go once they are duplicated: a child holding the write end of its own
        // input would never see end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        // The child sees only its three standard streams, whatever the test
        // runner or the shell that started it left open: tests that lower
        // the descriptor limit count on it.
        if (close_range(3, ~0U, 0) != 0)
            for (long fd = 3, n = std::min(sysconf(_SC_OPEN_MAX), 65536L); fd < n; ++fd) close(static_cast<int>(fd));
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit leaves the buffers and exit handlers copied from the parent alone; 127 is the
        // status a shell gives for a command it cannot find.
        _exit(127);
    }
    // With the child's ends still open here, the reads below would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A blocking write could hang while the child waits for its own full output pipe to be
    // drained.
    set_nonblock(in[1]);
    set_nonblock(out[0]);
    set_nonblock(err[0]);
    // A child may exit without reading its input. The write then fails with EPIPE instead of
    // killing the test process; the setting stays in force after the call.
    signal(SIGPIPE, SIG_IGN);

    RunResult r;
    size_t written = 0;
    int in_fd = in[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        // An interrupted poll leaves the zeroed revents alone, so the pass does nothing and the
        // loop polls again.
        if (poll(fds, n, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_fd) {
                ssize_t w = write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // Any other write error counts as everything written, which closes the pipe and
                // stops offering input.
                if (w < 0 && errno != EAGAIN) written = input.size();
                if (written == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            ssize_t k = read(fds[i].fd, buf, sizeof buf);
            if (k > 0) {
                (fds[i].fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(k));
            } else if (k == 0 || errno != EAGAIN) {
                if (fds[i].fd == out[0]) out_open = false;
                else err_open = false;
            }
        }
    }
    // Still open when the child closed both outputs before taking all its input.
    if (in_fd >= 0) close(in_fd);
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // Follows the shell convention: a child killed by signal 9 reports 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

RunResult run_alnkit(const std::vector<std::string> &args, const std::string &input) {
    std::vector<std::string> argv{ALNKIT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, input);
}

namespace {

std::string shell_quote(const std::string &s) {
    std::string q = "'";
    // A single quote cannot appear inside single quotes, so each one closes the string, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

std::string alnkit_command_line(const std::vector<std::string> &args) {
    std::string line = shell_quote(ALNKIT_BIN);
    for (const auto &a : args) line += " " + shell_quote(a);
    return line;
}

RunResult run_shell(const std::string &script, const std::string &input) {
    return run_program({"/bin/sh", "-c", script}, input);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "alnkit-test-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so the real name is known only after
    // the call.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}
