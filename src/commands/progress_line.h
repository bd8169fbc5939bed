// The progress line of a long run on a terminal: where the work stands
// (reference and position), how much of it is done and how fast columns
// come, redrawn in place on standard error a few times a second. Nothing
// is drawn when standard error is not a terminal. While the line is on
// screen every message printed through diag erases it first, and the next
// update draws it again below the message.
#pragma once

#include <chrono>
#include <cstdint>

class progress_line {
public:
    // cmd names the command on the line.
    explicit progress_line(const char *cmd);
    ~progress_line();
    progress_line(const progress_line &) = delete;
    progress_line &operator=(const progress_line &) = delete;

    bool enabled() const { return enabled_; }
    // The work is at ref:pos (0-based), fraction done of it, after columns
    // columns; redrawn only when the last drawing is old enough.
    void update(const char *ref, int64_t pos, double done, uint64_t columns) {
        if (enabled_ && ++calls_ % 1024 == 0) redraw(ref, pos, done, columns, false);
    }
    // The same without skipping calls: for callers that come rarely.
    void update_now(const char *ref, int64_t pos, double done, uint64_t columns) {
        if (enabled_) redraw(ref, pos, done, columns, false);
    }
    // Removes the line from the screen.
    void erase();

private:
    void redraw(const char *ref, int64_t pos, double done, uint64_t columns, bool force);
    const char *cmd_;
    bool enabled_;
    bool shown_ = false;
    uint64_t calls_ = 0;
    std::chrono::steady_clock::time_point start_, last_;
};
