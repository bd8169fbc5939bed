// The remote kinds of knetFile: FTP, and HTTP with or without TLS. A seek
// only moves `offset`; the next read re-issues the request from there. A
// read that cannot deliver the bytes the server promised (a stall, an early
// close, a failed reconnect) is an error, never a silent end of file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "io/knet_ftp.h"
#include "io/knet_http.h"
#include "io/knet_net.h"
#include "io/knetfile.h"

namespace {

knetFile *open_ftp(const char *fn, const char *mode) {
    knetFile *fp = kftp_parse_url(fn, mode);
    if (fp == nullptr) {
        std::fprintf(stderr, "[kftp_parse_url] not an FTP URL with a path: %s\n", fn);
        return nullptr;
    }
    if (kftp_connect(fp) == -1) {
        knet_close(fp);
        return nullptr;
    }
    kftp_connect_file(fp);
    return fp;
}

knetFile *open_http(const char *fn) {
    knetFile *fp = khttp_parse_url(fn);
    if (fp != nullptr) khttp_connect_file(fp);
    return fp;
}

int restart_transfer(knetFile *fp) {
    if (fp->type == KNF_TYPE_HTTP) return khttp_connect_file(fp);
    if (!fp->no_reconnect && kftp_reconnect(fp) != 0) return -1;
    return kftp_connect_file(fp);
}

const char *why_stopped(knet_read_end end) {
    switch (end) {
    case knet_read_end::closed: return "connection closed before the end of the file";
    case knet_read_end::truncated: return "TLS connection closed without close_notify";
    case knet_read_end::timeout: return "connection timed out";
    default: return "connection failed";
    }
}

bool at_end(const knetFile *fp) { return fp->file_size >= 0 && fp->offset >= fp->file_size; }

}  // namespace

knetFile *knet_remote_open(const char *fn, const char *mode) {
    std::string_view name(fn);
    if (name.starts_with("ftp://")) return open_ftp(fn, mode);
    return open_http(fn);
}

int64_t knet_remote_read(knetFile *fp, void *buf, int64_t len) {
    // An HTTP handle learns the length from each response; until the first
    // one, file_size is -1 (unknown). An FTP handle has it from SIZE.
    if (!fp->is_ready && (fp->type == KNF_TYPE_HTTP || !at_end(fp))) {
        if (restart_transfer(fp) != 0) {
            knet_disconnect(fp);
            return -1;
        }
    }
    if (at_end(fp)) return 0;
    if (fp->file_size >= 0) len = std::min(len, fp->file_size - fp->offset);
    knet_read_end end;
    int64_t n = my_netread(knet_data_conn(fp), buf, len, &end);
    if (end == knet_read_end::closed && fp->file_size < 0) {
        fp->file_size = fp->offset + n;  // no length was given: the close is the end
    } else if (end != knet_read_end::complete) {
        std::fprintf(stderr, "[knet_read] %s at offset %lld.\n", why_stopped(end),
                     static_cast<long long>(fp->offset + n));
        // The position stays where the caller's data stopped; a later read
        // asks the server again from there.
        knet_disconnect(fp);
        return -1;
    }
    fp->offset += n;
    return n;
}

int knet_remote_seek(knetFile *fp, int64_t off, int whence) {
    int64_t to = fp->offset;
    if (whence == SEEK_SET) {
        to = off;
    } else if (whence == SEEK_CUR) {
        to = fp->offset + off;
    } else if (whence == SEEK_END) {
        if (fp->type == KNF_TYPE_HTTP) {
            std::fprintf(stderr, "[knet_seek] SEEK_END is not supported for HTTP. Offset is unchanged.\n");
            errno = ESPIPE;
            return -1;
        }
        to = fp->file_size + off;
    }
    if (to < 0) {
        errno = EINVAL;
        return -1;
    }
    fp->offset = to;
    fp->is_ready = 0;
    return 0;
}
