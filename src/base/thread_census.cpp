#include "base/thread_census.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> g_peak{1};

// Whether task `name` of this process still runs: a thread that has ended
// lingers as a zombie, or as dead, until the kernel removes it.
bool task_lives(const char *name) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", name);
    FILE *f = std::fopen(path, "r");
    if (!f) return false;
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char *close = std::strrchr(buf, ')');
    return close && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X';
}

int task_count() {
    DIR *d = opendir("/proc/self/task");
    if (!d) return 0;
    int n = 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.' && task_lives(e->d_name)) ++n;
    closedir(d);
    return n;
}

void report() { std::fprintf(stderr, "[thread census] at most %d threads\n", g_peak.load()); }

bool census_on() {
    static const bool on = [] {
        if (std::getenv("ALNKIT_THREAD_CENSUS") == nullptr) return false;
        std::atexit(report);
        return true;
    }();
    return on;
}

// Registered before main, so that a run that starts no thread reports too.
[[maybe_unused]] const bool g_registered = census_on();

}  // namespace

void thread_census_note() {
    if (!census_on()) return;
    int n = task_count();
    int peak = g_peak.load();
    // A thread joined a moment ago may not have left yet: a new peak counts
    // only if it holds for a while. Threads started here live until this
    // thread joins them, so waiting never loses one.
    for (int i = 0; i < 10 && n > peak; ++i) {
        usleep(1000);
        n = std::min(n, task_count());
    }
    while (n > peak && !g_peak.compare_exchange_weak(peak, n)) {
    }
}
