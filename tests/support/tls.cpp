/*
 * Makes throwaway TLS credentials by running the openssl program in a temporary directory. The
 * constructor lays down a config, an empty index and a serial file, then creates a self-signed
 * root. issue() makes a key and a request and has that root sign it. Both go through the private
 * openssl() runner, which throws on a non-zero exit with the program's error output. test_trust()
 * keeps one such CA for the process and exports it through SSL_CERT_FILE.
 */
#include "support/tls.h"

#include <cstdlib>
#include <unistd.h>

#include <stdexcept>

namespace {

const char *const kOpenssl = "/usr/bin/openssl";

// Everything the req and ca commands need, so that the system's
// openssl.cnf plays no part.
std::string config(const std::string &dir) {
    // With unique_subject = no, one CA can sign the same common name repeatedly, for example a
    // valid and an expired localhost.
    return "[ req ]\n"
           "distinguished_name = dn\n"
           "prompt = no\n"
           "[ dn ]\n"
           "CN = unused\n"
           "[ ca_ext ]\n"
           "basicConstraints = critical, CA:TRUE\n"
           "keyUsage = critical, keyCertSign, cRLSign\n"
           "subjectKeyIdentifier = hash\n"
           "[ ca ]\n"
           "default_ca = test_ca\n"
           "[ test_ca ]\n"
           "database = " + dir + "/index.txt\n"
           "new_certs_dir = " + dir + "\n"
           "serial = " + dir + "/serial\n"
           "certificate = " + dir + "/ca.pem\n"
           "private_key = " + dir + "/ca.key\n"
           "default_md = sha256\n"
           "policy = any_name\n"
           "unique_subject = no\n"
           "email_in_dn = no\n"
           "[ any_name ]\n"
           "commonName = supplied\n";
}

bool is_ip(const std::string &name) { return name.find_first_not_of("0123456789.") == std::string::npos; }

}  // namespace

bool have_openssl() { return ::access(kOpenssl, X_OK) == 0; }

TestCa::TestCa(const std::string &name) {
    if (!have_openssl()) throw std::runtime_error("/usr/bin/openssl is missing: install openssl");
    write_file(dir_.file("ca.cnf"), config(dir_.path().string()));
    // The ca command reads its database and serial from disk, so both files must exist before the
    // first issue().
    write_file(dir_.file("index.txt"), "");
    write_file(dir_.file("serial"), "01\n");
    openssl({"req", "-x509", "-extensions", "ca_ext", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", dir_.file("ca.key"), "-out", cert(), "-subj", "/CN=" + name, "-days", "3"});
}

TlsFiles TestCa::issue(const std::vector<std::string> &names, bool expired) {
    // A fresh number per call keeps the files of earlier certificates intact.
    const std::string base = dir_.file("server" + std::to_string(++issued_));
    std::string alt;
    for (const auto &n : names) alt += (alt.empty() ? "" : ", ") + std::string(is_ip(n) ? "IP:" : "DNS:") + n;
    write_file(base + ".ext", "[ server_ext ]\n"
                              "basicConstraints = CA:FALSE\n"
                              "keyUsage = critical, digitalSignature\n"
                              "extendedKeyUsage = serverAuth\n"
                              "authorityKeyIdentifier = keyid\n"
                              "subjectAltName = " + alt + "\n");
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             base + ".key", "-out", base + ".csr", "-subj", "/CN=" + names.at(0)});
    std::vector<std::string> sign = {"ca", "-batch", "-notext", "-in", base + ".csr", "-out", base + ".pem",
                                     "-extfile", base + ".ext", "-extensions", "server_ext"};
    if (expired) sign.insert(sign.end(), {"-startdate", "20200101000000Z", "-enddate", "20200131000000Z"});
    else sign.insert(sign.end(), {"-days", "2"});
    openssl(sign);
    return {base + ".pem", base + ".key", names.at(0)};
}

TlsTrust &test_trust() {
    static TlsTrust trust{TestCa(), {}};
    // The initializer runs once, after trust exists; if it throws, ready stays uninitialized and
    // the next call tries again.
    static const bool ready = [] {
        trust.id = trust.ca.issue({"localhost"});
        ::setenv("SSL_CERT_FILE", trust.ca.cert().c_str(), 1);
        ::unsetenv("https_proxy");
        return true;
    }();
    (void)ready;
    return trust;
}

void TestCa::openssl(std::vector<std::string> args) {
    args.insert(args.begin(), kOpenssl);
    // Index 0 is now the program and 1 the command word, so -config lands right after req or ca.
    args.insert(args.begin() + 2, {"-config", dir_.file("ca.cnf")});
    const RunResult r = run_program(args);
    if (r.status != 0) throw std::runtime_error("openssl " + args[1] + " failed:\n" + r.err);
}
