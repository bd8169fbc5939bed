#include "commands/markdup/library_size.h"

#include <cmath>

namespace {

// Positive while x (in units of c) is too small a library.
double excess(double x, double c, double n) { return c / x - 1 + std::exp(-n / x); }

}  // namespace

int64_t estimate_library_size(int64_t n, int64_t c) {
    if (n <= 0 || c <= 0 || c >= n) return -1;
    const auto cn = static_cast<double>(c), nn = static_cast<double>(n);
    // The answer lies between c and some power of ten times c: at x = c the
    // excess is exp(-n/c) > 0, and it turns negative for large x.
    double lo = 1, hi = 100;
    while (excess(hi * cn, cn, nn) > 0) hi *= 10;
    for (int i = 0; i < 40; ++i) {
        const double mid = (lo + hi) / 2;
        const double e = excess(mid * cn, cn, nn);
        if (e == 0) {
            lo = hi = mid;
            break;
        }
        if (e > 0)
            lo = mid;
        else
            hi = mid;
    }
    return static_cast<int64_t>(cn * (lo + hi) / 2);
}
