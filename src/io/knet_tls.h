// TLS on a connected socket, for "https://" handles. The peer's
// certificate chain is verified against the system's CA store (or what
// SSL_CERT_FILE / SSL_CERT_DIR name, as OpenSSL reads them), the server name
// is sent (SNI) and checked against the certificate, and nothing older than
// TLS 1.2 is spoken. There is deliberately no way to skip the verification:
// a connection that cannot be verified is not made, and nothing falls back
// to plain HTTP.
//
// The socket is non-blocking under a session and every wait on it is the
// network time-out of knet_net.h, so a peer that stalls in the handshake or
// in the middle of a record cannot hang the reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "io/knet_net.h"
#include "io/knetfile.h"

// Makes the handshake on the connected socket `fd` with the server `host`
// (a name or a numeric address, which the certificate must carry). Returns
// the session, or null after a "[knet_tls_connect] ..." line that names the
// host and the reason (OpenSSL's verification error, when that failed).
// The session does not own `fd`.
knet_tls_ptr knet_tls_connect(int fd, const std::string &host);

// Reads what the session has or the network delivers next, waiting up to
// the time-out. Returns a positive count, or 0 with `why` saying why not:
// closed (the peer ended the stream with close_notify), truncated (the
// connection closed without it), timeout or error.
int64_t knet_tls_read(knet_tls *t, void *buf, int64_t len, knet_read_end *why);

// Sends all of `data`. 0 or -1.
int knet_tls_write(knet_tls *t, std::string_view data);
