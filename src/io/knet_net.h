// Socket plumbing shared by the HTTP and FTP kinds of knetFile. Every wait
// on a socket is bounded by the network time-out (5 s unless changed with
// knet_set_timeout_ms), so a silent server can never hang a reader.
#pragma once

#include <cstdint>
#include <netdb.h>
#include <string_view>
#include <sys/socket.h>

#include "io/knetfile.h"

// Why a timed read stopped. `truncated` is a TLS connection that closed
// without the peer's close_notify, which may be an attacker cutting the
// stream and so is never taken for the end of the data.
enum class knet_read_end { complete, closed, truncated, timeout, error };

// What data travel over: a socket, and the TLS session on it for https.
struct knet_conn {
    knet_conn(int fd_, knet_tls *tls_ = nullptr) : fd(fd_), tls(tls_) {}
    int fd;
    knet_tls *tls;
};

// The connection a handle's data come from.
inline knet_conn knet_data_conn(const knetFile *fp) { return {fp->fd, fp->tls.get()}; }

// Connects to host:port (the port as a number or service name), trying the
// addresses getaddrinfo gives in order until one accepts, each within the
// time-out. Returns the descriptor, or -1 after one perror line labelled
// "getaddrinfo", "socket", "setsockopt" or "connect" (the last failure).
int socket_connect(const char *host, const char *port);
// The same for an address list already resolved.
int socket_connect_any(const addrinfo *list);
// The same for one address.
int socket_connect_addr(const sockaddr *addr, socklen_t len);

// Waits until `fd` is readable (is_read 1) or writable (0). Positive when
// ready, 0 on time-out, -1 on error (after perror("select")).
int socket_wait(int fd, int is_read);

// Reads up to `len` bytes, waiting before every read. Returns the number of
// bytes received; `end`, if given, tells whether all came or why not.
int64_t my_netread(knet_conn c, void *buf, int64_t len, knet_read_end *end = nullptr);

// Reads and drops `n` bytes in pieces of at most 65536. 0 when all were
// dropped, -1 when the connection ended or stalled first.
int knet_net_skip(knet_conn c, int64_t n);

// Sends all of `data`, waiting for the socket before every write. 0 or -1.
// A peer that has gone away is an error, never a SIGPIPE.
int knet_net_write(knet_conn c, std::string_view data);

// Ends the handle's data connection (and its TLS session): `fd` -1, not ready.
void knet_disconnect(knetFile *fp);

// The network time-out in milliseconds.
int knet_timeout_ms();
