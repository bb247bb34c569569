#include "core/net/HttpRequestThread.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "tests/net/NetTestPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace orvel;
using namespace orvel::test;

namespace {

constexpr const char* kSecret = "0123456789ABCDEF0123456789ABCDEF";
constexpr const char* kClientId = "display-client";
constexpr const char* kClientSecret = "5d1e4f0a-7c2b-4e8f-9a61-3b2c4d5e6f70";

// Each call moves the clock one second on and hands out the next random value.
class TStepSignSource final : public ISignSource {
public:
    int64_t LocalWallClockMs() override { return 1700000000000 + 28800000 + 1000 * FCalls++; }
    int NonceRandom() override { return FRandoms[FNext++ % 3]; }

private:
    std::atomic<int> FCalls{0};
    std::atomic<int> FNext{0};
    const int FRandoms[3] = {12345, 67890, 99998};
};

struct TDelivery {
    std::string Command;
    std::string Body;
};

class HttpRequestThreadTest : public testing::Test {
protected:
    static void SetUpTestSuite() { Pki = new TTestPki(); }
    static void TearDownTestSuite()
    {
        delete Pki;
        Pki = nullptr;
    }

    TRestSettings Settings() const
    {
        TRestSettings s;
        s.Secrets.SignSecret = kSecret;
        s.Secrets.ClientId = kClientId;
        s.Secrets.ClientSecret = kClientSecret;
        s.ExtraCAFile = Pki->CAFile;
        return s;
    }

    // Starts one worker, pumps the UI loop until it has freed itself, and returns what
    // reached the handler. `handler` may add its own behaviour (throwing, say).
    std::vector<TDelivery> Run(const std::string& url, const std::string& params, TRestSettings settings,
                               std::shared_ptr<ISignSource> source = std::make_shared<TStepSignSource>(),
                               std::function<void()> handler = {}, const std::string& method = "Get")
    {
        std::vector<TDelivery> got;
        std::atomic<bool> ended{false};
        auto* w = new THttpRequestThread(url, params, method, std::move(settings), [&](THttpRequestThread& worker) {
            EXPECT_TRUE(FUi.IsUiThread());
            got.push_back({worker.Command, worker.ResponseText});
            if (handler)
                handler();
        });
        if (source)
            w->SetSignSource(source);
        w->OnTerminate = [&] { ended = true; };
        w->Start();
        // Generous: only catches a worker that never ends.
        EXPECT_TRUE(FUi.PumpUntil([&] { return ended.load(); }, 60000));
        return got;
    }

