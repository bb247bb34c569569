// The updater's transfer over the HTTPS client, set up as the updater's one long-lived
// client: cookies kept, the updater's Accept and User-Agent headers, a connect limit of
// 15 s and a silence limit of 30 s for every transfer (tests set smaller ones through
// Client()); the limit for a whole transfer comes with each request (TTransferOptions).
//
// Created by the updater window; Get runs on its worker; Abort from any thread.
#pragma once

#include "core/update/UpdateTransfer.h"
#include "platform/net/HttpClient.h"

namespace orvel {

class THttpTransfer final : public IUpdateTransfer {
public:
    static constexpr long kConnectTimeoutMs = 15000;
    static constexpr long kStallTimeoutMs = 30000;

    THttpTransfer();

    THttpClient& Client() { return FClient; }

    void Get(const std::string& url, std::ostream& out, const std::function<void(int64_t)>& onWork,
             const TTransferOptions& options) override;
    void Abort() override;
    bool IsVerified(const std::string& url) const override;

private:
    THttpClient FClient;
};

} // namespace orvel
