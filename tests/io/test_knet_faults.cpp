// knetFile against scripted servers that misbehave on purpose, and the
// request details (target, Host, Range, proxy) that a server sees.
#include <gtest/gtest.h>

#include <memory>

#include "io/knet_ftp.h"
#include "io/knet_http.h"
#include "io/knetfile.h"
#include "support/run.h"
#include "support/servers.h"
#include "test_knet_util.h"

namespace {

using knet_test::pattern;
using knet_test::read_all;
using knet_test::read_n;
using knet_test::ScopedEnv;
using knet_test::ScopedTimeout;

// Size of the served file. The fixed seek offsets below, 123457 and 250000, have to stay under it.
constexpr size_t kSize = 300000;

class KnetScripted : public ::testing::Test {
protected:
    // The file has to exist before a test calls serve, which hands its path to the server.
    void SetUp() override { write_file(data_file_, data_); }
    // The mode picks the way the server behaves. The caller owns the server and has to keep it
    // alive while it reads.
    std::unique_ptr<ScriptedServer> serve(const std::string &mode) {
        return std::make_unique<ScriptedServer>(mode, data_file_);
    }
    // A failed open gives a null pointer, which the tests for failing opens check for.
    static knetFilePtr open(const std::string &url) { return knetFilePtr(knet_open(url.c_str(), "r")); }

    // Keeps a proxy set in the environment from taking the requests. The proxy test sets its own
    // value in an inner scope.
    ScopedEnv no_proxy_{"http_proxy", std::nullopt};
    TempDir dir_;
    std::string data_file_ = dir_.file("data.bin");
    std::string data_ = pattern(kSize, 777);
};

// ---- HTTP ----

TEST_F(KnetScripted, HttpRequestNamesPathHostAndRange) {
    auto server = serve("http-echo");
    auto fp = open(server->url("dir/file.bin"));
    ASSERT_TRUE(fp);
    // The body is the request itself, so this compares every byte sent. A Range header goes out
    // even for offset 0, and Host carries no port.
    EXPECT_EQ(read_all(fp.get()), "GET /dir/file.bin HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=0-\r\n\r\n");
}

TEST_F(KnetScripted, HttpUrlWithoutPathAsksForRoot) {
    auto server = serve("http-echo");
    std::string url = server->url("");
    url.pop_back();  // "http://127.0.0.1:port"
    auto fp = open(url);
    ASSERT_TRUE(fp);
    auto got = read_all(fp.get());
    // Stops here if reading failed, because the next line dereferences the optional.
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n")) << *got;
}

TEST_F(KnetScripted, HttpSeekAsksFromTheNewOffsetAndDropsWhatA200SendsBefore) {
    auto server = serve("http-echo");
    auto fp = open(server->url("f"));
    ASSERT_TRUE(fp);
    // The seek itself only has to succeed. The new offset becomes visible in the request behind
    // the following read.
    ASSERT_EQ(knet_seek(fp.get(), 30, SEEK_SET), 0);
    // The echo answers 200 with the request as body: what arrives from
    // offset 30 on is the second request without its first 30 bytes.
    std::string request = "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=30-\r\n\r\n";
    // The first line takes 17 bytes and "Host: " another 6, so byte 30 falls inside the address
    // and the expected text starts with ".1".
    EXPECT_EQ(read_all(fp.get()), request.substr(30));
}

TEST_F(KnetScripted, HttpProxyGetsTheWholeUrlAsTarget) {
    auto proxy = serve("http-echo");
    // Nothing listens at the file URL's port: only the proxy can answer.
    std::string file_url = "http://localhost:1/dir/x.bin";
    struct Case {
        std::string proxy_value;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(proxy->port())},
        {"127.0.0.1:" + std::to_string(proxy->port())},
        {"http://127.0.0.1:" + std::to_string(proxy->port()) + "/"},
    };
    // The proxy may be given with or without the scheme and with a trailing slash. All three
    // spellings must lead to the same request.
    for (const auto &c : cases) {
        ScopedEnv env("http_proxy", c.proxy_value);
        auto fp = open(file_url);
        ASSERT_TRUE(fp) << c.proxy_value;
        // Host names the machine of the file's URL, not the proxy, and leaves out the port. The
        // full URL with its port is in the request line.
        EXPECT_EQ(read_all(fp.get()), "GET http://localhost:1/dir/x.bin HTTP/1.0\r\nHost: localhost\r\nRange: bytes=0-\r\n\r\n")
            << c.proxy_value;
    }
}

