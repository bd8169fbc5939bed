/*
 * Walks the semicolon-separated INFO text once, splitting each entry at its first '='. Numbers go
 * through parse_numbers, while IS, VDB and RPB are kept as views into the caller's text, which
 * must outlive the site_info_t.
 */
#include "commands/call/site_info.h"

#include <charconv>

namespace {

// Comma-separated numbers of one entry: exactly n of them (more may
// follow when `more` is set).
bool parse_numbers(std::string_view v, int n, double *out, bool more = false) {
    const char *p = v.data(), *end = v.data() + v.size();
    for (int i = 0; i < n; ++i) {
        const auto [q, ec] = std::from_chars(p, end, out[i]);
        if (ec != std::errc() || q == p) return false;
        p = q;
        if (i + 1 < n) {
            if (p == end || *p != ',') return false;
            ++p;
        }
    }
    // For n = 1, the value 12,3 stops at the comma: accepted with `more` set, as for IS, refused
    // without it, as for DP.
    return p == end || (more && *p == ',');
}

}  // namespace

bool info_has_flag(std::string_view info, std::string_view key) {
    for (size_t from = 0; from <= info.size();) {
        const size_t semi = info.find(';', from);
        // The whole entry must equal the key, so INDEL=1 does not match INDEL. For the last entry
        // substr clips the oversized count.
        if (info.substr(from, semi - from) == key) return true;
        if (semi == std::string_view::npos) return false;
        from = semi + 1;
    }
    return false;
}

// Fields are reset first and filled in entry order, so a false return leaves those parsed before
// the bad entry; a repeated key keeps its last value.
bool parse_site_info(std::string_view info, site_info_t *out) {
    *out = site_info_t{};
    for (size_t from = 0; from < info.size();) {
        const size_t semi = info.find(';', from);
        const std::string_view e = info.substr(from, semi - from);
        from = semi == std::string_view::npos ? info.size() : semi + 1;
        const size_t eq = e.find('=');
        const std::string_view key = e.substr(0, eq);
        const std::string_view val = eq == std::string_view::npos ? std::string_view() : e.substr(eq + 1);
        double x[2];
        if (key == "INDEL") {
            out->indel = true;
        } else if (key == "DP") {
            if (!parse_numbers(val, 1, x) || x[0] < 0) return false;
            out->dp = static_cast<long>(x[0]);
        } else if (key == "I16") {
            if (!parse_numbers(val, 16, out->i16)) return false;
            out->has_i16 = true;
        } else if (key == "IS") {
            if (!parse_numbers(val, 1, x, true) || x[0] < 0) return false;
            out->support = static_cast<long>(x[0]);
            out->is = val;
        } else if (key == "VDB") {
            out->vdb = val;
        } else if (key == "RPB") {
            out->rpb = val;
        }
    }
    return true;
}
