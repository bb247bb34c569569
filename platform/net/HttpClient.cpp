#include "platform/net/HttpClient.h"

#include "platform/base/AsciiText.h"
#include "platform/base/DebugOut.h"
#include "platform/base/IniFile.h"
#include "platform/net/TrustStore.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace orvel {

namespace {

void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A peer that closes while we write must give an error, never end the process.
        std::signal(SIGPIPE, SIG_IGN);
        curl_global_init(CURL_GLOBAL_ALL);
    });
}

void CheckHeaderText(const std::string& name, const std::string& value)
{
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos)
        throw std::invalid_argument("invalid HTTP header name");
    if (value.find_first_of("\r\n") != std::string::npos)
        throw std::invalid_argument("HTTP header value holds a line break: " + name);
}

std::string TrimLine(const char* data, size_t n)
{
    std::string s(data, n);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

} // namespace

struct THttpClient::TImpl {
    CURLM* Multi = nullptr;
    CURL* Easy = nullptr;
    char ErrorBuf[CURL_ERROR_SIZE] = {};
    std::string LastExtraCAFile;
    bool CookieEngine = false;

    // State of the transfer under way.
    THttpClient* Owner = nullptr;
    std::ostream* Out = nullptr;
    std::string StatusLine;
    std::vector<std::pair<std::string, std::string>> ReplyHeaders; // of the final reply
    bool Encoded = false;    // the current reply carries a Content-Encoding
    bool ErrorStatus = false; // stopped because the reply's status is 400 or above
    bool OutFailed = false;
    bool Began = false;
    int64_t Written = 0;
    std::exception_ptr HandlerError;
    std::shared_ptr<X509_STORE> Roots; // what this request's connections trust
    // The silence limit counts from the connection (a handshake is the connect
    // limit's business) or from the last byte of the reply, whichever is later.
    using TClock = std::chrono::steady_clock;
    bool Connected = false;
    TClock::time_point LastActivity;
    curl_off_t LastDownloaded = 0;

    static size_t OnHeader(char* data, size_t size, size_t n, void* user)
    {
        auto* self = static_cast<TImpl*>(user);
        size_t len = size * n;
        self->LastActivity = TClock::now();
        std::string line = TrimLine(data, len);
        if (StartsWithNoCaseAscii(line, "HTTP/")) {
            // A new reply begins (after 1xx or a followed redirect): only the last counts.
            self->StatusLine = line;
            self->Encoded = false;
            self->ReplyHeaders.clear();
            return len;
        }
        if (size_t colon = line.find(':'); colon != std::string::npos && colon > 0) {
            std::string v = line.substr(colon + 1);
            size_t b = v.find_first_not_of(" \t");
            self->ReplyHeaders.emplace_back(line.substr(0, colon), b == std::string::npos ? std::string() : v.substr(b));
        }
        if (StartsWithNoCaseAscii(line, "Content-Encoding:")) {
            std::string v = line.substr(std::strlen("Content-Encoding:"));
            size_t b = v.find_first_not_of(" \t");
            v = b == std::string::npos ? std::string() : v.substr(b);
            self->Encoded = !v.empty() && !EqualsNoCaseAscii(v, "identity");
        }
        return len;
    }

    void Begin()
    {
        if (Began)
            return;
        Began = true;
        curl_off_t length = -1;
        curl_easy_getinfo(Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // Decoded bytes are counted; a compressed length would not compare with them.
        int64_t expected = (Encoded && Owner->FDecompress) ? -1 : static_cast<int64_t>(length);
        if (Owner->OnWorkBegin)
            Owner->OnWorkBegin(TWorkMode::Read, expected);
    }

    static size_t OnWrite(char* data, size_t size, size_t n, void* user)
    {
        auto* self = static_cast<TImpl*>(user);
        size_t len = size * n;
        self->LastActivity = TClock::now();
        if (self->Owner->FAbort.load())
            return 0;
        try {
            if (!self->Began) {
                long code = 0;
                curl_easy_getinfo(self->Easy, CURLINFO_RESPONSE_CODE, &code);
                if (code >= 400) {
                    // The error body is of no use to the caller; stop reading it.
                    self->ErrorStatus = true;
                    return 0;
                }
                self->Begin();
            }
            self->Out->write(data, static_cast<std::streamsize>(len));
            if (!*self->Out) {
                self->OutFailed = true;
                return 0;
            }
            self->Written += static_cast<int64_t>(len);
            if (self->Owner->OnWork)
                self->Owner->OnWork(TWorkMode::Read, self->Written);
        } catch (...) {
            self->HandlerError = std::current_exception();
            return 0;
        }
        return len;
    }

    static int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t)
    {
        auto* self = static_cast<TImpl*>(user);
        // Compressed bytes count as activity before they decode into anything.
        if (dlnow != self->LastDownloaded) {
            self->LastDownloaded = dlnow;
            self->LastActivity = TClock::now();
        }
        return self->Owner->FAbort.load() ? 1 : 0;
    }

