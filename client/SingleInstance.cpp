/*
 * Keeps one copy per user by holding an exclusive flock on a lock file, and lets a later start
 * learn what the holder is doing. The holder writes its pid and state into the locked file; others
 * read it without taking the lock. WaitForRunningCopy ties this together: each round tries the
 * lock first, then reads the state, probes the process, looks for a window and lets
 * DecideWhileLocked choose. Writer and reader must use the same name, since both derive the path
 * from it.
 */
#include "client/SingleInstance.h"

#include "client/ClientApp.h"
#include "platform/x11/X11Windows.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvel {

std::string SingleInstanceLockPath(const std::string& name)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime)
        return std::string(runtime) + "/" + name + ".lock";
    // /tmp is shared: the folder must be a real folder of ours that nobody else can
    // write into.
    const std::string dir = "/tmp/orvel-" + std::to_string(::getuid());
    // An existing folder is accepted at this point only because the checks below apply to it too.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the folder test even when it leads to
    // a folder. Mode 0700 passes; 0750 leaves 0050 after the mask and is refused.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 0077) != 0)
        return {};
    return dir + "/" + name + ".lock";
}

TSingleInstanceLock::~TSingleInstanceLock() { Release(); }

TInstanceLock TSingleInstanceLock::Acquire(const std::string& name)
{
    // flock belongs to the open file, not the process: without this release, a second Acquire on
    // the same object would collide with its own lock and report AlreadyRunning.
    Release();
    const std::string path = SingleInstanceLockPath(name);
    if (path.empty())
        return TInstanceLock::Failed;
    // CLOEXEC: programs we start (the updater, the browser's helpers) must not keep
    // the lock alive after we end.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return TInstanceLock::Failed;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, because close may change errno.
        const int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? TInstanceLock::AlreadyRunning : TInstanceLock::Failed;
    }
    FFd = fd;
    return TInstanceLock::Acquired;
}

void TSingleInstanceLock::MarkState(THolderState state)
{
    if (FFd < 0)
        return;
    // Going from "4321 starting" to "4321 ending", the write alone leaves "g" on a second line
    // until the cut. ParseLockHolder sees that third word and answers unknown.
    const std::string text = std::to_string(::getpid()) + " " + HolderStateName(state) + "\n";
    // One write at offset 0, then the length: a reader sees the old or the new line,
    // or a line it does not understand (and keeps asking).
    if (::pwrite(FFd, text.data(), text.size(), 0) == ssize_t(text.size()))
        (void)::ftruncate(FFd, off_t(text.size()));
}

void TSingleInstanceLock::Release()
{
    // The file is emptied while the lock is still held; after the unlock another copy may already
    // have written its own state there. The file itself stays in place.
    if (FFd >= 0) {
        // A copy that starts later must not read our last state as a holder's.
        (void)::ftruncate(FFd, 0);
        ::flock(FFd, LOCK_UN);
        ::close(FFd);
        FFd = -1;
    }
}

const char* HolderStateName(THolderState state)
{
    switch (state) {
    case THolderState::Starting:
        return "starting";
    case THolderState::Running:
        return "running";
    case THolderState::Ending:
        return "ending";
    case THolderState::Unknown:
        break;
    }
    return "unknown";
}

TLockHolder ParseLockHolder(const std::string& text)
{
    std::istringstream in(text);
    long pid = 0;
    std::string word, rest;
    if (!(in >> pid >> word) || pid <= 0 || (in >> rest))
        return {};
    for (THolderState s : {THolderState::Starting, THolderState::Running, THolderState::Ending})
        if (word == HolderStateName(s))
            return {pid, s};
    return {};
}

TLockHolder ReadLockHolder(const std::string& name)
{
    const std::string path = SingleInstanceLockPath(name);
    if (path.empty())
        return {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return {};
    // The longest valid line, a 19-digit pid with "starting", takes 29 bytes. An emptied file
    // reads 0 bytes and gives an unknown holder.
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? ParseLockHolder(std::string(buf, size_t(n))) : TLockHolder{};
}

TWaitStep DecideWhileLocked(const TLockHolder& holder, bool holderAlive, bool windowShown, int elapsedMs,
                            const TWaitLimits& limits)
{
    // This test comes before the window test, so that a window about to vanish is not activated.
    // An ending holder that is no longer alive falls through to the rules for a running one.
    if (holder.State == THolderState::Ending && holderAlive)
        return elapsedMs < limits.ForEndingMs ? TWaitStep::KeepWaiting : TWaitStep::GiveUp;
    if (windowShown)
        return TWaitStep::Activate;
    return elapsedMs < limits.ForRunningMs ? TWaitStep::KeepWaiting : TWaitStep::GiveUp;
}

namespace {
bool ProcessAlive(long pid)
{
    // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
    // belongs to someone else. Zero and negative pids are excluded because kill would address
    // process groups.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

std::optional<x11::TWindowId> RunningWindow()
{
    for (x11::TWindowId w : x11::FindTopLevelWindows(MainWindowTitle))
        if (x11::IsViewable(w) || x11::IsMinimized(w))
            return w;
    return std::nullopt;
}
} // namespace

bool RunningInstanceHasWindow() { return RunningWindow().has_value(); }

void ActivateRunningInstance()
{
    const auto w = RunningWindow();
    if (!w)
        return;
    x11::ActivateWindow(*w, x11::IsMinimized(*w));
}

TStartOutcome WaitForRunningCopy(TSingleInstanceLock& lock, TLockHolder& lastHolder, const TWaitLimits& limits)
{
    // Both limits count from this one moment and do not restart when the holder's state changes.
    // The steady clock ignores changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        switch (lock.Acquire()) {
        case TInstanceLock::Acquired:
            return TStartOutcome::Run;
        case TInstanceLock::Failed:
            return TStartOutcome::Failed;
        case TInstanceLock::AlreadyRunning:
            break;
        }
        // Read again each round, since the holder may move from running to ending meanwhile. The
        // caller keeps the last value read, whatever the outcome.
        lastHolder = ReadLockHolder();
        const int elapsed = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
        // The window is only looked for when it could matter: an ending copy's window
        // is on its way out.
        const bool ending = lastHolder.State == THolderState::Ending && ProcessAlive(lastHolder.Pid);
        const bool window = !ending && RunningInstanceHasWindow();
        // `ending` can stand in for holderAlive because DecideWhileLocked looks at that argument
        // only when the state is Ending.
        switch (DecideWhileLocked(lastHolder, ending, window, elapsed, limits)) {
        case TWaitStep::Activate:
            ActivateRunningInstance();
            return TStartOutcome::Activated;
        case TWaitStep::GiveUp:
            return TStartOutcome::GaveUp;
        case TWaitStep::KeepWaiting:
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace orvel
