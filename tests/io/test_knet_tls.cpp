// HTTPS specifics of knetFile: the same requests as plain HTTP inside TLS,
// the trust settings, time-outs and ends of a TLS stream, the CONNECT
// tunnel of $https_proxy, and connecting to a name with several addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "io/knet_http.h"
#include "io/knet_net.h"
#include "io/knetfile.h"
#include "support/run.h"
#include "support/servers.h"
#include "support/tls.h"
#include "test_knet_util.h"

namespace {

using knet_test::pattern;
using knet_test::read_all;
using knet_test::read_n;
using knet_test::ScopedTimeout;

// read_all asks for at most 10007 bytes at a time, so a whole file takes at least 30 reads and
// crosses many TLS records.
constexpr size_t kSize = 300000;

// A failed open gives an empty pointer, which the tests check before using the handle.
knetFilePtr open_url(const std::string &url) { return knetFilePtr(knet_open(url.c_str(), "r")); }

// Opens `url` and returns what was printed; the handle goes to `fp`.
std::string open_capturing(const std::string &url, knetFilePtr *fp) {
    // Capturing ends right after the open, so messages of later reads have to be captured
    // separately.
    testing::internal::CaptureStderr();
    *fp = open_url(url);
    return testing::internal::GetCapturedStderr();
}

class KnetTls : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_OPENSSL();
        write_file(data_file_, data_);
        trust_ = &test_trust();
    }
    // Uses trust_, which is null until SetUp has run, so call it only from a test body. The server
    // presents the test identity; tests that need a peer without TLS construct ScriptedServer
    // themselves and leave the identity out.
    std::unique_ptr<ScriptedServer> serve(const std::string &mode) {
        return std::make_unique<ScriptedServer>(mode, data_file_, &trust_->id);
    }

    // With no value the variable is absent, so a proxy from the caller's environment does not
    // reroute these tests.
    ScopedEnv no_proxy_{"http_proxy", std::nullopt};
    TempDir dir_;
    // Initialised from dir_, and members are initialised in the order of declaration, so dir_ has
    // to stay above it.
    std::string data_file_ = dir_.file("data.bin");
    std::string data_ = pattern(kSize, 4711);
    TlsTrust *trust_ = nullptr;
};

TEST_F(KnetTls, RequestIsTheSameAsOverPlainHttp) {
    auto server = serve("http-echo");
    auto fp = open_url(server->url("dir/file.bin"));
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->type, KNF_TYPE_HTTP);
    // The server sends back the request it got as the body, so reading the file shows the request
    // itself. The Host field carries no port, although the server listens on one of its own.
    EXPECT_EQ(read_all(fp.get()), "GET /dir/file.bin HTTP/1.0\r\nHost: localhost\r\nRange: bytes=0-\r\n\r\n");
    // After a seek the request names the new offset; the 200 answer's bytes
    // before it are dropped, inside TLS as on a plain connection.
    ASSERT_EQ(knet_seek(fp.get(), 20, SEEK_SET), 0);
    std::string request = "GET /dir/file.bin HTTP/1.0\r\nHost: localhost\r\nRange: bytes=20-\r\n\r\n";
    // The echoed body is the new request. Its first 20 bytes, "GET /dir/file.bin HT", lie before
    // the offset, so the data start with "TP/1.0".
    EXPECT_EQ(read_all(fp.get()), request.substr(20));
}

TEST_F(KnetTls, StallInTheHandshakeFailsTheOpenAfterTheTimeOut) {
    ScopedTimeout timeout(300);
    // Given no TLS identity. The TCP connection succeeds, so the wait that runs out is the one for
    // the handshake's answer.
    ScriptedServer silent("http-silent", data_file_);  // takes the connection, never answers
    knetFilePtr fp;
    std::string msg = open_capturing("https://localhost:" + std::to_string(silent.port()) + "/f", &fp);
    EXPECT_FALSE(fp);
    EXPECT_EQ(msg, "[knet_tls_connect] TLS connection to localhost failed: the handshake timed out.\n");
}

TEST_F(KnetTls, StallInTheBodyIsAnErrorAfterTheTimeOut) {
    ScopedTimeout timeout(400);
    auto server = serve("http-stall");
    auto fp = open_url(server->url("f"));
    ASSERT_TRUE(fp);
    // Room for the whole file, so that one knet_read call has to run into the stall.
    std::string buf(kSize, '\0');
    testing::internal::CaptureStderr();
    int64_t n = knet_read(fp.get(), buf.data(), static_cast<int64_t>(kSize));
    std::string msg = testing::internal::GetCapturedStderr();
    // The call fails as a whole: it does not return a short count, and the offset stays at 0, so a
    // caller cannot mistake a stalled transfer for the end of the file.
    EXPECT_EQ(n, -1);
    EXPECT_EQ(knet_tell(fp.get()), 0);
    EXPECT_NE(msg.find("connection timed out"), std::string::npos) << msg;
}

