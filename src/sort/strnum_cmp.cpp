#include "sort/strnum_cmp.h"

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Two digit runs of equal value ended at offsets pa and pb from the starts of
// their strings. Since everything before the runs compared equal, the offsets
// differ only by the numbers of leading zeros: more zeros sorts first.
// Returns 0 when the comparison goes on after the runs.
int zero_rule(long pa, long pb) {
    if (pa == pb) return 0;
    return pa < pb ? 1 : -1;
}

}  // namespace

int strnum_cmp(const char *a, const char *b) {
    const auto *const sa = reinterpret_cast<const unsigned char *>(a);
    const auto *const sb = reinterpret_cast<const unsigned char *>(b);
    const unsigned char *pa = sa, *pb = sb;
    while (*pa && *pb) {
        if (is_digit(*pa) && is_digit(*pb)) {
            while (*pa == '0') ++pa;
            while (*pb == '0') ++pb;
            const bool da = is_digit(*pa), db = is_digit(*pb);
            if (!da && !db) {
                if (const int r = zero_rule(pa - sa, pb - sb)) return r;
                continue;
            }
            if (da && !db) return 1;
            if (!da && db) return -1;
            while (is_digit(*pa) && is_digit(*pb) && *pa == *pb) ++pa, ++pb;
            const bool ea = !is_digit(*pa), eb = !is_digit(*pb);
            if (ea && !eb) return -1;
            if (!ea && eb) return 1;
            if (ea && eb) {
                if (const int r = zero_rule(pa - sa, pb - sb)) return r;
                continue;
            }
            // Different digits: the longer run is the larger number.
            const int first = static_cast<int>(*pa) - static_cast<int>(*pb);
            while (is_digit(*pa) && is_digit(*pb)) ++pa, ++pb;
            if (is_digit(*pa)) return 1;
            if (is_digit(*pb)) return -1;
            return first;
        }
        if (*pa != *pb) return static_cast<int>(*pa) - static_cast<int>(*pb);
        ++pa, ++pb;
    }
    if (*pa) return 1;
    return *pb ? -1 : 0;
}
