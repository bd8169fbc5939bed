#include "base/thread_census.h"

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<int> g_peak{1};

int task_count() {
    DIR *d = opendir("/proc/self/task");
    if (!d) return 0;
    int n = 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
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
    const int n = task_count();
    int peak = g_peak.load();
    while (n > peak && !g_peak.compare_exchange_weak(peak, n)) {
    }
}
