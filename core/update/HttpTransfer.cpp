#include "core/update/HttpTransfer.h"

#include "platform/base/AsciiText.h"

namespace orvel {

THttpTransfer::THttpTransfer()
{
    FClient.SetCookiesEnabled(true);
    FClient.SetHeader("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    FClient.SetHeader("User-Agent", "Mozilla/3.0 (compatible; Indy Library)");
}

void THttpTransfer::Get(const std::string& url, std::ostream& out, const std::function<void(int64_t)>& onWork)
{
    FClient.OnWork = [&onWork](TWorkMode mode, int64_t transferred) {
        if (mode == TWorkMode::Read && onWork)
            onWork(transferred);
    };
    try {
        FClient.Get(url, out);
    } catch (...) {
        FClient.OnWork = nullptr;
        throw;
    }
    FClient.OnWork = nullptr;
}

void THttpTransfer::Abort() { FClient.Abort(); }

bool THttpTransfer::IsVerified(const std::string& url) const
{
    // The client verifies every https certificate and host and never follows a
    // redirect from https to plain http.
    return StartsWithNoCaseAscii(url, "https://");
}

} // namespace orvel
