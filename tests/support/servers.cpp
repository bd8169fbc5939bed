/*
 * Runs local HTTP, HTTPS and FTP servers as child processes for tests, on loopback ports chosen at
 * run time. Each server class turns a port into a command line, and the shared start code launches
 * it, waits until it is ready, and tries again with another prepared command line if it dies or
 * hangs. Configuration, logs and ready files live in the server's scratch directory. Owning the
 * child through an object means that giving up on an attempt and ending a test stop the process in
 * the same way.
 */
#include "support/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

// Debian's Python modules (http.server is everywhere, pyftpdlib is the
// package) belong to the system interpreter, whatever python3 PATH finds.
const char *const kPython = "/usr/bin/python3";
const char *const kNginx = "/usr/sbin/nginx";

// Serves one data file in a way chosen by the mode, often wrongly on purpose: http-close, for
// example, announces the full length but sends half. Arguments are mode, port, data file and ready
// file, then optionally certificate and key, which turn on TLS for the http modes. The ready file
// is created only after listen, so its presence means connections are accepted. Request lines and
// FTP commands go to standard output and so into the log. An alarm ends the process after 60
// seconds, which also bounds the modes that stall.
const char *const kScript = R"PY(
import os, signal, socket, sys, threading, time

mode, port, data_path, ready_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
LIFETIME = 60
signal.alarm(LIFETIME)
data = open(data_path, 'rb').read()
tls = None
if len(sys.argv) > 6:
    import ssl
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[5], sys.argv[6])

def log(s):
    sys.stdout.write(s + '\n')
    sys.stdout.flush()

def recv_header(c):
    buf = b''
    while b'\r\n\r\n' not in buf:
        d = c.recv(4096)
        if not d:
            break
        buf += d
    return buf

def http(c):
    req = recv_header(c)
    log(req.decode('latin-1').split('\r\n')[0])
    ok = b'HTTP/1.0 200 OK\r\n'
    if mode == 'http-echo':
        c.sendall(ok + b'Content-Length: %d\r\n\r\n' % len(req) + req)
    elif mode in ('http-close', 'http-stall'):
        c.sendall(ok + b'Content-Length: %d\r\n\r\n' % len(data) + data[:len(data) // 2])
        if mode == 'http-stall':
            time.sleep(LIFETIME)
    elif mode in ('http-nolength', 'http-nolength-cut'):
        c.sendall(ok + b'\r\n' + data)
    elif mode == 'http-longheader':
        c.sendall(ok + b'X-Filler: ' + b'a' * 100000 + b'\r\n\r\n')
    elif mode == 'http-silent':
        time.sleep(LIFETIME)
    elif mode == 'http-416':
        c.sendall(b'HTTP/1.0 416 Range Not Satisfiable\r\n\r\n')

def relay(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    finally:
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass

def proxy(c):
    line = recv_header(c).decode('latin-1').split('\r\n')[0]
    log(line)
    if mode == 'connect-refuse':
        c.sendall(b'HTTP/1.1 403 Forbidden\r\n\r\n')
        return
    host, _, port = line.split(' ')[1].rpartition(':')
    up = socket.create_connection((host, int(port)))
    c.sendall(b'HTTP/1.1 200 Connection established\r\n\r\n')
    back = threading.Thread(target=relay, args=(up, c), daemon=True)
    back.start()
    relay(c, up)
    back.join()
    up.close()

def ftp(c):
    if mode == 'ftp-silent':
        time.sleep(LIFETIME)
        return
    if mode == 'ftp-longline':
        c.sendall(b'220 ' + b'x' * 100000 + b'\r\n')
        time.sleep(LIFETIME)
        return
    f = c.makefile('rb')
    def send(*lines):
        c.sendall(b''.join(s.encode() + b'\r\n' for s in lines))
    send('220-welcome', '220-to the scripted server', '220 ready')
    rest, dl = 0, None
    while True:
        line = f.readline()
        if not line:
            break
        cmd, _, arg = line.decode('latin-1').strip().partition(' ')
        cmd = cmd.upper()
        log((cmd + ' ' + arg).strip())
        if cmd == 'USER':
            send('331 anonymous ok')
        elif cmd == 'PASS':
            send('230-hello', '230-more text', '230 logged in')
        elif cmd == 'TYPE':
            send('200 binary')
        elif cmd == 'PASV':
            if dl:
                dl.close()
            dl = socket.socket()
            dl.bind(('127.0.0.1', 0))
            dl.listen(1)
            dl.settimeout(10)
            p = dl.getsockname()[1]
            hi = (p >> 8) + (256 if mode == 'ftp-badpasv' else 0)
            send('227 Entering Passive Mode (127,0,0,1,%d,%d)' % (hi, p & 255))
        elif cmd == 'SIZE':
            send('213 %d' % len(data))
        elif cmd == 'REST':
            if mode == 'ftp-norest':
                send('502 REST not implemented')
            else:
                rest = int(arg)
                send('350 restarting at %d' % rest)
        elif cmd == 'RETR':
            d, _ = dl.accept()
            send('150 opening data connection')
            body = data[rest:]
            rest = 0
            if mode in ('ftp-close', 'ftp-stall'):
                d.sendall(body[:len(body) // 2])
                if mode == 'ftp-stall':
                    time.sleep(LIFETIME)
                d.close()
                send('426 aborted')
            else:
                d.sendall(body)
                d.close()
                send('226 done')
        elif cmd == 'QUIT':
            send('221 bye')
            break
        else:
            send('502 not implemented')

def serve(c):
    try:
        if mode.startswith('ftp'):
            ftp(c)
        elif mode.startswith('connect'):
            proxy(c)
        elif tls:
            c = tls.wrap_socket(c, server_side=True)
            http(c)
            if mode != 'http-nolength-cut':
                c = c.unwrap()
        else:
            http(c)
        c.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    finally:
        c.close()

s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port))
s.listen(16)
open(ready_path, 'w').close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// Checks up front so that a missing program is reported with the package to install, instead of as
// a child that exits with 127 on each attempt.
void require_program(const std::string &program, const char *package) {
    if (::access(program.c_str(), X_OK) != 0)
        throw std::runtime_error(program + " is missing: install " + package +
                                 " (sh scripts/install-deps.sh test)");
}

// Binds with port 0, which lets the kernel choose, and reads the choice back with getsockname. The
// socket is closed before returning, so another process may take the port before the server binds
// it; this is why start() prepares several attempts.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd == -1 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd != -1) ::close(fd);
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    ::close(fd);
    // The address holds the port in network byte order.
    return ntohs(a.sin_port);
}

// Shows only that something listens on the port, not which process it is.
bool accepts_connections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd != -1 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd != -1) ::close(fd);
    return ok;
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string> &argv, const std::string &log_path) {
    // Everything the child needs is prepared before fork.
    std::vector<char *> args;
    // The pointers refer to the caller's strings, which stay alive in the child's copy of memory
    // until execv replaces it.
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Taken before the fork, so the child can tell whether its parent is still the process that
    // started it.
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A server must not outlive a test process that crashed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the prctl call, no death signal would ever arrive. The child
        // has been given a new parent by then, so the ids differ and it leaves.
        if (::getppid() != parent) ::_exit(127);
        int in = ::open("/dev/null", O_RDONLY);
        // Append mode lets standard output, standard error, later attempts and a server's own log
        // writes share one file without overwriting each other.
        int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Nothing can be thrown to the parent from here; it sees the exit through running().
        if (in == -1 || out == -1) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

// Asks the server to stop, waits up to 200 * 10 ms = 2 seconds, then kills it. Both paths wait for
// the child, so no zombie is left behind. Nothing happens when running() has already collected it.
ServerProcess::~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

// Not just a query: it collects a child that has exited.
bool ServerProcess::running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // Once collected, the process id may be given to another process, so it is forgotten and
        // the destructor will not signal it.
        pid_ = -1;
        return false;
    }
    return true;
}

