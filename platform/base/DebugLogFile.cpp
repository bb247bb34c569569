/*
 * Appends stamped lines to a log file that several processes may share. Open makes the folder and
 * keeps a descriptor on it, which later serves only as the lock handle; until then Write drops its
 * lines. Each write takes the object's mutex first and the folder lock second, then checks that
 * its descriptor still names the file on disk, rotates if the line would not fit, and appends.
 */
#include "platform/base/DebugLogFile.h"
#include "platform/base/Paths.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace orvel {

namespace {

// Makes each prefix in turn: "/a/b/" tries "/a", "/a/b" and "/a/b/", the last of which already
// exists and passes as EEXIST.
bool MakeFolders(const std::string& folder)
{
    std::string path;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        path = folder.substr(0, pos);
        if (path.empty())
            continue;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // EEXIST is also what mkdir reports for a plain file of that name, so the final check asks for
    // a directory.
    struct stat st{};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string TimeStamp()
{
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    tm t{};
    ::localtime_r(&tv.tv_sec, &t);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
    std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

// Holds the folder's advisory lock: the other processes writing it wait.
class TFolderLock {
public:
    explicit TFolderLock(int fd) : FFd(fd)
    {
        // A signal can interrupt the wait for the lock, which is then taken up again; any other
        // failure ends the loop without the lock.
        while (FFd >= 0 && ::flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~TFolderLock()
    {
        if (FFd >= 0)
            ::flock(FFd, LOCK_UN);
    }
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

private:
    int FFd;
};

} // namespace

TDebugLogFile::TDebugLogFile(std::string folder, size_t maxBytes, int keep)
    : FFolder(WithTrailingSeparator(std::move(folder))), FPath(FFolder + "debug.log"), FMaxBytes(maxBytes),
      FKeep(keep < 1 ? 1 : keep)
{
}

TDebugLogFile::~TDebugLogFile()
{
    if (FFd >= 0)
        ::close(FFd);
    if (FDirFd >= 0)
        ::close(FDirFd);
}

bool TDebugLogFile::Open(std::string& error)
{
    std::lock_guard<std::mutex> g(FLock);
    if (!MakeFolders(FFolder)) {
        error = "cannot make the folder " + FFolder + ": " + std::strerror(errno);
        return false;
    }
    FDirFd = ::open(FFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (FDirFd < 0) {
        error = "cannot open the folder " + FFolder + ": " + std::strerror(errno);
        return false;
    }
    TFolderLock lock(FDirFd);
    if (!ReopenLocked()) {
        error = "cannot open " + FPath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool TDebugLogFile::ReopenLocked()
{
    if (FFd >= 0)
        ::close(FFd);
    FFd = ::open(FPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    return FFd >= 0;
}

void TDebugLogFile::RotateLocked()
{
    // debug.log.(keep-2) -> .(keep-1), ..., debug.log -> .1; the oldest is replaced.
    for (int i = FKeep - 1; i >= 1; --i) {
        // Runs from the highest number down so that no file is overwritten before it has moved:
        // with FKeep 3, ".1" becomes ".2", then "debug.log" becomes ".1".
        const std::string from = i == 1 ? FPath : FPath + "." + std::to_string(i - 1);
        ::rename(from.c_str(), (FPath + "." + std::to_string(i)).c_str());
    }
    // With one file kept the loop does nothing, so the full file is removed here instead.
    if (FKeep == 1)
        ::unlink(FPath.c_str());
    ReopenLocked();
}

void TDebugLogFile::Write(const std::string& line)
{
    std::string text = TimeStamp() + " [" + std::to_string(::getpid()) + "] " + line;
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    // Leaves room for the line break: with a limit of 100, a longer text is cut to 99 bytes plus
    // the break.
    if (text.size() + 1 > FMaxBytes)
        text.resize(FMaxBytes > 1 ? FMaxBytes - 1 : 0);
    text += '\n';

    std::lock_guard<std::mutex> g(FLock);
    if (FDirFd < 0)
        return;
    TFolderLock lock(FDirFd);
    // Another process may have rotated the file away since our last line.
    struct stat onDisk{}, ours{};
    // After a rename our descriptor still points at the old file, so inode and device are compared
    // with what the path names now.
    if (FFd < 0 || ::stat(FPath.c_str(), &onDisk) != 0 || ::fstat(FFd, &ours) != 0 || onDisk.st_ino != ours.st_ino ||
        onDisk.st_dev != ours.st_dev) {
        if (!ReopenLocked())
            return;
        ::fstat(FFd, &ours);
    }
    // An empty file is never rotated, whatever the length of the line.
    if (ours.st_size > 0 && static_cast<size_t>(ours.st_size) + text.size() > FMaxBytes) {
        RotateLocked();
        if (FFd < 0)
            return;
    }
    const char* p = text.data();
    size_t left = text.size();
    // write may take only part of the text, so the rest is sent from where it stopped.
    while (left > 0) {
        const ssize_t n = ::write(FFd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string DefaultDebugLogFolder() { return UserStateHome() + "OrvelTeacher/"; }

} // namespace orvel
