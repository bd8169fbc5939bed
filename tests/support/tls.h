// Certificates for HTTPS tests, made at test time with the openssl program
// in a temporary directory, so that no key or certificate is ever kept in
// the tree.
//
//   TestCa ca;                                   // throws when openssl fails
//   TlsFiles id = ca.issue({"localhost"});       // key and certificate
//   ScopedEnv trust("SSL_CERT_FILE", ca.cert()); // clients trust the CA
//   NginxServer https(docs.path(), {&id});
//
// or, for the common case, HttpsServer with the process's own CA.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/run.h"
#include "support/servers.h"

// True when the openssl program is there (scripts/install-deps.sh test
// installs it); the tests that need a certificate skip without it.
bool have_openssl();
#define SKIP_WITHOUT_OPENSSL() \
    if (!have_openssl()) GTEST_SKIP() << "/usr/bin/openssl is missing: install openssl (sh scripts/install-deps.sh test)"

// A certificate authority of its own.
class TestCa {
public:
    explicit TestCa(const std::string &name = "alnkit test CA");
    // The CA's certificate (a PEM file), to trust it.
    std::string cert() const { return dir_.file("ca.pem"); }
    // A key and a certificate for `names` (DNS names or IP addresses; the
    // first is the URL host), valid from now for two days, or, `expired`,
    // only in January 2020.
    TlsFiles issue(const std::vector<std::string> &names, bool expired = false);

private:
    void openssl(std::vector<std::string> args);
    TempDir dir_;
    int issued_ = 0;
};

// The CA of this test process and its certificate for localhost, made at
// the first call. From then on SSL_CERT_FILE names the CA and https_proxy
// is unset, for this process and the programs it starts (a test that
// changes them restores them).
struct TlsTrust {
    TestCa ca;
    TlsFiles id;
};
TlsTrust &test_trust();

// nginx over TLS on 127.0.0.1 with test_trust()'s certificate, trusted as
// "localhost"; `extra` adds directives to its server block.
class HttpsServer : public NginxServer {
public:
    explicit HttpsServer(const std::filesystem::path &root, const std::string &extra = "")
        : NginxServer(root, NginxOptions{&test_trust().id, extra}) {}
};
