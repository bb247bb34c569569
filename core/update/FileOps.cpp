/*
 * File helpers for replacing files by rename and for walking below a root folder without following
 * symbolic links. Creating a temporary file and copying throw TUpdateError, while the rename and
 * the folder walk return false or an invalid descriptor and leave the reason in errno. Errno and
 * NoFollowError turn that into text, so they must be called before anything else changes it.
 */
#include "core/update/FileOps.h"

#include "core/update/UpdateManifest.h"
#include "core/update/UpdateRules.h"
#include "platform/base/AsciiText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <vector>

namespace fs = std::filesystem;

namespace orvel {

fs::path CreateTempBeside(const fs::path& target, int& fdOut)
{
    // For "a.dll" the pattern is ".a.dll.orvel-XXXXXX", whose X's mkostemp overwrites in the
    // buffer. Being in the target's own folder keeps a later rename within one file system.
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".orvel-XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0)
        throw TUpdateError("cannot create a temporary file beside " + target.string() + ": " + std::strerror(errno));
    fdOut = fd;
    return fs::path(buf.data());
}

bool IsUpdatersOwn(const std::string& rel)
{
    // Without a slash, find gives npos and the whole name is taken as the first part.
    const std::string first = rel.substr(0, rel.find('/'));
    return EqualsNoCaseAscii(rel, kVersionFileName) || EqualsNoCaseAscii(first, kUpdateFolderName);
}

bool IsSafeRelative(const std::string& rel)
{
    if (rel.empty() || rel[0] == '/' || rel.find('\n') != std::string::npos || rel.find('\0') != std::string::npos)
        return false;
    // Whole parts are compared, so "a/../b" is refused while "a..b/c" passes.
    for (const auto& part : fs::path(rel))
        if (part == ".." || part == ".")
            return false;
    return true;
}

std::optional<struct stat> Lstat(const fs::path& p)
{
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return std::nullopt;
    return st;
}

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool RenameNoReplace(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Other errors, such as EEXIST, are final and stay in errno for the caller.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: the caller has just seen `to` absent.
    if (Lstat(to)) {
        // Gives the caller the same errno that renameat2 would have set.
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

TDirFd OpenParentNoFollow(const fs::path& root, const std::string& rel, std::string& leaf)
{
    // The root itself may be a symbolic link; O_NOFOLLOW applies only to the folders below it.
    TDirFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid())
        return dir;
    size_t start = 0;
    // For "a/b/c.dll" this opens a, then b relative to a, and leaves "c.dll" in leaf unopened.
    // Going from descriptor to descriptor means a folder already passed cannot be swapped for a
    // link afterwards.
    for (size_t slash = rel.find('/'); slash != std::string::npos; start = slash + 1, slash = rel.find('/', start)) {
        const std::string part = rel.substr(start, slash - start);
        TDirFd next(::openat(dir.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid())
            return next;
        dir = std::move(next);
    }
    leaf = rel.substr(start);
    return dir;
}

std::string NoFollowError(const std::string& rel)
{
    // Linux reports a link as ENOTDIR when O_DIRECTORY and O_NOFOLLOW are combined, hence both
    // values.
    if (errno == ELOOP || errno == ENOTDIR)
        return " " + rel + ": a folder on the way is a symbolic link (not followed)";
    return Errno(" " + rel);
}

bool SaveCopy(const fs::path& file, const fs::path& to)
{
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        // A missing source is a normal result, told by false, and leaves `to` untouched.
        if (errno == ENOENT)
            return false;
        throw TUpdateError(Errno("cannot read " + file.string()));
    }
    struct stat st {};
    ::fstat(in, &st);
    int out = -1;
    fs::path temp;
    try {
        temp = CreateTempBeside(to, out);
    } catch (...) {
        ::close(in);
        throw;
    }
    ::fchmod(out, st.st_mode & 07777);
    int err = 0;
    char buf[64 * 1024];
    while (err == 0) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        // A write may take fewer bytes than asked, so the loop goes on from done; an interrupted
        // one is simply repeated.
        for (ssize_t done = 0; err == 0 && done < n;) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno != EINTR)
                err = errno;
            else if (w > 0)
                done += w;
        }
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete copy.
    if (err == 0 && ::fsync(out) != 0)
        err = errno;
    ::close(in);
    // Closing can report a late write error, which counts only if no earlier one is held in err.
    if (::close(out) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(temp.c_str(), to.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        throw TUpdateError("cannot save a copy of " + file.string() + ": " + std::strerror(err));
    }
    return true;
}

} // namespace orvel
