#include "io/knet_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/socket.h>

struct knet_tls {
    SSL *ssl = nullptr;
    int fd = -1;
    bool eof = false;  // the peer closed the connection
    ~knet_tls() {
        if (ssl != nullptr) SSL_free(ssl);
    }
};

void knet_tls_free::operator()(knet_tls *t) const { delete t; }

namespace {

// The socket under a session, through our own BIO: sends never raise
// SIGPIPE (MSG_NOSIGNAL), and the descriptor stays the handle's.
knet_tls *bio_session(BIO *b) { return static_cast<knet_tls *>(BIO_get_data(b)); }

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bio_write(BIO *b, const char *data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = ::send(bio_session(b)->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && retryable(errno)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int bio_read(BIO *b, char *buf, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = ::recv(bio_session(b)->fd, buf, static_cast<size_t>(len), 0);
    if (n < 0 && retryable(errno)) BIO_set_retry_read(b);
    if (n == 0) bio_session(b)->eof = true;
    return static_cast<int>(n);
}

long bio_ctrl(BIO *b, int cmd, long, void *) {
    if (cmd == BIO_CTRL_FLUSH) return 1;
    if (cmd == BIO_CTRL_EOF) return bio_session(b)->eof ? 1 : 0;
    return 0;
}

int bio_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD *socket_method() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "knet socket");
        if (m == nullptr) return m;
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

std::optional<std::string> env(const char *name) {
    const char *v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// OpenSSL's first queued error, or `fallback` when it queued none.
std::string openssl_reason(const char *fallback) {
    unsigned long e = ERR_peek_error();
    if (e == 0) return fallback;
    const char *r = ERR_reason_error_string(e);
    char buf[256];
    if (r == nullptr) ERR_error_string_n(e, buf, sizeof buf);
    return r ? r : buf;
}

SSL_CTX *make_context() {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return nullptr;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_default_verify_paths(ctx) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// One context for all sessions, so that the CA store is loaded once per
// process; made anew when SSL_CERT_FILE or SSL_CERT_DIR changes, so that
// they are honoured at every connection as OpenSSL reads them. Returns a
// reference of the caller's own (or null).
SSL_CTX *shared_context() {
    struct cache {
        std::mutex lock;
        SSL_CTX *ctx = nullptr;
        std::optional<std::string> file, dir;
    };
    static cache *c = new cache;  // never destroyed: OpenSSL may be cleaned up before static objects
    std::lock_guard<std::mutex> hold(c->lock);
    auto file = env("SSL_CERT_FILE"), dir = env("SSL_CERT_DIR");
    if (c->ctx == nullptr || file != c->file || dir != c->dir) {
        SSL_CTX *fresh = make_context();
        if (fresh == nullptr) return nullptr;
        if (c->ctx != nullptr) SSL_CTX_free(c->ctx);  // sessions keep their own references
        c->ctx = fresh;
        c->file = file;
        c->dir = dir;
    }
    SSL_CTX_up_ref(c->ctx);
    return c->ctx;
}

bool is_numeric_address(const std::string &host) {
    unsigned char addr[16];
    return ::inet_pton(AF_INET, host.c_str(), addr) == 1 || ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// The name the certificate must carry. A server name goes out as SNI; a
// numeric address is not sent (SNI has no form for it) but checked against
// the certificate's IP addresses.
bool expect_peer(SSL *ssl, const std::string &host) {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_numeric_address(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags != -1 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

// Waits as the session asks after a call that could not go on; positive
// when it may be retried, 0 on time-out, -1 on error or any other outcome.
int wait_as_asked(const knet_tls *t, int err) {
    if (err == SSL_ERROR_WANT_READ) return socket_wait(t->fd, 1);
    if (err == SSL_ERROR_WANT_WRITE) return socket_wait(t->fd, 0);
    return -1;
}

knet_tls_ptr refuse(const std::string &host, const std::string &why) {
    std::fprintf(stderr, "[knet_tls_connect] TLS connection to %s failed: %s.\n", host.c_str(), why.c_str());
    ERR_clear_error();
    return nullptr;
}

// Runs the handshake; "" when it completed, otherwise the reason.
std::string handshake(knet_tls *t) {
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(t->ssl);
        if (r == 1) return "";
        int err = SSL_get_error(t->ssl, r);
        int w = wait_as_asked(t, err);
        if (w > 0) continue;
        if (w == 0) return "the handshake timed out";
        long verdict = SSL_get_verify_result(t->ssl);
        if (verdict != X509_V_OK)
            return std::string("certificate verification failed: ") + X509_verify_cert_error_string(verdict);
        if (t->eof) return "the server closed the connection during the handshake";
        return openssl_reason(err == SSL_ERROR_SYSCALL ? "connection error" : "handshake error");
    }
}

}  // namespace

knet_tls_ptr knet_tls_connect(int fd, const std::string &host) {
    // An empty name would clear the host check instead of failing it.
    if (host.empty()) return refuse("(no host)", "no server name to verify");
    BIO_METHOD *method = socket_method();
    SSL_CTX *ctx = shared_context();
    if (method == nullptr || ctx == nullptr) return refuse(host, "cannot set up TLS: " + openssl_reason("out of memory"));
    knet_tls_ptr t(new knet_tls);
    t->fd = fd;
    t->ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);
    BIO *bio = t->ssl ? BIO_new(method) : nullptr;
    if (bio == nullptr) return refuse(host, "cannot set up TLS: " + openssl_reason("out of memory"));
    BIO_set_data(bio, t.get());
    SSL_set_bio(t->ssl, bio, bio);
    if (!expect_peer(t->ssl, host)) return refuse(host, "cannot check the certificate for this name");
    if (!set_nonblocking(fd)) return refuse(host, "cannot make the socket non-blocking");
    std::string why = handshake(t.get());
    if (!why.empty()) return refuse(host, why);
    return t;
}

int64_t knet_tls_read(knet_tls *t, void *buf, int64_t len, knet_read_end *why) {
    int want = static_cast<int>(std::min<int64_t>(len, INT_MAX));
    for (;;) {
        ERR_clear_error();
        int n = SSL_read(t->ssl, buf, want);
        if (n > 0) return n;
        int err = SSL_get_error(t->ssl, n);
        int w = wait_as_asked(t, err);
        if (w > 0) continue;
        if (w == 0) {
            *why = knet_read_end::timeout;
        } else if (err == SSL_ERROR_ZERO_RETURN) {
            *why = knet_read_end::closed;
        } else if (t->eof) {
            *why = knet_read_end::truncated;
        } else {
            std::fprintf(stderr, "[knet_tls_read] %s\n", openssl_reason("connection error").c_str());
            *why = knet_read_end::error;
        }
        ERR_clear_error();
        return 0;
    }
}

int knet_tls_write(knet_tls *t, std::string_view data) {
    while (!data.empty()) {
        ERR_clear_error();
        size_t written = 0;
        if (SSL_write_ex(t->ssl, data.data(), data.size(), &written) == 1) {
            data.remove_prefix(written);
            continue;
        }
        if (wait_as_asked(t, SSL_get_error(t->ssl, 0)) <= 0) {
            ERR_clear_error();
            return -1;
        }
    }
    return 0;
}
