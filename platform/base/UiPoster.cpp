#include "platform/base/UiPoster.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "platform/base/Dispatcher.h"

namespace orvel {

struct TUiPoster::TToken {
    std::recursive_mutex Lock;
    bool Alive = true; // under Lock
};

namespace {
// The token of the posted call that runs on this thread now (nested calls stack up).
thread_local const void* GRunningToken = nullptr;
} // namespace

TUiPoster::TUiPoster() : FToken(std::make_shared<TToken>()) {}

TUiPoster::~TUiPoster() { Revoke(); }

void TUiPoster::Run(const std::shared_ptr<TToken>& token, const std::function<void()>& call,
                    const std::function<void()>& dropped)
{
    if (!token) {
        if (dropped)
            dropped();
        return;
    }
    std::lock_guard<std::recursive_mutex> g(token->Lock);
    if (!token->Alive) {
        if (dropped)
            dropped();
        return;
    }
    struct TRestore {
        const void* Token;
        ~TRestore() { GRunningToken = Token; }
    } restore{GRunningToken};
    GRunningToken = token.get();
    call();
}

void TUiPoster::Post(std::function<void()> call, std::function<void()> dropped) const
{
    IUiDispatcher* ui = nullptr;
    try {
        ui = &UiDispatcher();
    } catch (...) {
        if (dropped)
            dropped();
        throw;
    }
    if (ui->IsUiThread()) {
        // No copy of the call (the frame path posts per frame), but a reference of our own
        // to the token: the call may destroy this poster.
        Run(std::shared_ptr<TToken>(FToken), call, dropped);
        return;
    }
    std::function<void()> queued = [token = std::weak_ptr<TToken>(FToken), call, dropped] {
        Run(token.lock(), call, dropped);
    };
    try {
        ui->Queue(std::move(queued));
    } catch (...) {
        if (dropped)
            dropped();
        throw;
    }
}

void TUiPoster::Revoke()
{
    std::lock_guard<std::recursive_mutex> g(FToken->Lock);
    FToken->Alive = false;
}

bool TUiPoster::Revoked() const
{
    std::lock_guard<std::recursive_mutex> g(FToken->Lock);
    return !FToken->Alive;
}

bool TUiPoster::CallerAlive()
{
    if (!GRunningToken)
        return true;
    // The running call holds a strong reference, and its token lock on this thread.
    return static_cast<const TToken*>(GRunningToken)->Alive;
}

namespace {
#ifdef NDEBUG
std::atomic<bool> GChecks{false};
#else
std::atomic<bool> GChecks{true};
#endif

void ReportAndAbort(const char* where)
{
    std::fprintf(stderr, "UI-thread-only call off the UI thread: %s\n", where);
    std::abort();
}
std::atomic<TUiThreadCheckFailure> GFailure{&ReportAndAbort};
} // namespace

void EnableUiThreadChecks(bool on) { GChecks.store(on); }

bool UiThreadChecksEnabled() { return GChecks.load(); }

TUiThreadCheckFailure SetUiThreadCheckFailure(TUiThreadCheckFailure handler)
{
    return GFailure.exchange(handler ? handler : &ReportAndAbort);
}

void CheckUiThread(const char* where)
{
    if (!GChecks.load(std::memory_order_relaxed))
        return;
    if (!IsOnUiThread())
        GFailure.load()(where);
}

} // namespace orvel
