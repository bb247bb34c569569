// The updater's state folder below the update folder, and the lock that makes one run
// per program folder.
//
// Called on the updater's worker thread (TRunLock::Release from any).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace orvel {

// Bytes free for this process on the file system of `path`; nullopt when unknown.
std::optional<uint64_t> FreeBytes(const std::filesystem::path& path);

// The updater's state folder below the update folder (kStateFolderName), made 0700 when
// missing. Throws TUpdateError when it cannot be made or is not a plain folder (a
// symbolic link is never used).
std::filesystem::path PrepareStateFolder(const std::filesystem::path& updateDir);

// The folder of partial downloads in the state folder (kPartialFolderName), made when
// missing. Throws TUpdateError when it cannot be made or is not a plain folder.
std::filesystem::path PreparePartialFolder(const std::filesystem::path& stateDir);

// Removes every file in `partialDir` that is neither one of `keep` nor its record: the
// partial downloads of files the manifest no longer lists.
void RemovePartialsExcept(const std::filesystem::path& partialDir, const std::vector<std::filesystem::path>& keep);

// One updater run per program folder: an exclusive flock on a file in the state folder,
// held until Release or destruction (or the process's end, however it ends). The
// descriptor is closed on exec, so no program the updater starts inherits the lock.
// TryTake on one thread; Release from any.
class TRunLock {
public:
    TRunLock() = default;
    ~TRunLock() { Release(); }
    TRunLock(const TRunLock&) = delete;
    TRunLock& operator=(const TRunLock&) = delete;
    // True when taken; false when another run holds it. Throws TUpdateError when the
    // lock file cannot be opened.
    bool TryTake(const std::filesystem::path& lockFile);
    void Release();

private:
    std::atomic<int> FFd{-1};
};

} // namespace orvel
