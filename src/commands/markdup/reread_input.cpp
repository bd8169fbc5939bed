/*
 * Gives the caller a handle it can rewind, whatever the input is. Regular files and URLs are
 * opened by name; standard input and anything else is drained into a temporary file first, and the
 * handle is made from that file's descriptor.
 */
#include "commands/markdup/reread_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Only regular files count; a failed fstat means the input gets copied.
bool is_seekable(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// A write may take fewer bytes than asked, so this goes on from where the last one stopped.
bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Copies everything readable from `from` to a new unlinked temporary file
// and returns its descriptor at offset 0, or -1 after a message.
int copy_to_temporary(int from, const char *who) {
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/alnkit-markdup-XXXXXX";
    // mkstemp replaces the X's in place, so path then holds the real name for unlink.
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        std::fprintf(stderr, "[%s] fail to create a temporary file in '%s': %s\n", who,
                     dir && *dir ? dir : "/tmp", std::strerror(errno));
        return -1;
    }
    // The open descriptor keeps the data alive; with the name gone, the space is freed on the last
    // close, even if the process dies.
    unlink(path.c_str());
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "[%s] fail to read the input: %s\n", who, std::strerror(errno));
            break;
        }
        // End of input: rewind so that reading starts at the first byte. If lseek fails, the next
        // test reports it.
        if (n == 0 && lseek(fd, 0, SEEK_SET) == 0) return fd;
        if (n == 0 || !write_all(fd, buf.data(), static_cast<size_t>(n))) {
            std::fprintf(stderr, "[%s] fail to write a temporary file: %s\n", who, std::strerror(errno));
            break;
        }
    }
    close(fd);
    return -1;
}

}  // namespace

BGZF *open_rereadable(const char *name, const char *who) {
    int from = STDIN_FILENO;
    if (std::strcmp(name, "-") != 0) {
        // URLs are read with ranged requests, which seek as well.
        const bool url = std::strstr(name, "://") != nullptr;
        from = url ? -1 : ::open(name, O_RDONLY);
        if (!url && from < 0) {
            std::fprintf(stderr, "[%s] fail to open '%s' for reading: %s\n", who, name, std::strerror(errno));
            return nullptr;
        }
        if (url || is_seekable(from)) {
            // This descriptor served only to check the file type; bgzf_open opens the name anew.
            if (from >= 0) close(from);
            BGZF *fp = bgzf_open(name, "r");
            if (!fp) std::fprintf(stderr, "[%s] fail to open '%s' for reading.\n", who, name);
            return fp;
        }
    }
    // A named pipe is read through the descriptor already open, and "-" is copied even when
    // redirected from a regular file.
    const int copy = copy_to_temporary(from, who);
    if (from != STDIN_FILENO) close(from);
    if (copy < 0) return nullptr;
    BGZF *fp = bgzf_dopen(copy, "r");
    if (!fp) std::fprintf(stderr, "[%s] fail to read the copy of '%s'.\n", who, name);
    return fp;
}
