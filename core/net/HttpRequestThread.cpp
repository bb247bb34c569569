#include "core/net/HttpRequestThread.h"

#include "core/base/VersionText.h"
#include "platform/base/AsciiText.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/net/HttpClient.h"

#include <exception>
#include <string>
#include <thread>

namespace orvel {

namespace {
// The worker must not hang for ever on a dead service; the page waits for the answer.
constexpr long kConnectTimeoutMs = 15000;
constexpr long kStallTimeoutMs = 30000;

// The scheme of an address ("http", "ftp"), or empty when it has none that reads as one.
// Only the scheme: the rest may hold a user name and password.
std::string SchemeOf(const std::string& url)
{
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return {};
    for (size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
            return {};
    }
    return url.substr(0, colon);
}

// A server that trickles a byte now and then would pass the silence limit for ever;
// the version reply is small, so the whole request gets a bound of its own.
constexpr long kTotalTimeoutMs = 60000;
} // namespace

THttpRequestThread::THttpRequestThread(const std::string& AUrl, const std::string& APostCmd,
                                       const std::string& AMethod, TRestSettings settings, TResponseHandler handler)
    : FUrl(AUrl), FPostCmd(APostCmd), FMothed(AMethod), FSettings(std::move(settings)), FHandler(std::move(handler)),
      FSignSource(std::make_shared<TSystemSignSource>())
{
}

THttpRequestThread::~THttpRequestThread() = default;

void THttpRequestThread::Start()
{
    std::thread([this] { Run(); }).detach();
}

void THttpRequestThread::Run()
{
    // Nothing may escape a worker thread: the request ends, and the debug channel says why.
    try {
        Execute();
    } catch (const std::exception& e) {
        OutputDebug("REST request " + GetUrlCommand(FUrl) + " ended: " + e.what());
    } catch (...) {
        OutputDebug("REST request " + GetUrlCommand(FUrl) + " ended by an unknown error");
    }
    std::function<void()> done = std::move(OnTerminate);
    delete this;
    if (done)
        done();
}

void THttpRequestThread::Execute()
{
    if (!MaySend())
        return;
    HttpClient = std::make_unique<THttpClient>();
    HttpClient->SetDecompress(true);
    HttpClient->SetExtraCAFile(FSettings.ExtraCAFile);
    HttpClient->SetConnectTimeoutMs(kConnectTimeoutMs);
    HttpClient->SetStallTimeoutMs(kStallTimeoutMs);
    HttpClient->SetTotalTimeoutMs(kTotalTimeoutMs);
    SetBrowserHeaders();
    HttpClient->SetHeader("Content-Type", "application/json; charset=utf-8");
    HttpClient->SetHeader("Accept-Charset", "utf-8");
    HttpClient->SetHeader("Accept-Encoding", "gzip, deflate");
    SetSignedHeaders(FPostCmd);

    if (FMothed == "Get") {
        const std::string address = FPostCmd.empty() ? FUrl : FUrl + "?" + FPostCmd;
        // A refused signature (status 401) is tried once more with a fresh one.
        if (TryGetAndDeliver(address, false) == TTry::Unauthorized) {
            SetSignedHeaders(FPostCmd);
            TryGetAndDeliver(address, true);
        }
    }
    HttpClient.reset();
}

bool THttpRequestThread::MaySend() const
{
    // The request carries the Basic credential and the signature: never in clear.
    if (!StartsWithNoCaseAscii(FUrl, "https://")) {
        const std::string scheme = SchemeOf(FUrl);
        OutputDebug("REST request " + GetUrlCommand(FUrl) + " not sent: setting \"RestIP\" in section [Setting] of " +
                    "ver.ini is not an https:// address (" +
                    (scheme.empty() ? std::string("no scheme") : "scheme \"" + scheme + "\"") + ")");
        return false;
    }
    std::vector<std::string> missing = FSettings.Secrets.Missing();
    if (!missing.empty()) {
        std::string names;
        for (const auto& n : missing)
            names += (names.empty() ? "\"" : ", \"") + n + "\"";
        OutputDebug("REST request " + GetUrlCommand(FUrl) + " not sent: setting " + names +
                    " missing in section [Setting] of ver.ini");
        return false;
    }
    return true;
}

THttpRequestThread::TTry THttpRequestThread::TryGetAndDeliver(const std::string& address, bool lastTry)
{
    // The caller hears nothing of a failure; the debug channel gets one line per failed
    // request, naming the command and the status or the transport's words (never the
    // headers, which carry the secrets).
    const std::string what = "REST request " + GetUrlCommand(FUrl) + " failed: ";
    try {
        GetAndDeliver(address);
        return TTry::Delivered;
    } catch (const THttpError& e) {
        if (e.Status() == 401 && !lastTry)
            return TTry::Unauthorized;
        OutputDebug(what + (e.Status() ? "HTTP status " + std::to_string(e.Status()) + " (" + e.what() + ")"
                                       : std::string(e.what())));
    } catch (const std::exception& e) {
        // The reply handler's own failure (it came back from the UI thread).
        OutputDebug(what + "the reply's handler: " + e.what());
    }
    return TTry::Failed;
}

void THttpRequestThread::SetBrowserHeaders()
{
    THttpClient& c = *HttpClient;
    c.ClearHeaders();
    c.SetHeader("User-Agent",
                "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                "Chrome/120.0.0.0 Safari/537.36");
    c.SetHeader("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,*/*;q=0.8");
    c.SetHeader("Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8");
    c.SetHeader("Accept-Encoding", "gzip, deflate, br");
    c.AddHeader("Sec-Ch-Ua", "\"Google Chrome\";v=\"120\", \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"99\"");
    c.AddHeader("Sec-Ch-Ua-Mobile", "?0");
    c.AddHeader("Sec-Ch-Ua-Platform", "\"Windows\"");
    c.SetHeader("Connection", "keep-alive");
    c.SetHeader("Cache-Control", "max-age=0");
    c.AddHeader("Sec-Fetch-Dest", "document");
    c.AddHeader("Sec-Fetch-Mode", "navigate");
    c.AddHeader("Sec-Fetch-Site", "none");
    c.AddHeader("Sec-Fetch-User", "?1");
}

void THttpRequestThread::SetSignedHeaders(const std::string& P)
{
    TSignature s = SignRequest(P, FSignSource->LocalWallClockMs(), FSignSource->NonceRandom(),
                               FSettings.Secrets.SignSecret);
    THttpClient& c = *HttpClient;
    c.SetHeader("Content-Type", "application/x-www-form-urlencoded");
    c.SetHeader("Authorization", "Basic " + Base64Encode(FSettings.Secrets.Credential()));
    c.SetHeader("systemid", "display");
    c.SetHeader("quor_timestamp", s.Timestamp);
    c.SetHeader("nonce", s.Nonce);
    c.SetHeader("quor_sign", s.Sign);
}

void THttpRequestThread::GetAndDeliver(const std::string& address)
{
    RespsonStr = HttpClient->Get(address);
    UiDispatcher().Synchronize([this] { DeliverResponse(); });
}

void THttpRequestThread::DeliverResponse()
{
    // Counted in UTF-16 code units, as the service's clients count characters.
    if (Utf8ToUtf16(RespsonStr).size() <= 10)
        return;
    ResponseText = RespsonStr;
    Command = GetUrlCommand(FUrl);
    if (FHandler)
        FHandler(*this);
}

} // namespace orvel
