// Real servers for tests of remote access, started on 127.0.0.1 on a free
// port and stopped when the object dies (also when the test fails or the
// test process itself dies). Each constructor throws std::runtime_error
// with the reason when its server cannot be started, notably when the
// program is not installed (`sh scripts/install-deps.sh test` installs
// them), so a missing server fails the test instead of skipping it.
//
//   TempDir docs;                        // files to serve
//   write_file(docs.file("a.bam"), ...);
//   NginxServer http(docs.path());       // or PythonHttpServer, FtpServer
//   knet_open(http.url("a.bam").c_str(), "r");
//
// HTTPS servers need a certificate: support/tls.h makes one at test time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

#include "support/run.h"

// A child process that is sent SIGTERM (then SIGKILL) when the object dies.
class ServerProcess {
public:
    // Starts argv[0] (an absolute path) with stdout and stderr to `log_path`.
    ServerProcess(const std::vector<std::string> &argv, const std::string &log_path);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;
    bool running();

private:
    pid_t pid_ = -1;
};

// A server's certificate and key (PEM files), and the host name to put in
// its URLs, which the certificate names.
struct TlsFiles {
    std::string cert, key, host;
};

class TestServer {
public:
    virtual ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    int port() const { return port_; }
    // "<scheme>://<host>:<port>/<name>"; the host is 127.0.0.1, or for a
    // TLS server the name its certificate carries.
    std::string url(const std::string &name) const;
    // Everything the server has printed so far (its log).
    std::string log() const;

protected:
    explicit TestServer(std::string scheme) : scheme_(std::move(scheme)) {}
    // Tries a few free ports: `argv_for(port)` gives the command line for
    // one. `ready_file`, if not empty, is a file the server creates once it
    // listens; otherwise readiness is a successful connect to the port.
    template <class F> void start(const std::string &program, F argv_for, const std::string &ready_file = "");
    const TempDir &work() const { return work_; }
    void set_host(std::string host) { host_ = std::move(host); }

private:
    void start_with(const std::string &program, const std::vector<std::vector<std::string>> &argvs,
                    const std::vector<int> &ports, const std::string &ready_file);

    std::string scheme_;
    std::string host_ = "127.0.0.1";
    TempDir work_;  // configuration, logs, pid file
    int port_ = 0;
    std::unique_ptr<ServerProcess> proc_;
};

struct NginxOptions {
    const TlsFiles *tls = nullptr;  // serve HTTPS with this certificate
    std::string extra;              // more directives for the server block
};

// HTTP (or HTTPS) that honours Range (answers 206).
class NginxServer : public TestServer {
public:
    explicit NginxServer(const std::filesystem::path &root, const NginxOptions &options = {});
};

// HTTP that ignores Range and always sends the whole file with 200.
class PythonHttpServer : public TestServer {
public:
    explicit PythonHttpServer(const std::filesystem::path &root);
};

// Anonymous, read-only FTP in passive mode.
class FtpServer : public TestServer {
public:
    explicit FtpServer(const std::filesystem::path &root);
};

// A scripted server that misbehaves on purpose; it serves the bytes of
// `data_file` at every path and exits by itself after a minute at most.
// HTTP modes (scheme http):
//   http-echo        200 whose body is the request header received
//   http-close       200 with the full Content-Length, half the data, close
//   http-stall       200 with the full Content-Length, half the data, silence
//   http-nolength    200 without Content-Length, all the data, close
//   http-longheader  a response header far beyond any sane size
//   http-silent      accepts and never answers
//   http-416         416 without Content-Range
//   http-nolength-cut  as http-nolength, but over TLS the connection
//                    closes without close_notify
// With `tls` given, the HTTP modes speak HTTPS with that certificate (and
// end with close_notify unless said otherwise).
// Proxy modes (scheme http; the request line is logged):
//   connect-proxy    answers CONNECT host:port with 200 and relays bytes
//   connect-refuse   answers CONNECT with 403
// FTP modes (scheme ftp; every reply to the login is a multi-line reply,
// and every command is logged as a line "CMD arg"):
//   ftp              a correct server
//   ftp-norest       REST is refused (502); RETR always sends from the start
//   ftp-badpasv      PASV names the real port with an out-of-range byte
//                    ((port >> 8) + 256, port & 255)
//   ftp-close        RETR sends half the data and closes the data connection
//   ftp-stall        RETR sends half the data and then nothing
//   ftp-longline     the greeting is one line of 100000 bytes
//   ftp-silent       accepts and never greets
class ScriptedServer : public TestServer {
public:
    ScriptedServer(const std::string &mode, const std::filesystem::path &data_file, const TlsFiles *tls = nullptr);
};
