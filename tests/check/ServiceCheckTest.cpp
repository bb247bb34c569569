// The service section against real TLS servers on 127.0.0.1 with certificates made here:
// each kind of failure is named as such, and the clock is compared with the server's
// Date.
#include "client/check/CheckSections.h"
#include "tests/check/CheckItems.h"
#include "tests/check/CheckPeer.h"

#include <gtest/gtest.h>

using namespace orvel;
using namespace orvel::test;

namespace {

// Probes local TLS servers and checks how each outcome is classified and put into words. The
// certificates are made once for the suite and shared through the static Dir; a test starts a peer
// with one of them by name, runs ProbeService on its address and hands the result to
// ServiceSection. The raw probe and the finished items are checked separately, so a failure shows
// which of the two steps is wrong.
class ServiceCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Two authorities, but the tests pass only ca.pem to the probe. Each bad certificate has a
        // single fault, so the verdict cannot come from another: "wronghost" has the right issuer
        // and "unknown" the right address.
        Dir = new TTempDir("orvel-check-pki");
        MakeTestCA(*Dir, "ca", "Orvel Check Test CA");
        MakeTestCA(*Dir, "otherca", "Some Other CA");
        MakeServerCert(*Dir, "ca", "good", "127.0.0.1", "IP:127.0.0.1,DNS:localhost");
        MakeServerCert(*Dir, "ca", "wronghost", "service.example", "DNS:service.example");
        MakeServerCert(*Dir, "otherca", "unknown", "127.0.0.1", "IP:127.0.0.1");
        TCertSpec expired;
        expired.Name = "expired";
        expired.CommonName = "127.0.0.1";
        expired.Issuer = "ca";
        expired.San = "IP:127.0.0.1";
        // Valid from ten days ago until one day ago, so it has expired but was once valid, unlike
        // a certificate whose time has not yet come.
        expired.NotBeforeSeconds = -10 * 24 * 3600;
        expired.NotAfterSeconds = -24 * 3600;
        MakeCert(*Dir, expired);
    }
    static void TearDownTestSuite()
    {
        delete Dir;
        Dir = nullptr;
    }
    static TTempDir* Dir;
};
// A static member that is not inline needs this one definition outside the class; it stays null
// until SetUpTestSuite runs.
TTempDir* ServiceCheck::Dir = nullptr;

