// Remote kinds of knetFile (FTP, HTTP). Not built yet: URLs are refused with
// a message so that callers fail cleanly instead of treating them as paths.
#include <cerrno>
#include <cstdio>

#include "io/knetfile.h"

knetFile *knet_remote_open(const char *fn) {
    std::fprintf(stderr, "[knet_open] remote access is not available in this build: %s\n", fn);
    return nullptr;
}

int64_t knet_remote_read(knetFile *, void *, int64_t) { return -1; }

int knet_remote_seek(knetFile *, int64_t, int) {
    errno = ESPIPE;
    return -1;
}
