#include "platform/net/HttpClient.h"
#include "tests/net/NetTestPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using namespace orvel;
using namespace orvel::test;

namespace {

class HttpClientTest : public testing::Test {
protected:
    static void SetUpTestSuite() { Pki = new TTestPki(); }
    static void TearDownTestSuite()
    {
        delete Pki;
        Pki = nullptr;
    }

    // A client that trusts the test CA on top of the system's roots.
    static std::unique_ptr<THttpClient> TrustingClient()
    {
        auto c = std::make_unique<THttpClient>();
        c->SetExtraCAFile(Pki->CAFile);
        return c;
    }

    // Runs Get and returns the error it must raise.
    static THttpError GetFails(THttpClient& c, const std::string& url)
    {
        try {
            std::string body = c.Get(url);
            ADD_FAILURE() << "no error for " << url << ", got " << body.size() << " bytes";
        } catch (const THttpError& e) {
            return e;
        }
        return THttpError("");
    }

    static TTestPki* Pki;
};

TTestPki* HttpClientTest::Pki = nullptr;

// Records the progress events of one transfer.
struct TProgressLog {
    std::vector<std::string> Events;
    int64_t Expected = -2;
    std::vector<int64_t> Counts;

    void Attach(THttpClient& c)
    {
        c.OnWorkBegin = [this](TWorkMode m, int64_t expected) {
            EXPECT_EQ(m, TWorkMode::Read);
            Events.push_back("begin");
            Expected = expected;
        };
        c.OnWork = [this](TWorkMode, int64_t n) {
            if (Events.empty() || Events.back() != "work")
                Events.push_back("work");
            Counts.push_back(n);
        };
        c.OnWorkEnd = [this](TWorkMode) { Events.push_back("end"); };
    }
};

TEST_F(HttpClientTest, GetYieldsTheCompleteDecodedBody)
{
    TTestPeer peer(*Pki);
    auto client = TrustingClient();
    struct TCase {
        const char* Path;
        size_t Size;
    } cases[] = {
        {"/body?size=0", 0},
        {"/body?size=100000", 100000},
        {"/body?size=100000&chunked=1", 100000},
        {"/gzip?size=50000", 50000},
        {"/deflate?size=50000", 50000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(client->Get(peer.Url(c.Path)), PeerPattern(c.Size));
    }
    // The stream form delivers the same bytes.
    std::ostringstream out;
    client->Get(peer.Url("/gzip?size=777"), out);
    EXPECT_EQ(out.str(), PeerPattern(777));
    // Without custom headers libcurl announces what it can decode.
    auto reqs = peer.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(reqs.back().Header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST_F(HttpClientTest, PlainHttpNeedsNoTls)
{
    TPeerOptions o;
    o.Plain = true;
    TTestPeer peer(*Pki, o);
    THttpClient client;
    EXPECT_EQ(client.Get(peer.Url("/body?size=1234")), PeerPattern(1234));
}

TEST_F(HttpClientTest, ErrorStatusRaisesWithTheStatusLine)
{
    TTestPeer peer(*Pki);
    auto client = TrustingClient();
    struct TCase {
        int Status;
        const char* Line;
    } cases[] = {
        {401, "HTTP/1.1 401 Unauthorized"},
        {500, "HTTP/1.1 500 Internal Server Error"},
        {404, "HTTP/1.1 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        std::ostringstream out;
        try {
            client->Get(peer.Url("/status/" + std::to_string(c.Status)), out);
            ADD_FAILURE() << "no error";
        } catch (const THttpError& e) {
            EXPECT_NE(std::string(e.what()).find(c.Line), std::string::npos) << e.what();
            EXPECT_EQ(e.Status(), c.Status);
            EXPECT_FALSE(e.Aborted());
        }
        // The error body never reaches the caller's stream.
        EXPECT_EQ(out.str(), "");
    }
    // The same client still works after errors.
    EXPECT_EQ(client->Get(peer.Url("/body?size=10")), PeerPattern(10));
}

TEST_F(HttpClientTest, ABodyCutShortIsAnErrorNeverAShortSuccess)
{
    TTestPeer peer(*Pki);
    auto client = TrustingClient();
    THttpError e = GetFails(*client, peer.Url("/truncated"));
    EXPECT_EQ(e.Status(), 0);
    EXPECT_STRNE(e.what(), "");
}

TEST_F(HttpClientTest, CertificateHostAndProtocolChecksFailTheRequest)
{
    TTestPeer good(*Pki);
    TPeerOptions wrongHost;
    wrongHost.WrongHost = true;
    TTestPeer wrong(*Pki, wrongHost);
    TPeerOptions tls13;
    tls13.Tls13Only = true;
    TTestPeer newer(*Pki, tls13);

    struct TCase {
        const char* Name;
        std::string ExtraCA;
        std::string Url;
        const char* Reason; // as libcurl and OpenSSL word it
    } cases[] = {
        {"system roots only", "", good.Url("/body?size=10"), "SSL certificate problem"},
        {"another CA", Pki->OtherCAFile, good.Url("/body?size=10"), "SSL certificate problem"},
        {"wrong host name", Pki->CAFile, wrong.Url("/body?size=10"), "subject name"},
        {"server speaks only TLS 1.3", Pki->CAFile, newer.Url("/body?size=10"), "protocol version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        THttpClient client;
        client.SetExtraCAFile(c.ExtraCA);
        THttpError e = GetFails(client, c.Url);
        EXPECT_EQ(e.Status(), 0);
        EXPECT_NE(std::string(e.what()).find(c.Reason), std::string::npos) << e.what();
    }
    // The same name under its right certificate passes, so the failures above are the checks.
    EXPECT_EQ(TrustingClient()->Get(good.Url("/body?size=10")), PeerPattern(10));
    EXPECT_EQ(TrustingClient()->Get("https://localhost:" + std::to_string(good.Port()) + "/body?size=10"),
              PeerPattern(10));
}

TEST_F(HttpClientTest, UnreadableExtraCAFileIsAClearError)
{
    THttpClient client;
    client.SetExtraCAFile(Pki->Dir.File("missing.pem"));
    THttpError e = GetFails(client, "https://127.0.0.1:" + std::to_string(FreePort()) + "/");
    EXPECT_NE(std::string(e.what()).find("missing.pem"), std::string::npos) << e.what();
}

TEST_F(HttpClientTest, ConnectionRefusedFails)
{
    auto client = TrustingClient();
    THttpError e = GetFails(*client, "https://127.0.0.1:" + std::to_string(FreePort()) + "/body?size=1");
    EXPECT_EQ(e.Status(), 0);
    EXPECT_FALSE(e.Aborted());
}

TEST_F(HttpClientTest, RedirectsAreFollowedButNeverFromHttpsToHttp)
{
    TTestPeer secure(*Pki);
    TPeerOptions o;
    o.Plain = true;
    TTestPeer plain(*Pki, o);
    auto client = TrustingClient();
    EXPECT_EQ(client->Get(secure.Url("/redirect?to=" + secure.Url("/body?size=42"))), PeerPattern(42));
    GetFails(*client, secure.Url("/redirect?to=" + plain.Url("/body?size=42")));
    EXPECT_TRUE(plain.Requests().empty());
}

TEST_F(HttpClientTest, ProgressIsMonotonicAndEndsAtTheBodySize)
{
    TTestPeer peer(*Pki);
    struct TCase {
        const char* Path;
        int64_t Expected;
        int64_t Final;
    } cases[] = {
        {"/body?size=300000", 300000, 300000},
        {"/body?size=300000&chunked=1", -1, 300000},
        {"/gzip?size=300000", -1, 300000}, // decoded bytes are counted
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        auto client = TrustingClient();
        TProgressLog log;
        log.Attach(*client);
        std::string body = client->Get(peer.Url(c.Path));
        EXPECT_EQ(log.Events, (std::vector<std::string>{"begin", "work", "end"}));
        EXPECT_EQ(log.Expected, c.Expected);
        ASSERT_FALSE(log.Counts.empty());
        for (size_t i = 1; i < log.Counts.size(); ++i)
            EXPECT_LE(log.Counts[i - 1], log.Counts[i]);
        EXPECT_EQ(log.Counts.back(), c.Final);
        EXPECT_EQ(static_cast<int64_t>(body.size()), c.Final);
    }
    // An empty body still opens and closes the progress.
    auto client = TrustingClient();
    TProgressLog log;
    log.Attach(*client);
    client->Get(peer.Url("/body?size=0"));
    EXPECT_EQ(log.Events, (std::vector<std::string>{"begin", "end"}));
    EXPECT_EQ(log.Expected, 0);
}

TEST_F(HttpClientTest, AbortFromAnotherThreadEndsASlowTransferPromptly)
{
    TTestPeer peer(*Pki);
    auto client = TrustingClient();
    TProgressLog log;
    log.Attach(*client);
    std::atomic<bool> started{false};
    auto onWork = client->OnWork;
    client->OnWork = [&](TWorkMode m, int64_t n) {
        onWork(m, n);
        started = true;
    };
    std::thread canceller([&] {
        while (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        client->Abort();
    });
    auto t0 = std::chrono::steady_clock::now();
    THttpError e = GetFails(*client, peer.Url("/slow"));
    canceller.join();
    // The whole body would take over eight minutes; this bound only catches a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_TRUE(e.Aborted()) << e.what();
    EXPECT_EQ(log.Events.back(), "end");

    // An aborted client refuses until it is reset.
    EXPECT_TRUE(GetFails(*client, peer.Url("/body?size=5")).Aborted());
    client->ResetAbort();
    EXPECT_EQ(client->Get(peer.Url("/body?size=5")), PeerPattern(5));
}

TEST_F(HttpClientTest, AbortEndsAStalledHandshake)
{
    // A listener that never accepts: the TCP connection completes, the TLS handshake waits.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 4), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);

    auto client = TrustingClient();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client->Abort();
    });
    auto t0 = std::chrono::steady_clock::now();
    THttpError e = GetFails(*client, "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
    canceller.join();
    close(s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_TRUE(e.Aborted()) << e.what();
}

// A listener that never accepts: the TCP connection completes, the TLS handshake waits.
class TSilentListener {
public:
    TSilentListener()
    {
        FSocket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(FSocket, 4) == 0 &&
            getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            FPort = ntohs(a.sin_port);
    }
    ~TSilentListener() { close(FSocket); }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(FPort) + "/"; }

private:
    int FSocket = -1;
    int FPort = 0;
};

// Each limit ends a server that keeps the connection without finishing the reply, and
// says so; a slow reply whose bytes keep coming outlives the silence limit.
TEST_F(HttpClientTest, TimeoutsEndConnectionsThatNeverFinish)
{
    TTestPeer peer(*Pki);
    TSilentListener listener;
    struct TCase {
        const char* Name;
        std::string Url;
        long ConnectMs, StallMs, TotalMs;
        bool TimesOut;
    };
    const TCase cases[] = {
        {"handshake never answered: connect limit", listener.Url(), 300, 0, 0, true},
        {"headers, then silence: silence limit", peer.Url("/silent"), 15000, 300, 0, true},
        {"a byte now and then, each after a longer silence", peer.Url("/trickle?every=1500&count=5"), 15000, 300, 0,
         true},
        {"steady trickle: the whole-request limit", peer.Url("/trickle?every=50&count=1000"), 15000, 2000, 800, true},
        // 4 s in all, never 3 s without a byte: the limit counts from the last byte.
        {"slow reply whose bytes keep coming", peer.Url("/trickle?every=100&count=40"), 15000, 3000, 0, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto client = TrustingClient();
        client->SetConnectTimeoutMs(c.ConnectMs);
        client->SetStallTimeoutMs(c.StallMs);
        client->SetTotalTimeoutMs(c.TotalMs);
        if (c.TimesOut) {
            THttpError e = GetFails(*client, c.Url);
            EXPECT_TRUE(e.TimedOut()) << e.what();
            EXPECT_FALSE(e.Aborted());
        } else {
            EXPECT_EQ(client->Get(c.Url), std::string(40, 't'));
        }
    }
}

// File downloads ask for no compression; the server then sends the bytes as they are.
TEST_F(HttpClientTest, WithDecodingOffNoCompressionIsAskedFor)
{
    TTestPeer peer(*Pki);
    auto client = TrustingClient();
    client->SetDecompress(false);
    EXPECT_EQ(client->Get(peer.Url("/body?size=300")), PeerPattern(300));
    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "");
}

TEST_F(HttpClientTest, CookiesAreReturnedOnlyWhenEnabled)
{
    TTestPeer peer(*Pki);
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        auto client = TrustingClient();
        client->SetCookiesEnabled(enabled);
        client->Get(peer.Url("/cookie/set"));
        EXPECT_EQ(client->Get(peer.Url("/cookie/echo")), enabled ? "cookie=[session=abc123]" : "cookie=[]");
    }
    // Switching cookies off on a client drops what it kept.
    auto client = TrustingClient();
    client->SetCookiesEnabled(true);
    client->Get(peer.Url("/cookie/set"));
    EXPECT_EQ(client->Get(peer.Url("/body?size=3")), PeerPattern(3));
    EXPECT_EQ(client->Get(peer.Url("/cookie/echo")), "cookie=[session=abc123]");
    client->SetCookiesEnabled(false);
    EXPECT_EQ(client->Get(peer.Url("/cookie/echo")), "cookie=[]");
}

TEST_F(HttpClientTest, HeadersGoOutInTheCallersOrderAndSetReplacesInPlace)
{
    TTestPeer peer(*Pki);
    auto client = TrustingClient();
    client->SetHeader("User-Agent", "first agent");
    client->SetHeader("Accept-Encoding", "identity");
    client->AddHeader("X-One", "1");
    client->SetHeader("Accept", "text/plain");
    client->AddHeader("X-Quoted", "\"Windows\"");
    client->SetHeader("user-agent", "second agent"); // replaces in place
    client->SetHeader("accept-encoding", "gzip, deflate");

    // Accept-Encoding keeps its place and decoding still happens.
    EXPECT_EQ(client->Get(peer.Url("/gzip?size=3000")), PeerPattern(3000));
    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& h : reqs[0].Headers)
        if (h.first != "Host")
            sent.push_back(h);
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                        {"User-Agent", "second agent"},
                        {"Accept-Encoding", "gzip, deflate"},
                        {"X-One", "1"},
                        {"Accept", "text/plain"},
                        {"X-Quoted", "\"Windows\""},
                    }));

    EXPECT_THROW(client->SetHeader("X-Bad", "a\r\nInjected: yes"), std::invalid_argument);
    EXPECT_THROW(client->AddHeader("X-Bad\n", "a"), std::invalid_argument);
}

TEST(ReadCAFileSetting, ResolvesRelativeNamesAgainstTheProgramFolder)
{
    TTempDir dir;
    std::string app = dir.Path().string() + "/";
    struct TCase {
        const char* Ini; // nullptr: no ver.ini at all
        std::string Expected;
    } cases[] = {
        {nullptr, ""},
        {"[Version]\nver=1.0.0.0\n", ""},
        {"[Setting]\nCAFile=\n", ""},
        {"[setting]\ncafile = certs/ca.pem \n", app + "certs/ca.pem"},
        {"[Setting]\nCAFile=/etc/orvel/ca.pem\n", "/etc/orvel/ca.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Ini ? c.Ini : "(no file)");
        std::filesystem::remove(app + "ver.ini");
        if (c.Ini)
            std::ofstream(app + "ver.ini") << c.Ini;
        EXPECT_EQ(ReadCAFileSetting(app), c.Expected);
    }
}

} // namespace
