// Socket plumbing shared by the HTTP and FTP kinds of knetFile. Every wait
// on a socket is bounded by the network time-out (5 s unless changed with
// knet_set_timeout_ms), so a silent server can never hang a reader.
#pragma once

#include <cstdint>
#include <string_view>
#include <sys/socket.h>

// Why a timed read stopped.
enum class knet_read_end { complete, closed, timeout, error };

// Connects to host:port (the port as a number or service name), using the
// first address getaddrinfo gives. Returns the descriptor, or -1 after a
// perror line labelled "getaddrinfo", "socket", "setsockopt" or "connect".
int socket_connect(const char *host, const char *port);
// The same for an address already resolved.
int socket_connect_addr(const sockaddr *addr, socklen_t len);

// Waits until `fd` is readable (is_read 1) or writable (0). Positive when
// ready, 0 on time-out, -1 on error (after perror("select")).
int socket_wait(int fd, int is_read);

// Reads up to `len` bytes, waiting before every read. Returns the number of
// bytes received; `end`, if given, tells whether all came or why not.
int64_t my_netread(int fd, void *buf, int64_t len, knet_read_end *end = nullptr);

// Reads and drops `n` bytes in pieces of at most 65536. 0 when all were
// dropped, -1 when the connection ended or stalled first.
int knet_net_skip(int fd, int64_t n);

// Sends all of `data`, waiting for the socket before every write. 0 or -1.
// A peer that has gone away is an error, never a SIGPIPE.
int knet_net_write(int fd, std::string_view data);

// The network time-out in milliseconds.
int knet_timeout_ms();
