/*
 * Checks orvel::VerifyServerChain, which returns an empty string for a trusted chain and the
 * reason otherwise, against real certificates. The suite setup writes them into one temporary
 * folder that the tests share, and a test picks its chain by certificate name, leaf first, with a
 * host and an extra CA file. Most of the certificates differ from an accepted one in a single
 * property, so a refusal can be tied to that property. The later tests change what is trusted
 * instead: the extra CA file, and then the folder of system roots.
 */
#include "client/CertTrust.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace {

using orvel::test::TCertSpec;

// In seconds, the unit of the validity offsets below; negative offsets lie before the present.
constexpr long Day = 24 * 3600;

// A throw-away PKI made once for the suite. "trusted.pem" (the extra CA file) holds our
// three roots: "ca" (P-256), "rsaca" (RSA 2048, the only kind that can sign with MD5)
// and "sha1root" (a self-signed anchor signed with SHA-1). "stranger" is trusted by
// nobody. Servers are for 127.0.0.1 and localhost unless their name says otherwise.
class CertTrust : public ::testing::Test {
protected:
    // Runs once before the first test, because making keys for some two dozen certificates is too
    // slow to repeat. Tests may add files to the folder but should leave these as they are.
    static void SetUpTestSuite()
    {
        Dir = std::make_unique<orvel::test::TTempDir>("orvel-cert");
        const std::string san = "IP:127.0.0.1,DNS:localhost";
        // Names no issuer, which makes the certificate self-signed. The name is file name and
        // common name in one, so the name in a refusal such as "int1024" also tells which file it
        // came from.
        auto root = [](const std::string& name, const std::string& key, const std::string& digest = "sha256") {
            TCertSpec s;
            s.Name = s.CommonName = name;
            s.Key = key;
            s.Digest = digest;
            s.IsCA = true;
            return s;
        };
        // Signed by the named issuer. Only leaves get the host names, since an intermediate is
        // never matched against a host.
        auto issued = [&](const std::string& name, const std::string& issuer, bool ca = false) {
            TCertSpec s;
            s.Name = s.CommonName = name;
            s.Issuer = issuer;
            s.IsCA = ca;
            if (!ca)
                s.San = san;
            return s;
        };
        // Certificates are made in list order, so an issuer has to stand before whatever it signs:
        // "ca", then "int", then "good".
        std::vector<TCertSpec> specs = {
            root("ca", "ec:prime256v1"),
            root("rsaca", "rsa:2048"),
            root("sha1root", "ec:prime256v1", "sha1"),
            root("stranger", "ec:prime256v1"),
            issued("int", "ca", true),
            issued("good", "int"),
            issued("direct", "ca"),
            issued("fromsha1root", "sha1root"),
            issued("strangers", "stranger"),
        };
        // Takes the spec by value and returns the changed copy, so a variant can be written as one
        // expression inside push_back.
        auto with = [](TCertSpec s, auto change) {
            change(s);
            return s;
        };
        // Three intermediates with one flaw each: a short key, a weak signature, a past validity.
        // The leaves under them are sound, so a refusal has to come from certificate 1 of the
        // chain and not from the leaf.
        specs.push_back(with(issued("int1024", "ca", true), [](TCertSpec& s) { s.Key = "rsa:1024"; }));
        specs.push_back(with(issued("intsha1", "ca", true), [](TCertSpec& s) { s.Digest = "sha1"; }));
        // Valid from ten days ago until one day ago.
        specs.push_back(with(issued("intexpired", "ca", true), [](TCertSpec& s) {
            s.NotBeforeSeconds = -10 * Day;
            s.NotAfterSeconds = -Day;
        }));
        specs.push_back(issued("under1024", "int1024"));
        specs.push_back(issued("undersha1", "intsha1"));
        specs.push_back(issued("underexpired", "intexpired"));
        // Leaves that vary in key type and digest. Those expected to pass stand beside those
        // expected to fail, so a check that refuses too much is noticed as well.
        const struct {
            const char* Name;
            const char* Key;
            const char* Digest;
            const char* Issuer;
        } leaves[] = {
            {"rsa2048", "rsa:2048", "sha256", "int"},   {"p384", "ec:secp384r1", "sha384", "int"},
            {"rsa1024", "rsa:1024", "sha256", "int"},   {"dsa1024", "dsa:1024", "sha256", "int"},
            {"p224", "ec:secp224r1", "sha256", "int"},  {"p192", "ec:prime192v1", "sha256", "int"},
            {"sha1", "ec:prime256v1", "sha1", "int"},   {"md5", "ec:prime256v1", "md5", "rsaca"},
            {"fromrsaca", "rsa:2048", "sha256", "rsaca"},
        };
        for (const auto& l : leaves)
            specs.push_back(with(issued(l.Name, l.Issuer), [&](TCertSpec& s) {
                s.Key = l.Key;
                s.Digest = l.Digest;
            }));
        // Ended a minute ago, so the check has to compare the time of day and not just the date.
        specs.push_back(with(issued("expired", "int"), [](TCertSpec& s) {
            s.NotBeforeSeconds = -10 * Day;
            s.NotAfterSeconds = -60;
        }));
        specs.push_back(with(issued("notyet", "int"), [](TCertSpec& s) {
            s.NotBeforeSeconds = Day;
            s.NotAfterSeconds = 10 * Day;
        }));
        specs.push_back(with(issued("otherhost", "int"), [](TCertSpec& s) { s.San = "DNS:other.example"; }));
        for (const auto& s : specs)
            orvel::test::MakeCert(*Dir, s);

        // PEM files can simply be joined. No intermediate goes in, so a chain sent without its
        // intermediate cannot be completed from this file.
        std::string bundle;
        for (const char* r : {"ca", "rsaca", "sha1root"})
            bundle += orvel::test::ReadWholeFile(P(std::string(r) + ".pem"));
        std::ofstream(P("trusted.pem")) << bundle;
    }
    // Frees the folder when the suite ends instead of leaving it to the destruction of statics at
    // program exit.
    static void TearDownTestSuite() { Dir.reset(); }

