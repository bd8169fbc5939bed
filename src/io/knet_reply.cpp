/*
 * Turns the text of HTTP headers and FTP replies into codes, sizes, ranges, ports and redirect
 * URLs. Two number readers carry most of it: knet_parse_long follows the base rules of strtol and
 * tells how much it consumed, while parse_decimal is the stricter one for 64-bit lengths. An HTTP
 * header is cut into lines that go one by one to parse_header_field. An FTP reply runs through
 * kftp_reply_scanner, which keeps state between bytes and leaves a final line in the form the PASV
 * and SIZE parsers read.
 */
#include "io/knet_reply.h"

#include <climits>
#include <vector>

namespace {

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // 99 lies above every base in use, so one comparison with the base stops a scan at a non-digit
    // and at a digit too large for the base alike.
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
        // Tests before multiplying, since signed overflow is undefined. With v at
        // 922337203685477580, a next digit of 7 still fits and gives INT64_MAX, while 8 is
        // refused.
        if (v > (INT64_MAX - (c - '0')) / 10) return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// "bytes first-last/total", "bytes */total" or "bytes first-last/*".
void parse_content_range(std::string_view v, khttp_reply_t *r) {
    // The unit must be bytes, in any case; for another unit the range fields stay as they were.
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

// Works on one line without its line end. The name must match whole, ignoring case, and a line
// without a colon is skipped. When Content-Length or Location is repeated, the last one counts,
// even if a malformed length turns the value back into -1.
void parse_header_field(std::string_view line, khttp_reply_t *r) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    if (iequals(name, "Content-Length")) r->content_length = parse_decimal(value);
    else if (iequals(name, "Content-Range")) parse_content_range(value, r);
    else if (iequals(name, "Location")) r->location = std::string(value);
}

// Takes off at most one LF and then at most one CR, so lines ended by a bare LF are handled like
// those ended by CR LF.
std::string_view without_line_end(std::string_view s) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool is_scheme(std::string_view s) {
    if (s.empty() || !is_alpha(s[0])) return false;
    for (char c : s)
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// A host, optionally with ":port"; user information ("user@") is refused,
// since nothing here would send it and it only serves to disguise a host.
bool is_authority(std::string_view s) {
    if (s.empty() || s.front() == ':') return false;
    for (char c : s)
        if (!is_alpha(c) && !is_digit(c) && std::string_view("-._~:%[]!$&'()*+,;=").find(c) == std::string_view::npos)
            return false;
    return true;
}

// Location bytes that can go into a request line as they are: printable
// ASCII, with anything above percent-encoded. Spaces and control bytes
// (a CR or LF would start a header of the server's choosing) are refused.
bool sanitize_reference(std::string_view in, std::string *out) {
    static const char hex[] = "0123456789ABCDEF";
    out->clear();
    for (char ch : in) {
        // Through unsigned char, because a plain char may be signed and bytes from 0x80 up would
        // then compare as negative and be refused as control bytes.
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f) return false;
        if (c < 0x80) {
            out->push_back(ch);
        } else {
            // Byte 0xE9 becomes "%E9": the high half picks 'E', the low half '9'. A '%' already in
            // the input is copied as it is, so existing escapes are not encoded twice.
            out->push_back('%');
            out->push_back(hex[c >> 4]);
            out->push_back(hex[c & 15]);
        }
    }
    return true;
}

// The "." and ".." segments of an absolute path resolved away.
std::string remove_dot_segments(std::string_view path) {
    std::vector<std::string_view> segs;
    // Starts past the leading '/', which the path must therefore have; the caller puts one in
    // front when it is missing. "/a/b/../c" collects a and b, drops b and adds c, giving "/a/c". A
    // ".." with nothing left to drop is ignored, so the result cannot climb above the root.
    for (size_t i = 1;;) {
        size_t j = path.find('/', i);
        bool last = j == std::string_view::npos;
        std::string_view seg = path.substr(i, last ? std::string_view::npos : j - i);
        if (seg == "." || seg == "..") {
            if (seg == ".." && !segs.empty()) segs.pop_back();
            if (last) segs.emplace_back();  // "/a/.." is the directory "/"
        } else {
            segs.push_back(seg);
        }
        if (last) break;
        i = j + 1;
    }
    std::string out;
    for (std::string_view seg : segs) {
        out += '/';
        out += seg;
    }
    return out.empty() ? "/" : out;
}

// Holds views only, so the strings they point into must stay alive until the final URL has been
// put together.
struct url_parts {
    std::string_view scheme, authority, path_and_query;
};

// "scheme://authority[/path][?query]" with `rest` after the "//".
bool split_after_slashes(std::string_view scheme, std::string_view rest, url_parts *u) {
    // The host may be followed directly by a query: "host?x=1" splits into "host" and "?x=1", and
    // khttp_resolve_location later supplies the missing "/".
    size_t end = rest.find_first_of("/?");
    u->scheme = scheme;
    u->authority = rest.substr(0, end);
    u->path_and_query = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    return is_authority(u->authority);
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
        // "0x" counts as a prefix only with a hexadecimal digit behind it. Otherwise the base
        // stays 8 and the scan reads the "0" alone and stops at the 'x', as strtol does.
        if (i + 2 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X') && digit_value(s[i + 2]) < 16) {
            base = 16;
            i += 2;
        }
    }
    size_t start = i;
    // The magnitude is gathered unsigned, with room for one more on the negative side, because
    // LONG_MIN has no positive counterpart in long.
    unsigned long limit = neg ? static_cast<unsigned long>(LONG_MAX) + 1 : LONG_MAX;
    unsigned long v = 0;
    bool overflow = false;
    for (; i < s.size(); ++i) {
        int d = digit_value(s[i]);
        if (d >= base) break;
        // After an overflow the loop goes on without adding, so that `used` still covers the whole
        // run of digits.
        if (v > (limit - static_cast<unsigned long>(d)) / static_cast<unsigned long>(base)) overflow = true;
        else v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(d);
    }
    if (i == start) {
        if (used) *used = 0;
        return 0;
    }
    if (used) *used = i;
    if (overflow) return neg ? LONG_MIN : LONG_MAX;
    // The magnitude of LONG_MIN does not fit in long, so it is returned by name rather than
    // converted and negated.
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
    // Each round first drops the line just handled, which also skips the status line on the first
    // pass. The blank line ends the fields; a last line without LF is still parsed.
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
    // Both caps are tested before the byte is stored, so a line holds at most KFTP_MAX_LINE bytes,
    // its line end included.
    if (++total > KFTP_MAX_REPLY || line.size() >= KFTP_MAX_LINE) return overlong;
    line.push_back(c);
    if (c != '\n') return more;
    auto digit = [&](size_t i) { return line[i] >= '0' && line[i] <= '9'; };
    // "220 ready" ends the reply, and so does a bare "220", whose fourth byte is the line end.
    // "220-hello" does not. On `done` the line stays for code(), so the next reply needs a fresh
    // scanner.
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
            // Drops the partial line, so that an overlong reply gives -1 together with an empty
            // final line.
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
    // Collected here first, so that a bad field further on leaves the caller's `ip` and `port`
    // untouched.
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
    // The port comes high byte first: 19,137 gives 19 * 256 + 137 = 5001.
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
    // Read by parse_decimal rather than knet_parse_long, which would take a leading 0 as octal and
    // saturate a size that is too large instead of refusing it.
    int64_t v = parse_decimal(rest.substr(0, end));
    if (v < 0) return -1;
    *size = v;
    return 0;
}

