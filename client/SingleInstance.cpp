#include "client/SingleInstance.h"

#include "client/AppGlobals.h"
#include "platform/x11/X11Windows.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <cstdlib>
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
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 0077) != 0)
        return {};
    return dir + "/" + name + ".lock";
}

TSingleInstanceLock::~TSingleInstanceLock() { Release(); }

TInstanceLock TSingleInstanceLock::Acquire(const std::string& name)
{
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
        const int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? TInstanceLock::AlreadyRunning : TInstanceLock::Failed;
    }
    FFd = fd;
    return TInstanceLock::Acquired;
}

TInstanceLock TSingleInstanceLock::AcquireWithin(int timeoutMs, const std::string& name)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const TInstanceLock r = Acquire(name);
        if (r != TInstanceLock::AlreadyRunning || std::chrono::steady_clock::now() >= end)
            return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void TSingleInstanceLock::Release()
{
    if (FFd >= 0) {
        ::flock(FFd, LOCK_UN);
        ::close(FFd);
        FFd = -1;
    }
}

namespace {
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

} // namespace orvel
