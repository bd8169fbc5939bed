// HTTP response headers, and the integer reader they share with FTP
// replies, which must agree with strtol.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "io/knet_reply.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

ALNKIT_FUZZ_TARGET(http_reply) {
    const std::string_view bytes = fuzz_bytes(data, size);
    khttp_header_complete(bytes);
    khttp_reply_t reply;
    if (khttp_parse_reply(bytes, &reply) == 0) {
        FUZZ_CHECK(reply.content_length >= -1 && reply.range_first >= -1 && reply.range_total >= -1);
    }

    const std::string text(bytes.substr(0, bytes.find('\0')));
    size_t used = 0;
    const long got = knet_parse_long(text, &used);
    char *end = nullptr;
    errno = 0;
    const long want = std::strtol(text.c_str(), &end, 0);
    FUZZ_CHECK(got == want);
    FUZZ_CHECK(used == static_cast<size_t>(end - text.c_str()));
}
