// The HTTP kind of knetFile, for "http://" and "https://" URLs alike:
// HTTP/1.0 GET with an open-ended byte range, directly or through the proxy
// that $http_proxy (plain HTTP) or $https_proxy (a CONNECT tunnel, inside
// which TLS runs end to end with the server) names.
#pragma once

#include <cstdint>
#include <string_view>

#include "io/knetfile.h"

// A handle for an "http://" or "https://" URL, not yet connected; null for
// other names. "http[s]://host[:port][/path]", port 80 or 443 when none is
// given; with $http_proxy set, a plain request goes to the proxy with the
// whole URL as its target; with $https_proxy set, a TLS connection is
// tunnelled through the proxy.
knetFile *khttp_parse_url(const char *fn);
// Points the handle's connection fields (scheme, host, port, path,
// http_host, tunnel) at `url`, leaving `url` itself, the position and the
// connection alone. 0, or -1 when `url` is not an HTTP or HTTPS URL or the
// proxy cannot be used (a message says why).
int khttp_set_url(knetFile *fp, std::string_view url);
// Most redirects one request follows.
inline constexpr int KHTTP_MAX_REDIRECTS = 5;

// (Re)issues the request from `offset`, starting at `url` and following
// redirects (301, 302, 303, 307, 308) to an absolute or relative Location,
// at most KHTTP_MAX_REDIRECTS of them, never in a loop and never from https
// to http. When every redirect was permanent (301, 308), `url` becomes the
// last one's target, so later requests go there directly. 0 when the
// connection delivers the file from `offset` on, or when `offset` is at or
// past the end (the server said 416 with a Content-Range length at or
// below it, or its length says so); -1 with `fd` -1 otherwise.
int khttp_connect_file(knetFile *fp);
