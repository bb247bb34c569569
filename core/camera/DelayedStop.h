// TDelayedStop: the camera's delayed stop — a deadline on the 64-bit millisecond tick and
// the thread that runs the component's Stop when it falls due. A later deadline replaces
// the pending one; cancelling disarms it.
//
// Created by: the camera component (the thread starts at once and lives as long as the
// component). Called from: any thread.
// Lock: FLock guards the deadline and the wake-up flags; it is a leaf — held only to read
// or write them, never while the stop runs, and the thread waits on its condition without
// holding it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace orvel {

class TDelayedStop {
public:
    explicit TDelayedStop(std::function<void()> stop);
    // Quit.
    ~TDelayedStop();
    TDelayedStop(const TDelayedStop&) = delete;
    TDelayedStop& operator=(const TDelayedStop&) = delete;

    // The stop runs ms (> 0) milliseconds from now, unless cancelled or moved.
    void Arm(int32_t ms);
    // Disarms a pending deadline (and says so in the log); silent when none is pending.
    void Cancel();
    bool Pending();
    // Ends the thread and waits for it, including a stop it is running.
    void Quit();

private:
    void Loop();

    std::function<void()> FStop;
    std::mutex FLock;
    std::condition_variable FWake;
    uint64_t FDue = 0;    // under FLock; 0 = none
    bool FWoken = false;  // under FLock
    bool FQuit = false;   // under FLock
    std::thread FThread;
};

} // namespace orvel
