/*
 * Assembles a single shell command for a headless browser run, stopped after 120 seconds, and
 * offers a substring counter for checking text.
 */
#include "support/chromium.h"

#include <unistd.h>

bool have_chromium() { return run_shell("command -v chromium >/dev/null").status == 0; }

RunResult chromium(const TempDir &dir, const std::string &what, const std::string &page, const std::string &net_log) {
    std::string cmd = "timeout 120 chromium --headless --disable-gpu --disable-quic --no-first-run "
                      "--disable-background-networking --disable-component-update --disable-sync ";
    if (!net_log.empty()) cmd += "--enable-logging=stderr --v=0 --log-net-log=" + net_log + " ";
    cmd += "--user-data-dir=" + dir.file("profile-" + std::to_string(::getpid())) + " ";
    // Chromium refuses to start as root with its sandbox on.
    if (geteuid() == 0) cmd += "--no-sandbox ";
    return run_shell(cmd + what + " file://" + page);
}

size_t count(const std::string &s, const std::string &what) {
    size_t n = 0;
    // Resuming one character later counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}
