// HTTP response headers, the redirect target their Location names, and
// the integer reader they share with FTP replies, which must agree with
// strtol.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "io/knet_http.h"
#include "io/knet_reply.h"
#include "io/knetfile.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

namespace {

// What a followed redirect may lead to: an http or https URL with a host,
// printable ASCII without spaces (nothing a request line or a header could
// be split by), its path free of dot segments, and one that the handle can
// take. Resolving it again, against any base, changes nothing.
void check_target(const std::string &url) {
    FUZZ_CHECK(url.starts_with("http://") || url.starts_with("https://"));
    for (char c : url) FUZZ_CHECK(c > 0x20 && c < 0x7f);
    const size_t host = url.find("://") + 3;
    const size_t path = url.find('/', host);
    FUZZ_CHECK(path != std::string::npos && path > host);
    const std::string p = url.substr(path, url.find('?') - path) + "/";
    FUZZ_CHECK(p.find("/./") == std::string::npos && p.find("/../") == std::string::npos);
    std::string again;
    FUZZ_CHECK(khttp_resolve_location("https://other.example/x/y", url, &again) == 0 && again == url);
    knetFile fp;
    FUZZ_CHECK(khttp_set_url(&fp, url) == 0 && !fp.http_host.empty() && fp.path.starts_with('/'));
}

}  // namespace

ALNKIT_FUZZ_TARGET(http_reply) {
    const std::string_view bytes = fuzz_bytes(data, size);
    khttp_header_complete(bytes);
    khttp_reply_t reply;
    if (khttp_parse_reply(bytes, &reply) == 0) {
        FUZZ_CHECK(reply.content_length >= -1 && reply.range_first >= -1 && reply.range_total >= -1);
        std::string target;
        if (khttp_resolve_location("http://host:8080/dir/file.bam?x=1", reply.location, &target) == 0)
            check_target(target);
    }
    // The bytes as a Location of their own.
    std::string target;
    if (khttp_resolve_location("https://host/a/b/c", bytes.substr(0, 4096), &target) == 0) check_target(target);

    const std::string text(bytes.substr(0, bytes.find('\0')));
    size_t used = 0;
    const long got = knet_parse_long(text, &used);
    char *end = nullptr;
    errno = 0;
    const long want = std::strtol(text.c_str(), &end, 0);
    FUZZ_CHECK(got == want);
    FUZZ_CHECK(used == static_cast<size_t>(end - text.c_str()));
}
