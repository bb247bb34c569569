#include "core/update/UpdateStateFolder.h"

#include "core/update/UpdateManifest.h"
#include "core/update/UpdateRules.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvel {

std::optional<uint64_t> FreeBytes(const fs::path& path)
{
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

fs::path PrepareStateFolder(const fs::path& updateDir)
{
    const fs::path state = updateDir / kStateFolderName;
    if (::mkdir(state.c_str(), 0700) != 0 && errno != EEXIST)
        throw TUpdateError("cannot create " + state.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::lstat(state.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw TUpdateError(state.string() + " is not a folder");
    return state;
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
