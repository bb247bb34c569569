/*
 * Carries calls from any thread to one UI thread through a process-wide dispatcher pointer, which
 * is not owned here. Off the UI thread, Queue and Synchronize append to a locked deque and signal
 * a condition variable. The UI thread empties that deque through RunOne, which Pump,
 * ProcessPending and PumpUntil share.
 */
#include "platform/base/Dispatcher.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>

namespace orvel {

namespace {
std::atomic<IUiDispatcher*> GDispatcher{nullptr};
}

IUiDispatcher& UiDispatcher()
{
    IUiDispatcher* d = GDispatcher.load(std::memory_order_acquire);
    if (!d)
        throw std::logic_error("no UI dispatcher installed");
    return *d;
}

bool IsOnUiThread()
{
    IUiDispatcher* d = GDispatcher.load(std::memory_order_acquire);
    return d && d->IsUiThread();
}

void SetUiDispatcher(IUiDispatcher* dispatcher)
{
    GDispatcher.store(dispatcher, std::memory_order_release);
}

TScopedUiDispatcher::TScopedUiDispatcher(IUiDispatcher& d)
    : FPrevious(GDispatcher.exchange(&d, std::memory_order_acq_rel))
{
}

TScopedUiDispatcher::~TScopedUiDispatcher()
{
    // Nested guards must end in reverse order of creation, since each puts back the pointer it
    // replaced.
    GDispatcher.store(FPrevious, std::memory_order_release);
}

TManualDispatcher::TManualDispatcher() : FUiThread(std::this_thread::get_id()) {}

TManualDispatcher::~TManualDispatcher() = default;

bool TManualDispatcher::IsUiThread() const
{
    return std::this_thread::get_id() == FUiThread;
}

void TManualDispatcher::Queue(std::function<void()> fn)
{
    // A direct call overtakes whatever workers have already queued.
    if (IsUiThread()) {
        fn();
        return;
    }
    {
        std::lock_guard<std::mutex> g(FLock);
        FQueue.push_back(std::move(fn));
    }
    FWake.notify_all();
}

void TManualDispatcher::Synchronize(std::function<void()> fn)
{
    if (IsUiThread()) {
        fn();
        return;
    }
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    {
        std::lock_guard<std::mutex> g(FLock);
        FQueue.push_back([fn = std::move(fn), done]() {
            try {
                fn();
                done->set_value();
            } catch (...) {
                // Hands the exception to the waiting thread instead of letting it unwind through
                // the pump.
                done->set_exception(std::current_exception());
            }
        });
    }
    FWake.notify_all();
    // Waits without a timeout and rethrows what fn threw.
    result.get();
}

bool TManualDispatcher::RunOne(std::unique_lock<std::mutex>& lock)
{
    if (FQueue.empty())
        return false;
    auto fn = std::move(FQueue.front());
    FQueue.pop_front();
    // FLock is not recursive, so it is released while fn runs; fn may then pump again or wait for
    // workers that queue.
    lock.unlock();
    fn();
    lock.lock();
    return true;
}

int TManualDispatcher::Pump()
{
    int n = 0;
    std::unique_lock<std::mutex> lock(FLock);
    while (RunOne(lock))
        ++n;
    return n;
}

void TManualDispatcher::ProcessPending(int maxMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs < 0 ? 0 : maxMs);
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
        while (RunOne(lock)) {
        }
        if (maxMs <= 0)
            return;
        // With maxMs 50, a call arriving at 20 ms runs, then the wait resumes for what remains of
        // the 50.
        if (!FWake.wait_until(lock, deadline, [this] { return !FQueue.empty(); }))
            return;
    }
}

bool TManualDispatcher::PumpUntil(const std::function<bool()>& pred, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Pump();
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::unique_lock<std::mutex> lock(FLock);
        // The 5 ms cap gets pred checked again even when its condition changes without a queued
        // call.
        FWake.wait_for(lock, std::chrono::milliseconds(5), [this] { return !FQueue.empty(); });
    }
}

size_t TManualDispatcher::PendingCount() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FQueue.size();
}

} // namespace orvel