TEST_F(KnetScripted, HttpCloseBeforeTheEndIsAnError) {
    auto server = serve("http-close");
    auto fp = open(server->url("f"));
    ASSERT_TRUE(fp);
    testing::internal::CaptureStderr();
    auto got = read_all(fp.get());
    std::string msg = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(got);  // the server promised kSize bytes
    // The length in the response header is what tells an early close from a proper end, so the
    // result must be empty and not a short string.
    EXPECT_LE(knet_tell(fp.get()), static_cast<int64_t>(kSize / 2));
    EXPECT_NE(msg.find("connection closed before the end of the file"), std::string::npos) << msg;
}

TEST_F(KnetScripted, HttpStallIsAnErrorAfterTheTimeOut) {
    // A short time-out for this test alone, so that the stalled read gives up soon.
    ScopedTimeout timeout(400);
    auto server = serve("http-stall");
    auto fp = open(server->url("f"));
    ASSERT_TRUE(fp);
    testing::internal::CaptureStderr();
    std::string buf(kSize, '\0');
    int64_t n = knet_read(fp.get(), buf.data(), static_cast<int64_t>(kSize));
    std::string msg = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, -1);
    // A failed read leaves the position where it was, even if some bytes had come in before the
    // stall.
    EXPECT_EQ(knet_tell(fp.get()), 0);
    EXPECT_NE(msg.find("timed out"), std::string::npos) << msg;
}

TEST_F(KnetScripted, HttpWithoutLengthEndsWhenTheServerCloses) {
    auto server = serve("http-nolength");
    auto fp = open(server->url("f"));
    ASSERT_TRUE(fp);
    // With no length announced, the close of the connection is the only sign of the end. The same
    // close is an error in the test above where a length was promised.
    EXPECT_EQ(read_all(fp.get()), data_);
    char c;
    // Reading on after that end must give 0 again, not an error.
    EXPECT_EQ(knet_read(fp.get(), &c, 1), 0);
}

TEST_F(KnetScripted, HttpOverlongHeaderFailsTheOpen) {
    auto server = serve("http-longheader");
    testing::internal::CaptureStderr();
    auto fp = open(server->url("f"));
    std::string msg = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fp);
    // The header has to be cut off at a fixed limit, or a server could make the client buffer
    // without end.
    EXPECT_NE(msg.find("response header longer than 65536 bytes"), std::string::npos) << msg;
}

TEST_F(KnetScripted, HttpSilentServerFailsTheOpenAfterTheTimeOut) {
    ScopedTimeout timeout(300);
    auto server = serve("http-silent");
    EXPECT_FALSE(open(server->url("f")));
}

// Only a Content-Range that puts the end at or before the offset makes a
// 416 the end of the file; a bare 416 is a failure like any other code.
TEST_F(KnetScripted, HttpUnsatisfiableWithoutContentRangeFailsTheOpen) {
    auto server = serve("http-416");
    testing::internal::CaptureStderr();
    auto fp = open(server->url("f"));
    std::string msg = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fp);
    EXPECT_NE(msg.find("[khttp_connect_file] fail to open file (HTTP code: 416).\n"), std::string::npos) << msg;
}

// ---- FTP ----

