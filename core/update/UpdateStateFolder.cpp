#include "core/update/UpdateStateFolder.h"

#include "core/update/UpdateManifest.h"
#include "core/update/UpdateRules.h"
#include "platform/base/Paths.h"

#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvel {

std::optional<uint64_t> FreeBytes(const fs::path& path)
{
    const int64_t free = FreeDiskBytes(path.string());
    if (free < 0)
        return std::nullopt;
    return static_cast<uint64_t>(free);
}

namespace {

// `folder`, made 0700 when missing; never a symbolic link.
fs::path PreparePrivateFolder(const fs::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw TUpdateError("cannot create " + folder.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw TUpdateError(folder.string() + " is not a folder");
    return folder;
}

} // namespace

fs::path PrepareStateFolder(const fs::path& updateDir) { return PreparePrivateFolder(updateDir / kStateFolderName); }

fs::path PreparePartialFolder(const fs::path& stateDir) { return PreparePrivateFolder(stateDir / kPartialFolderName); }

void RemovePartialsExcept(const fs::path& partialDir, const std::vector<fs::path>& keep)
{
    std::set<std::string> kept;
    for (const fs::path& p : keep) {
        kept.insert(p.filename().string());
        kept.insert(p.filename().string() + ".meta");
    }
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(partialDir, ec), end; !ec && it != end; it.increment(ec))
        if (!kept.count(it->path().filename().string()))
            stale.push_back(it->path());
    for (const fs::path& p : stale)
        fs::remove_all(p, ec);
}

bool TRunLock::TryTake(const fs::path& lockFile)
{
    Release();
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw TUpdateError("cannot open " + lockFile.string() + ": " + std::strerror(errno));
    int rc;
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return false;
        throw TUpdateError("cannot lock " + lockFile.string() + ": " + std::strerror(err));
    }
    FFd = fd;
    return true;
}

void TRunLock::Release()
{
    int fd = FFd.exchange(-1);
    if (fd >= 0)
        ::close(fd); // ends the flock
}

} // namespace orvel
