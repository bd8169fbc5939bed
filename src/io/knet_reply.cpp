#include "io/knet_reply.h"

#include <climits>

namespace {

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_c_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_c_space(s.back())) s.remove_suffix(1);
    return s;
}

// A run of decimal digits that is the whole of `s`; -1 when `s` is empty,
// holds anything else, or does not fit.
int64_t parse_decimal(std::string_view s) {
    if (s.empty()) return -1;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        if (v > (INT64_MAX - (c - '0')) / 10) return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// "bytes first-last/total", "bytes */total" or "bytes first-last/*".
void parse_content_range(std::string_view v, khttp_reply_t *r) {
    if (v.size() < 6 || !iequals(v.substr(0, 6), "bytes ")) return;
    v = trim(v.substr(6));
    size_t slash = v.find('/');
    if (slash == std::string_view::npos) return;
    std::string_view range = v.substr(0, slash), total = v.substr(slash + 1);
    if (range != "*") {
        size_t dash = range.find('-');
        if (dash == std::string_view::npos) return;
        r->range_first = parse_decimal(range.substr(0, dash));
    }
    if (total != "*") r->range_total = parse_decimal(total);
}

void parse_header_field(std::string_view line, khttp_reply_t *r) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    if (iequals(name, "Content-Length")) r->content_length = parse_decimal(value);
    else if (iequals(name, "Content-Range")) parse_content_range(value, r);
}

std::string_view without_line_end(std::string_view s) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

}  // namespace

long knet_parse_long(std::string_view s, size_t *used) {
    size_t i = 0;
    while (i < s.size() && is_c_space(s[i])) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    int base = 10;
    if (i < s.size() && s[i] == '0') {
        base = 8;
        if (i + 2 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X') && digit_value(s[i + 2]) < 16) {
            base = 16;
            i += 2;
        }
    }
    size_t start = i;
    unsigned long limit = neg ? static_cast<unsigned long>(LONG_MAX) + 1 : LONG_MAX;
    unsigned long v = 0;
    bool overflow = false;
    for (; i < s.size(); ++i) {
        int d = digit_value(s[i]);
        if (d >= base) break;
        if (v > (limit - static_cast<unsigned long>(d)) / static_cast<unsigned long>(base)) overflow = true;
        else v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
    }
    if (i == start) {
        if (used) *used = 0;
        return 0;
    }
    if (used) *used = i;
    if (overflow) return neg ? LONG_MIN : LONG_MAX;
    if (neg) return v == static_cast<unsigned long>(LONG_MAX) + 1 ? LONG_MIN : -static_cast<long>(v);
    return static_cast<long>(v);
}

bool khttp_header_complete(std::string_view h) { return h.size() >= 4 && h.ends_with("\r\n\r\n"); }

int khttp_parse_reply(std::string_view header, khttp_reply_t *r) {
    *r = khttp_reply_t{};
    // At least "HTTP/1.0 200" and the line end before the last byte.
    if (header.size() < 15) return -1;
    long code = knet_parse_long(header.substr(8));
    r->code = code > INT_MAX ? INT_MAX : code < INT_MIN ? INT_MIN : static_cast<int>(code);
    size_t eol = header.find('\n');
    while (eol != std::string_view::npos) {
        header.remove_prefix(eol + 1);
        eol = header.find('\n');
        std::string_view line = without_line_end(header.substr(0, eol == std::string_view::npos ? header.size() : eol + 1));
        if (line.empty()) break;
        parse_header_field(line, r);
    }
    return 0;
}

kftp_reply_scanner::status kftp_reply_scanner::feed(char c) {
    if (++total > KFTP_MAX_REPLY || line.size() >= KFTP_MAX_LINE) return overlong;
    line.push_back(c);
    if (c != '\n') return more;
    auto digit = [&](size_t i) { return line[i] >= '0' && line[i] <= '9'; };
    if (line.size() >= 4 && digit(0) && digit(1) && digit(2) && line[3] != '-') {
        line.assign(without_line_end(line));
        return done;
    }
    line.clear();  // a continuation line of a multi-line reply
    return more;
}

int kftp_reply_scanner::code_at_eof() {
    if (line.size() <= 1) return -1;
    line.assign(without_line_end(line));
    return code();
}

int kftp_parse_reply(std::string_view bytes, std::string *final_line) {
    kftp_reply_scanner sc;
    int code = -1;
    bool finished = false;
    for (char c : bytes) {
        auto st = sc.feed(c);
        if (st == kftp_reply_scanner::overlong) {
            sc.line.clear();
            finished = true;
            break;
        }
        if (st == kftp_reply_scanner::done) {
            code = sc.code();
            finished = true;
            break;
        }
    }
    if (!finished) code = sc.code_at_eof();
    if (final_line) *final_line = sc.line;
    return code;
}

int kftp_parse_pasv(std::string_view reply, int ip[4], int *port) {
    size_t open = reply.find('(');
    if (open == std::string_view::npos) return -1;
    std::string_view s = reply.substr(open + 1);
    int v[6];
    for (int k = 0; k < 6; ++k) {
        if (k > 0) {
            if (s.empty() || s.front() != ',') return -1;
            s.remove_prefix(1);
        }
        size_t used = 0;
        long x = knet_parse_long(s, &used);
        if (used == 0 || x < 0 || x > 255) return -1;
        v[k] = static_cast<int>(x);
        s.remove_prefix(used);
    }
    int p = (v[4] << 8) + v[5];
    if (p == 0) return -1;
    for (int k = 0; k < 4; ++k) ip[k] = v[k];
    *port = p;
    return 0;
}

int kftp_parse_size(std::string_view reply, int64_t *size) {
    size_t used = 0;
    if (knet_parse_long(reply, &used) != 213 || used == 0) return -1;
    std::string_view rest = reply.substr(used);
    if (rest.empty() || rest.front() != ' ') return -1;
    rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    if (end < rest.size() && !is_c_space(rest[end])) return -1;
    int64_t v = parse_decimal(rest.substr(0, end));
    if (v < 0) return -1;
    *size = v;
    return 0;
}