TEST_F(KnetScripted, FtpMultiLineLoginAndRestartAfterSeek) {
    auto server = serve("ftp");
    auto fp = open(server->url("dir/f.bin"));
    ASSERT_TRUE(fp);
    // Comes from the server's SIZE reply and is known as soon as the file is open.
    EXPECT_EQ(fp->file_size, static_cast<int64_t>(kSize));
    EXPECT_EQ(read_n(fp.get(), 100), data_.substr(0, 100));
    // The transfer started at 0 cannot be moved, so the read after this logs in again and restarts
    // at 250000, as the log shows.
    ASSERT_EQ(knet_seek(fp.get(), 250000, SEEK_SET), 0);
    EXPECT_EQ(read_all(fp.get()), data_.substr(250000));
    // A fresh login, then the restart offset before the transfer.
    std::string expected = "USER anonymous\nPASS anon@\nTYPE I\nPASV\nSIZE /dir/f.bin\nREST 0\nRETR /dir/f.bin\n"
                           "USER anonymous\nPASS anon@\nTYPE I\nPASV\nSIZE /dir/f.bin\nREST 250000\nRETR /dir/f.bin\n";
    // An exact match also pins the order: REST must come directly before RETR to apply to it.
    EXPECT_EQ(server->log(), expected);
}

TEST_F(KnetScripted, FtpWithoutRestartDropsTheBytesBeforeTheOffset) {
    auto server = serve("ftp-norest");
    auto fp = open(server->url("f"));
    ASSERT_TRUE(fp);
    EXPECT_EQ(read_n(fp.get(), 10), data_.substr(0, 10));
    ASSERT_EQ(knet_seek(fp.get(), 123457, SEEK_SET), 0);
    // The server sends from byte 0 again, so 123457 bytes have to be read and dropped before the
    // first one is returned.
    EXPECT_EQ(read_n(fp.get(), 1000), data_.substr(123457, 1000));
    // Works for FTP because the size is known: 300000 - 10 gives offset 299990.
    ASSERT_EQ(knet_seek(fp.get(), -10, SEEK_END), 0);
    EXPECT_EQ(read_all(fp.get()), data_.substr(kSize - 10));
}

TEST_F(KnetScripted, FtpPasvPortOutOfRangeIsRefused) {
    // The server's tuple wraps to its real port when the high byte is
    // taken modulo 256, so only a range check keeps the client away.
    auto server = serve("ftp-badpasv");
    testing::internal::CaptureStderr();
    auto fp = open(server->url("f"));
    std::string msg = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fp);
    // The refusal shows up in the connect step, which finds no usable address. Comparing the whole
    // text makes sure nothing else is printed.
    EXPECT_EQ(msg, "[kftp_pasv_connect] kftp_pasv_prep() is not called before hand.\n");
}

TEST_F(KnetScripted, FtpDataCloseBeforeTheEndIsAnError) {
    auto server = serve("ftp-close");
    auto fp = open(server->url("f"));
    ASSERT_TRUE(fp);
    testing::internal::CaptureStderr();
    auto got = read_all(fp.get());
    testing::internal::GetCapturedStderr();
    // The data connection closing early must not pass for the end of the file.
    EXPECT_FALSE(got);
}

TEST_F(KnetScripted, FtpStallIsAnErrorAfterTheTimeOut) {
    ScopedTimeout timeout(400);
    auto server = serve("ftp-stall");
    auto fp = open(server->url("f"));
    ASSERT_TRUE(fp);
    // Asks for the whole file in one call, so the read cannot be satisfied before the stall.
    std::string buf(kSize, '\0');
    testing::internal::CaptureStderr();
    EXPECT_EQ(knet_read(fp.get(), buf.data(), static_cast<int64_t>(kSize)), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(knet_tell(fp.get()), 0);
}

TEST_F(KnetScripted, FtpOverlongReplyLineFailsTheOpen) {
    auto server = serve("ftp-longline");
    testing::internal::CaptureStderr();
    auto fp = open(server->url("f"));
    std::string msg = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fp);
    // Only the start of the message is compared, so the limit can change without touching this
    // test.
    EXPECT_NE(msg.find("[kftp_get_response] reply longer than"), std::string::npos) << msg;
}

