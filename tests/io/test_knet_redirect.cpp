// Redirects answered by nginx `return 30x` rules, over HTTPS and from
// plain HTTP to HTTPS: every code, every form of Location, the hop limit,
// loops, downgrades, and the requests that a seek makes afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "io/knetfile.h"
#include "support/run.h"
#include "support/servers.h"
#include "support/tls.h"
#include "test_knet_util.h"

namespace {

using knet_test::pattern;
using knet_test::read_all;
using knet_test::read_n;

constexpr size_t kSize = 200000;

// Occurrences of `what` in `text`.
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string rule(const std::string &path, int code, const std::string &to) {
    return "    location = " + path + " { return " + std::to_string(code) + " " + to + "; }\n";
}

// Redirect rules of the HTTPS server; a downgrade goes to a port nothing
// listens on, since it must never be tried.
std::string https_rules() {
    std::string r = "    absolute_redirect off;\n";
    for (int code : {301, 302, 303, 307, 308}) r += rule("/r" + std::to_string(code), code, "/data.bin");
    r += rule("/absolute", 302, "https://localhost:$server_port/data.bin");
    r += rule("/scheme-relative", 307, "//localhost:$server_port/data.bin");
    r += rule("/a/b/relative", 302, "../../data.bin");
    r += rule("/hop1", 302, "/data.bin");
    for (int i = 2; i <= 6; ++i) r += rule("/hop" + std::to_string(i), 302, "/hop" + std::to_string(i - 1));
    r += rule("/loop1", 302, "/loop2") + rule("/loop2", 302, "/loop1");
    r += rule("/down", 302, "http://127.0.0.1:1/data.bin");
    r += rule("/missing", 302, "/no-such-file");
    r += "    location = /bare { return 302; }\n";
    return r;
}

class KnetRedirect : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_OPENSSL();
        write_file(docs_.file("data.bin"), data_);
        https_ = std::make_unique<HttpsServer>(docs_.path(), https_rules());
        const std::string target = "https://localhost:" + std::to_string(https_->port());
        http_ = std::make_unique<NginxServer>(
            docs_.path(), NginxOptions{nullptr, rule("/up", 301, target + "/data.bin") +
                                                    rule("/up-again", 302, target + "/r307")});
    }
    // Opens `url`, keeping what was printed in err_.
    knetFilePtr open(const std::string &url) {
        testing::internal::CaptureStderr();
        knetFilePtr fp(knet_open(url.c_str(), "r"));
        err_ = testing::internal::GetCapturedStderr();
        return fp;
    }
    // The whole file, then a piece after a seek, as local reading gives them.
    void expect_data(knetFile *fp, const std::string &what) {
        EXPECT_EQ(read_n(fp, 5000), data_.substr(0, 5000)) << what;
        ASSERT_EQ(knet_seek(fp, 150000, SEEK_SET), 0);
        EXPECT_EQ(read_all(fp), data_.substr(150000)) << what;
        ASSERT_EQ(knet_seek(fp, 7, SEEK_SET), 0);
        EXPECT_EQ(read_n(fp, 10), data_.substr(7, 10)) << what;
    }

    ScopedEnv no_proxy_{"http_proxy", std::nullopt};
    TempDir docs_;
    std::string data_ = pattern(kSize, 808);
    std::unique_ptr<HttpsServer> https_;
    std::unique_ptr<NginxServer> http_;
    std::string err_;
};

TEST_F(KnetRedirect, EveryCodeAndFormOfLocationIsFollowed) {
    for (const char *path : {"r301", "r302", "r303", "r307", "r308", "absolute", "scheme-relative", "a/b/relative",
                             "hop5"}) {
        auto fp = open(https_->url(path));
        ASSERT_TRUE(fp) << path << ": " << err_;
        EXPECT_EQ(err_, "") << path;
        expect_data(fp.get(), path);
    }
    EXPECT_EQ(count(https_->log(), "\"GET /r302 HTTP/1.0\" 302"), 3u);  // each request asks again
}

TEST_F(KnetRedirect, PlainHttpMayMoveToHttps) {
    for (const char *path : {"up", "up-again"}) {
        auto fp = open(http_->url(path));
        ASSERT_TRUE(fp) << path << ": " << err_;
        EXPECT_EQ(fp->is_https, 1);
        expect_data(fp.get(), path);
    }
}

// After permanent redirects only, later requests go straight to the
// target; a temporary one anywhere keeps them starting at the beginning.
TEST_F(KnetRedirect, RequestsAfterASeekFollowOrSkipTheRedirects) {
    for (const char *path : {"up", "up-again"}) {
        auto fp = open(http_->url(path));
        ASSERT_TRUE(fp) << err_;
        for (int64_t at : {100000, 3, 199990}) {
            ASSERT_EQ(knet_seek(fp.get(), at, SEEK_SET), 0);
            EXPECT_EQ(read_n(fp.get(), 10), data_.substr(static_cast<size_t>(at), 10)) << path << " " << at;
        }
    }
    EXPECT_EQ(count(http_->log(), "\"GET /up HTTP/1.0\" 301"), 1u) << http_->log();
    EXPECT_EQ(count(http_->log(), "\"GET /up-again HTTP/1.0\" 302"), 4u) << http_->log();
    EXPECT_EQ(count(https_->log(), "\"GET /r307 HTTP/1.0\" 307"), 4u) << https_->log();
}

TEST_F(KnetRedirect, RedirectsThatAreNotFollowed) {
    const std::string base = "https://localhost:" + std::to_string(https_->port());
    struct Case {
        const char *path;
        std::string message;
    } cases[] = {
        {"hop6", "[khttp_connect_file] more than 5 redirects; the next to " + base + "/data.bin\n"},
        {"loop1", "[khttp_connect_file] redirect loop at " + base + "/loop1\n"},
        {"down", "[khttp_connect_file] refusing the redirect from https to http: http://127.0.0.1:1/data.bin\n"},
        {"bare", "[khttp_connect_file] redirect (HTTP code: 302) without a Location.\n"},
        {"missing", "[khttp_connect_file] fail to open file (HTTP code: 404).\n"},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(open(https_->url(c.path))) << c.path;
        EXPECT_EQ(err_, c.message) << c.path;
    }
}

}  // namespace
