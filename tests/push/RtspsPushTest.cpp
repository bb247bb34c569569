// rtsps:// pushes: the server's certificate and name are verified before the muxer says
// a word, against a real TLS peer on 127.0.0.1 (tests/push/rtsps_peer.py).
#include "platform/base/Dispatcher.h"
#include "platform/capture/SimCapture.h"
#include "platform/encoder/FFEncoder.h"
#include "platform/encoder/RtspTls.h"
#include "tests/support/PushPlans.h"
#include "tests/support/PushTestUtil.h"
#include "tests/support/SimDevices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <regex>
#include <thread>

using namespace orvel;
using namespace orvel::test;

namespace {

constexpr long Day = 24 * 3600;

TPushPlan CameraPlan(const std::string& url)
{
    return DevicePlan("Virtual Camera", "Virtual Microphone", 640, 360, {30, 1}, CameraPushOutput(url));
}

// The camera and microphone of CameraPlan.
constexpr const char* KDevices = "[camera]\nname = Virtual Camera\nformat = YUY2 640x360 30\n"
                                 "[microphone]\nname = Virtual Microphone\nformat = 48000 1 16\n";

class RtspsPush : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Pki = std::make_unique<TTempDir>("orvel-rtsps");
        const std::string san = "IP:127.0.0.1,DNS:localhost";
        auto make = [](TCertSpec s) { MakeCert(*Pki, s); };
        make({.Name = "ca", .CommonName = "Orvel Push Test CA", .IsCA = true});
        make({.Name = "stranger", .CommonName = "Stranger CA", .IsCA = true});
        make({.Name = "server", .CommonName = "server", .Issuer = "ca", .San = san});
        make({.Name = "strangers", .CommonName = "server", .Issuer = "stranger", .San = san});
        make({.Name = "wronghost", .CommonName = "wrong", .Issuer = "ca", .San = "DNS:wrong.example"});
        make({.Name = "rsa1024", .CommonName = "weak", .Issuer = "ca", .Key = "rsa:1024", .San = san});
        make({.Name = "expired",
              .CommonName = "old",
              .Issuer = "ca",
              .San = san,
              .NotBeforeSeconds = -10 * Day,
              .NotAfterSeconds = -Day});
    }
    static void TearDownTestSuite() { Pki.reset(); }

    void SetUp() override { ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV")); }

    // One task on its own encoder; returns how it ended.
    TTerminateInfo PushUntilItEnds(const std::string& url, const std::string& caFile, int connectTimeoutMs = 10000)
    {
        TFFEncoder encoder;
        encoder.Settings.ExtraCAFile = caFile;
        encoder.Settings.ConnectTimeout = connectTimeoutMs;
        TTerminateInfo result;
        int terminates = 0;
        encoder.OnTerminate = [&](const TTerminateInfo& t) {
            result = t;
            ++terminates;
        };
        EXPECT_EQ(encoder.AddTask(CameraPlan(url)), 0) << encoder.LastError();
        encoder.Start(1);
        EXPECT_TRUE(Ui.PumpUntil([&] { return terminates > 0; }, 30000));
        encoder.Stop(true);
        return result;
    }

    static std::string CA() { return Pki->File("ca.pem"); }
    static std::string Address(const std::string& host, int port)
    {
        return "rtsps://" + host + ":" + std::to_string(port) + "/live";
    }

    TManualDispatcher Ui;
    TScopedUiDispatcher UiGuard{Ui};
    TScopedCaptureBackend Devices{SimDevices(KDevices)};
    TTempDir Dir{"orvel-rtsps-run"};
    static std::unique_ptr<TTempDir> Pki;
};

std::unique_ptr<TTempDir> RtspsPush::Pki;