    TManualDispatcher FUi;
    TScopedUiDispatcher FScope{FUi};
    static TTestPki* Pki;
};

TTestPki* HttpRequestThreadTest::Pki = nullptr;

TEST_F(HttpRequestThreadTest, SendsTheBrowserAndSignatureHeadersInOrder)
{
    TTestPeer peer(*Pki);
    TDebugCapture debug;
    auto got = Run(peer.Url("/rest/ok/sys/checkVersion"), "schoolid=0&flag=15", Settings());

    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Command, "sys/checkVersion");
    EXPECT_EQ(got[0].Body, "{\"success\": true, \"request\": 1}");

    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Path, "/rest/ok/sys/checkVersion?schoolid=0&flag=15");
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& h : reqs[0].Headers)
        if (h.first != "Host")
            sent.push_back(h);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                       "Chrome/120.0.0.0 Safari/537.36"},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,*/*;q=0.8"},
        {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
        {"Accept-Encoding", "gzip, deflate"},
        {"Sec-Ch-Ua", "\"Google Chrome\";v=\"120\", \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"99\""},
        {"Sec-Ch-Ua-Mobile", "?0"},
        {"Sec-Ch-Ua-Platform", "\"Windows\""},
        {"Connection", "keep-alive"},
        {"Cache-Control", "max-age=0"},
        {"Sec-Fetch-Dest", "document"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-User", "?1"},
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"Accept-Charset", "utf-8"},
        // base64("display-client:5d1e4f0a-7c2b-4e8f-9a61-3b2c4d5e6f70"), computed independently.
        {"Authorization", "Basic ZGlzcGxheS1jbGllbnQ6NWQxZTRmMGEtN2MyYi00ZThmLTlhNjEtM2IyYzRkNWU2Zjcw"},
        {"systemid", "display"},
        {"quor_timestamp", "1700000000000"},
        {"nonce", "170000000000012345"},
        // The first row of the signing table.
        {"quor_sign", "5EA869C9D59FF8BA15A690A2FC449223"},
    };
    EXPECT_EQ(sent, expected);
    // The secrets never reach the debug channel.
    for (const auto& line : debug.Lines()) {
        EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
        EXPECT_EQ(line.find(kClientSecret), std::string::npos) << line;
    }
}

TEST_F(HttpRequestThreadTest, A401IsTriedOnceMoreWithAFreshSignature)
{
    TTestPeer peer(*Pki);
    auto got = Run(peer.Url("/rest/once401/sys/checkVersion"), "schoolid=0&flag=15", Settings());

    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Body, "{\"success\": true, \"request\": 2}");
    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Path, reqs[1].Path);
    EXPECT_GT(std::stoll(reqs[1].Header("quor_timestamp")), std::stoll(reqs[0].Header("quor_timestamp")));
    EXPECT_NE(reqs[1].Header("nonce"), reqs[0].Header("nonce"));
    EXPECT_NE(reqs[1].Header("quor_sign"), reqs[0].Header("quor_sign"));
    // Each try is signed over its own headers, as the service checks it.
    for (const auto& r : reqs) {
        std::string ts = r.Header("quor_timestamp");
        std::string nonce = r.Header("nonce");
        EXPECT_EQ(r.Header("quor_sign"),
                  Md5UpperHex(BuildSignText("schoolid=0&flag=15", ts, nonce) + kSecret));
        EXPECT_EQ(nonce.rfind(ts, 0), 0u);
    }
}

TEST_F(HttpRequestThreadTest, FailuresDeliverNothingAndLogOneLineWithoutSecrets)
{
    TTestPeer peer(*Pki);
    struct TCase {
        const char* Name;
        std::string Url;
        const char* Method;
        size_t Requests;   // seen by the peer
        const char* Logged; // in the one debug line; nullptr: nothing is logged
    } cases[] = {
        {"401 twice", peer.Url("/rest/always401/sys/checkVersion"), "Get", 2, "HTTP status 401"},
        {"500, no second try", peer.Url("/rest/err500/sys/checkVersion"), "Get", 1, "HTTP status 500"},
        // The status decides, not the words: a 500 whose reason reads "401" is no 401.
        {"500 saying 401", peer.Url("/rest/err500say401/sys/checkVersion"), "Get", 1, "HTTP status 500"},
        {"body {}", peer.Url("/rest/tiny/sys/checkVersion"), "Get", 1, nullptr},
        {"not a GET", peer.Url("/rest/ok/sys/other"), "Post", 0, nullptr},
        {"nobody listening", "https://127.0.0.1:" + std::to_string(FreePort()) + "/sys/checkVersion", "Get", 0,
         "sys/checkVersion failed: "},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TDebugCapture debug;
        auto got = Run(c.Url, "schoolid=0&flag=15", Settings(), std::make_shared<TStepSignSource>(), {}, c.Method);
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(peer.Requests().size() - seen, c.Requests);
        seen = peer.Requests().size();
        const auto lines = debug.Lines();
        if (!c.Logged) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.Logged), std::string::npos) << lines[0];
        for (const char* secret : {kSecret, kClientId, kClientSecret})
            EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
    }
    // Without the test CA the peer's certificate is refused: nothing is delivered.
    TRestSettings untrusting = Settings();
    untrusting.ExtraCAFile.clear();
    EXPECT_TRUE(Run(peer.Url("/rest/ok/sys/checkVersion"), "", untrusting).empty());
}

TEST_F(HttpRequestThreadTest, EmptyParametersSendNoQueryAndSignOnlyTheFourPairs)
{
    TTestPeer peer(*Pki);
    // The system's clock and random source this time.
    auto got = Run(peer.Url("/rest/ok/sys/checkVersion"), "", Settings(), nullptr);
    ASSERT_EQ(got.size(), 1u);
    auto reqs = peer.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Path, "/rest/ok/sys/checkVersion");
    std::string ts = reqs[0].Header("quor_timestamp");
    std::string nonce = reqs[0].Header("nonce");
    EXPECT_EQ(ts.size(), 13u);
    EXPECT_EQ(nonce.size(), 18u);
    EXPECT_EQ(reqs[0].Header("quor_sign"),
              Md5UpperHex("grant_type=password&nonce=" + nonce + "&quor_timestamp=" + ts + "&systemid=display" +
                          kSecret));
}

TEST_F(HttpRequestThreadTest, AnErrorFromTheHandlerEndsTheRequestWhateverItsWords)
{
    TTestPeer peer(*Pki);
    for (const char* words : {"handler saw 401", "bad reply"}) {
        SCOPED_TRACE(words);
        const size_t before = peer.Requests().size();
        TDebugCapture debug;
        auto got = Run(peer.Url("/rest/ok/sys/checkVersion"), "", Settings(), std::make_shared<TStepSignSource>(),
                       [&] { throw std::runtime_error(words); });
        EXPECT_EQ(got.size(), 1u);
        EXPECT_EQ(peer.Requests().size(), before + 1) << "no second try";
        const auto lines = debug.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(words), std::string::npos) << lines[0];
    }
}

TEST_F(HttpRequestThreadTest, OnlyAnHttpsAddressIsEverAsked)
{
    // A plain peer answers whatever reaches it, so a request that went out in clear
    // would be seen there.
    TTestPeer plain(*Pki, {.Plain = true});
    TTestPeer secure(*Pki);
    const std::string hostPort = "127.0.0.1:" + std::to_string(plain.Port());
    const std::string path = "/rest/ok/sys/checkVersion";
    struct TCase {
        const char* Name;
        std::string Url;
        const char* Refusal; // in the debug line; nullptr: the request goes out
    } cases[] = {
        {"http", "http://" + hostPort + path, "(scheme \"http\")"},
        {"HTTP in capitals", "HTTP://" + hostPort + path, "(scheme \"HTTP\")"},
        {"user and password in an http address", "http://u:pw@" + hostPort + path, "(scheme \"http\")"},
        {"another scheme", "ftp://" + hostPort + path, "(scheme \"ftp\")"},
        {"https without its slashes", "https:" + hostPort + path, "(scheme \"https\")"},
        {"a scheme that begins like https", "httpsx://" + hostPort + path, "(scheme \"httpsx\")"},
        {"no scheme", hostPort + path, "(no scheme)"},
        {"leading blank", " https://" + hostPort + path, "(no scheme)"},
        {"empty", "", "(no scheme)"},
        {"HTTPS in capitals", "HTTPS://127.0.0.1:" + std::to_string(secure.Port()) + path, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TDebugCapture debug;
        const size_t before = secure.Requests().size();
        auto got = Run(c.Url, "schoolid=0&flag=15", Settings());
        if (!c.Refusal) {
            EXPECT_EQ(got.size(), 1u);
            EXPECT_EQ(secure.Requests().size(), before + 1);
            EXPECT_TRUE(debug.Lines().empty());
            continue;
        }
        EXPECT_TRUE(got.empty());
        const auto lines = debug.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("\"RestIP\""), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.Refusal), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("pw"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find(kClientId), std::string::npos) << lines[0];
    }
    EXPECT_TRUE(plain.Requests().empty());
}

TEST_F(HttpRequestThreadTest, AMissingSecretSendsNothingAndSaysWhichSetting)
{
    TTestPeer peer(*Pki);
    struct TCase {
        const char* Missing;
        void (*Clear)(TRestSecrets&);
    } cases[] = {
        {"\"SignSecret\"", [](TRestSecrets& s) { s.SignSecret.clear(); }},
        {"\"ClientId\"", [](TRestSecrets& s) { s.ClientId.clear(); }},
        {"\"ClientSecret\"", [](TRestSecrets& s) { s.ClientSecret.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Missing);
        TRestSettings s = Settings();
        c.Clear(s.Secrets);
        TDebugCapture debug;
        EXPECT_TRUE(Run(peer.Url("/rest/ok/sys/checkVersion"), "", s).empty());
        auto lines = debug.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.Missing), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find(kSecret), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find(kClientSecret), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find(kClientId), std::string::npos) << lines[0];
    }
    EXPECT_TRUE(peer.Requests().empty());
}

} // namespace
