#include "io/knet_ftp.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "io/knet_net.h"
#include "io/knet_reply.h"

namespace {

void close_fd(int *fd) {
    if (*fd != -1) ::close(*fd);
    *fd = -1;
}

// Keeps the capacity bookkeeping of the reply buffer: 256 bytes first,
// doubled until the line fits.
void store_response(knetFile *ftp, const std::string &line) {
    if (ftp->max_response == 0) ftp->max_response = 256;
    while (static_cast<size_t>(ftp->max_response) <= line.size()) ftp->max_response *= 2;
    ftp->response = line;
}

// The data connection goes to the host the control connection reached: a
// PASV reply can name any address, and only its port is trusted.
int connect_data(knetFile *ftp) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(ftp->ctrl_fd, reinterpret_cast<sockaddr *>(&peer), &len) == -1) {
        std::perror("getpeername");
        return -1;
    }
    auto port = htons(static_cast<uint16_t>(ftp->pasv_port));
    if (peer.ss_family == AF_INET) reinterpret_cast<sockaddr_in *>(&peer)->sin_port = port;
    else if (peer.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_port = port;
    else return -1;
    return socket_connect_addr(reinterpret_cast<sockaddr *>(&peer), len);
}

int send_pasv(knetFile *ftp) {
    ftp->pasv_port = 0;
    if (kftp_send_cmd(ftp, "PASV\r\n", 1) < 0) return -1;
    if (kftp_parse_pasv(ftp->response, ftp->pasv_ip, &ftp->pasv_port) != 0) ftp->pasv_port = 0;
    return 0;
}

int send_size(knetFile *ftp) {
    int64_t size = 0;
    if (kftp_send_cmd(ftp, ftp->size_cmd.c_str(), 1) < 0 || kftp_parse_size(ftp->response, &size) != 0) {
        std::fprintf(stderr, "[kftp_connect_file] %s\n", ftp->response.c_str());
        return -1;
    }
    ftp->file_size = size;
    return 0;
}

// True when the server agreed to start the transfer at `offset`.
bool send_rest(knetFile *ftp) {
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "REST %" PRId64 "\r\n", ftp->offset);
    return kftp_send_cmd(ftp, cmd, 1) == 350;
}

}  // namespace

knetFile *kftp_parse_url(const char *fn, const char *mode) {
    std::string_view url(fn);
    if (!url.starts_with("ftp://")) return nullptr;
    std::string_view rest = url.substr(6);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return nullptr;
    std::string_view hostport = rest.substr(0, slash);
    size_t colon = hostport.find(':');

    auto *ftp = new knetFile;
    ftp->type = KNF_TYPE_FTP;
    ftp->host = std::string(hostport.substr(0, colon));
    ftp->port = colon == std::string_view::npos ? std::string() : std::string(hostport.substr(colon + 1));
    if (ftp->port.empty()) ftp->port = "21";
    ftp->path = std::string(rest.substr(slash));
    ftp->retr = "RETR " + ftp->path + "\r\n";
    ftp->size_cmd = "SIZE " + ftp->path + "\r\n";
    ftp->no_reconnect = (mode != nullptr && std::strchr(mode, 'c') != nullptr) ? 1 : 0;
    return ftp;
}

int kftp_get_response(knetFile *ftp) {
    if (socket_wait(ftp->ctrl_fd, 1) <= 0) return 0;
    kftp_reply_scanner sc;
    int code = -1;
    for (;;) {
        char c;
        knet_read_end end;
        if (my_netread(ftp->ctrl_fd, &c, 1, &end) != 1) {
            code = end == knet_read_end::closed ? sc.code_at_eof() : -1;
            break;
        }
        auto st = sc.feed(c);
        if (st == kftp_reply_scanner::overlong) {
            std::fprintf(stderr, "[kftp_get_response] reply longer than %zu bytes.\n", KFTP_MAX_LINE);
            sc.line.clear();
            break;
        }
        if (st == kftp_reply_scanner::done) {
            code = sc.code();
            break;
        }
    }
    store_response(ftp, sc.line);
    return code;
}

int kftp_send_cmd(knetFile *ftp, const char *cmd, int is_get) {
    if (socket_wait(ftp->ctrl_fd, 0) <= 0) return -1;
    if (knet_net_write(ftp->ctrl_fd, cmd) != 0) return -1;
    return is_get ? kftp_get_response(ftp) : 0;
}

int kftp_connect(knetFile *ftp) {
    ftp->ctrl_fd = socket_connect(ftp->host.c_str(), ftp->port.c_str());
    if (ftp->ctrl_fd == -1) return -1;
    // The replies are not judged (a refused login shows at SIZE or RETR),
    // but a server that does not answer at all ends the login here.
    bool answered = kftp_get_response(ftp) > 0;
    for (const char *cmd : {"USER anonymous\r\n", "PASS anon@\r\n", "TYPE I\r\n"})
        answered = answered && kftp_send_cmd(ftp, cmd, 1) > 0;
    if (!answered) {
        std::fprintf(stderr, "[kftp_connect] no reply from the FTP server.\n");
        close_fd(&ftp->ctrl_fd);
        return -1;
    }
    return 0;
}

int kftp_reconnect(knetFile *ftp) {
    close_fd(&ftp->ctrl_fd);
    knet_disconnect(ftp);
    return kftp_connect(ftp);
}

int kftp_connect_file(knetFile *ftp) {
    if (ftp->fd != -1) {
        knet_disconnect(ftp);
        if (ftp->no_reconnect) kftp_get_response(ftp);  // the end of the aborted transfer
    }
    ftp->is_ready = 0;
    if (send_pasv(ftp) != 0 || send_size(ftp) != 0) return -1;
    bool restarted = ftp->offset >= 0 && send_rest(ftp);
    if (ftp->pasv_port == 0) {
        std::fprintf(stderr, "[kftp_pasv_connect] kftp_pasv_prep() is not called before hand.\n");
        return -1;
    }
    if (kftp_send_cmd(ftp, ftp->retr.c_str(), 0) != 0) return -1;
    ftp->fd = connect_data(ftp);
    if (ftp->fd == -1) return -1;
    int code = kftp_get_response(ftp);
    // 125 is what a server says when the data connection beat RETR to it.
    if (code != 150 && code != 125) {
        std::fprintf(stderr, "[kftp_connect_file] %s\n", ftp->response.c_str());
        knet_disconnect(ftp);
        return -1;
    }
    // A server that cannot restart sends from the start; drop up to offset.
    if (!restarted && ftp->offset > 0 && ftp->offset < ftp->file_size && knet_net_skip(ftp->fd, ftp->offset) != 0) {
        std::fprintf(stderr, "[kftp_connect_file] connection lost while skipping to offset %" PRId64 ".\n",
                     ftp->offset);
        knet_disconnect(ftp);
        return -1;
    }
    ftp->is_ready = 1;
    return 0;
}