    // The connection (with its TLS handshake) is made; the request goes out next.
    static int OnConnected(void* user, char*, char*, int, int)
    {
        auto* self = static_cast<TImpl*>(user);
        self->Connected = true;
        self->LastActivity = TClock::now();
        return CURL_PREREQFUNC_OK;
    }

    // libcurl is given no roots of its own (it would read the whole bundle for every new
    // connection); each connection's context gets the shared store, which holds the
    // system's roots and the extra file.
    static CURLcode OnSslContext(CURL*, void* sslctx, void* user)
    {
        auto* self = static_cast<TImpl*>(user);
        if (!self->Roots)
            return CURLE_SSL_CACERT_BADFILE;
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), self->Roots.get());
        return CURLE_OK;
    }

    // The steps of one Get.
    struct TRunResult;
    void ResetTransfer(std::ostream& out);
    void SetTransportOptions(const std::string& url);
    curl_slist* SetRequestHeaders();
    void SetCookiesAndCallbacks();
    TRunResult Run();
    std::optional<THttpError> TransferError(const TRunResult& run, long status) const;
    void Finish();
    void FinishQuietly();
};

THttpClient::THttpClient() : FImpl(std::make_unique<TImpl>())
{
    GlobalInit();
    FImpl->Owner = this;
    FImpl->Multi = curl_multi_init();
    FImpl->Easy = curl_easy_init();
    if (!FImpl->Multi || !FImpl->Easy) {
        if (FImpl->Easy)
            curl_easy_cleanup(FImpl->Easy);
        if (FImpl->Multi)
            curl_multi_cleanup(FImpl->Multi);
        throw THttpError("cannot create the HTTP client");
    }
}

THttpClient::~THttpClient()
{
    curl_easy_cleanup(FImpl->Easy);
    curl_multi_cleanup(FImpl->Multi);
}

void THttpClient::SetHeader(const std::string& name, const std::string& value)
{
    CheckHeaderText(name, value);
    for (auto& h : FHeaders) {
        if (EqualsNoCaseAscii(h.first, name)) {
            h.second = value;
            return;
        }
    }
    FHeaders.emplace_back(name, value);
}

void THttpClient::AddHeader(const std::string& name, const std::string& value)
{
    CheckHeaderText(name, value);
    FHeaders.emplace_back(name, value);
}

void THttpClient::ClearHeaders() { FHeaders.clear(); }

void THttpClient::RemoveHeader(const std::string& name)
{
    std::erase_if(FHeaders, [&](const auto& h) { return EqualsNoCaseAscii(h.first, name); });
}

