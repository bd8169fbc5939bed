#include "io/knet_http.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include "io/knet_net.h"
#include "io/knet_reply.h"

namespace {

struct host_port {
    std::string host, port;
};

// "name[:port]" split at its first ':'; an empty or absent port is 80.
host_port split_host(std::string_view s) {
    size_t colon = s.find(':');
    host_port hp{std::string(s.substr(0, colon)), ""};
    if (colon != std::string_view::npos) hp.port = std::string(s.substr(colon + 1));
    if (hp.port.empty()) hp.port = "80";
    return hp;
}

void drop_connection(knetFile *fp) {
    if (fp->fd != -1) ::close(fp->fd);
    fp->fd = -1;
    fp->is_ready = 0;
}

int fail(knetFile *fp) {
    drop_connection(fp);
    return -1;
}

// Collects the response header one byte at a time so that nothing of the
// body is consumed. False when the connection ends or stalls first or the
// header outgrows its cap.
bool read_header(int fd, std::string *h) {
    h->clear();
    while (!khttp_header_complete(*h)) {
        if (h->size() >= KHTTP_MAX_HEADER) {
            std::fprintf(stderr, "[khttp_connect_file] response header longer than %zu bytes.\n", KHTTP_MAX_HEADER);
            return false;
        }
        char c;
        if (my_netread(fd, &c, 1) != 1) {
            // Too short to be a reply at all fails without a word.
            if (h->size() >= 15) std::fprintf(stderr, "[khttp_connect_file] incomplete response header.\n");
            return false;
        }
        h->push_back(c);
    }
    return true;
}

// 206: the server starts where asked; its Content-Range gives the length.
int accept_partial(knetFile *fp, const khttp_reply_t &r) {
    if (r.range_first >= 0 && r.range_first != fp->offset) {
        std::fprintf(stderr, "[khttp_connect_file] the server sent bytes from %" PRId64 " instead of %" PRId64 ".\n",
                     r.range_first, fp->offset);
        return fail(fp);
    }
    if (r.range_total >= 0) fp->file_size = r.range_total;
    else if (r.content_length >= 0) fp->file_size = fp->offset + r.content_length;
    else fp->file_size = -1;
    fp->is_ready = 1;
    return 0;
}

// 200: the server ignored the range and sends the whole file, so the bytes
// before `offset` are dropped here.
int accept_whole(knetFile *fp, const khttp_reply_t &r) {
    fp->file_size = r.content_length;
    bool past_end = fp->file_size >= 0 && fp->offset >= fp->file_size;
    if (fp->offset > 0 && !past_end && knet_net_skip(fp->fd, fp->offset) != 0) {
        std::fprintf(stderr, "[khttp_connect_file] connection lost while skipping to offset %" PRId64 ".\n",
                     fp->offset);
        return fail(fp);
    }
    fp->is_ready = 1;
    return 0;
}

// 416 to an open-ended range means that `offset` is at or past the end,
// when the Content-Range the server gives says so.
int accept_unsatisfiable(knetFile *fp, const khttp_reply_t &r) {
    if (r.range_total < 0 || r.range_total > fp->offset) {
        std::fprintf(stderr, "[khttp_connect_file] fail to open file (HTTP code: %d).\n", r.code);
        return fail(fp);
    }
    fp->file_size = r.range_total;
    fp->is_ready = 1;
    return 0;
}

}  // namespace

knetFile *khttp_parse_url(const char *fn) {
    std::string_view url(fn);
    if (!url.starts_with("http://")) return nullptr;
    std::string_view rest = url.substr(7);
    size_t slash = rest.find('/');
    host_port target = split_host(rest.substr(0, slash));

    auto *fp = new knetFile;
    fp->type = KNF_TYPE_HTTP;
    fp->file_size = -1;
    fp->http_host = target.host;
    const char *proxy = std::getenv("http_proxy");
    if (proxy != nullptr && *proxy != '\0') {
        std::string_view pv(proxy);
        if (pv.starts_with("http://")) pv.remove_prefix(7);
        pv = pv.substr(0, pv.find('/'));  // "http://proxy:3128/" names the same proxy
        host_port hp = split_host(pv);
        fp->host = hp.host;
        fp->port = hp.port;
        fp->path = std::string(url);
    } else {
        fp->host = target.host;
        fp->port = target.port;
        fp->path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
    }
    return fp;
}

int khttp_connect_file(knetFile *fp) {
    drop_connection(fp);
    fp->fd = socket_connect(fp->host.c_str(), fp->port.c_str());
    if (fp->fd == -1) return -1;

    std::string req = "GET " + fp->path + " HTTP/1.0\r\nHost: " + fp->http_host + "\r\n";
    char range[64];
    std::snprintf(range, sizeof range, "Range: bytes=%" PRId64 "-\r\n\r\n", fp->offset);
    req += range;
    if (knet_net_write(fp->fd, req) != 0) {
        std::fprintf(stderr, "[khttp_connect_file] fail to send the request.\n");
        return fail(fp);
    }

    std::string header;
    header.reserve(1024);
    khttp_reply_t reply;
    if (!read_header(fp->fd, &header) || khttp_parse_reply(header, &reply) != 0) return fail(fp);
    switch (reply.code) {
    case 206: return accept_partial(fp, reply);
    case 200: return accept_whole(fp, reply);
    case 416: return accept_unsatisfiable(fp, reply);
    default:
        std::fprintf(stderr, "[khttp_connect_file] fail to open file (HTTP code: %d).\n", reply.code);
        return fail(fp);
    }
}
