#include "io/knet_net.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "io/knet_tls.h"

namespace {

constexpr int kDefaultTimeoutMs = 5000;
int g_timeout_ms = kDefaultTimeoutMs;

// poll rather than select: select cannot watch a descriptor numbered
// FD_SETSIZE or above. The message keeps its established label.
int wait_for(int fd, short events) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(g_timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        std::perror("select");
        return -1;
    }
}

// A connect that gives up after the network time-out instead of the
// system's own, much longer one.
int timed_connect(int fd, const sockaddr *addr, socklen_t len) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return -1;
    int r = ::connect(fd, addr, len);
    if (r == -1 && errno == EINPROGRESS) {
        int w = wait_for(fd, POLLOUT);
        if (w == 0) errno = ETIMEDOUT;
        if (w <= 0) return -1;
        int err = 0;
        socklen_t elen = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == -1) return -1;
        if (err != 0) {
            errno = err;
            return -1;
        }
        r = 0;
    }
    if (r == -1) return -1;
    return ::fcntl(fd, F_SETFL, flags);
}

// One attempt; -1 with errno set and `label` naming the step that failed.
int connect_quietly(const sockaddr *addr, socklen_t len, const char **label) {
    int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        *label = "socket";
        return -1;
    }
    int on = 1;
    linger lng{0, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1 ||
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lng, sizeof lng) == -1) {
        *label = "setsockopt";
    } else if (timed_connect(fd, addr, len) == -1) {
        *label = "connect";
    } else {
        return fd;
    }
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

}  // namespace

void knet_set_timeout_ms(int ms) { g_timeout_ms = ms > 0 ? ms : kDefaultTimeoutMs; }
int knet_timeout_ms() { return g_timeout_ms; }

int socket_connect_addr(const sockaddr *addr, socklen_t len) {
    const char *label = "connect";
    int fd = connect_quietly(addr, len, &label);
    if (fd == -1) std::perror(label);
    return fd;
}

// A name often resolves to an address nothing listens on first (localhost
// to ::1 for a server on 127.0.0.1), so only the last failure is reported.
int socket_connect_any(const addrinfo *list) {
    const char *label = "connect";
    errno = EADDRNOTAVAIL;
    for (const addrinfo *a = list; a != nullptr; a = a->ai_next) {
        int fd = connect_quietly(a->ai_addr, a->ai_addrlen, &label);
        if (fd != -1) return fd;
    }
    std::perror(label);
    return -1;
}

int socket_connect(const char *host, const char *port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int r = ::getaddrinfo(host, port, &hints, &res);
    if (r != 0) {
        // getaddrinfo reports through its own codes; only EAI_SYSTEM sets errno.
        if (r != EAI_SYSTEM) std::fprintf(stderr, "getaddrinfo: %s\n", ::gai_strerror(r));
        else std::perror("getaddrinfo");
        return -1;
    }
    int fd = socket_connect_any(res);
    ::freeaddrinfo(res);
    return fd;
}

int socket_wait(int fd, int is_read) {
    if (fd < 0) {  // poll would just sit out the time-out on it
        errno = EBADF;
        return -1;
    }
    return wait_for(fd, is_read ? POLLIN : POLLOUT);
}

namespace {

// One read of whatever has come, after waiting for it: a positive count,
// or 0 with the reason.
int64_t read_some(knet_conn c, char *p, int64_t len, knet_read_end *why) {
    if (c.tls != nullptr) return knet_tls_read(c.tls, p, len, why);
    for (;;) {
        int w = socket_wait(c.fd, 1);
        if (w <= 0) {
            *why = w == 0 ? knet_read_end::timeout : knet_read_end::error;
            return 0;
        }
        ssize_t n = ::read(c.fd, p, static_cast<size_t>(len));
        if (n > 0) return n;
        if (n == 0) {
            *why = knet_read_end::closed;
            return 0;
        }
        if (errno != EINTR && errno != EAGAIN) {
            *why = knet_read_end::error;
            return 0;
        }
    }
}

}  // namespace

int64_t my_netread(knet_conn c, void *buf, int64_t len, knet_read_end *end) {
    auto *p = static_cast<char *>(buf);
    int64_t got = 0;
    knet_read_end why = knet_read_end::complete;
    while (got < len) {
        int64_t n = read_some(c, p + got, len - got, &why);
        if (n == 0) break;
        got += n;
    }
    if (end) *end = why;
    return got;
}

int knet_net_skip(knet_conn c, int64_t n) {
    std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(n, 65536)));
    while (n > 0) {
        int64_t piece = std::min<int64_t>(n, static_cast<int64_t>(buf.size()));
        if (my_netread(c, buf.data(), piece) != piece) return -1;
        n -= piece;
    }
    return 0;
}

int knet_net_write(knet_conn c, std::string_view data) {
    if (c.tls != nullptr) return knet_tls_write(c.tls, data);
    while (!data.empty()) {
        if (socket_wait(c.fd, 0) <= 0) return -1;
        ssize_t n = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

void knet_disconnect(knetFile *fp) {
    fp->tls.reset();  // the session never owns the socket
    if (fp->fd != -1) ::close(fp->fd);
    fp->fd = -1;
    fp->is_ready = 0;
}