bool khttp_is_redirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Splits the base, cleans the Location, then picks one of three forms: with a scheme, with a host
// only, or relative to the base. `out` is assigned once at the end, so a failure leaves it alone.
int khttp_resolve_location(std::string_view base, std::string_view location, std::string *out) {
    url_parts b;
    size_t sep = base.find("://");
    if (sep == std::string_view::npos) return -1;
    // The handle's own URL: its host part runs to the first '/', as it was parsed.
    std::string_view base_rest = base.substr(sep + 3);
    size_t slash = base_rest.find('/');
    b.scheme = base.substr(0, sep);
    b.authority = base_rest.substr(0, slash);
    b.path_and_query = slash == std::string_view::npos ? std::string_view("/") : base_rest.substr(slash);

    std::string ref;
    // The fragment is cut off before the bytes are checked, so a space after the '#' does not make
    // the Location fail.
    if (location.empty() || !sanitize_reference(location.substr(0, location.find('#')), &ref)) return -1;
    url_parts u;
    std::string merged;
    size_t colon = ref.find(':'), delim = ref.find_first_of("/?");
    // A colon marks a scheme only ahead of the first '/' or '?'; "a/b:c" is a relative path.
    if (colon != std::string::npos && colon < delim && is_scheme(std::string_view(ref).substr(0, colon))) {
        std::string_view scheme = std::string_view(ref).substr(0, colon), rest = std::string_view(ref).substr(colon + 1);
        if (!(iequals(scheme, "http") || iequals(scheme, "https")) || !rest.starts_with("//")) return -1;
        // The scheme is replaced by its lower-case spelling, which the case-sensitive prefixes in
        // knet_is_url need.
        if (!split_after_slashes(iequals(scheme, "http") ? "http" : "https", rest.substr(2), &u)) return -1;
    } else if (ref.starts_with("//")) {
        if (!split_after_slashes(b.scheme, std::string_view(ref).substr(2), &u)) return -1;
    } else {
        u.scheme = b.scheme;
        u.authority = b.authority;
        // The base's query must go before the last '/' is sought, since a query may hold slashes
        // too. With base path "/a/b?x=/y", the reference "c" becomes "/a/c".
        std::string_view base_path = b.path_and_query.substr(0, b.path_and_query.find('?'));
        if (ref.empty()) merged = b.path_and_query;  // a fragment alone names the base itself
        else if (ref.starts_with('/')) merged = ref;
        else if (ref.starts_with('?')) merged = std::string(base_path) + ref;
        else merged = std::string(base_path.substr(0, base_path.rfind('/') + 1)) + ref;
        u.path_and_query = merged;
    }
    size_t q = u.path_and_query.find('?');
    // Only the path has its dot segments resolved; the query is added back unchanged, so "?f=../x"
    // survives.
    std::string_view path = u.path_and_query.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : u.path_and_query.substr(q);
    *out = std::string(u.scheme) + "://" + std::string(u.authority) +
           remove_dot_segments(path.starts_with('/') ? path : std::string("/") + std::string(path)) +
           std::string(query);
    return 0;
}
