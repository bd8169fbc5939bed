// Parsers for what HTTP and FTP servers send back. They work on bytes only
// (no sockets, no handle), so that any byte sequence a server can produce
// can be fed to them directly; none of them reads past the view it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The integer at the start of `s` as strtol(s, NULL, 0) reads it in the C
// locale: leading white space, an optional sign, then "0x" hexadecimal, a
// leading 0 octal, or decimal. No digits gives 0; values beyond the range of
// long saturate. `used`, if given, receives the number of bytes consumed (0
// when there were no digits).
long knet_parse_long(std::string_view s, size_t *used = nullptr);

// ---- HTTP ----

// An HTTP response header never grows beyond this many bytes.
inline constexpr size_t KHTTP_MAX_HEADER = 65536;

// True once the bytes collected so far end the response header, that is,
// once they end with CR LF CR LF.
bool khttp_header_complete(std::string_view header);

struct khttp_reply_t {
    int code = 0;                // status code
    int64_t content_length = -1; // Content-Length, -1 when absent or malformed
    int64_t range_first = -1;    // first byte of Content-Range, -1 when absent or "*"
    int64_t range_total = -1;    // complete length of Content-Range, -1 when absent or "*"
    std::string location;        // Location, trimmed; empty when absent
};

// Parses a complete response header (status line through the blank line).
// The status code is the integer starting at byte 8, just past "HTTP/1.x".
// Returns 0, or -1 when the header is too short to hold a status line.
int khttp_parse_reply(std::string_view header, khttp_reply_t *reply);

// The redirect codes that are followed: 301, 302, 303, 307 and 308.
bool khttp_is_redirect(int code);

// The absolute URL that the Location `location` of a response to `base`
// names (`base` is an "http://" or "https://" URL). Location may be
// absolute, scheme-relative ("//host/path"), an absolute path, a relative
// path (resolved against the directory of base's path, with "." and ".."
// segments removed) or a query; a fragment is dropped and bytes above 0x7E
// are percent-encoded. The result is always "http[s]://authority/path",
// printable ASCII only. Returns 0, or -1 for a Location that cannot be
// followed: empty, with spaces or control bytes, another scheme, no host,
// or user information in the authority.
int khttp_resolve_location(std::string_view base, std::string_view location, std::string *out);

// ---- FTP ----

// Longest control reply line kept, and most bytes taken for one reply
// (all lines of a multi-line reply together); more is a protocol error.
inline constexpr size_t KFTP_MAX_LINE = 8192;
inline constexpr size_t KFTP_MAX_REPLY = 65536;

// Collects a control reply byte by byte. A reply ends with a line whose
// first three bytes are digits and whose fourth is not '-'; earlier lines
// of a multi-line reply are dropped.
struct kftp_reply_scanner {
    enum status { more, done, overlong };
    std::string line;  // the line being collected; on `done`, the final line without its line end
    size_t total = 0;  // bytes of the reply so far

    status feed(char c);
    // What the reply gives when the connection ends before its final line:
    // -1 when at most one byte of the current line came, otherwise the
    // number that starts the partial line (whose line end is removed).
    int code_at_eof();
    int code() const { return static_cast<int>(knet_parse_long(line)); }
};

// Parses a whole reply as it arrives on the control connection. Returns its
// code (see kftp_reply_scanner, including the end-of-data rule), or -1 for a
// line or reply beyond the caps. `final_line` receives the final line
// without its line end.
int kftp_parse_reply(std::string_view bytes, std::string *final_line);

// The data port of a PASV reply "227 ... (h1,h2,h3,h4,p1,p2)": six
// comma-separated integers after the first '('. Each must lie in 0-255 and
// the port must not be 0. On success fills `ip` and `port` and returns 0;
// otherwise returns -1 and leaves both alone.
int kftp_parse_pasv(std::string_view reply, int ip[4], int *port);

// The size in a SIZE reply "213 <size>". Returns 0 and fills `size`, or -1
// when the reply is not a 213 reply with a non-negative size.
int kftp_parse_size(std::string_view reply, int64_t *size);