int THttpClient::ReplyStatus() const
{
    long code = 0;
    curl_easy_getinfo(FImpl->Easy, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
}

std::string THttpClient::ReplyHeader(const std::string& name) const
{
    for (const auto& [n, v] : FImpl->ReplyHeaders)
        if (EqualsNoCaseAscii(n, name))
            return v;
    return {};
}

void THttpClient::Abort()
{
    FAbort.store(true);
    // Wakes a Get that sleeps in curl_multi_poll (connecting, handshaking, waiting for data).
    curl_multi_wakeup(FImpl->Multi);
}

void THttpClient::ResetAbort() { FAbort.store(false); }

std::string THttpClient::Get(const std::string& url)
{
    std::ostringstream body;
    Get(url, body);
    return std::move(body).str();
}

namespace {

THttpError AbortedError()
{
    THttpError e("transfer aborted");
    e.SetAborted();
    return e;
}

} // namespace

// How the multi loop ended.
struct THttpClient::TImpl::TRunResult {
    CURLcode Result = CURLE_OK;
    std::string MultiError;
    bool Stalled = false;
    bool Done = false;
};

void THttpClient::TImpl::ResetTransfer(std::ostream& out)
{
    Out = &out;
    StatusLine.clear();
    ReplyHeaders.clear();
    Encoded = ErrorStatus = OutFailed = Began = false;
    Written = 0;
    HandlerError = nullptr;
    ErrorBuf[0] = 0;
    Connected = false;
    LastActivity = TClock::now();
    LastDownloaded = 0;
}

void THttpClient::TImpl::SetTransportOptions(const std::string& url)
{
    const THttpClient& o = *Owner;
    CURL* c = Easy;
    const bool https = StartsWithNoCaseAscii(url, "https:");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, ErrorBuf);

    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string rootsError;
    Roots = TrustedRoots(o.FExtraCAFile, rootsError);
    if (!Roots)
        throw THttpError(rootsError);
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &TImpl::OnSslContext) != CURLE_OK)
        throw THttpError("HTTPS needs libcurl built with OpenSSL");
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, this);
    // A kept connection verified against other roots must not serve this request.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, o.FExtraCAFile != LastExtraCAFile ? 1L : 0L);
    LastExtraCAFile = o.FExtraCAFile;

    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, o.FConnectTimeoutMs > 0 ? o.FConnectTimeoutMs : 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.FTotalTimeoutMs > 0 ? o.FTotalTimeoutMs : 0L);
    // The silence limit is kept in the transfer loop (Run), to the millisecond.
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &TImpl::OnConnected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, this);
}

// The caller's headers go out in its order. With decoding on, libcurl is told the
// accepted encodings so it decodes the reply; the caller's own Accept-Encoding line,
// when there is one, replaces libcurl's and keeps its place. The list returned stays
// set on the handle until the transfer ends; the caller frees it.
curl_slist* THttpClient::TImpl::SetRequestHeaders()
{
    const THttpClient& o = *Owner;
    struct curl_slist* headers = nullptr;
    std::string acceptEncoding;
    for (const auto& [name, value] : o.FHeaders) {
        if (EqualsNoCaseAscii(name, "Accept-Encoding"))
            acceptEncoding = value;
        // "Name;" is libcurl's way to send a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        struct curl_slist* next = curl_slist_append(headers, line.c_str());
        if (!next) {
            curl_slist_free_all(headers);
            throw THttpError("out of memory building the request headers");
        }
        headers = next;
    }
    curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(Easy, CURLOPT_ACCEPT_ENCODING, o.FDecompress ? acceptEncoding.c_str() : nullptr);
    curl_easy_setopt(Easy, CURLOPT_HTTP_CONTENT_DECODING, o.FDecompress ? 1L : 0L);
    return headers;
}

void THttpClient::TImpl::SetCookiesAndCallbacks()
{
    CURL* c = Easy;
    // The cookie engine is switched on once and keeps its cookies across requests;
    // switching it off drops them.
    if (Owner->FCookies != CookieEngine) {
        curl_easy_setopt(c, CURLOPT_COOKIEFILE, Owner->FCookies ? "" : nullptr);
        CookieEngine = Owner->FCookies;
    }

    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &TImpl::OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &TImpl::OnWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &TImpl::OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
}

