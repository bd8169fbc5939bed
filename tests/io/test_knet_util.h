// Helpers shared by the remote knetFile tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

#include "io/knetfile.h"
#include "support/env.h"

namespace knet_test {

// Bytes that differ at every offset, so that a read from a wrong position
// never matches by accident.
inline std::string pattern(size_t n, uint32_t seed = 12345) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    return s;
}

// Reads `n` bytes (or to the end) in pieces; nullopt if a read fails.
inline std::optional<std::string> read_n(knetFile *fp, int64_t n, int64_t piece = 10007) {
    std::string out;
    char buf[65536];
    while (static_cast<int64_t>(out.size()) < n) {
        int64_t want = std::min<int64_t>({piece, n - static_cast<int64_t>(out.size()), int64_t{sizeof buf}});
        int64_t got = knet_read(fp, buf, want);
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

inline std::optional<std::string> read_all(knetFile *fp) { return read_n(fp, INT64_MAX); }

using ::ScopedEnv;

// Shortens the network time-out for a scope.
class ScopedTimeout {
public:
    explicit ScopedTimeout(int ms) { knet_set_timeout_ms(ms); }
    ~ScopedTimeout() { knet_set_timeout_ms(0); }
    ScopedTimeout(const ScopedTimeout &) = delete;
    ScopedTimeout &operator=(const ScopedTimeout &) = delete;
};

}  // namespace knet_test
