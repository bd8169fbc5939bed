/*
 * Streams a remote file through one buffer into a temporary file and gives it its final name as
 * the last step. knet_download runs the stages in order and returns at the first that fails.
 * Clean-up is left to destructors: temp_file closes a descriptor it still holds and unlinks a path
 * it still holds, so finish and rename_to clear those fields to hand over that duty.
 */
#include "io/knet_download.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "io/knetfile.h"

namespace {

constexpr int64_t kPiece = 1048576;

// A descriptor and the temporary file it names; removed unless kept.
class temp_file {
public:
    temp_file() = default;
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
    ~temp_file() {
        if (fd_ != -1) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    bool create(const std::string &name) {
        static unsigned counter = 0;
        auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (int attempt = 0; attempt < 100; ++attempt) {
            char suffix[64];
            // The counter moves on with each attempt, so a retry gets a new name: for "x.bai",
            // process 42 and clock ff, ".x.bai.42.ff.0" is followed by ".x.bai.42.ff.1".
            std::snprintf(suffix, sizeof suffix, ".%ld.%llx.%u", static_cast<long>(::getpid()), now, counter++);
            std::string path = "." + name + suffix;
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ != -1) {
                path_ = path;
                return true;
            }
            // Only a name collision is worth another try; other errors would most likely repeat.
            if (errno != EEXIST) return false;
        }
        return false;
    }

    bool write_all(const char *p, int64_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd_, p, static_cast<size_t>(n));
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            // A write may take only part: after 4096 of 1048576 bytes, 1044480 remain for the next
            // round.
            p += w;
            n -= w;
        }
        return true;
    }

    bool finish() {
        int fd = fd_;
        // Cleared before the close, whose failure must not lead the destructor to close the same
        // number again.
        fd_ = -1;
        return ::close(fd) == 0;
    }

    bool rename_to(const std::string &name) {
        if (::rename(path_.c_str(), name.c_str()) != 0) return false;
        path_.clear();
        return true;
    }

    const std::string &path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

int copy_remote(knetFile *fp, temp_file &out) {
    std::vector<char> buf(kPiece);
    for (;;) {
        int64_t n = knet_read(fp, buf.data(), kPiece);
        if (n < 0) return KNET_DL_READ;
        if (n == 0) return 0;
        if (!out.write_all(buf.data(), n)) return KNET_DL_WRITE;
    }
}

int report(int code, const char *what, const char *url) {
    std::fprintf(stderr, "[download_from_remote] %s %s\n", what, url);
    return code;
}

}  // namespace

std::string knet_download_name(std::string_view url) {
    size_t slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

int knet_download(const char *url, const knet_download_check &check, const knet_download_messages &messages,
                  std::string *local_name) {
    std::string name = knet_download_name(url);
    if (name.empty() || name == "." || name == "..") return report(KNET_DL_BAD_NAME, "no file name in", url);

    knetFilePtr fp(knet_open(url, "r"));
    if (!fp) {
        std::fputs(messages.open_failed.c_str(), stderr);
        return KNET_DL_OPEN;
    }
    temp_file tmp;
    if (!tmp.create(name)) {
        std::fputs(messages.create_failed.c_str(), stderr);
        return KNET_DL_CREATE;
    }
    int rc = copy_remote(fp.get(), tmp);
    if (rc == KNET_DL_READ) return report(rc, "fail to read remote file", url);
    // finish runs only after a full copy, and its close can still report a delayed write error.
    if (rc == KNET_DL_WRITE || !tmp.finish()) return report(KNET_DL_WRITE, "fail to write the download of", url);
    fp.reset();
    if (!check(tmp.path())) return report(KNET_DL_CHECK, "the downloaded data are not valid:", url);
    if (!tmp.rename_to(name)) return report(KNET_DL_RENAME, "fail to rename the download of", url);
    if (local_name) *local_name = name;
    return 0;
}