TEST_F(KnetScripted, FtpSilentServerFailsTheOpenAfterTheTimeOut) {
    ScopedTimeout timeout(300);
    auto server = serve("ftp-silent");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(open(server->url("f")));
    testing::internal::GetCapturedStderr();
}

// ---- URL parsing ----

TEST(KnetUrl, FtpHostPortAndCommands) {
    // For rows with ok false the remaining fields are not looked at. A colon with no digits after
    // it falls back to port 21, and a URL without a path is refused.
    struct Case {
        std::string url;
        bool ok;
        std::string host, port, path;
    } cases[] = {
        {"ftp://example/dir/file.bam", true, "example", "21", "/dir/file.bam"},
        {"ftp://example:2121/file.bam", true, "example", "2121", "/file.bam"},
        {"ftp://example:/f", true, "example", "21", "/f"},
        {"ftp://example", false, "", "", ""},
        {"http://example/f", false, "", "", ""},
    };
    for (const auto &c : cases) {
        knetFilePtr fp(kftp_parse_url(c.url.c_str(), "r"));
        // Compares in both directions: a good URL must parse and a bad one must give null.
        ASSERT_EQ(static_cast<bool>(fp), c.ok) << c.url;
        if (!fp) continue;
        EXPECT_EQ(fp->type, KNF_TYPE_FTP);
        EXPECT_EQ(fp->host, c.host) << c.url;
        EXPECT_EQ(fp->port, c.port) << c.url;
        // The commands are built complete with their line ends while parsing, ready to be sent
        // later.
        EXPECT_EQ(fp->retr, "RETR " + c.path + "\r\n") << c.url;
        EXPECT_EQ(fp->size_cmd, "SIZE " + c.path + "\r\n") << c.url;
        EXPECT_EQ(fp->no_reconnect, 0);
        // Parsing must not connect, so no descriptor is open yet and the host names in the table
        // need not exist.
        EXPECT_EQ(fp->fd, -1);
        EXPECT_EQ(fp->ctrl_fd, -1);
    }
    // The letter c in the mode asks to keep the control connection across seeks.
    knetFilePtr keep(kftp_parse_url("ftp://h/f", "rc"));
    ASSERT_TRUE(keep);
    EXPECT_EQ(keep->no_reconnect, 1);
}

TEST(KnetUrl, HttpHostPortPathAndProxy) {
    struct Case {
        std::optional<std::string> proxy;
        std::string url;
        std::string host, port, path, http_host;
    } cases[] = {
        {std::nullopt, "http://example/dir/f.bam", "example", "80", "/dir/f.bam", "example"},
        {std::nullopt, "http://example:8080/f.bam", "example", "8080", "/f.bam", "example"},
        {std::nullopt, "http://example", "example", "80", "/", "example"},
        {std::nullopt, "http://example:", "example", "80", "/", "example"},
        {"http://proxy:3128", "http://example:8080/f", "proxy", "3128", "http://example:8080/f", "example"},
        {"proxy", "http://example/f", "proxy", "80", "http://example/f", "example"},
        {"", "http://example/f", "example", "80", "/f", "example"},
    };
    for (const auto &c : cases) {
        // Has to be set before the parse, which is where the proxy is looked up.
        ScopedEnv env("http_proxy", c.proxy);
        knetFilePtr fp(khttp_parse_url(c.url.c_str()));
        ASSERT_TRUE(fp) << c.url;
        EXPECT_EQ(fp->type, KNF_TYPE_HTTP);
        EXPECT_EQ(fp->host, c.host) << c.url;
        EXPECT_EQ(fp->port, c.port) << c.url;
        EXPECT_EQ(fp->path, c.path) << c.url;
        EXPECT_EQ(fp->http_host, c.http_host) << c.url;
        EXPECT_EQ(fp->offset, 0);
        EXPECT_EQ(fp->fd, -1);
    }
    EXPECT_EQ(khttp_parse_url("ftp://example/f"), nullptr);
}

}  // namespace
