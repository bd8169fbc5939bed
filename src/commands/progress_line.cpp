/*
 * Keeps one status line on stderr by rewriting it in place, and lends diag a hook that wipes it
 * before other output. The shown_ flag links redraw to erase, so only a drawn line is wiped.
 */
#include "commands/progress_line.h"

#include <unistd.h>

#include <cstdio>

#include "base/diag.h"

namespace {

// At most this many drawings a second.
constexpr auto kInterval = std::chrono::milliseconds(250);

void erase_hook(void *data) { static_cast<progress_line *>(data)->erase(); }

}  // namespace

progress_line::progress_line(const char *cmd)
    : cmd_(cmd), enabled_(isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()), last_(start_) {
    if (enabled_) diag_set_before_print(erase_hook, this);
}

progress_line::~progress_line() {
    erase();
    if (enabled_) diag_set_before_print(nullptr, nullptr);
}

void progress_line::redraw(const char *ref, int64_t pos, double done, uint64_t columns, bool force) {
    const auto now = std::chrono::steady_clock::now();
    // last_ starts at construction, so an unforced first drawing also waits 250 ms.
    if (!force && now - last_ < kInterval) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(columns) / seconds : 0;
    if (done < 0) done = 0;
    if (done > 1) done = 1;
    // With pos 99 and done 0.5 this shows 100 and 50.0%; the closing escape clears the tail of a
    // longer previous line.
    std::fprintf(stderr, "\r[%s] %s:%lld %.1f%% %.0f columns/s\033[K", cmd_, ref, static_cast<long long>(pos + 1),
                 100 * done, rate);
    std::fflush(stderr);
    shown_ = true;
}

void progress_line::erase() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}
