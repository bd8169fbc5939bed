// Diagnostics that may come from a worker thread. Work cut into pieces and
// done out of order must still print its messages in the order the pieces
// have in the output, so a thread can hold its messages back (diag_capture)
// and whoever writes the pieces in order prints them. A message printed
// while nothing holds it goes to standard error at once, after the hook a
// progress line sets so that it can erase itself first.
#pragma once

#include <cstdarg>
#include <string>

// printf-style: appended to the calling thread's capture, or printed.
void diag_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void diag_vprintf(const char *fmt, va_list ap);

// Called before anything is printed to standard error through diag (null:
// nothing). Set by the main thread while no worker runs.
void diag_set_before_print(void (*hook)(void *), void *data);
// Runs the hook: for code that prints to standard error by other means.
void diag_before_print();

// While alive, the calling thread's diag messages collect in text().
class diag_capture {
public:
    diag_capture();
    ~diag_capture();
    diag_capture(const diag_capture &) = delete;
    diag_capture &operator=(const diag_capture &) = delete;
    std::string &text() { return text_; }

private:
    std::string text_;
    diag_capture *outer_;
};
