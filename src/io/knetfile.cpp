/*
 * Opens, reads, seeks and closes a knetFile, whether it stands for a local descriptor or a remote
 * URL. The name's prefix picks the kind at opening, and the type stored in the handle then steers
 * each read and seek to the local code here or to the knet_remote functions. Local reads and seeks
 * keep `offset` in step with the descriptor, so callers should not move it directly.
 */
#include "io/knetfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

int64_t local_read(knetFile *fp, void *buf, int64_t len) {
    auto *p = static_cast<char *>(buf);
    int64_t got = 0;
    // Short reads, as from a pipe, are joined, so a count below `len` means the end of the data
    // was reached.
    while (got < len) {
        ssize_t n = ::read(fp->fd, p + got, static_cast<size_t>(len - got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;  // offset unchanged, whatever earlier reads delivered
        }
        if (n == 0) break;
        got += n;
    }
    fp->offset += got;
    return got;
}

}  // namespace

bool knet_is_url(std::string_view name) {
    return name.starts_with("ftp://") || name.starts_with("http://") || name.starts_with("https://");
}

knetFile *knet_open(const char *fn, const char *mode) {
    if (mode == nullptr || mode[0] != 'r') {
        std::fprintf(stderr, "[kftp_open] only mode \"r\" is supported.\n");
        return nullptr;
    }
    knetFile *fp = nullptr;
    if (knet_is_url(fn)) {
        fp = knet_remote_open(fn, mode);
    } else {
        int fd = ::open(fn, O_RDONLY | O_CLOEXEC);
        if (fd == -1) {
            const int err = errno;  // printing may change it; callers report it
            std::perror("open");
            errno = err;
            return nullptr;
        }
        fp = new knetFile;
        fp->type = KNF_TYPE_LOCAL;
        fp->fd = fd;
    }
    // A remote open can hand back a handle that has no connection; it is freed here and reported
    // as a failure.
    if (fp != nullptr && fp->fd == -1) {
        knet_close(fp);
        return nullptr;
    }
    return fp;
}

// The handle takes over `fd`: knet_close closes it.
knetFile *knet_dopen(int fd, const char * /*mode*/) {
    auto *fp = new knetFile;
    fp->type = KNF_TYPE_LOCAL;
    fp->fd = fd;
    return fp;
}

int64_t knet_read(knetFile *fp, void *buf, int64_t len) {
    if (len <= 0) return 0;
    // A remote handle without a connection reconnects at its offset.
    if (fp->type == KNF_TYPE_FTP || fp->type == KNF_TYPE_HTTP) return knet_remote_read(fp, buf, len);
    if (fp->fd == -1) return 0;
    return local_read(fp, buf, len);
}

int knet_seek(knetFile *fp, int64_t off, int whence) {
    if (whence == SEEK_SET && off == fp->offset) return 0;
    if (fp->type == KNF_TYPE_LOCAL) {
        off_t r = ::lseek(fp->fd, static_cast<off_t>(off), whence);
        if (r == -1) return -1;
        // Takes the position from lseek, since `off` is not absolute for SEEK_CUR and SEEK_END.
        fp->offset = r;
        return 0;
    }
    if (fp->type == KNF_TYPE_FTP || fp->type == KNF_TYPE_HTTP) return knet_remote_seek(fp, off, whence);
    errno = EINVAL;
    std::fprintf(stderr, "[knet_seek] %s\n", std::strerror(errno));
    return -1;
}

int knet_close(knetFile *fp) {
    if (fp == nullptr) return 0;
    // The TLS session uses the descriptor without owning it, so it is ended while that is still
    // open.
    fp->tls.reset();
    if (fp->ctrl_fd != -1) ::close(fp->ctrl_fd);
    if (fp->fd != -1) ::close(fp->fd);
    delete fp;
    return 0;
}
