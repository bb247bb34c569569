#include "core/update/HttpTransfer.h"

#include "platform/base/AsciiText.h"

#include <optional>

namespace orvel {

THttpTransfer::THttpTransfer()
{
    FClient.SetCookiesEnabled(true);
    FClient.SetHeader("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    FClient.SetHeader("User-Agent", "Mozilla/3.0 (compatible; Indy Library)");
    FClient.SetConnectTimeoutMs(kConnectTimeoutMs);
    FClient.SetStallTimeoutMs(kStallTimeoutMs);
}

namespace {

// The strong ETag, else Last-Modified: what If-Range may carry (a weak ETag may not).
std::string ReplyValidator(const THttpClient& client)
{
    std::string etag = client.ReplyHeader("ETag");
    if (!etag.empty() && !StartsWithNoCaseAscii(etag, "W/"))
        return etag;
    return client.ReplyHeader("Last-Modified");
}

// The first byte of "Content-Range: bytes first-last/total"; nullopt when malformed.
std::optional<uint64_t> RangeStart(const std::string& contentRange)
{
    if (!StartsWithNoCaseAscii(contentRange, "bytes "))
        return std::nullopt;
    uint64_t value = 0;
    size_t i = 6;
    if (i >= contentRange.size() || contentRange[i] < '0' || contentRange[i] > '9')
        return std::nullopt;
    for (; i < contentRange.size() && contentRange[i] >= '0' && contentRange[i] <= '9'; ++i)
        value = value * 10 + static_cast<uint64_t>(contentRange[i] - '0');
    return value;
}

// What the reply's status and headers say about its body; throws when it is not the
// body that was asked for.
TTransferReply CheckReply(const THttpClient& client, const TTransferOptions& options, int64_t announced)
{
    using K = TTransferError::TKind;
    TTransferReply reply;
    reply.Validator = ReplyValidator(client);
    if (client.ReplyStatus() == 206) {
        const auto start = RangeStart(client.ReplyHeader("Content-Range"));
        if (options.ResumeFrom == 0 || start != options.ResumeFrom)
            throw TTransferError(K::RangeRefused, "the server sent a part that was not asked for (" +
                                                      client.ReplyHeader("Content-Range") + ")");
        reply.Offset = options.ResumeFrom;
    }
    // `announced` is the announced length of the bytes as they will arrive (-1 when
    // none is announced or the body comes compressed).
    if (options.ExpectedSize && announced >= 0 &&
        static_cast<uint64_t>(announced) + reply.Offset != *options.ExpectedSize)
        throw TTransferError(K::WrongSize, "the server announces " + std::to_string(announced) + " bytes from byte " +
                                               std::to_string(reply.Offset) + ", the manifest " +
                                               std::to_string(*options.ExpectedSize));
    return reply;
}

} // namespace

void THttpTransfer::Get(const std::string& url, std::ostream& out, const std::function<void(int64_t)>& onWork,
                        const TTransferOptions& options)
{
    FClient.SetDecompress(options.AllowCompression);
    FClient.SetTotalTimeoutMs(options.TotalTimeoutMs);
    FClient.RemoveHeader("Range");
    FClient.RemoveHeader("If-Range");
    if (options.ResumeFrom > 0) {
        FClient.SetHeader("Range", "bytes=" + std::to_string(options.ResumeFrom) + "-");
        if (!options.IfRange.empty())
            FClient.SetHeader("If-Range", options.IfRange);
    }
    FClient.OnWorkBegin = [this, &options](TWorkMode mode, int64_t expected) {
        if (mode != TWorkMode::Read)
            return;
        const TTransferReply reply = CheckReply(FClient, options, expected);
        if (options.OnReply)
            options.OnReply(reply);
    };
    FClient.OnWork = [&onWork](TWorkMode mode, int64_t transferred) {
        if (mode == TWorkMode::Read && onWork)
            onWork(transferred);
    };
    auto detach = [this] {
        FClient.OnWorkBegin = nullptr;
        FClient.OnWork = nullptr;
        FClient.RemoveHeader("Range");
        FClient.RemoveHeader("If-Range");
    };
    try {
        FClient.Get(url, out);
    } catch (const THttpError& e) {
        detach();
        using K = TTransferError::TKind;
        K kind = e.Aborted()             ? K::Aborted
                 : e.TimedOut()          ? K::TimedOut
                 : e.Status() == 404     ? K::NotFound
                 : e.Status() == 416     ? K::RangeRefused
                                         : K::Other;
        throw TTransferError(kind, e.what());
    } catch (...) {
        detach();
        throw;
    }
    detach();
}

void THttpTransfer::Abort() { FClient.Abort(); }

bool THttpTransfer::IsVerified(const std::string& url) const
{
    // The client verifies every https certificate and host and never follows a
    // redirect from https to plain http.
    return StartsWithNoCaseAscii(url, "https://");
}

} // namespace orvel
