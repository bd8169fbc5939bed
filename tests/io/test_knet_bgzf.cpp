// BGZF streams read over HTTP and FTP give the bytes they give locally,
// including after seeks to virtual offsets.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include "io/bgzf.h"
#include "support/run.h"
#include "support/servers.h"
#include "support/tls.h"
#include "test_knet_util.h"

namespace {

using knet_test::pattern;
using knet_test::ScopedEnv;

// A failed open leaves the pointer null, and unique_ptr calls no deleter for null. The result of
// bgzf_close is dropped here, so code that must check it releases the pointer and closes by hand.
struct BgzfDeleter {
    void operator()(BGZF *fp) const { bgzf_close(fp); }
};
using BgzfPtr = std::unique_ptr<BGZF, BgzfDeleter>;

// One server to run the tests against. The can_seek_end flag selects which result the end-of-file
// marker test expects, and tls makes SetUp skip the case when OpenSSL is missing.
struct Kind {
    const char *name;
    std::function<std::unique_ptr<TestServer>(const std::filesystem::path &)> start;
    bool can_seek_end;
    bool tls = false;
};

// Test names and failure messages show the case by its name, not its bytes.
void PrintTo(const Kind &c, std::ostream *os) { *os << c.name; }

const Kind kKinds[] = {
    {"HttpRange", [](const auto &root) { return std::make_unique<NginxServer>(root); }, false},
    {"HttpNoRange", [](const auto &root) { return std::make_unique<PythonHttpServer>(root); }, false},
    {"Ftp", [](const auto &root) { return std::make_unique<FtpServer>(root); }, true},
    {"Https", [](const auto &root) { return std::make_unique<HttpsServer>(root); }, false, true},
};

// Reads everything, noting the virtual offset before each piece.
std::string read_stream(BGZF *fp, std::vector<std::pair<int64_t, size_t>> *marks = nullptr) {
    std::string out;
    // A BGZF block holds at most 65536 plain bytes and 30011 does not divide that, so pieces start
    // inside blocks as well as at their edges: 30011 and 60022 lie in the first 64 KiB, 90033
    // beyond it.
    char buf[30011];
    for (;;) {
        // Must be taken before the read, so that it names the first byte of the piece about to be
        // stored at out.size().
        int64_t at = bgzf_voffset(fp);
        int64_t n = bgzf_read(fp, buf, sizeof buf);
        // An ASSERT cannot be used in a function that returns a value. After an error the loop
        // ends and the short result fails the caller's comparison too.
        EXPECT_GE(n, 0);
        if (n <= 0) break;
        if (marks) marks->emplace_back(at, out.size());
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

class KnetBgzf : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam().tls) SKIP_WITHOUT_OPENSSL();
        BgzfPtr w(bgzf_open(path_.c_str(), "w1"));
        ASSERT_TRUE(w);
        ASSERT_EQ(bgzf_write(w.get(), data_.data(), static_cast<int64_t>(data_.size())),
                  static_cast<int64_t>(data_.size()));
        // Releasing first keeps the deleter from closing the handle a second time. The file has to
        // be closed before the server starts, as the last data is written only on closing.
        ASSERT_EQ(bgzf_close(w.release()), 0);
        server_ = GetParam().start(docs_.path());
    }

    ScopedEnv no_proxy_{"http_proxy", std::nullopt};
    TempDir docs_;
    std::string path_ = docs_.file("data.bgzf");
    std::string data_ = pattern(700000, 4242);  // about eleven blocks
    // Declared last and so destroyed first: the server stops before its directory goes away.
    std::unique_ptr<TestServer> server_;
};

TEST_P(KnetBgzf, SameBytesAsLocallyWithSeeks) {
    BgzfPtr local(bgzf_open(path_.c_str(), "r"));
    ASSERT_TRUE(local);
    // Offsets are collected from the local file and then used on the remote stream, which must
    // accept them unchanged.
    std::vector<std::pair<int64_t, size_t>> marks;
    ASSERT_EQ(read_stream(local.get(), &marks), data_);

    BgzfPtr remote(bgzf_open(server_->url("data.bgzf").c_str(), "r"));
    ASSERT_TRUE(remote);
    EXPECT_EQ(read_stream(remote.get()), data_);
    // Backwards and forwards through the file by virtual offset.
    for (size_t i : {marks.size() - 1, size_t{3}, size_t{0}, marks.size() / 2, size_t{1}}) {
        ASSERT_EQ(bgzf_seek(remote.get(), marks[i].first, SEEK_SET), 0) << i;
        std::string buf(777, '\0');
        int64_t n = bgzf_read(remote.get(), buf.data(), static_cast<int64_t>(buf.size()));
        // Of the 700000 bytes the last mark, at 23 * 30011 = 690253, still has 9747 after it, so
        // all reads here get 777. The minimum matters once sizes change and a mark falls closer to
        // the end.
        size_t expect = std::min(buf.size(), data_.size() - marks[i].second);
        ASSERT_EQ(n, static_cast<int64_t>(expect)) << i;
        EXPECT_EQ(buf.substr(0, expect), data_.substr(marks[i].second, expect)) << i;
    }
}

TEST_P(KnetBgzf, EndOfFileMarkerAndMagic) {
    EXPECT_EQ(bgzf_is_bgzf(server_->url("data.bgzf").c_str()), 1);
    BgzfPtr remote(bgzf_open(server_->url("data.bgzf").c_str(), "r"));
    ASSERT_TRUE(remote);
    testing::internal::CaptureStderr();
    int rc = bgzf_check_EOF(remote.get());
    // Saved at once, since fetching the captured text may change errno.
    int err = errno;
    testing::internal::GetCapturedStderr();
    if (GetParam().can_seek_end) {
        EXPECT_EQ(rc, 1);
    } else {
        // Without a seek to the end the marker cannot be looked at, and the call has to say so
        // with an error.
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, ESPIPE);
    }
    EXPECT_EQ(read_stream(remote.get()), data_);  // the position was kept
}

INSTANTIATE_TEST_SUITE_P(Servers, KnetBgzf, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(KnetBgzfFaults, TruncatedTransferIsAnErrorNotAnEnd) {
    ScopedEnv no_proxy("http_proxy", std::nullopt);
    TempDir dir;
    std::string path = dir.file("data.bgzf"), data = pattern(400000, 5);
    BgzfPtr w(bgzf_open(path.c_str(), "w1"));
    ASSERT_TRUE(w);
    bgzf_write(w.get(), data.data(), static_cast<int64_t>(data.size()));
    ASSERT_EQ(bgzf_close(w.release()), 0);
    for (const char *mode : {"http-close", "ftp-close"}) {
        ScriptedServer server(mode, path);
        BgzfPtr remote(bgzf_open(server.url("data.bgzf").c_str(), "r"));
        ASSERT_TRUE(remote) << mode;
        // Room for all the data, so that one read must run into the early close. It has to return
        // -1, not the count of bytes that did arrive.
        std::string buf(data.size(), '\0');
        testing::internal::CaptureStderr();
        EXPECT_EQ(bgzf_read(remote.get(), buf.data(), static_cast<int64_t>(buf.size())), -1) << mode;
        testing::internal::GetCapturedStderr();
        EXPECT_NE(remote->errcode, 0u) << mode;
    }
}

}  // namespace
