// One running copy of the client per user session.
//
// The lock is a file in the user's runtime folder held with flock for the life of the
// process: the kernel drops it when the process ends, however it ends, so a copy that
// died never blocks the next start. Main thread, before the UI exists.
#pragma once

#include <string>

namespace orvel {

enum class TInstanceLock { Acquired, AlreadyRunning, Failed };

class TSingleInstanceLock {
public:
    TSingleInstanceLock() = default;
    ~TSingleInstanceLock();
    TSingleInstanceLock(const TSingleInstanceLock&) = delete;
    TSingleInstanceLock& operator=(const TSingleInstanceLock&) = delete;

    TInstanceLock Acquire(const std::string& name = "OrvelTeacher_SingleInstance");
    // Acquire, tried again every 100 ms for up to timeoutMs while another process
    // holds the lock.
    TInstanceLock AcquireWithin(int timeoutMs, const std::string& name = "OrvelTeacher_SingleInstance");
    void Release();

private:
    int FFd = -1;
};

// $XDG_RUNTIME_DIR/<name>.lock, or /tmp/orvel-<uid>/<name>.lock without one. Empty
// when the fallback folder is not ours to use.
std::string SingleInstanceLockPath(const std::string& name);

// Whether the running copy shows its main window (on screen or minimised); a window
// that is closing (withdrawn) does not count.
bool RunningInstanceHasWindow();

// Brings the running copy's main window forward: restored when minimised, shown
// otherwise, raised and activated. Nothing when there is no such window.
void ActivateRunningInstance();

} // namespace orvel
