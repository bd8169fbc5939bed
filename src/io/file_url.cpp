#include "io/file_url.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "io/knetfile.h"

namespace {

bool passes(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
}

// realpath mallocs the buffer it returns here, so free must release it, not delete.
struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};

}  // namespace

std::string percent_encode_path(std::string_view path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        // Unsigned, so that a byte such as 0xC3 indexes hex at 12 and 3, never below zero.
        const auto c = static_cast<unsigned char>(ch);
        // strchr also matches the terminating zero, so a zero byte is ruled out first.
        if (c != 0 && passes(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string file_url(const char *path) {
    if (knet_is_url(path)) return path;
    const std::unique_ptr<char, FreeDeleter> abs(realpath(path, nullptr));
    if (!abs) return {};
    // The resolved path begins with '/', which makes the third slash.
    return "file://" + percent_encode_path(abs.get());
}
