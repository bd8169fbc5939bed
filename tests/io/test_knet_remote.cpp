// knetFile over real HTTP, HTTPS and FTP servers on 127.0.0.1: one that
// honours Range (also over TLS), one that ignores it, and an FTP server.
#include <gtest/gtest.h>

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <functional>
#include <memory>

#include "io/knetfile.h"
#include "support/run.h"
#include "support/servers.h"
#include "support/tls.h"
#include "test_knet_util.h"

namespace {

using knet_test::pattern;
using knet_test::read_all;
using knet_test::read_n;

// 200000 is 3 * 65536 + 3392, so reading it all ends with a partial piece.
constexpr size_t kSize = 200000;  // several 64 KiB pieces

// The type field is what an opened file must report, and the tests also use it to choose between
// the HTTP and FTP expectations. HTTPS counts as HTTP there.
struct Kind {
    const char *name;
    std::function<std::unique_ptr<TestServer>(const std::filesystem::path &)> start;
    int type;
    bool tls = false;
};

// Test names and failure messages show the case by its name, not its bytes.
void PrintTo(const Kind &c, std::ostream *os) { *os << c.name; }

const Kind kKinds[] = {
    {"HttpRange", [](const auto &root) { return std::make_unique<NginxServer>(root); }, KNF_TYPE_HTTP},
    {"HttpNoRange", [](const auto &root) { return std::make_unique<PythonHttpServer>(root); }, KNF_TYPE_HTTP},
    {"Ftp", [](const auto &root) { return std::make_unique<FtpServer>(root); }, KNF_TYPE_FTP},
    {"Https", [](const auto &root) { return std::make_unique<HttpsServer>(root); }, KNF_TYPE_HTTP, true},
};

class KnetRemote : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        // Comes first, so a skipped case writes no files and starts no server.
        if (GetParam().tls) SKIP_WITHOUT_OPENSSL();
        write_file(docs_.file("data.bin"), data_);
        write_file(docs_.file("empty.bin"), "");
        server_ = GetParam().start(docs_.path());
    }
    knetFilePtr open(const std::string &name) { return knetFilePtr(knet_open(server_->url(name).c_str(), "r")); }

    knet_test::ScopedEnv no_proxy_{"http_proxy", std::nullopt};
    TempDir docs_;
    std::string data_ = pattern(kSize);
    // A pointer, so that a test can stop the server halfway. Being last, it is destroyed before
    // the directory it serves.
    std::unique_ptr<TestServer> server_;
};

TEST_P(KnetRemote, ReadsTheWholeFileThenEnds) {
    auto fp = open("data.bin");
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->type, GetParam().type);
    auto got = read_all(fp.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, data_);
    EXPECT_EQ(knet_tell(fp.get()), static_cast<int64_t>(kSize));
    char c;
    // Asked twice, because the end has to stay the end and must not turn into an error or a new
    // transfer.
    EXPECT_EQ(knet_read(fp.get(), &c, 1), 0);
    EXPECT_EQ(knet_read(fp.get(), &c, 1), 0);
}

TEST_P(KnetRemote, ReadsInOneCallAcrossManyPackets) {
    auto fp = open("data.bin");
    ASSERT_TRUE(fp);
    // One call has to go on until the file ends. The 100 spare bytes show that it then returns the
    // short count instead of waiting for more.
    std::string buf(kSize + 100, '\0');
    EXPECT_EQ(knet_read(fp.get(), buf.data(), static_cast<int64_t>(buf.size())), static_cast<int64_t>(kSize));
    EXPECT_EQ(buf.substr(0, kSize), data_);
}

