#include "core/update/HttpTransfer.h"

#include "platform/base/AsciiText.h"

namespace orvel {

THttpTransfer::THttpTransfer()
{
    FClient.SetCookiesEnabled(true);
    FClient.SetHeader("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    FClient.SetHeader("User-Agent", "Mozilla/3.0 (compatible; Indy Library)");
    FClient.SetConnectTimeoutMs(kConnectTimeoutMs);
    FClient.SetStallTimeoutMs(kStallTimeoutMs);
}

void THttpTransfer::Get(const std::string& url, std::ostream& out, const std::function<void(int64_t)>& onWork,
                        const TTransferOptions& options)
{
    FClient.SetDecompress(options.AllowCompression);
    FClient.SetTotalTimeoutMs(options.TotalTimeoutMs);
    FClient.OnWorkBegin = [&options](TWorkMode mode, int64_t expected) {
        // `expected` is the announced length of the bytes as they will arrive (-1 when
        // none is announced or the body comes compressed).
        if (mode == TWorkMode::Read && options.ExpectedSize && expected >= 0 &&
            static_cast<uint64_t>(expected) != *options.ExpectedSize)
            throw TTransferError(TTransferError::TKind::WrongSize,
                                 "the server announces " + std::to_string(expected) + " bytes, the manifest " +
                                     std::to_string(*options.ExpectedSize));
    };
    FClient.OnWork = [&onWork](TWorkMode mode, int64_t transferred) {
        if (mode == TWorkMode::Read && onWork)
            onWork(transferred);
    };
    auto detach = [this] {
        FClient.OnWorkBegin = nullptr;
        FClient.OnWork = nullptr;
    };
    try {
        FClient.Get(url, out);
    } catch (const THttpError& e) {
        detach();
        using K = TTransferError::TKind;
        K kind = e.Aborted() ? K::Aborted : e.TimedOut() ? K::TimedOut : e.Status() == 404 ? K::NotFound : K::Other;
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
