// knetFile: the input handle under every BGZF reader and index loader.
// A handle is a local file or, through the remote kinds, an FTP, HTTP or
// HTTPS URL; callers read and seek it the same way whatever its kind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// A TLS session on a handle's connection (knet_tls.h).
struct knet_tls;
struct knet_tls_free {
    void operator()(knet_tls *t) const;
};
using knet_tls_ptr = std::unique_ptr<knet_tls, knet_tls_free>;

enum : int { KNF_TYPE_LOCAL = 1, KNF_TYPE_FTP = 2, KNF_TYPE_HTTP = 3 };

struct knetFile {
    int type = 0;
    int fd = -1;            // the descriptor data are read from; -1 when none
    int64_t offset = 0;     // position of the next byte, from the start of the file
    // Remote kinds only.
    std::string host, port; // where to connect: the server, or the HTTP proxy
    int ctrl_fd = -1;       // FTP control connection
    int pasv_ip[4] = {0, 0, 0, 0};  // as the last PASV reply gave it (not connected to:
                                    // data go to the control connection's peer)
    int pasv_port = 0;      // from the last PASV reply; 0 when none was valid
    int max_response = 0;   // capacity bookkeeping of `response`
    int no_reconnect = 0;   // FTP, mode 'c': keep the control connection across seeks
    int is_ready = 0;       // 1 while the connection delivers bytes from `offset` on
    std::string response, retr, size_cmd;  // FTP: last reply line; "RETR path\r\n", "SIZE path\r\n"
    int64_t seek_offset = 0;
    // FTP: the size SIZE gave. HTTP: the length the last response gave,
    // -1 while unknown (then the server closing the connection is the end).
    int64_t file_size = 0;
    std::string path, http_host;  // HTTP: request target; Host header value
    // HTTP and HTTPS (type 3 both): the URL every request starts from; for
    // https, TLS with http_host over `fd`, and when a proxy is used the
    // "host:port" it is asked to CONNECT to (empty otherwise).
    std::string url;
    int is_https = 0;
    std::string tunnel;
    knet_tls_ptr tls;
};

// True for the names knet_open reads over the network: "ftp://",
// "http://" and "https://" URLs.
bool knet_is_url(std::string_view name);

// Opens a local file, or an "ftp://", "http://" or "https://" URL; mode
// must start with 'r'.
knetFile *knet_open(const char *fn, const char *mode);
// Wraps an open descriptor (the handle takes it over).
knetFile *knet_dopen(int fd, const char *mode);
// Bytes read, 0 at the end, -1 on error. For a remote handle a connection
// that stalls past the time-out or closes before the file's end is an error
// (offset unchanged; the next read asks the server again from there), and
// so is a failed reconnect after a seek.
int64_t knet_read(knetFile *fp, void *buf, int64_t len);
// 0 on success, -1 on failure; whence as for lseek. A remote seek only
// moves `offset` (the next read reconnects there); a position before the
// start is refused (EINVAL), and from the end is FTP only (HTTP: ESPIPE).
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
// knet_seek hand URL handles to these.
knetFile *knet_remote_open(const char *fn, const char *mode);
int64_t knet_remote_read(knetFile *fp, void *buf, int64_t len);
int knet_remote_seek(knetFile *fp, int64_t off, int whence);
