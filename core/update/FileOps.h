// File-system steps the updater's downloads and install share: exclusive temporary
// names, renames that never replace, folders opened without following a symbolic link,
// a copy that is on disk before it counts. Paths of the install are relative to the
// program folder, with "/".
//
// Plain functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace orvel {

// A fresh, exclusive temporary name beside `target`, opened (close-on-exec) into `fdOut`.
// Throws TUpdateError when it cannot be made.
std::filesystem::path CreateTempBeside(const std::filesystem::path& target, int& fdOut);

// ver.ini and the update folder belong to the updater: no install step touches them.
bool IsUpdatersOwn(const std::string& rel);
// A relative path with "/" that stays below its folder (no "..", ".", leading "/",
// line break or NUL).
bool IsSafeRelative(const std::string& rel);

// lstat: the entry itself, never what a symlink points to. nullopt when absent.
std::optional<struct stat> Lstat(const std::filesystem::path& p);
// `what` + ": " + strerror(errno).
std::string Errno(const std::string& what);
// Renames without replacing anything that stands at `to`.
bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// A folder descriptor, closed with the object.
class TDirFd {
public:
    explicit TDirFd(int fd = -1) : FFd(fd) {}
    ~TDirFd()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    TDirFd(TDirFd&& o) noexcept : FFd(std::exchange(o.FFd, -1)) {}
    TDirFd& operator=(TDirFd&& o) noexcept
    {
        std::swap(FFd, o.FFd);
        return *this;
    }
    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }

private:
    int FFd;
};

// The folder that holds `rel` below `root`, opened one part at a time without following
// a symbolic link (ELOOP or ENOTDIR in errno when a part is one, ENOENT when missing).
// `leaf` gets the last part.
TDirFd OpenParentNoFollow(const std::filesystem::path& root, const std::string& rel, std::string& leaf);
// What went wrong with `rel` after OpenParentNoFollow failed (from errno).
std::string NoFollowError(const std::string& rel);

// Copies `file` to `to` (through a temporary file renamed into place, with the same
// permissions, on disk before it counts); false when `file` does not exist. Throws
// TUpdateError when the copy fails.
bool SaveCopy(const std::filesystem::path& file, const std::filesystem::path& to);

} // namespace orvel
