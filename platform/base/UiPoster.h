// TUiPoster: hands work to the UI thread for an owner that may be gone by the time the work
// runs, and the check that UI-thread-only entry points really run there.
//
// A poster is a member of its owner. Every call it posts carries only a weak reference to
// the poster's token; the owner revokes the poster before it frees what the calls use, and
// from then on a queued call does not run (its `dropped` part runs instead, so a payload
// the call would have taken over can be freed). Nothing outlives the owner but the queued
// calls themselves.
//
// Created by: the owner, on any thread (a dispatcher needs to be installed only to post).
// Called from: Post from any thread; Revoke from any thread, also from inside a posted call;
// posted calls always run on the UI thread.
// Lock: one per poster (re-entrant), held while a posted call runs, so Revoke on another
// thread waits for a call that is running. It is the outermost lock of whatever the call
// takes: never revoke while holding a lock that a posted call may take.
#pragma once

#include <functional>
#include <memory>

namespace orvel {

class TUiPoster {
public:
    TUiPoster();
    // Revokes.
    ~TUiPoster();
    TUiPoster(const TUiPoster&) = delete;
    TUiPoster& operator=(const TUiPoster&) = delete;

    // Hands `call` to the UI thread through UiDispatcher().Queue; from the UI thread itself
    // it runs at once, inside the caller. It runs only if the poster has not been revoked by
    // then; otherwise `dropped` (if any) runs in its place, so exactly one of the two runs.
    // Both are copied into the queued call. When the dispatcher fails (std::logic_error when
    // none is installed), `dropped` runs at once and the dispatcher's exception is passed on.
    void Post(std::function<void()> call, std::function<void()> dropped = nullptr) const;

    // From now on no posted call runs. Waits for a call that runs now on another thread; from
    // inside a posted call it returns at once and that call goes on (see CallerAlive).
    void Revoke();
    bool Revoked() const;

    // Inside a posted call: false once the poster that posted it has been revoked, for
    // example because the call destroyed the poster's owner. Outside a posted call: true.
    static bool CallerAlive();

private:
    struct TToken;
    static void Run(const std::shared_ptr<TToken>& token, const std::function<void()>& call,
                    const std::function<void()>& dropped);

    std::shared_ptr<TToken> FToken;
};

// Checks that an entry point documented as UI-thread-only runs on the UI thread (the
// installed dispatcher's). Active in builds without NDEBUG and wherever
// EnableUiThreadChecks(true) has been called (every test executable does so at start); a
// failure reports `where` on standard error and aborts, as assert does.
void CheckUiThread(const char* where);
void EnableUiThreadChecks(bool on);
bool UiThreadChecksEnabled();
// What a failed check does (default: report and abort); returns the previous handler.
using TUiThreadCheckFailure = void (*)(const char* where);
TUiThreadCheckFailure SetUiThreadCheckFailure(TUiThreadCheckFailure handler);

} // namespace orvel
