// One running copy of the client per user session.
//
// The lock is a file in the user's runtime folder held with flock for the life of the
// process: the kernel drops it when the process ends, however it ends, so a copy that
// died never blocks the next start. Main thread, before the UI exists.
#pragma once

#include <string>

namespace orvel {

enum class TInstanceLock { Acquired, AlreadyRunning, Failed };

// What the copy holding the lock says it is doing, written into the lock file as
// "<pid> <state>" so that a start that finds the lock held can tell a copy that is
// on its way out (wait for it) from one that runs (bring it forward).
enum class THolderState { Unknown, Starting, Running, Ending };

struct TLockHolder {
    long Pid = 0;
    THolderState State = THolderState::Unknown;
};

// "<pid> <state>" as written by MarkState; anything else is an unknown holder.
TLockHolder ParseLockHolder(const std::string& text);
// The holder recorded in the lock file <name>.lock (unknown when unreadable).
TLockHolder ReadLockHolder(const std::string& name = "OrvelTeacher_SingleInstance");

// What a start that finds the lock held does next, asked every 100 ms.
enum class TWaitStep { KeepWaiting, Activate, GiveUp };

struct TWaitLimits {
    int ForRunningMs = 30000; // a copy that is starting or shows no window
    int ForEndingMs = 60000;  // a copy that said it is ending and is still alive
};

// A copy that is ending keeps its window for a moment: it is waited for, window or not,
// as long as it lives. Otherwise a shown window is brought forward; without one (the
// copy is still starting, or ends without saying so) the lock is waited for.
TWaitStep DecideWhileLocked(const TLockHolder& holder, bool holderAlive, bool windowShown, int elapsedMs,
                            const TWaitLimits& limits = {});

class TSingleInstanceLock {
public:
    TSingleInstanceLock() = default;
    ~TSingleInstanceLock();
    TSingleInstanceLock(const TSingleInstanceLock&) = delete;
    TSingleInstanceLock& operator=(const TSingleInstanceLock&) = delete;

    TInstanceLock Acquire(const std::string& name = "OrvelTeacher_SingleInstance");
    void Release();
    // Records this copy's state in the held lock file; nothing when not held.
    void MarkState(THolderState state);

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

enum class TStartOutcome { Run, Activated, GaveUp, Failed };

// For a start that found the lock held: waits for the lock while the holder is ending
// or starting, brings its window forward once it shows one, or gives up at the limits.
// Run means `lock` is now held by this process.
TStartOutcome WaitForRunningCopy(TSingleInstanceLock& lock, TLockHolder& lastHolder,
                                 const TWaitLimits& limits = {});

const char* HolderStateName(THolderState state);

} // namespace orvel
