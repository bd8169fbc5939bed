#include "commands/call/site_info.h"

#include <cstdlib>
#include <string>

namespace {

// Comma-separated numbers of one entry: exactly n of them.
bool parse_numbers(std::string_view v, int n, double *out) {
    std::string s(v);
    const char *p = s.c_str();
    for (int i = 0; i < n; ++i) {
        char *end;
        out[i] = std::strtod(p, &end);
        if (end == p) return false;
        if (i + 1 < n) {
            if (*end != ',') return false;
            p = end + 1;
        } else if (*end != '\0' && *end != ',') {
            return false;
        }
    }
    return true;
}

}  // namespace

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
            if (!parse_numbers(val, 1, x) || x[0] < 0) return false;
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
