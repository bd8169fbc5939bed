/*
 * Sends each message to the calling thread's innermost live capture or, without one, runs the hook
 * and prints to standard error.
 */
#include "base/diag.h"

#include <cstdio>

namespace {

thread_local diag_capture *t_capture = nullptr;
void (*g_before_print)(void *) = nullptr;
void *g_before_print_data = nullptr;

}  // namespace

void diag_vprintf(const char *fmt, va_list ap) {
    if (t_capture) {
        // Formatting consumes the copy, leaving ap unread for the second pass over a long text.
        va_list copy;
        va_copy(copy, ap);
        char small[256];
        const int n = std::vsnprintf(small, sizeof small, fmt, copy);
        va_end(copy);
        if (n < 0) return;
        std::string &s = t_capture->text();
        if (static_cast<size_t>(n) < sizeof small) {
            s.append(small, static_cast<size_t>(n));
        } else {
            const size_t at = s.size();
            // Room for the NUL vsnprintf writes: 256 characters take 257 bytes, and the next
            // resize drops the extra one.
            s.resize(at + static_cast<size_t>(n) + 1);
            std::vsnprintf(s.data() + at, static_cast<size_t>(n) + 1, fmt, ap);
            s.resize(at + static_cast<size_t>(n));
        }
        return;
    }
    diag_before_print();
    std::vfprintf(stderr, fmt, ap);
}

void diag_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    diag_vprintf(fmt, ap);
    va_end(ap);
}

void diag_set_before_print(void (*hook)(void *), void *data) {
    g_before_print = hook;
    g_before_print_data = data;
}

void diag_before_print() {
    if (g_before_print) g_before_print(g_before_print_data);
}

// Captures nest through outer_, so they must end in reverse order, on the thread that created
// them.
diag_capture::diag_capture() : outer_(t_capture) { t_capture = this; }
diag_capture::~diag_capture() { t_capture = outer_; }
