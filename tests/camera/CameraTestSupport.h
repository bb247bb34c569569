// Small helpers the camera and frame tests share.
#pragma once

#include <functional>
#include <thread>

namespace orvel {

// Runs fn on a thread of its own and waits for it (the test thread is the UI thread, and
// a call queued from it would run at once).
inline void OnOtherThread(const std::function<void()>& fn)
{
    std::thread t(fn);
    t.join();
}

} // namespace orvel
