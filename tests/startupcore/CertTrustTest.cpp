#include "client/CertTrust.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A throw-away PKI made once for the suite: our CA with a server certificate for
// 127.0.0.1/localhost, and a stranger CA with a certificate for the same names.
class CertTrust : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/orvel_cert_XXXXXX";
        Dir = ::mkdtemp(tmpl);
        MakeCa("ca");
        MakeCa("stranger");
        MakeLeaf("server", "ca", "IP:127.0.0.1,DNS:localhost");
        MakeLeaf("other", "stranger", "IP:127.0.0.1,DNS:localhost");
    }
    static void TearDownTestSuite() { fs::remove_all(Dir); }

    static void Run(const std::string& cmd)
    {
        ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    }
    static std::string P(const std::string& name) { return (Dir / name).string(); }
    static void MakeCa(const std::string& name)
    {
        Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " + P(name + ".key") +
            " -out " + P(name + ".pem") + " -addext basicConstraints=critical,CA:TRUE" +
            " -addext keyUsage=critical,keyCertSign,cRLSign");
    }
    static void MakeLeaf(const std::string& name, const std::string& ca, const std::string& san)
    {
        std::ofstream(P(name + ".ext")) << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth\n";
        Run("openssl req -newkey rsa:2048 -nodes -subj /CN=leaf -keyout " + P(name + ".key") + " -out " +
            P(name + ".csr"));
        Run("openssl x509 -req -days 2 -in " + P(name + ".csr") + " -CA " + P(ca + ".pem") + " -CAkey " +
            P(ca + ".key") + " -CAcreateserial -extfile " + P(name + ".ext") + " -out " + P(name + ".pem"));
        Run("openssl x509 -in " + P(name + ".pem") + " -outform DER -out " + P(name + ".der"));
    }
    static std::string Der(const std::string& name)
    {
        std::ifstream in(P(name + ".der"), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static fs::path Dir;
};

fs::path CertTrust::Dir;

TEST_F(CertTrust, AcceptsOnlyAChainOfTheTrustedCaForTheRequestedHost)
{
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
    EXPECT_FALSE(orvel::VerifyServerChain({Der("server"), "junk"}, "127.0.0.1", P("ca.pem")).empty());
    EXPECT_FALSE(orvel::VerifyServerChain({Der("server")}, "", P("ca.pem")).empty());
}

} // namespace
