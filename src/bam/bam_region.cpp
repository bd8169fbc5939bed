/*
 * Turns a region string into a reference id and an interval. The text is stripped of whitespace
 * and split at its last colon, and the part behind it counts as an interval only if its characters
 * allow it. Names are looked up in the header's hash, which is built first; when the split name is
 * unknown, the whole string is tried as a name.
 */
#include "bam/bam_region.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bam/bam_name_hash.h"

namespace {

std::string without_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
    return out;
}

// True when `s` can be an interval: digits, "," and at most one "-".
bool is_interval(std::string_view s) {
    int dashes = 0;
    for (const char c : s) {
        if (c == '-') ++dashes;
        else if (c != ',' && !std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    // Empty text passes too, so "chr1:" reads as begin 0 with the whole-reference end.
    return dashes <= 1;
}

// Leading signed decimal of `s` (0 without digits), kept within int.
int leading_int(const std::string &s, size_t from) {
    // strtoll saturates on overflow, so even a number too long for long long ends up clamped
    // below.
    const long long v = std::strtoll(s.c_str() + from, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

void read_interval(std::string_view text, int *begin, int *end) {
    std::string digits;
    for (const char c : text)
        if (c != ',') digits.push_back(c);
    *begin = leading_int(digits, 0);
    const size_t dash = digits.find('-');
    *end = dash == std::string::npos ? bam_region_whole_end : leading_int(digits, dash + 1);
    // Only begin shifts, since a 1-based inclusive end equals the 0-based exclusive one:
    // "1,001-2,000" becomes [1000, 2000).
    if (*begin > 0) --*begin;
}

}  // namespace

int bam_parse_region(bam_header_t *header, const char *str, int *ref_id, int *begin, int *end) {
    bam_init_header_hash(header);
    *ref_id = *begin = *end = -1;
    const std::string s = without_whitespace(str);
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos) {
        *ref_id = bam_get_tid(header, str);
        if (*ref_id < 0) return -1;
        *begin = 0;
        *end = bam_region_whole_end;
        return 0;
    }
    const std::string_view after = std::string_view(s).substr(colon + 1);
    const bool has_interval = is_interval(after);
    const std::string name = has_interval ? s.substr(0, colon) : s;
    bool interval = has_interval;
    *ref_id = bam_get_tid(header, name.c_str());
    if (*ref_id < 0) {
        // The colon may belong to the name itself.
        *ref_id = bam_get_tid(header, str);
        if (*ref_id < 0) {
            if (bam_verbose >= 2) std::fprintf(stderr, "[%s] fail to determine the sequence name.\n", "bam_parse_region");
            return -1;
        }
        interval = false;
    }
    if (interval) {
        read_interval(after, begin, end);
    } else {
        *begin = 0;
        *end = bam_region_whole_end;
    }
    // "chr1:10-5" gives begin 9 and end 5, and so fails here.
    return *end < *begin ? -1 : 0;
}