// The multi interface lets Abort wake a transfer that waits on the network. The
// handle is added here and left in the multi handle for the caller to remove.
THttpClient::TImpl::TRunResult THttpClient::TImpl::Run()
{
    const long stallMs = Owner->FStallTimeoutMs;
    TRunResult run;
    curl_multi_add_handle(Multi, Easy);
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(Multi, &running);
        if (mc != CURLM_OK) {
            run.MultiError = curl_multi_strerror(mc);
            break;
        }
        if (!running || Owner->FAbort.load())
            break;
        int waitMs = 1000;
        if (stallMs > 0 && Connected) {
            const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() -
                                                                                     LastActivity).count();
            if (quiet >= stallMs) {
                run.Stalled = true;
                break;
            }
            waitMs = static_cast<int>(std::min<long long>(waitMs, stallMs - quiet));
        }
        mc = curl_multi_poll(Multi, nullptr, 0, waitMs, nullptr);
        if (mc != CURLM_OK) {
            run.MultiError = curl_multi_strerror(mc);
            break;
        }
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(Multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == Easy) {
            run.Result = msg->data.result;
            run.Done = true;
        }
    }
    return run;
}

// What the ended transfer is to throw, if anything (a handler's own exception aside).
std::optional<THttpError> THttpClient::TImpl::TransferError(const TRunResult& run, long status) const
{
    const THttpClient& o = *Owner;
    if (o.FAbort.load() || run.Result == CURLE_ABORTED_BY_CALLBACK)
        return AbortedError();
    if (run.Stalled) {
        THttpError e("no data from the server for " + std::to_string(o.FStallTimeoutMs) + " ms");
        e.SetTimedOut();
        return e;
    }
    if (!run.MultiError.empty() || !run.Done)
        return THttpError(run.MultiError.empty() ? std::string("transfer did not complete") : run.MultiError);
    if (ErrorStatus || (run.Result == CURLE_OK && status >= 400))
        return THttpError(StatusLine.empty() ? "HTTP status " + std::to_string(status) : StatusLine,
                          static_cast<int>(status));
    if (OutFailed)
        return THttpError("cannot store the reply body");
    if (run.Result != CURLE_OK) {
        std::string text = ErrorBuf[0] ? std::string(ErrorBuf) : std::string(curl_easy_strerror(run.Result));
        THttpError e(text);
        if (run.Result == CURLE_OPERATION_TIMEDOUT)
            e.SetTimedOut();
        return e;
    }
    return std::nullopt;
}

void THttpClient::TImpl::Finish()
{
    if (Began && Owner->OnWorkEnd)
        Owner->OnWorkEnd(TWorkMode::Read);
}

// Before an error is thrown, a begun progress display is closed; its own failure
// must not hide the error.
void THttpClient::TImpl::FinishQuietly()
{
    try {
        Finish();
    } catch (const std::exception& e) {
        OutputDebug(std::string("HTTP: the progress display's end failed after a failed transfer: ") + e.what());
    } catch (...) {
        OutputDebug("HTTP: the progress display's end failed after a failed transfer");
    }
}

void THttpClient::Get(const std::string& url, std::ostream& out)
{
    if (FAbort.load())
        throw AbortedError();

    TImpl& m = *FImpl;
    // Every option is set afresh for each request instead of curl_easy_reset, which
    // leaks the cookie-file list in libcurl 7.88.
    m.ResetTransfer(out);
    m.SetTransportOptions(url);
    struct curl_slist* headers = m.SetRequestHeaders();
    m.SetCookiesAndCallbacks();

    const TImpl::TRunResult run = m.Run();
    curl_multi_remove_handle(m.Multi, m.Easy);
    curl_easy_setopt(m.Easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    m.Out = nullptr;

    long status = 0;
    curl_easy_getinfo(m.Easy, CURLINFO_RESPONSE_CODE, &status);

    if (m.HandlerError) {
        m.FinishQuietly();
        std::rethrow_exception(m.HandlerError);
    }
    if (std::optional<THttpError> error = m.TransferError(run, status)) {
        m.FinishQuietly();
        throw *error;
    }
    if (!m.Began) {
        // An empty body still gets its begin and end, so a progress display closes.
        m.Begin();
    }
    m.Finish();
}

std::string ReadCAFileSetting(const std::string& appPath)
{
    TIniFile ini(appPath + "ver.ini");
    std::string name = ini.ReadString("Setting", "CAFile", "");
    if (name.empty())
        return {};
    std::filesystem::path p(name);
    if (p.is_relative())
        p = std::filesystem::path(appPath) / p;
    return p.string();
}

} // namespace orvel