TEST_P(KnetRemote, SeeksForwardAndBackwardFromTheStart) {
    auto fp = open("data.bin");
    ASSERT_TRUE(fp);
    // The expect field is what the file still has at the offset: from 150000 only 50000 of the
    // 70000 bytes asked for, from 199999 just 1. The range at 65535 crosses a 64 KiB edge, and
    // those at the end and 1000 past it give nothing.
    struct Range {
        int64_t offset, len, expect;
    } ranges[] = {
        {0, 1, 1},          {1, 100, 100},        {65535, 3, 3},       {150000, 70000, 50000},
        {199999, 10, 1},    {70000, 65536, 65536}, {5, 5, 5},          {int64_t{kSize}, 10, 0},
        {int64_t{kSize} + 1000, 10, 0}, {123456, 1000, 1000},
    };
    for (const auto &r : ranges) {
        // Seeking past the end is allowed. Only the read that follows finds no data there.
        ASSERT_EQ(knet_seek(fp.get(), r.offset, SEEK_SET), 0) << r.offset;
        EXPECT_EQ(knet_tell(fp.get()), r.offset);
        auto got = read_n(fp.get(), r.len);
        ASSERT_TRUE(got) << r.offset;
        EXPECT_EQ(static_cast<int64_t>(got->size()), r.expect) << r.offset;
        // Needed for the range past the end: substr throws when its start is greater than the
        // size.
        if (r.expect > 0) {
            EXPECT_EQ(*got, data_.substr(static_cast<size_t>(r.offset), static_cast<size_t>(r.expect))) << r.offset;
        }
        // The position moves by the bytes delivered, not by the number asked for.
        EXPECT_EQ(knet_tell(fp.get()), r.offset + r.expect);
    }
}

TEST_P(KnetRemote, SeekRelativeToTheCurrentPosition) {
    auto fp = open("data.bin");
    ASSERT_TRUE(fp);
    ASSERT_TRUE(read_n(fp.get(), 1000));
    // From 1000 this goes to 1500, and reading 20 leads to 1520. The step of -1020 then lands on
    // 500, and the next 20 bytes end at 520.
    ASSERT_EQ(knet_seek(fp.get(), 500, SEEK_CUR), 0);
    EXPECT_EQ(knet_tell(fp.get()), 1500);
    EXPECT_EQ(read_n(fp.get(), 20), data_.substr(1500, 20));
    ASSERT_EQ(knet_seek(fp.get(), -1020, SEEK_CUR), 0);
    EXPECT_EQ(read_n(fp.get(), 20), data_.substr(500, 20));
    // Before the start is refused and changes nothing.
    EXPECT_EQ(knet_seek(fp.get(), -10000, SEEK_CUR), -1);
    EXPECT_EQ(knet_tell(fp.get()), 520);
    EXPECT_EQ(read_n(fp.get(), 20), data_.substr(520, 20));
}

TEST_P(KnetRemote, SeekFromTheEnd) {
    auto fp = open("data.bin");
    ASSERT_TRUE(fp);
    // Leaves the position at 300, so that a refused seek can be seen to keep it.
    ASSERT_TRUE(read_n(fp.get(), 300));
    testing::internal::CaptureStderr();
    int rc = knet_seek(fp.get(), -100, SEEK_END);
    // Saved before the captured text is fetched, which may change errno.
    int err = errno;
    std::string msg = testing::internal::GetCapturedStderr();
    if (GetParam().type == KNF_TYPE_FTP) {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(knet_tell(fp.get()), static_cast<int64_t>(kSize - 100));
        EXPECT_EQ(read_all(fp.get()), data_.substr(kSize - 100));
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, ESPIPE);
        EXPECT_EQ(msg, "[knet_seek] SEEK_END is not supported for HTTP. Offset is unchanged.\n");
        EXPECT_EQ(knet_tell(fp.get()), 300);
        EXPECT_EQ(read_n(fp.get(), 50), data_.substr(300, 50));  // the transfer goes on undisturbed
    }
}

TEST_P(KnetRemote, EmptyFileOpensAndEndsAtOnce) {
    auto fp = open("empty.bin");
    ASSERT_TRUE(fp);
    char c;
    // The open succeeds and the end comes with the first read, so a file without bytes is not an
    // error.
    EXPECT_EQ(knet_read(fp.get(), &c, 1), 0);
}

TEST_P(KnetRemote, MissingFileFailsToOpen) {
    testing::internal::CaptureStderr();
    auto fp = open("no-such-file.bin");
    std::string msg = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fp);
    // The HTTP message is fixed text. For FTP the server's own reply is printed, so only its code
    // 550 is compared.
    if (GetParam().type == KNF_TYPE_HTTP) EXPECT_EQ(msg, "[khttp_connect_file] fail to open file (HTTP code: 404).\n");
    else EXPECT_TRUE(msg.starts_with("[kftp_connect_file] 550")) << msg;
}

