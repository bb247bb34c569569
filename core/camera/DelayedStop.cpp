/*
 * A single thread sleeps until a deadline and then calls the stop function. Callers only change
 * the deadline under the lock and set FWoken; the thread then starts its loop over and judges the
 * new state from scratch. The deadline is cleared before the stop runs, and the stop runs
 * unlocked, because it may itself call Cancel. Quit joins the thread, so it must not be called
 * from within the stop.
 */
#include "core/camera/DelayedStop.h"

#include <chrono>

#include "platform/base/Clock.h"
#include "platform/base/DebugOut.h"

namespace orvel {

// FThread is the last member declared, so the lock, condition and flags exist before Loop first
// uses them.
TDelayedStop::TDelayedStop(std::function<void()> stop) : FStop(std::move(stop)), FThread([this] { Loop(); }) {}

TDelayedStop::~TDelayedStop() { Quit(); }

void TDelayedStop::Arm(int32_t ms)
{
    const uint64_t due = Clock().GetTickCount64() + uint64_t(ms);
    {
        std::lock_guard<std::mutex> g(FLock);
        FDue = due;
        FWoken = true;
    }
    FWake.notify_all();
}

void TDelayedStop::Cancel()
{
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> g(FLock);
        if (FDue != 0) {
            FDue = 0;
            FWoken = true;
            cancelled = true;
        }
    }
    if (cancelled) {
        FWake.notify_all();
        OutputDebug("已取消挂起的延时关闭");
    }
}

bool TDelayedStop::Pending()
{
    std::lock_guard<std::mutex> g(FLock);
    return FDue != 0;
}

void TDelayedStop::Quit()
{
    {
        std::lock_guard<std::mutex> g(FLock);
        FQuit = true;
    }
    FWake.notify_all();
    if (FThread.joinable())
        FThread.join();
}

void TDelayedStop::Loop()
{
    for (;;) {
        // Read before the lock is taken; a slightly old value can only lengthen the wait, never
        // fire early.
        const uint64_t now = Clock().GetTickCount64();
        {
            std::unique_lock<std::mutex> lock(FLock);
            auto woken = [this] { return FQuit || FWoken; };
            if (FQuit)
                return;
            if (FDue == 0) {
                FWake.wait(lock, woken);
                FWoken = false;
                continue;
            }
            if (now < FDue) {
                // Re-read the clock at least every 500 ms: the tick may jump (tests) or the
                // deadline move.
                const uint64_t left = FDue - now;
                FWake.wait_for(lock, std::chrono::milliseconds(left < 500 ? left : 500), woken);
                FWoken = false;
                continue;
            }
            FDue = 0; // taken: a deadline set from here on is a new one
        }
        OutputDebug("延时关闭时间到，自动执行 Stop");
        FStop();
    }
}

} // namespace orvel
