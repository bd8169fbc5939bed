// knetFile: the input handle under every BGZF reader and index loader.
// A handle is a local file or, through the remote kinds, an FTP or HTTP URL;
// callers read and seek it the same way whatever its kind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

enum : int { KNF_TYPE_LOCAL = 1, KNF_TYPE_FTP = 2, KNF_TYPE_HTTP = 3 };

struct knetFile {
    int type = 0;
    int fd = -1;            // the descriptor data are read from; -1 when none
    int64_t offset = 0;     // position of the next byte, from the start of the file
    // Remote kinds only.
    std::string host, port;
    int ctrl_fd = -1;       // FTP control connection
    int pasv_ip[4] = {0, 0, 0, 0};
    int pasv_port = 0;
    int max_response = 0;
    int no_reconnect = 0;
    int is_ready = 0;
    std::string response, retr, size_cmd;
    int64_t seek_offset = 0;
    int64_t file_size = 0;
    std::string path, http_host;
};

// Opens a local file, or an "ftp://" / "http://" URL; mode must start with 'r'.
knetFile *knet_open(const char *fn, const char *mode);
// Wraps an open descriptor (the handle takes it over).
knetFile *knet_dopen(int fd, const char *mode);
// Bytes read, 0 at the end, -1 on error.
int64_t knet_read(knetFile *fp, void *buf, int64_t len);
// 0 on success, -1 on failure; whence as for lseek.
int knet_seek(knetFile *fp, int64_t off, int whence);
int knet_close(knetFile *fp);
inline int64_t knet_tell(const knetFile *fp) { return fp->offset; }

struct knetFileCloser {
    void operator()(knetFile *fp) const { knet_close(fp); }
};
using knetFilePtr = std::unique_ptr<knetFile, knetFileCloser>;

// Network time-out of every wait on a remote connection, in milliseconds
// (default 5000; 0 or less restores the default). Process-wide.
void knet_set_timeout_ms(int ms);

// The remote kinds (knetfile_remote.cpp): knet_open, knet_read and
// knet_seek hand "ftp://" and "http://" handles to these.
knetFile *knet_remote_open(const char *fn, const char *mode);
int64_t knet_remote_read(knetFile *fp, void *buf, int64_t len);
int knet_remote_seek(knetFile *fp, int64_t off, int whence);