TEST_P(KnetRemote, ReconnectToAStoppedServerIsAnError) {
    auto fp = open("data.bin");
    ASSERT_TRUE(fp);
    ASSERT_TRUE(read_n(fp.get(), 100));
    // The next request finds nobody listening, while the file object is still in use.
    server_.reset();
    // Succeeds without a server because seeking only records the offset. The connection is made by
    // the read.
    ASSERT_EQ(knet_seek(fp.get(), 5000, SEEK_SET), 0);
    char buf[10];
    testing::internal::CaptureStderr();
    EXPECT_EQ(knet_read(fp.get(), buf, sizeof buf), -1);
    EXPECT_EQ(knet_read(fp.get(), buf, sizeof buf), -1);  // still an error, not an end
    testing::internal::GetCapturedStderr();
    // Both failed reads leave the position at the offset of the seek, so the caller still knows
    // where it stands.
    EXPECT_EQ(knet_tell(fp.get()), 5000);
}

// nginx answers a range that starts at the end with 416: that is the end.
TEST(KnetRemoteRange, UnsatisfiableRangeAtTheEndReadsAsTheEnd) {
    knet_test::ScopedEnv no_proxy("http_proxy", std::nullopt);
    TempDir docs;
    write_file(docs.file("d"), "0123456789");
    NginxServer server(docs.path());
    knetFilePtr fp(knet_open(server.url("d").c_str(), "r"));
    ASSERT_TRUE(fp);
    // The file has 10 bytes: 10 is exactly its end and 15 lies beyond it.
    for (int64_t at : {10, 15}) {
        ASSERT_EQ(knet_seek(fp.get(), at, SEEK_SET), 0);
        char c;
        EXPECT_EQ(knet_read(fp.get(), &c, 1), 0) << at;
        EXPECT_EQ(knet_read(fp.get(), &c, 1), 0) << at;
    }
    // Shows that the server really answered 416, so the zeros above came from that reply.
    EXPECT_NE(server.log().find("\" 416 "), std::string::npos) << server.log();
    ASSERT_EQ(knet_seek(fp.get(), 7, SEEK_SET), 0);  // and the file is still there before its end
    EXPECT_EQ(read_all(fp.get()), "789");
}

INSTANTIATE_TEST_SUITE_P(Servers, KnetRemote, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// Mode "rc" keeps the control connection when repositioning: the aborted
// transfer's reply is read before the next PASV.
TEST(KnetRemoteFtp, KeepingTheControlConnectionAcrossSeeks) {
    TempDir docs;
    std::string data = pattern(kSize, 31);
    write_file(docs.file("d"), data);
    FtpServer server(docs.path());
    // The r opens for reading and the c asks to keep the control connection.
    knetFilePtr fp(knet_open(server.url("d").c_str(), "rc"));
    ASSERT_TRUE(fp);
    ASSERT_EQ(fp->no_reconnect, 1);
    // The local port tells connections apart; a descriptor number may be reused.
    auto local_port = [&] {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fp->ctrl_fd, reinterpret_cast<sockaddr *>(&a), &len);
        // Left in network byte order, as the value is only compared with another one obtained the
        // same way.
        return a.sin_port;
    };
    // Taken before the first read and seek, to be compared once they are done.
    auto ctrl = local_port();
    EXPECT_EQ(read_n(fp.get(), 100), data.substr(0, 100));
    // Goes forwards, back and forwards again. 199000 + 500 stays inside the file, so each read is
    // a full 500 bytes and leaves its transfer unfinished.
    for (int64_t at : {150000, 20, 199000}) {
        ASSERT_EQ(knet_seek(fp.get(), at, SEEK_SET), 0);
        EXPECT_EQ(read_n(fp.get(), 500), data.substr(static_cast<size_t>(at), 500)) << at;
    }
    // A new login would have come from another local port, so the same port means the connection
    // was kept.
    EXPECT_EQ(local_port(), ctrl);
}
