// The one way work reaches the UI thread.
//
// Created by: the program at start (Qt event loop) or a test (TManualDispatcher),
// installed with SetUiDispatcher before any component runs.
// Called from: any thread. Queue and Synchronize may be called from workers; the
// handed-over calls always run on the UI thread. ProcessPending only on the UI thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvel {

class IUiDispatcher {
public:
    virtual ~IUiDispatcher() = default;

    // Hands fn to the UI thread and returns at once. Called on the UI thread itself,
    // fn runs at once, inside the caller.
    virtual void Queue(std::function<void()> fn) = 0;

    // Runs fn on the UI thread and waits for it. An exception thrown by fn is thrown
    // again in the caller. Called on the UI thread, fn runs at once.
    virtual void Synchronize(std::function<void()> fn) = 0;

    // UI thread only: lets pending calls run for up to maxMs milliseconds (0: only
    // what is already due, without waiting).
    virtual void ProcessPending(int maxMs) = 0;

    virtual bool IsUiThread() const = 0;
};

// The installed dispatcher. Installing nullptr is allowed only when nothing runs.
IUiDispatcher& UiDispatcher();
void SetUiDispatcher(IUiDispatcher* dispatcher);
// Whether the calling thread is the installed dispatcher's UI thread (false when none is
// installed: there is no UI thread to be on).
bool IsOnUiThread();

// A dispatcher whose "UI thread" is whichever thread created it; that thread runs
// queued calls when it pumps (tests pump by hand). Synchronize from another thread
// blocks until the UI thread pumps.
class TManualDispatcher final : public IUiDispatcher {
public:
    TManualDispatcher();
    ~TManualDispatcher() override;

    void Queue(std::function<void()> fn) override;
    void Synchronize(std::function<void()> fn) override;
    void ProcessPending(int maxMs) override;
    bool IsUiThread() const override;

    // Runs everything queued so far (and what those calls queue). Returns how many ran.
    int Pump();
    // Pumps until pred() holds or timeoutMs passes; true when pred() held.
    bool PumpUntil(const std::function<bool()>& pred, int timeoutMs);
    size_t PendingCount() const;

private:
    bool RunOne(std::unique_lock<std::mutex>& lock);

    std::thread::id FUiThread;
    mutable std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::function<void()>> FQueue;
};

// Installs a dispatcher for the life of the guard and restores the previous one.
class TScopedUiDispatcher {
public:
    explicit TScopedUiDispatcher(IUiDispatcher& d);
    ~TScopedUiDispatcher();
    TScopedUiDispatcher(const TScopedUiDispatcher&) = delete;
    TScopedUiDispatcher& operator=(const TScopedUiDispatcher&) = delete;

private:
    IUiDispatcher* FPrevious;
};

} // namespace orvel
