// The HTTP kind of knetFile: HTTP/1.0 GET with an open-ended byte range,
// directly or through the proxy named by $http_proxy.
#pragma once

#include <cstdint>

#include "io/knetfile.h"

// A handle for an "http://" URL, not yet connected; null for other names.
// "http://host[:port][/path]"; with $http_proxy set the connection goes to
// the proxy and the request target is the whole URL.
knetFile *khttp_parse_url(const char *fn);
// (Re)issues the request from `offset`. 0 when the connection delivers the
// file from `offset` on, or when `offset` is at or past the end (the server
// said 416 with a Content-Range length at or below it, or its length says
// so); -1 with `fd` -1 otherwise.
int khttp_connect_file(knetFile *fp);
