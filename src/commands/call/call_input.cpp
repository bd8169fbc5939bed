#include "commands/call/call_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The first byte of descriptor fd, left unread: pread for a file, tee(2)
// into a pipe of our own for a pipe. -1 at the end of the input, -2 when
// it cannot be looked at.
int peek_first_byte(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -2;
    unsigned char c;
    if (S_ISREG(st.st_mode)) {
        const ssize_t n = pread(fd, &c, 1, lseek(fd, 0, SEEK_CUR));
        return n == 1 ? c : n == 0 ? -1 : -2;
    }
    if (!S_ISFIFO(st.st_mode)) return -2;
    int p[2];
    if (pipe(p) != 0) return -2;
    ssize_t n;
    do n = tee(fd, p[1], 1, 0);
    while (n < 0 && errno == EINTR);
    int r = n == 0 ? -1 : -2;
    if (n == 1 && read(p[0], &c, 1) == 1) r = c;
    close(p[0]);
    close(p[1]);
    return r;
}

}  // namespace

bool call_input::open(const char *fn) {
    const bool stdin_input = std::strcmp(fn, "-") == 0;
    int first;
    if (stdin_input) {
        first = peek_first_byte(STDIN_FILENO);
    } else {
        const int fd = ::open(fn, O_RDONLY);
        if (fd < 0) {
            std::fprintf(stderr, "[call] fail to open %s: %s\n", fn, std::strerror(errno));
            return false;
        }
        first = peek_first_byte(fd);
        ::close(fd);
    }
    if (first == -1) {
        std::fprintf(stderr, "[call] %s is empty\n", stdin_input ? "the standard input" : fn);
        return false;
    }
    // A terminal or socket cannot be looked at: it is taken for text.
    if (first == 0x1f) {
        bcf_.reset(bcf_open(fn, "r"));
        if (!bcf_) {
            std::fprintf(stderr, "[call] fail to open %s\n", fn);
            return false;
        }
        h_.reset(bcf_hdr_read(bcf_.get()));
    } else {
        vcf_.reset(vcf_open(fn));
        if (!vcf_) return false;
        h_.reset(vcf_hdr_read(vcf_.get()));
    }
    return h_ != nullptr;
}

int call_input::read(bcf1_t *b) { return bcf_ ? bcf_read(bcf_.get(), h_.get(), b) : vcf_read(vcf_.get(), h_.get(), b); }