// Without a length, only the server's close_notify ends the data: a
// connection cut without it could be an attacker truncating the file.
TEST_F(KnetTls, OnlyCloseNotifyEndsDataWithoutALength) {
    {
        auto server = serve("http-nolength");
        auto fp = open_url(server->url("f"));
        ASSERT_TRUE(fp);
        EXPECT_EQ(read_all(fp.get()), data_);
        char c;
        // Reading again at the end gives 0 once more and not an error.
        EXPECT_EQ(knet_read(fp.get(), &c, 1), 0);
    }
    struct Case {
        // Only the start of the message, up to the word "offset", is compared; the number behind
        // it is not fixed here.
        const char *mode, *message;
    } cases[] = {
        {"http-close", "[knet_read] connection closed before the end of the file at offset"},
        {"http-nolength-cut", "[knet_read] TLS connection closed without close_notify at offset"},
    };
    for (const auto &c : cases) {
        auto server = serve(c.mode);
        auto fp = open_url(server->url("f"));
        ASSERT_TRUE(fp) << c.mode;
        testing::internal::CaptureStderr();
        auto got = read_all(fp.get());
        std::string msg = testing::internal::GetCapturedStderr();
        // read_all gives nullopt if any piece fails, even after others have succeeded. An empty
        // string would count as true here, so this tests for failure and not for missing data.
        EXPECT_FALSE(got) << c.mode;
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    }
}

// The CA store is read as OpenSSL reads it, at every connection: a file,
// a hashed directory, or neither (then nothing is trusted).
TEST_F(KnetTls, TrustFollowsSslCertFileAndSslCertDir) {
    auto server = serve("http-echo");
    const std::string url = server->url("f");
    TempDir empty, hashed;
    ASSERT_TRUE(std::filesystem::copy_file(trust_->ca.cert(), hashed.file("ca.pem")));
    // OpenSSL looks up a CA in a directory by a file name made from a hash of the subject. rehash
    // creates those names; ca.pem by itself would not be found.
    ASSERT_EQ(run_program({"/usr/bin/openssl", "rehash", hashed.path().string()}).status, 0);
    struct Case {
        const char *what;
        // Each row sets both variables, with an absent file or an empty directory for the side not
        // in use, so the system's own store cannot supply an answer.
        std::string file, dir;
        bool ok;
    } cases[] = {
        {"the CA as the file", trust_->ca.cert(), empty.path().string(), true},
        {"neither", dir_.file("absent.pem"), empty.path().string(), false},
        {"the CA in the directory", dir_.file("absent.pem"), hashed.path().string(), true},
        {"the file again", trust_->ca.cert(), empty.path().string(), true},
    };
    for (const auto &c : cases) {
        // Set before the open, because the store is read while connecting. The server stays the
        // same for all rows, so only the trust settings can change the outcome.
        ScopedEnv file("SSL_CERT_FILE", c.file), dir("SSL_CERT_DIR", c.dir);
        knetFilePtr fp;
        std::string msg = open_capturing(url, &fp);
        EXPECT_EQ(static_cast<bool>(fp), c.ok) << c.what << ": " << msg;
        if (!c.ok) {
            EXPECT_EQ(msg, "[knet_tls_connect] TLS connection to localhost failed: certificate verification "
                           "failed: unable to get local issuer certificate.\n")
                << c.what;
        }
    }
}

// ---- https_proxy ----