TEST_F(ServiceCheck, EachCertificateFailureIsNamed)
{
    struct TCase {
        const char* Cert;
        const char* Tls;
        const char* Words; // in the item's value
    } cases[] = {
        {"good", "ok", "verified for 127.0.0.1"},
        {"expired", "expired", "expired"},
        {"wronghost", "wrong-host", "wrong host"},
        {"unknown", "unknown-ca", "unknown CA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Cert);
        TCheckPeer peer(*Dir, c.Cert);
        ASSERT_GT(peer.Port(), 0) << peer.Log();
        const TServiceProbe probe = ProbeService(peer.Url() + "/api", Dir->File("ca.pem"), 5000);
        // Reachable is about the connection alone: it must hold for the three bad certificates
        // too, so that they are not reported as a network fault.
        EXPECT_TRUE(probe.Reachable) << probe.ConnectError;
        EXPECT_EQ(probe.Tls, c.Tls) << probe.TlsDetail;
        const TCheckSection s = ServiceSection(peer.Url(), probe);
        const TCheckItem* cert = ItemNamed(s, "certificate");
        ASSERT_NE(cert, nullptr);
        EXPECT_NE(cert->Value.find(c.Words), std::string::npos) << cert->Value;
        // Every certificate fault is a Fail, none a mere warning, and each must come with an
        // action for the user.
        EXPECT_EQ(cert->Status, std::string(c.Tls) == "ok" ? TCheckStatus::Ok : TCheckStatus::Fail);
        if (cert->Status == TCheckStatus::Fail) {
            EXPECT_FALSE(cert->Action.empty());
        }
        // The handshake went on, so the clock is compared even with a failing certificate.
        EXPECT_TRUE(probe.HaveDate);
        EXPECT_EQ(probe.HttpStatus, 200);
    }
}

TEST_F(ServiceCheck, WithoutTheCAFileTheTestCAIsUnknown)
{
    TCheckPeer peer(*Dir, "good");
    ASSERT_GT(peer.Port(), 0) << peer.Log();
    // The same certificate passes in the test above; only the CA file is left out, which shows
    // that the "ok" there depends on it.
    EXPECT_EQ(ProbeService(peer.Url(), "", 5000).Tls, "unknown-ca");
}

TEST_F(ServiceCheck, ADateTenMinutesOffIsNamedWithItsDirection)
{
    // Offset shifts the server's Date. At +600 the server is ahead, so this computer's clock is
    // the one "behind"; at -600 it is "ahead of" the server.
    struct TCase {
        long Offset;
        const char* Words;
    } cases[] = {{600, "600 s behind"}, {-600, "600 s ahead of"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Offset);
        TCheckPeer peer(*Dir, "good", c.Offset);
        ASSERT_GT(peer.Port(), 0) << peer.Log();
        const TServiceProbe probe = ProbeService(peer.Url(), Dir->File("ca.pem"), 5000);
        ASSERT_TRUE(probe.HaveDate);
        EXPECT_NEAR(probe.ClockOffsetS, c.Offset, 2);
        const TCheckSection s = ServiceSection(peer.Url(), probe);
        const TCheckItem* clock = ItemNamed(s, "clock");
        ASSERT_NE(clock, nullptr);
        EXPECT_EQ(clock->Status, TCheckStatus::Fail);
        // Whole seconds on the wire: the text may be a second either way.
        EXPECT_NE(clock->Value.find(std::string(c.Words).substr(3)), std::string::npos) << clock->Value;
        EXPECT_NE(clock->Reason.find("signed requests"), std::string::npos);
    }
    TCheckPeer inStep(*Dir, "good");
    ASSERT_GT(inStep.Port(), 0);
    const TServiceProbe probe = ProbeService(inStep.Url(), Dir->File("ca.pem"), 5000);
    EXPECT_LE(std::labs(probe.ClockOffsetS), 2);
    EXPECT_EQ(ItemNamed(ServiceSection(inStep.Url(), probe), "clock")->Status, TCheckStatus::Ok);
}

TEST_F(ServiceCheck, AnAddressThatCannotBeReachedOrIsNotHttps)
{
    // The port has no listener, so the connection is refused at once and the reason can be checked
    // for that word.
    const int port = FreePort();
    const TServiceProbe closed = ProbeService("https://127.0.0.1:" + std::to_string(port), "", 2000);
    EXPECT_FALSE(closed.Reachable);
    const TCheckSection s = ServiceSection("https://127.0.0.1", closed);
    ASSERT_NE(ItemNamed(s, "reachable"), nullptr);
    EXPECT_EQ(ItemNamed(s, "reachable")->Status, TCheckStatus::Fail);
    EXPECT_NE(ItemNamed(s, "reachable")->Reason.find("refused"), std::string::npos);

    // A wrong scheme, no host, a port above 65535 and no URL at all: each must fail in the
    // "address" item, not as a server that does not answer.
    for (const char* bad : {"ftp://host/", "https://", "https://host:99999/", "nonsense"}) {
        SCOPED_TRACE(bad);
        const TServiceProbe p = ProbeService(bad, "", 1000);
        EXPECT_FALSE(p.Reachable);
        EXPECT_EQ(ItemNamed(ServiceSection(bad, p), "address")->Status, TCheckStatus::Fail);
    }
    // Well formed, but not https. Nothing listens on this port either, so the failure has to be in
    // "address" to show that the scheme was the reason.
    const TServiceProbe plain = ProbeService("http://127.0.0.1:" + std::to_string(port), "", 1000);
    EXPECT_EQ(ItemNamed(ServiceSection("http://127.0.0.1", plain), "address")->Status, TCheckStatus::Fail);
}

} // namespace
