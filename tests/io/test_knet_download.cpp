// The downloader behind remote index loading: only a complete download that
// passes the caller's check ever appears in the working directory.
#include "io/knet_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <unistd.h>

#include "support/run.h"
#include "support/servers.h"
#include "test_knet_util.h"

namespace {

namespace fs = std::filesystem;
using knet_test::pattern;
using knet_test::ScopedEnv;

// Makes a directory the working directory for a scope.
class ScopedCwd {
public:
    // The old directory is saved before the change. If the change throws, no object exists and
    // nothing is restored.
    explicit ScopedCwd(const fs::path &dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }
    // A copy would switch the directory back a second time, at a moment of its own.
    ScopedCwd(const ScopedCwd &) = delete;
    ScopedCwd &operator=(const ScopedCwd &) = delete;

private:
    fs::path old_;
};

// A set makes the comparison independent of the order in which the directory is listed, and an
// extra leftover file shows up as a difference.
std::set<std::string> names_in(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class KnetDownload : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(docs_.file("x.idx"), data_);
        // Kept because ScriptedServer takes the path of one file, while the other servers take the
        // directory.
        data_file_ = docs_.file("x.idx");
    }
    // Runs one download with work_ as the working directory, and the check runs there too. What
    // was printed replaces err_ on each call, so a test must look at it before the next download.
    int download(const std::string &url, const knet_download_check &check, std::string *name = nullptr) {
        ScopedCwd cwd(work_.path());
        testing::internal::CaptureStderr();
        int rc = knet_download(url.c_str(), check, {}, name);
        err_ = testing::internal::GetCapturedStderr();
        return rc;
    }

    ScopedEnv no_proxy_{"http_proxy", std::nullopt};
    TempDir docs_, work_;
    // That is two full pieces of 1048576 bytes and a last one of 402848.
    std::string data_ = pattern(2500000, 99);  // more than one 1 MiB piece
    std::string data_file_;
    std::string err_;
};

TEST_F(KnetDownload, CompleteAcceptedDownloadGetsTheBasename) {
    NginxServer http(docs_.path());
    FtpServer ftp(docs_.path());
    // The casts give both list elements the same pointer type, without which the loop's list would
    // not compile.
    for (const TestServer *server : {static_cast<const TestServer *>(&http), static_cast<const TestServer *>(&ftp)}) {
        std::string seen_path, seen_data, name;
        int rc = download(server->url("x.idx"), [&](const std::string &path) {
            seen_path = path;
            // The check may get a path relative to the working directory. Joining it to work_
            // finds the file, and an absolute path would pass through the join unchanged.
            seen_data = read_file((work_.path() / path).string());
            return true;
        }, &name);
        ASSERT_EQ(rc, 0) << server->url("x.idx") << err_;
        EXPECT_EQ(name, "x.idx");
        EXPECT_EQ(seen_data, data_);  // the check sees the whole file
        // During the check the data is still under another name. The final name appears only after
        // the check has accepted it, and the listing below shows that the other name is gone by
        // then.
        EXPECT_NE(seen_path, "x.idx");
        EXPECT_EQ(names_in(work_.path()), std::set<std::string>{"x.idx"});
        EXPECT_EQ(read_file(work_.file("x.idx")), data_);
        EXPECT_EQ(err_, "");
        // Without this the FTP round would find the file left by the HTTP round and could pass
        // without writing anything.
        fs::remove(work_.file("x.idx"));
    }
}

TEST_F(KnetDownload, RefusedDownloadLeavesNothingAndKeepsAnOldFile) {
    NginxServer http(docs_.path());
    EXPECT_EQ(download(http.url("x.idx"), [](const std::string &) { return false; }), KNET_DL_CHECK);
    EXPECT_TRUE(names_in(work_.path()).empty());
    EXPECT_NE(err_.find("[download_from_remote]"), std::string::npos) << err_;

    // The second half starts with a file already under the final name, which a refusal must leave
    // as it was.
    write_file(work_.file("x.idx"), "old");
    EXPECT_EQ(download(http.url("x.idx"), [](const std::string &) { return false; }), KNET_DL_CHECK);
    EXPECT_EQ(names_in(work_.path()), std::set<std::string>{"x.idx"});
    EXPECT_EQ(read_file(work_.file("x.idx")), "old");
    // An accepted one replaces it.
    EXPECT_EQ(download(http.url("x.idx"), [](const std::string &) { return true; }), 0);
    EXPECT_EQ(read_file(work_.file("x.idx")), data_);
}

TEST_F(KnetDownload, ShortDownloadLeavesNothing) {
    struct Case {
        const char *mode;
    } cases[] = {{"http-close"}, {"ftp-close"}};
    for (const auto &c : cases) {
        ScriptedServer server(c.mode, data_file_);
        bool checked = false;
        // The lambda sets the flag and returns true, so it would accept the file if it were
        // called. The read error must come first, leaving the flag false.
        EXPECT_EQ(download(server.url("x.idx"), [&](const std::string &) { return checked = true; }), KNET_DL_READ)
            << c.mode;
        EXPECT_FALSE(checked) << c.mode;
        EXPECT_TRUE(names_in(work_.path()).empty()) << c.mode;
        EXPECT_NE(err_.find("[download_from_remote] fail to read remote file"), std::string::npos) << err_;
    }
}

TEST_F(KnetDownload, MissingRemoteFilePrintsTheCallersMessage) {
    NginxServer http(docs_.path());
    // Calls knet_download directly, because the download helper passes default messages and this
    // test needs its own.
    ScopedCwd cwd(work_.path());
    knet_download_messages msgs;
    msgs.open_failed = "[test] no such remote file\n";
    testing::internal::CaptureStderr();
    int rc = knet_download(http.url("absent.idx").c_str(), [](const std::string &) { return true; }, msgs);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, KNET_DL_OPEN);
    // The connection layer prints its line first and the caller's text follows as given, so that
    // text brings its own newline.
    EXPECT_EQ(err, "[khttp_connect_file] fail to open file (HTTP code: 404).\n[test] no such remote file\n");
    EXPECT_TRUE(names_in(work_.path()).empty());
}

TEST_F(KnetDownload, UnwritableWorkingDirectoryPrintsTheCallersMessage) {
    NginxServer http(docs_.path());
    TempDir parent;
    fs::path gone = parent.path() / "gone";
    fs::create_directory(gone);
    // The directory must be entered before it is removed. This guard is declared after parent, so
    // the old working directory is back before parent is cleaned up.
    ScopedCwd cwd(gone);
    fs::remove(gone);  // no file can be created in a removed directory, not even by root
    testing::internal::CaptureStderr();
    int rc = knet_download(http.url("x.idx").c_str(), [](const std::string &) { return true; });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, KNET_DL_CREATE);
    EXPECT_EQ(err, "[download_from_remote] fail to create file in the working directory.\n");
}

TEST_F(KnetDownload, UrlWithoutFileNameIsRefused) {
    // The first URL has nothing after its last slash and the second ends in a directory name. The
    // result must be the bad-name code, not the open error that a failed connection would give.
    for (const char *url : {"http://127.0.0.1:1/dir/", "http://127.0.0.1:1/.."}) {
        EXPECT_EQ(download(url, [](const std::string &) { return true; }), KNET_DL_BAD_NAME) << url;
        EXPECT_TRUE(names_in(work_.path()).empty());
    }
    EXPECT_EQ(knet_download_name("ftp://h/a/b/c.bam.bai"), "c.bam.bai");
}

}  // namespace