TEST(RtspsAddress, SplitsTheAddressAndKeepsWhatTheMuxerNeeds)
{
    struct {
        const char* Url;
        const char* Host; // nullptr: refused
        int Port;
        const char* Loopback; // for local port 5000
    } cases[] = {
        {"rtsps://media.example/live", "media.example", 322, "rtsp://127.0.0.1:5000/live"},
        {"RTSPS://Media.Example:8443/a/b?x=1&y=2", "Media.Example", 8443, "rtsp://127.0.0.1:5000/a/b?x=1&y=2"},
        {"rtsps://user:pa%40ss@10.0.0.5:1/live", "10.0.0.5", 1, "rtsp://user:pa%40ss@127.0.0.1:5000/live"},
        {"rtsps://[::1]:65535/live", "::1", 65535, "rtsp://127.0.0.1:5000/live"},
        {"rtsps://[fe80::1]/x", "fe80::1", 322, "rtsp://127.0.0.1:5000/x"},
        {"rtsps://host", "host", 322, "rtsp://127.0.0.1:5000"},
        {"rtsps://host:/live", "host", 322, "rtsp://127.0.0.1:5000/live"},
        {"rtsps://host?q=1", "host", 322, "rtsp://127.0.0.1:5000?q=1"},
        {"rtsp://host/live", nullptr, 0, nullptr},
        {"rtsps:///live", nullptr, 0, nullptr},
        {"rtsps://user:secret@/live", nullptr, 0, nullptr},
        {"rtsps://user:secret@:554/live", nullptr, 0, nullptr},
        {"rtsps://[::1/live", nullptr, 0, nullptr},
        {"rtsps://::1/live", nullptr, 0, nullptr},
        {"rtsps://[::1]x/live", nullptr, 0, nullptr},
        {"rtsps://host:0/live", nullptr, 0, nullptr},
        {"rtsps://host:65536/live", nullptr, 0, nullptr},
        {"rtsps://host:99999999999/live", nullptr, 0, nullptr},
        {"rtsps://host:12a/live", nullptr, 0, nullptr},
        {"rtsps://ho st/live", nullptr, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Url);
        TRtspsAddress a;
        std::string error;
        const bool ok = ParseRtspsAddress(c.Url, a, error);
        ASSERT_EQ(ok, c.Host != nullptr) << error;
        if (!ok) {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find("secret"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(a.Host, c.Host);
        EXPECT_EQ(a.Port, c.Port);
        EXPECT_EQ(LoopbackRtspAddress(a, 5000), c.Loopback);
    }
    EXPECT_TRUE(IsRtspsAddress("RtSpS://h/x"));
    EXPECT_FALSE(IsRtspsAddress("rtsp://h/x"));
    EXPECT_FALSE(IsRtspsAddress(" rtsps://h/x"));
}

TEST_F(RtspsPush, OnlyAVerifiedServerHearsFromTheMuxer)
{
    struct {
        const char* What;
        const char* Cert;
        const char* Host;
        std::string CAFile;
        const char* Refusal; // nullptr: the handshake completes and the first request arrives
    } cases[] = {
        {"our CA, IP address", "server", "127.0.0.1", CA(), nullptr},
        {"our CA, DNS name", "server", "localhost", CA(), nullptr},
        {"another CA's certificate", "strangers", "127.0.0.1", CA(), "unable to get local issuer certificate"},
        {"the system's roots only", "server", "127.0.0.1", "", "unable to get local issuer certificate"},
        {"certificate for another name, IP address", "wronghost", "127.0.0.1", CA(), "IP address mismatch"},
        {"certificate for another name, DNS name", "wronghost", "localhost", CA(), "hostname mismatch"},
        {"RSA 1024 key", "rsa1024", "127.0.0.1", CA(), "EE certificate key too weak"},
        {"expired certificate", "expired", "127.0.0.1", CA(), "certificate has expired"},
        {"extra CA file missing", "server", "127.0.0.1", Pki->File("none.pem"), "cannot read the extra CA file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TRtspsPeer peer(*Pki, c.Cert);
        ASSERT_GT(peer.Port(), 0) << peer.Log();
        const TTerminateInfo end = PushUntilItEnds(Address(c.Host, peer.Port()), c.CAFile);
        // Either way the task ends in an error: the peer answers no request with success.
        EXPECT_TRUE(end.Exception);
        if (!c.Refusal) {
            ASSERT_TRUE(peer.WaitFor("request", 5000)) << peer.Log();
            // The muxer's own first request, naming the loopback end it was given.
            const std::string line = peer.EventsNamed("request")[0]["line"];
            EXPECT_TRUE(std::regex_match(line, std::regex(R"(OPTIONS rtsp://127\.0\.0\.1:[0-9]+/live RTSP/1\.0)")))
                << line;
            EXPECT_EQ(end.ExceptionMsg.find("certificate"), std::string::npos) << end.ExceptionMsg;
            continue;
        }
        EXPECT_EQ(end.ExceptionMsg.rfind("Could not connect to the server: ", 0), 0u) << end.ExceptionMsg;
        EXPECT_NE(end.ExceptionMsg.find(c.Refusal), std::string::npos) << end.ExceptionMsg;
        if (std::string(c.Refusal).find("extra CA file") == std::string::npos) {
            EXPECT_TRUE(peer.WaitFor("handshake-failed", 5000)) << peer.Log();
        }
        EXPECT_TRUE(peer.EventsNamed("request").empty());
        EXPECT_TRUE(peer.EventsNamed("handshake").empty());
    }
}

TEST_F(RtspsPush, TheStreamGoesThroughTheVerifiedConnectionAndEndsWithItsTeardown)
{
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    TRtspsPeer peer(*Pki, "server", rx.Port());
    ASSERT_GT(peer.Port(), 0) << peer.Log();

    TFFEncoder encoder;
    encoder.Settings.ExtraCAFile = CA();
    TTerminateInfo end;
    int terminates = 0;
    encoder.OnTerminate = [&](const TTerminateInfo& t) {
        end = t;
        ++terminates;
    };
    ASSERT_EQ(encoder.AddTask(CameraPlan(Address("localhost", peer.Port()))), 0) << encoder.LastError();
    encoder.Start(1);
    Ui.PumpUntil([] { return false; }, 2500);
    encoder.Stop(true);
    EXPECT_EQ(terminates, 1);
    EXPECT_FALSE(end.Exception) << end.ExceptionMsg;
    EXPECT_TRUE(peer.WaitFor("teardown", 5000)) << peer.Log();
    // The receiver ends by itself only after the TEARDOWN, with a complete file.
    ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();

    const auto probe = Probe(rx.File());
    int video = 0, audio = 0;
    for (const auto& s : probe.value("streams", nlohmann::json::array())) {
        if (s.value("codec_name", "") == "h264")
            video = std::stoi(s.value("nb_read_packets", "0"));
        if (s.value("codec_name", "") == "opus")
            audio = std::stoi(s.value("nb_read_packets", "0"));
    }
    EXPECT_GE(video, 20) << probe.dump();
    EXPECT_GT(audio, 0) << probe.dump();
}

TEST_F(RtspsPush, AServerThatNeverAnswersTheHandshakeTimesOutOrIsLeftOnStop)
{
    TSilentServer server;
    ASSERT_GT(server.Port(), 0);
    EXPECT_EQ(PushUntilItEnds(Address("127.0.0.1", server.Port()), CA(), 500).ExceptionMsg,
              "Connection to the server timed out");

    TFFEncoder encoder;
    encoder.Settings.ExtraCAFile = CA();
    encoder.Settings.ConnectTimeout = 120000; // only the stop may end it
    TTerminateInfo end;
    encoder.OnTerminate = [&](const TTerminateInfo& t) { end = t; };
    ASSERT_EQ(encoder.AddTask(CameraPlan(Address("127.0.0.1", server.Port()))), 0) << encoder.LastError();
    encoder.Start(1);
    Ui.PumpUntil([] { return false; }, 500);
    ASSERT_TRUE(encoder.Working());
    const auto t0 = std::chrono::steady_clock::now();
    encoder.Stop(true);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)); // only catches a hang
    EXPECT_FALSE(end.Exception) << end.ExceptionMsg;
}

} // namespace
