#include "io/knet_http.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "io/knet_net.h"
#include "io/knet_reply.h"
#include "io/knet_tls.h"

namespace {

struct host_port {
    std::string host, port;
};

// "name[:port]" split at its first ':'; an empty or absent port is the
// scheme's own.
host_port split_host(std::string_view s, const char *default_port) {
    size_t colon = s.find(':');
    host_port hp{std::string(s.substr(0, colon)), ""};
    if (colon != std::string_view::npos) hp.port = std::string(s.substr(colon + 1));
    if (hp.port.empty()) hp.port = default_port;
    return hp;
}

int fail(knetFile *fp) {
    knet_disconnect(fp);
    return -1;
}

// Collects the response header one byte at a time so that nothing of the
// body is consumed. False when the connection ends or stalls first or the
// header outgrows its cap.
bool read_header(knet_conn c, std::string *h) {
    h->clear();
    while (!khttp_header_complete(*h)) {
        if (h->size() >= KHTTP_MAX_HEADER) {
            std::fprintf(stderr, "[khttp_connect_file] response header longer than %zu bytes.\n", KHTTP_MAX_HEADER);
            return false;
        }
        char byte;
        if (my_netread(c, &byte, 1) != 1) {
            // Too short to be a reply at all fails without a word.
            if (h->size() >= 15) std::fprintf(stderr, "[khttp_connect_file] incomplete response header.\n");
            return false;
        }
        h->push_back(byte);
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
    if (fp->offset > 0 && !past_end && knet_net_skip(knet_data_conn(fp), fp->offset) != 0) {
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

// Asks the proxy for a tunnel to the server; TLS then runs through it.
int open_tunnel(knetFile *fp) {
    const std::string req = "CONNECT " + fp->tunnel + " HTTP/1.1\r\nHost: " + fp->tunnel + "\r\n\r\n";
    if (knet_net_write(knet_data_conn(fp), req) != 0) {
        std::fprintf(stderr, "[khttp_connect_file] fail to send the request.\n");
        return -1;
    }
    std::string header;
    khttp_reply_t reply;
    if (!read_header(knet_data_conn(fp), &header) || khttp_parse_reply(header, &reply) != 0) return -1;
    if (reply.code / 100 != 2) {
        std::fprintf(stderr, "[khttp_connect_file] the proxy refused a tunnel to %s (HTTP code: %d).\n",
                     fp->tunnel.c_str(), reply.code);
        return -1;
    }
    return 0;
}

// The connection a request goes over: to the server or the proxy, through
// the tunnel if there is one, under TLS for https.
int open_connection(knetFile *fp) {
    fp->fd = socket_connect(fp->host.c_str(), fp->port.c_str());
    if (fp->fd == -1) return -1;
    if (!fp->tunnel.empty() && open_tunnel(fp) != 0) return -1;
    if (fp->is_https) {
        fp->tls = knet_tls_connect(fp->fd, fp->http_host);
        if (!fp->tls) return -1;
    }
    return 0;
}

// The final response of a request: the data from `offset` on, or a failure.
int accept(knetFile *fp, const khttp_reply_t &reply) {
    switch (reply.code) {
    case 206: return accept_partial(fp, reply);
    case 200: return accept_whole(fp, reply);
    case 416: return accept_unsatisfiable(fp, reply);
    default:
        std::fprintf(stderr, "[khttp_connect_file] fail to open file (HTTP code: %d).\n", reply.code);
        return fail(fp);
    }
}

// One request to the URL the handle's fields name, up to its response header.
int request(knetFile *fp, khttp_reply_t *reply) {
    if (open_connection(fp) != 0) return -1;
    std::string req = "GET " + fp->path + " HTTP/1.0\r\nHost: " + fp->http_host + "\r\n";
    char range[64];
    std::snprintf(range, sizeof range, "Range: bytes=%" PRId64 "-\r\n\r\n", fp->offset);
    req += range;
    if (knet_net_write(knet_data_conn(fp), req) != 0) {
        std::fprintf(stderr, "[khttp_connect_file] fail to send the request.\n");
        return -1;
    }
    std::string header;
    header.reserve(1024);
    if (!read_header(knet_data_conn(fp), &header) || khttp_parse_reply(header, reply) != 0) return -1;
    return 0;
}

// A Location as it may be printed: control bytes shown as '?'.
std::string printable(std::string_view s) {
    std::string out(s.substr(0, 200));
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// The redirects that one request meets. Each is followed from where the
// last one led, up to KHTTP_MAX_REDIRECTS, never back to a URL already
// visited and never from https to http. Where every redirect so far was
// permanent (301, 308), later requests may start at its target.
class redirect_chain {
public:
    explicit redirect_chain(const std::string &start) : seen_{start}, restart_(start) {}

    const std::string &current() const { return seen_.back(); }
    const std::string &restart() const { return restart_; }

    // Moves on to the target of the redirect `reply`; false after a
    // message when it must not be followed.
    bool follow(const khttp_reply_t &reply) {
        std::string next;
        if (khttp_resolve_location(current(), reply.location, &next) != 0) {
            if (reply.location.empty())
                std::fprintf(stderr, "[khttp_connect_file] redirect (HTTP code: %d) without a Location.\n", reply.code);
            else
                std::fprintf(stderr, "[khttp_connect_file] cannot follow the redirect (HTTP code: %d) to \"%s\".\n",
                             reply.code, printable(reply.location).c_str());
            return false;
        }
        if (current().starts_with("https:") && next.starts_with("http:")) {
            std::fprintf(stderr, "[khttp_connect_file] refusing the redirect from https to http: %s\n", next.c_str());
            return false;
        }
        if (seen_.size() > KHTTP_MAX_REDIRECTS) {
            std::fprintf(stderr, "[khttp_connect_file] more than %d redirects; the next to %s\n", KHTTP_MAX_REDIRECTS,
                         next.c_str());
            return false;
        }
        for (const std::string &u : seen_) {
            if (u == next) {
                std::fprintf(stderr, "[khttp_connect_file] redirect loop at %s\n", next.c_str());
                return false;
            }
        }
        permanent_ = permanent_ && (reply.code == 301 || reply.code == 308);
        if (permanent_) restart_ = next;
        seen_.push_back(std::move(next));
        return true;
    }

private:
    std::vector<std::string> seen_;
    std::string restart_;
    bool permanent_ = true;
};

}  // namespace

knetFile *khttp_parse_url(const char *fn) {
    auto *fp = new knetFile;
    fp->type = KNF_TYPE_HTTP;
    fp->file_size = -1;
    if (khttp_set_url(fp, fn) != 0) {
        delete fp;
        return nullptr;
    }
    fp->url = fn;
    return fp;
}

int khttp_set_url(knetFile *fp, std::string_view url) {
    const bool https = url.starts_with("https://");
    if (!https && !url.starts_with("http://")) return -1;
    std::string_view rest = url.substr(https ? 8 : 7);
    size_t slash = rest.find('/');
    host_port target = split_host(rest.substr(0, slash), https ? "443" : "80");
    std::string path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));

    const char *proxy_var = https ? "https_proxy" : "http_proxy";
    const char *proxy = std::getenv(proxy_var);
    fp->is_https = https;
    fp->http_host = target.host;
    fp->tunnel.clear();
    if (proxy == nullptr || *proxy == '\0') {
        fp->host = target.host;
        fp->port = target.port;
        fp->path = path;
        return 0;
    }
    std::string_view pv(proxy);
    if (pv.starts_with("https://")) {
        std::fprintf(stderr, "[khttp_parse_url] a proxy reached over https is not supported (%s=%s).\n", proxy_var,
                     proxy);
        return -1;
    }
    if (pv.starts_with("http://")) pv.remove_prefix(7);
    pv = pv.substr(0, pv.find('/'));  // "http://proxy:3128/" names the same proxy
    host_port hp = split_host(pv, "80");
    fp->host = hp.host;
    fp->port = hp.port;
    if (https) {
        fp->tunnel = target.host + ":" + target.port;
        fp->path = path;
    } else {
        fp->path = std::string(url);
    }
    return 0;
}

int khttp_connect_file(knetFile *fp) {
    knet_disconnect(fp);
    if (khttp_set_url(fp, fp->url) != 0) return fail(fp);
    redirect_chain chain(fp->url);
    khttp_reply_t reply;
    for (;;) {
        if (request(fp, &reply) != 0) return fail(fp);
        if (!khttp_is_redirect(reply.code)) break;
        knet_disconnect(fp);
        if (!chain.follow(reply) || khttp_set_url(fp, chain.current()) != 0) return fail(fp);
    }
    if (accept(fp, reply) != 0) return -1;
    fp->url = chain.restart();
    return 0;
}