    // Needs Dir, so it may be called from the suite setup on, but not from a static initialiser.
    static std::string P(const std::string& name) { return Dir->File(name); }
    // The binary form, which is how VerifyServerChain takes the certificates; the PEM form serves
    // for the CA files.
    static std::string Der(const std::string& name) { return orvel::test::ReadWholeFile(P(name + ".der")); }

    static std::unique_ptr<orvel::test::TTempDir> Dir;
};

std::unique_ptr<orvel::test::TTempDir> CertTrust::Dir;

TEST_F(CertTrust, AcceptsOnlyWhatABrowserWouldTrust)
{
    // The accepted cases come first and show that the setup itself works, so the refusals after
    // them mean something. Certificate numbers in the reasons count from the leaf: 0 is the leaf,
    // 1 its issuer. P-224 is as strong as the accepted RSA 2048 by the usual 112-bit measure, so
    // its refusal has a wording of its own, unlike the "key too weak" of P-192.
    struct {
        const char* What;
        std::vector<std::string> Chain; // as the server sends it, leaf first
        std::string Host;
        std::string CAFile;
        const char* Refusal; // a part of the reason; nullptr: trusted
    } cases[] = {
        {"leaf and intermediate of our CA, IP address", {"good", "int"}, "127.0.0.1", P("trusted.pem"), nullptr},
        {"the same for its DNS name", {"good", "int"}, "localhost", P("trusted.pem"), nullptr},
        {"leaf straight from our root", {"direct"}, "127.0.0.1", P("trusted.pem"), nullptr},
        {"RSA 2048 leaf", {"rsa2048", "int"}, "127.0.0.1", P("trusted.pem"), nullptr},
        {"P-384 leaf", {"p384", "int"}, "127.0.0.1", P("trusted.pem"), nullptr},
        {"RSA root signing with SHA-256", {"fromrsaca"}, "127.0.0.1", P("trusted.pem"), nullptr},
        {"SHA-1 only on the self-signed anchor", {"fromsha1root"}, "127.0.0.1", P("trusted.pem"), nullptr},

        {"intermediate not sent", {"good"}, "127.0.0.1", P("trusted.pem"), "unable to get local issuer"},
        {"no extra CA: the system roots do not know ours", {"good", "int"}, "127.0.0.1", "",
         "unable to get local issuer"},
        {"another CA's chain", {"strangers"}, "127.0.0.1", P("trusted.pem"), "unable to get local issuer"},
        {"extra CA file missing", {"good", "int"}, "127.0.0.1", P("none.pem"), "extra CA file"},
        {"wrong IP address", {"good", "int"}, "127.0.0.2", P("trusted.pem"), "IP address mismatch"},
        {"wrong DNS name", {"good", "int"}, "example.org", P("trusted.pem"), "hostname mismatch"},
        {"certificate for another name", {"otherhost", "int"}, "127.0.0.1", P("trusted.pem"), "mismatch"},

        {"RSA 1024 leaf", {"rsa1024", "int"}, "127.0.0.1", P("trusted.pem"), "EE certificate key too weak"},
        {"DSA 1024 leaf", {"dsa1024", "int"}, "127.0.0.1", P("trusted.pem"), "EE certificate key too weak"},
        {"P-224 leaf", {"p224", "int"}, "127.0.0.1", P("trusted.pem"), "EC key of 224 bits"},
        {"P-192 leaf", {"p192", "int"}, "127.0.0.1", P("trusted.pem"), "EE certificate key too weak"},
        {"RSA 1024 intermediate", {"under1024", "int1024"}, "127.0.0.1", P("trusted.pem"),
         "CA certificate key too weak (certificate 1, \"int1024\")"},
        {"SHA-1 signed leaf", {"sha1", "int"}, "127.0.0.1", P("trusted.pem"),
         "digest algorithm too weak (certificate 0, \"sha1\")"},
        {"MD5 signed leaf", {"md5"}, "127.0.0.1", P("trusted.pem"), "digest algorithm too weak"},
        {"SHA-1 signed intermediate", {"undersha1", "intsha1"}, "127.0.0.1", P("trusted.pem"),
         "digest algorithm too weak (certificate 1, \"intsha1\")"},
        {"expired leaf", {"expired", "int"}, "127.0.0.1", P("trusted.pem"), "certificate has expired"},
        {"leaf not yet valid", {"notyet", "int"}, "127.0.0.1", P("trusted.pem"), "certificate is not yet valid"},
        {"expired intermediate", {"underexpired", "intexpired"}, "127.0.0.1", P("trusted.pem"),
         "certificate has expired (certificate 1, \"intexpired\")"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> der;
        for (const auto& name : c.Chain)
            der.push_back(Der(name));
        const std::string why = orvel::VerifyServerChain(der, c.Host, c.CAFile);
        // Null has to be sorted out first, since find() must not be given a null pointer. An
        // accepted chain must give exactly the empty string, while a refusal is matched by a part
        // of its text.
        if (!c.Refusal) {
            EXPECT_EQ(why, "") << c.What;
        } else {
            EXPECT_NE(why.find(c.Refusal), std::string::npos) << c.What << ": \"" << why << "\"";
        }
    }
}

// Only the refusal itself is checked here, not its wording.
TEST_F(CertTrust, GarbageAndEmptyInputAreRefused)
{
    EXPECT_FALSE(orvel::VerifyServerChain({}, "127.0.0.1", P("trusted.pem")).empty());
    EXPECT_FALSE(orvel::VerifyServerChain({"not a certificate"}, "127.0.0.1", P("trusted.pem")).empty());
    EXPECT_FALSE(orvel::VerifyServerChain({Der("good"), "junk"}, "127.0.0.1", P("trusted.pem")).empty());
    EXPECT_FALSE(orvel::VerifyServerChain({Der("good"), Der("int")}, "", P("trusted.pem")).empty());
}

// The roots are read once per CA file; a file that changes is read again, so a CA added
// to it (or taken out) counts from the next check on.
TEST_F(CertTrust, AChangedCaFileCountsAtTheNextCheck)
{
    const std::string file = P("changing.pem");
    const std::vector<std::string> chain{Der("good"), Der("int")};
    // The stream is a temporary, closed at the end of the statement, so the whole file is on disk
    // before the check reads it. A named stream could still hold the text in its buffer.
    std::ofstream(file) << orvel::test::ReadWholeFile(P("stranger.pem"));
    EXPECT_NE(orvel::VerifyServerChain(chain, "127.0.0.1", file), "");
    // Opening truncates the file, so it now holds both roots. Acceptance shows that the roots read
    // a moment ago were not simply used again.
    std::ofstream(file) << orvel::test::ReadWholeFile(P("stranger.pem")) << orvel::test::ReadWholeFile(P("ca.pem"));
    EXPECT_EQ(orvel::VerifyServerChain(chain, "127.0.0.1", file), "");
    // The reverse step: a root taken out must stop counting, even though the same chain has just
    // been accepted.
    std::ofstream(file) << orvel::test::ReadWholeFile(P("stranger.pem"));
    EXPECT_NE(orvel::VerifyServerChain(chain, "127.0.0.1", file), "");
    std::filesystem::remove(file);
    // A deleted file has to give an error of its own, not fall back to the roots remembered from
    // it. The text is compared in full, path included.
    EXPECT_EQ(orvel::VerifyServerChain(chain, "127.0.0.1", file), "cannot read the extra CA file " + file);
}

// The system's roots folder as OpenSSL's rehash leaves it: a root is found through the link
// named by its subject's hash (read when a chain asks for it). A folder without such links
// is not relied on; OpenSSL's default roots are read instead, which know nothing of ours.
TEST_F(CertTrust, SystemRootsComeFromTheHashedFolderWhereThereIsOne)
{
    const std::string pem = P("stranger.pem");
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(pem.c_str(), "r"), &std::fclose);
    ASSERT_TRUE(f);
    std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr), &X509_free);
    ASSERT_TRUE(cert);
    char hash[16];
    // OpenSSL looks up a root by the subject hash in eight hex digits and a running number for
    // equal hashes, from 0. A hash of 0x1a2b3c gives "001a2b3c.0", ten characters, which fits the
    // buffer.
    std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(cert.get()));

    const std::vector<std::string> chain{Der("strangers")};
    // Both folders lead to the same root and differ in the link's name alone, so the name decides
    // the outcome.
    const struct {
        const char* Folder;
        const char* Link;
        bool Trusted;
    } cases[] = {{"hashed", hash, true}, {"plain", "stranger.pem", false}};
    const char* before = std::getenv("SSL_CERT_DIR");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Folder);
        const std::string folder = P(c.Folder);
        std::filesystem::create_directories(folder);
        std::filesystem::create_symlink(pem, folder + "/" + c.Link);
        ::setenv("SSL_CERT_DIR", folder.c_str(), 1);
        // An extra file of its own, so the roots are gathered anew for this folder.
        const std::string extra = P(std::string(c.Folder) + "-extra.pem");
        // This root did not sign the chain, so any trust can only come from the folder.
        std::filesystem::copy_file(P("rsaca.pem"), extra);
        const std::string why = orvel::VerifyServerChain(chain, "127.0.0.1", extra);
        EXPECT_EQ(why.empty(), c.Trusted) << why;
    }
    // The environment belongs to the whole process, so tests that run later would otherwise look
    // for system roots in this folder. A variable that was unset before is removed again, not left
    // empty.
    if (before)
        ::setenv("SSL_CERT_DIR", before, 1);
    else
        ::unsetenv("SSL_CERT_DIR");
}

} // namespace
