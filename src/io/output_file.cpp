#include "io/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// Temporaries of one process are told apart by a counter, of several
// processes by the pid; O_EXCL settles any remaining clash.
std::atomic<unsigned> g_temp_serial{0};

// A new file beside `name`, created exclusively with the permissions a plain
// create would give (0666 less the umask); -1 with errno set.
int create_temp(const std::string &name, std::string *temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        *temp = name + ".tmp." + std::to_string(getpid()) + "." + std::to_string(g_temp_serial++);
        const int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// A name to write straight to: it exists and is not a regular file.
bool is_special(const char *name) {
    struct stat st;
    return ::stat(name, &st) == 0 && !S_ISREG(st.st_mode);
}

}  // namespace

bool output_name_is_gz(std::string_view name) { return name.size() >= 3 && name.substr(name.size() - 3) == ".gz"; }

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const char *cmd, const char *name, output_compression compression, const char *bgzf_mode) {
    discard();
    quiet_ = cmd == nullptr;
    cmd_ = cmd != nullptr ? cmd : "";
    name_ = name;
    failed_ = reported_ = false;
    is_stdout_ = name_ == "-";
    const bool bgzf = compression == output_compression::bgzf ||
                      (compression == output_compression::by_name && !is_stdout_ && output_name_is_gz(name_));
    int fd;
    if (is_stdout_) {
        fd = STDOUT_FILENO;
    } else if (is_special(name)) {
        fd = ::open(name, O_WRONLY | O_CLOEXEC);
    } else {
        fd = create_temp(name_, &temp_);
    }
    if (fd < 0) {
        if (!quiet_) std::fprintf(stderr, "[%s] failed to create %s: %s\n", cmd, name, std::strerror(errno));
        temp_.clear();
        return false;
    }
    if (bgzf) {
        bgzf_ = bgzf_dopen(fd, bgzf_mode);
    } else {
        file_ = is_stdout_ ? stdout : fdopen(fd, "w");
    }
    if (!is_open()) {
        if (!quiet_) std::fprintf(stderr, "[%s] failed to open %s for writing\n", cmd, name);
        if (!is_stdout_) ::close(fd);
        discard();
        return false;
    }
    return true;
}

void OutputFile::set_threads(int n_threads) {
    if (bgzf_ != nullptr) bgzf_set_threads(bgzf_, n_threads);
}

void OutputFile::fail_write() {
    if (!reported_ && !quiet_) {
        std::fprintf(stderr, "[%s] failed to write %s: %s\n", cmd_.c_str(), name_.c_str(),
                     errno != 0 ? std::strerror(errno) : "write error");
        reported_ = true;
    }
    failed_ = true;
}

bool OutputFile::write(const void *data, size_t n) {
    if (failed_ || !is_open()) return false;
    if (n == 0) return true;
    errno = 0;
    bool ok;
    if (bgzf_ != nullptr) {
        // With worker threads a write is always accepted and a failure shows
        // in errcode.
        ok = bgzf_write(bgzf_, data, static_cast<int64_t>(n)) == static_cast<int64_t>(n) &&
             (bgzf_->errcode & (BGZF_ERR_IO | BGZF_ERR_ZLIB)) == 0;
    } else {
        ok = std::fwrite(data, 1, n, file_) == n;
    }
    if (!ok) fail_write();
    return ok;
}

bool OutputFile::end_block() {
    if (failed_ || !is_open()) return false;
    if (bgzf_ == nullptr) return true;
    errno = 0;
    if (bgzf_flush(bgzf_) != 0) {
        fail_write();
        return false;
    }
    return true;
}

bool OutputFile::close_stream() {
    errno = 0;
    bool ok = true;
    if (bgzf_ != nullptr) {
        ok = bgzf_close(bgzf_) == 0;
        bgzf_ = nullptr;
    } else if (file_ != nullptr) {
        if (is_stdout_) {
            ok = std::fflush(file_) == 0 && !std::ferror(file_);
        } else {
            // fclose reports a failed flush; a failed write before it left
            // the error flag set.
            const bool had_error = std::ferror(file_) != 0;
            ok = std::fclose(file_) == 0 && !had_error;
        }
        file_ = nullptr;
    }
    return ok;
}

bool OutputFile::commit() {
    if (!is_open()) return false;
    const bool closed = close_stream();
    if (!closed || failed_) {
        fail_write();  // says why unless a write already did
        discard();
        return false;
    }
    if (!temp_.empty()) {
        if (std::rename(temp_.c_str(), name_.c_str()) != 0) {
            if (!quiet_) std::fprintf(stderr, "[%s] failed to rename %s to %s: %s\n", cmd_.c_str(), temp_.c_str(), name_.c_str(),
                         std::strerror(errno));
            discard();
            return false;
        }
        temp_.clear();
    }
    return true;
}

void OutputFile::discard() {
    close_stream();
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}
