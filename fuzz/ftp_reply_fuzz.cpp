// FTP control replies, and the PASV and SIZE replies, which must give only
// values in range.
#include <string>

#include "io/knet_reply.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

ALNKIT_FUZZ_TARGET(ftp_reply) {
    const std::string_view bytes = fuzz_bytes(data, size);
    std::string final_line;
    const int code = kftp_parse_reply(bytes, &final_line);

    // The final line is handed over without its line end.
    if (code >= 0) FUZZ_CHECK(final_line.find('\n') == std::string::npos);
    FUZZ_CHECK(final_line.size() <= KFTP_MAX_LINE);

    int ip[4] = {-1, -1, -1, -1}, port = -1;
    if (kftp_parse_pasv(bytes, ip, &port) == 0) {
        for (int v : ip) FUZZ_CHECK(v >= 0 && v <= 255);
        FUZZ_CHECK(port > 0 && port <= 65535);
    } else {
        FUZZ_CHECK(port == -1 && ip[0] == -1);
    }
    int64_t sz = -1;
    if (kftp_parse_size(bytes, &sz) == 0) FUZZ_CHECK(sz >= 0);
    else FUZZ_CHECK(sz == -1);
}
