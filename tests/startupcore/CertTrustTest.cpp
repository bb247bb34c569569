/*
 * Checks VerifyServerChain against certificates made with openssl for this run. The suite setup
 * creates two authorities and one server certificate from each, and the tests pass the DER bytes
 * with a host name and a CA file. An empty result means the chain is trusted; any other text is
 * the reason for refusal.
 */
#include "client/CertTrust.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace {

// A throw-away PKI made once for the suite: our CA with a server certificate for
// 127.0.0.1/localhost, and a stranger CA with a certificate for the same names.
class CertTrust : public ::testing::Test {
protected:
    // Runs once for the whole suite because generating keys is slow. The tests only read the
    // files, so they can share them.
    static void SetUpTestSuite()
    {
        Dir = std::make_unique<orvel::test::TTempDir>("orvel-cert");
        orvel::test::MakeTestCA(*Dir, "ca", "ca");
        orvel::test::MakeTestCA(*Dir, "stranger", "stranger");
        orvel::test::MakeServerCert(*Dir, "ca", "server", "leaf", "IP:127.0.0.1,DNS:localhost");
        orvel::test::MakeServerCert(*Dir, "stranger", "other", "leaf", "IP:127.0.0.1,DNS:localhost");
        // The verifier is given DER bytes, so each PEM certificate is converted for Der to read.
        for (const char* name : {"server", "other"})
            orvel::test::MustRun({"openssl", "x509", "-in", P(std::string(name) + ".pem"), "-outform", "DER", "-out",
                                  P(std::string(name) + ".der")});
    }
    static void TearDownTestSuite() { Dir.reset(); }

    static std::string P(const std::string& name) { return Dir->File(name); }
    static std::string Der(const std::string& name)
    {
        // Binary mode keeps the bytes unchanged. A file that cannot be opened yields an empty
        // string.
        std::ifstream in(P(name + ".der"), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static std::unique_ptr<orvel::test::TTempDir> Dir;
};

std::unique_ptr<orvel::test::TTempDir> CertTrust::Dir;

TEST_F(CertTrust, AcceptsOnlyAChainOfTheTrustedCaForTheRequestedHost)
{
    // Each refusal changes one thing from an accepted case: the host, the issuer or the CA file.
    // Both certificates carry the same names, so the "other" row can fail only because of its
    // issuer.
    struct {
        const char* what;
        std::string leaf;
        std::string host;
        std::string caFile;
        bool trusted;
    } cases[] = {
        {"our CA, our address", "server", "127.0.0.1", P("ca.pem"), true},
        {"our CA, DNS name", "server", "localhost", P("ca.pem"), true},
        {"no extra CA: system roots do not know it", "server", "127.0.0.1", "", false},
        {"wrong host", "server", "127.0.0.2", P("ca.pem"), false},
        {"wrong DNS name", "server", "example.org", P("ca.pem"), false},
        {"another CA's certificate", "other", "127.0.0.1", P("ca.pem"), false},
        {"extra CA file missing", "server", "127.0.0.1", P("none.pem"), false},
    };
    for (const auto& c : cases) {
        std::string why = orvel::VerifyServerChain({Der(c.leaf)}, c.host, c.caFile);
        EXPECT_EQ(why.empty(), c.trusted) << c.what << ": " << why;
    }
}

TEST_F(CertTrust, GarbageAndEmptyInputAreRefused)
{
    EXPECT_FALSE(orvel::VerifyServerChain({}, "127.0.0.1", P("ca.pem")).empty());
    EXPECT_FALSE(orvel::VerifyServerChain({"not a certificate"}, "127.0.0.1", P("ca.pem")).empty());
    // The first certificate is good here, so this shows that one unreadable entry makes the whole
    // chain fail.
    EXPECT_FALSE(orvel::VerifyServerChain({Der("server"), "junk"}, "127.0.0.1", P("ca.pem")).empty());
    // An empty host must be refused too, rather than skipping the name check.
    EXPECT_FALSE(orvel::VerifyServerChain({Der("server")}, "", P("ca.pem")).empty());
}

} // namespace
