// A Win32-style event: manual-reset stays signalled until Reset, auto-reset releases
// one waiter and clears itself. Waits are bounded by real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orvel {

class TSyncEvent {
public:
    explicit TSyncEvent(bool manualReset, bool initialState = false)
        : FManual(manualReset), FSignalled(initialState) {}

    void Set()
    {
        {
            std::lock_guard<std::mutex> g(FLock);
            FSignalled = true;
        }
        if (FManual)
            FCond.notify_all();
        else
            FCond.notify_one();
    }

    void Reset()
    {
        std::lock_guard<std::mutex> g(FLock);
        FSignalled = false;
    }

    // True when signalled within timeoutMs (negative: wait forever).
    bool WaitFor(int64_t timeoutMs)
    {
        std::unique_lock<std::mutex> lock(FLock);
        auto ready = [this] { return FSignalled; };
        if (timeoutMs < 0)
            FCond.wait(lock, ready);
        else if (!FCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
            return false;
        if (!FManual)
            FSignalled = false;
        return true;
    }

    bool IsSet()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FSignalled;
    }

private:
    const bool FManual;
    bool FSignalled;
    std::mutex FLock;
    std::condition_variable FCond;
};

} // namespace orvel