TestServer::~TestServer() = default;

std::string TestServer::url(const std::string &name) const {
    return scheme_ + "://" + host_ + ":" + std::to_string(port_) + "/" + name;
}

// Read afresh on each call, so it shows what has been logged so far, including output of failed
// attempts.
std::string TestServer::log() const { return read_file(work_.file("server.log")); }

// Prepares three ports with their command lines before anything is launched. `argv_for` therefore
// runs once per port, even for attempts never used, and any file it writes needs a name of its own
// for each port.
template <class F> void TestServer::start(const std::string &program, F argv_for, const std::string &ready_file) {
    std::vector<std::vector<std::string>> argvs;
    std::vector<int> ports;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ports.push_back(free_port());
        argvs.push_back(argv_for(ports.back()));
    }
    start_with(program, argvs, ports, ready_file);
}

// Tries the command lines in order, allowing each up to 10 seconds to become ready, and returns
// with the first that does. `argvs` and `ports` are parallel: entry i of one belongs to entry i of
// the other.
void TestServer::start_with(const std::string &program, const std::vector<std::vector<std::string>> &argvs,
                            const std::vector<int> &ports, const std::string &ready_file) {
    using clock = std::chrono::steady_clock;
    for (size_t i = 0; i < argvs.size(); ++i) {
        // A ready file left by an earlier attempt would make the new process look ready before it
        // has bound its port.
        if (!ready_file.empty()) ::unlink(ready_file.c_str());
        proc_ = std::make_unique<ServerProcess>(argvs[i], work_.file("server.log"));
        auto deadline = clock::now() + std::chrono::seconds(10);
        // Checking the process first ends the wait as soon as it dies, for example because its
        // port is taken, instead of using up the full 10 seconds.
        while (proc_->running() && clock::now() < deadline) {
            // Without a ready file, a successful connection is the only sign of readiness.
            bool ready = ready_file.empty() ? accepts_connections(ports[i]) : ::access(ready_file.c_str(), F_OK) == 0;
            if (ready) {
                // Set only on success, so url() names the port of the attempt that is serving.
                port_ = ports[i];
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        proc_.reset();  // died (the port was taken meanwhile?) or hung: try another port
    }
    // The log is included because the scratch directory holding it goes away with the object.
    throw std::runtime_error(program + " did not start; its log:\n" + log());
}

NginxServer::NginxServer(const std::filesystem::path &root, const NginxOptions &options)
    : TestServer(options.tls ? "https" : "http") {
    require_program(kNginx, "nginx-light");
    const std::string dir = work().path().string();
    std::string tls;
    if (options.tls) {
        // URLs must use the name the certificate was issued for, or a client that checks names
        // would refuse the connection.
        set_host(options.tls->host);
        tls = "    ssl_certificate " + options.tls->cert + ";\n"
              "    ssl_certificate_key " + options.tls->key + ";\n"
              "    ssl_protocols TLSv1.2 TLSv1.3;\n";
    }
    // Writes one configuration per port, since the port is part of the file. The lambda runs
    // inside start(), so capturing locals by reference is enough.
    start(kNginx, [&](int port) {
        std::string conf = work().file("nginx-" + std::to_string(port) + ".conf");
        // Running in the foreground without a master process keeps the forked child itself as the
        // server, so its process id is the one to watch and stop. Pid file, logs and temporary
        // paths all point into the scratch directory, away from system locations that may not be
        // writable. The extra text lands inside the server block, ahead of the catch-all location.
        write_file(conf, "daemon off;\n"
                         "master_process off;\n"
                         "worker_processes 1;\n"
                         "pid " + dir + "/nginx.pid;\n"
                         "error_log " + dir + "/server.log info;\n"
                         "events { worker_connections 64; }\n"
                         "http {\n"
                         "  access_log " + dir + "/server.log;\n"
                         "  client_body_temp_path " + dir + "/client_body;\n"
                         "  proxy_temp_path " + dir + "/proxy;\n"
                         "  fastcgi_temp_path " + dir + "/fastcgi;\n"
                         "  uwsgi_temp_path " + dir + "/uwsgi;\n"
                         "  scgi_temp_path " + dir + "/scgi;\n"
                         "  default_type application/octet-stream;\n"
                         "  server {\n"
                         "    listen 127.0.0.1:" + std::to_string(port) + (options.tls ? " ssl" : "") + ";\n" +
                         tls +
                         "    root " + root.string() + ";\n" +
                         options.extra +
                         "    location / { }\n"
                         "  }\n"
                         "}\n");
        // The -e option names the log for messages issued before the configuration is read, so a
        // bad configuration also shows up in log().
        return std::vector<std::string>{kNginx, "-p", dir, "-e", dir + "/server.log", "-c", conf};
    }, dir + "/nginx.pid");  // written once the port is bound: a connection alone may reach another test's server
}

PythonHttpServer::PythonHttpServer(const std::filesystem::path &root) : TestServer("http") {
    require_program(kPython, "python3");
    // No ready file is given, so readiness is judged by connecting. The -u option turns off output
    // buffering, so that request lines reach the log at once.
    start(kPython, [&](int port) {
        return std::vector<std::string>{kPython, "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                        "--directory", root.string(), std::to_string(port)};
    });
}

FtpServer::FtpServer(const std::filesystem::path &root) : TestServer("ftp") {
    require_program(kPython, "python3");
    // Tried with the same interpreter that will run the server. Without this check a missing
    // module would show up only as three failed starts.
    if (run_program({kPython, "-c", "import pyftpdlib"}).status != 0)
        throw std::runtime_error("pyftpdlib is missing for /usr/bin/python3: install python3-pyftpdlib "
                                 "(sh scripts/install-deps.sh test)");
    start(kPython, [&](int port) {
        return std::vector<std::string>{kPython, "-u", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                                        std::to_string(port), "-d", root.string()};
    });
}

// Modes that begin with "ftp" get an ftp URL even if TLS files are passed; the others, including
// the connect proxies, get https or http depending on those files.
ScriptedServer::ScriptedServer(const std::string &mode, const std::filesystem::path &data_file, const TlsFiles *tls)
    : TestServer(mode.starts_with("ftp") ? "ftp" : tls ? "https" : "http") {
    require_program(kPython, "python3");
    const std::string script = work().file("server.py");
    // The script has to be on disk before start() launches the interpreter with its path.
    write_file(script, kScript);
    if (tls) set_host(tls->host);
    start(
        kPython,
        [&](int port) {
            // The order must match how the script reads sys.argv, where the script path is entry 0
            // and the ready file entry 4.
            std::vector<std::string> argv{kPython, "-u", script, mode, std::to_string(port), data_file.string(),
                                          work().file("ready")};
            // Certificate and key raise the script's argument count from 5 to 7, and it turns on
            // TLS when the count is above 6.
            if (tls) argv.insert(argv.end(), {tls->cert, tls->key});
            return argv;
        },
        work().file("ready"));
}