TEST_F(KnetTls, HttpsProxyTunnelsToTheServer) {
    TempDir docs;
    write_file(docs.file("d.bin"), data_);
    HttpsServer https(docs.path());
    ScriptedServer proxy("connect-proxy", data_file_);
    // http_proxy is for plain HTTP only; nothing listens at its port.
    ScopedEnv plain_proxy("http_proxy", "http://127.0.0.1:1");
    ScopedEnv env("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    auto fp = open_url(https.url("d.bin"));
    ASSERT_TRUE(fp);
    EXPECT_EQ(read_n(fp.get(), 1000), data_.substr(0, 1000));
    // Far past the 1000 bytes read, so the handle makes a new connection, which needs a tunnel of
    // its own.
    ASSERT_EQ(knet_seek(fp.get(), 250000, SEEK_SET), 0);
    EXPECT_EQ(read_all(fp.get()), data_.substr(250000));
    const std::string connect = "CONNECT localhost:" + std::to_string(https.port()) + " HTTP/1.1\n";
    // One CONNECT for the open and one for the seek.
    EXPECT_EQ(proxy.log(), connect + connect);
    // The server saw the plain path, as without a proxy.
    EXPECT_NE(https.log().find("\"GET /d.bin HTTP/1.0\" 206"), std::string::npos) << https.log();
}

TEST_F(KnetTls, RefusedTunnelFailsTheOpen) {
    ScriptedServer proxy("connect-refuse", data_file_);
    // A proxy may be given as host and port without a scheme.
    ScopedEnv env("https_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
    knetFilePtr fp;
    // The name goes to the proxy as text and the client does not look it up; names under .test are
    // reserved and do not resolve on the public network.
    std::string msg = open_capturing("https://example.test/x.bam", &fp);
    EXPECT_FALSE(fp);
    EXPECT_EQ(msg, "[khttp_connect_file] the proxy refused a tunnel to example.test:443 (HTTP code: 403).\n");
}

}  // namespace

// Only parses, so it stands outside the fixture and also runs where the KnetTls tests are skipped.
TEST(KnetUrl, HttpsHostPortPathAndProxy) {
    struct Case {
        std::optional<std::string> http_proxy, https_proxy;
        std::string url;
        std::string host, port, path, http_host, tunnel;
    } cases[] = {
        {std::nullopt, std::nullopt, "https://example/dir/f.bam", "example", "443", "/dir/f.bam", "example", ""},
        {std::nullopt, std::nullopt, "https://example:8443", "example", "8443", "/", "example", ""},
        {"http://p:3128", std::nullopt, "https://example/f", "example", "443", "/f", "example", ""},
        {std::nullopt, "http://p:3128/", "https://example/f", "p", "3128", "/f", "example", "example:443"},
        {std::nullopt, "p", "https://example:8443/f", "p", "80", "/f", "example", "example:8443"},
        {std::nullopt, "http://p:3128", "http://example/f", "example", "80", "/f", "example", ""},
    };
    for (const auto &c : cases) {
        ScopedEnv a("http_proxy", c.http_proxy), b("https_proxy", c.https_proxy);
        // The parser returns a raw pointer that the caller owns.
        knetFilePtr fp(khttp_parse_url(c.url.c_str()));
        ASSERT_TRUE(fp) << c.url;
        EXPECT_EQ(fp->is_https, c.url.starts_with("https:")) << c.url;
        EXPECT_EQ(fp->host, c.host) << c.url;
        EXPECT_EQ(fp->port, c.port) << c.url;
        EXPECT_EQ(fp->path, c.path) << c.url;
        EXPECT_EQ(fp->http_host, c.http_host) << c.url;
        EXPECT_EQ(fp->tunnel, c.tunnel) << c.url;
        EXPECT_EQ(fp->url, c.url);
    }
    // The scheme here is that of the proxy itself, and anything but plain HTTP to the proxy yields
    // a null handle with a message.
    ScopedEnv tls_proxy("https_proxy", "https://p:3128");
    testing::internal::CaptureStderr();
    EXPECT_EQ(khttp_parse_url("https://example/f"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[khttp_parse_url] a proxy reached over https is not supported (https_proxy=https://p:3128).\n");
}

// A name may resolve to addresses nothing listens on before the one that
// answers (localhost to ::1, for a server on 127.0.0.1).
TEST(KnetConnect, TriesEveryAddressInOrder) {
    TempDir docs;
    write_file(docs.file("f"), "x");
    NginxServer server(docs.path());
    sockaddr_in dead{}, live{};
    dead.sin_family = live.sin_family = AF_INET;
    dead.sin_addr.s_addr = live.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Relies on nothing listening on port 1 of the loopback address, so that the connection is
    // refused at once.
    dead.sin_port = htons(1);
    live.sin_port = htons(static_cast<uint16_t>(server.port()));
    // The list is built by hand, which fixes the order of the addresses without a resolver. It
    // lives on the stack and is used twice, so socket_connect_any must neither free nor change it.
    addrinfo second{}, first{};
    for (auto [ai, sa] : {std::pair{&first, &dead}, std::pair{&second, &live}}) {
        ai->ai_family = AF_INET;
        ai->ai_socktype = SOCK_STREAM;
        ai->ai_addr = reinterpret_cast<sockaddr *>(sa);
        ai->ai_addrlen = sizeof *sa;
    }
    first.ai_next = &second;
    testing::internal::CaptureStderr();
    int fd = socket_connect_any(&first);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the refused attempt is not worth a word
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Both entries now lead to the dead port. Two attempts fail, yet the expected text has one
    // line.
    second.ai_addr = reinterpret_cast<sockaddr *>(&dead);  // none answers: the last failure is told
    testing::internal::CaptureStderr();
    EXPECT_EQ(socket_connect_any(&first), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "connect: Connection refused\n");
}
