// alnkit on https:// inputs whose certificate cannot be trusted: every
// such input is refused with the host and the reason, status 1, and
// nothing is read from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bam/bam.h"
#include "support/bam_fixture.h"
#include "support/run.h"
#include "support/servers.h"
#include "support/tls.h"

namespace {

class HttpsTrust : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_OPENSSL();
        std::vector<bam1Ptr> recs;
        recs.push_back(make_bam("a", 0, 0, 10, 30, "4M", -1, -1, 0, "ACGT", "IIII"));
        ASSERT_TRUE(write_bam(docs_.file("x.bam"), {{"chr1", 1000}}, "", recs));
        // Points at an object that test_trust() hands out by reference; the fixture does not own
        // it.
        trust_ = &test_trust();
    }
    // Runs `view` on x.bam at https://host:port/ of a server with this certificate.
    RunResult view_with(const TlsFiles &id, const std::string &host) {
        // Has to stay in scope until run_alnkit has returned, as the URL uses its port.
        NginxServer server(docs_.path(), NginxOptions{&id, ""});
        return run_alnkit({"view", "https://" + host + ":" + std::to_string(server.port()) + "/x.bam"});
    }

    TempDir docs_;
    TlsTrust *trust_ = nullptr;
};

TEST_F(HttpsTrust, UnverifiableServersAreRefused) {
    // A second authority, separate from trust_->ca, so what it issues has the right name but no
    // known issuer.
    TestCa stranger("stranger CA");
    struct Case {
        const char *what;
        TlsFiles id;
        std::string host, reason;
    } cases[] = {
        {"a certificate for another name", trust_->ca.issue({"elsewhere.test"}), "localhost", "hostname mismatch"},
        {"an expired certificate", trust_->ca.issue({"localhost"}, true), "localhost", "certificate has expired"},
        {"an untrusted CA", stranger.issue({"localhost"}), "localhost", "unable to get local issuer certificate"},
        {"an address the certificate does not carry", trust_->id, "127.0.0.1", "IP address mismatch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = view_with(c.id, c.host);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("[knet_tls_connect] TLS connection to " + c.host +
                             " failed: certificate verification failed: " + c.reason + ".\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(HttpsTrust, NumericAddressInTheCertificateIsAccepted) {
    const RunResult r = view_with(trust_->ca.issue({"127.0.0.1"}), "127.0.0.1");
    EXPECT_EQ(r.status, 0) << r.err;
    // Position 10 counts from 0 and is printed as 11, since SAM counts from 1.
    EXPECT_EQ(r.out, "a\t0\tchr1\t11\t30\t4M\t*\t0\t0\tACGT\tIIII\n");
}

}  // namespace
