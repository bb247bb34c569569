// File steps of the updater: downloads that appear under their real name only when
// complete and checked, the install of the program files that either puts every file
// in place or leaves the program folder exactly as it was, and the removal of a folder.
// Every path is absolute; nothing here changes the process's current directory.
//
// Called on the updater's worker thread.
#pragma once

#include "core/update/UpdateManifest.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace orvel {

// A file being downloaded: written to a hidden temporary file beside the target, with
// its SHA-256 computed on the way (no second read), and renamed over the target by
// Commit. Destroyed without a commit, it removes the temporary file, so no half file
// ever stands under the real name.
class TDownloadFile {
public:
    // Creates the temporary file. Throws TUpdateError when it cannot.
    explicit TDownloadFile(std::filesystem::path target);
    ~TDownloadFile();
    TDownloadFile(const TDownloadFile&) = delete;
    TDownloadFile& operator=(const TDownloadFile&) = delete;

    std::ostream& Stream();
    const std::filesystem::path& TempPath() const { return FTemp; }
    // errno of the first write that failed (ENOSPC: the disk is full), 0 when none did.
    int WriteError() const;
    // Bytes written so far.
    uint64_t Size() const;
    // Flushes, checks the size and the SHA-256 (hex, any case) when given, and renames
    // into place. Throws TUpdateError on a write error, TTransferError (WrongSize) on a
    // size that differs, TUpdateError on a digest that does not match.
    void Commit(const std::string& expectedSha256 = {}, std::optional<uint64_t> expectedSize = std::nullopt);

private:
    class TBuf;
    std::filesystem::path FTarget;
    std::filesystem::path FTemp;
    std::unique_ptr<TBuf> FBuf;
    std::unique_ptr<std::ostream> FStream;
    bool FCommitted = false;
};

// Lower-case hex SHA-256 of a file. Throws TUpdateError when it cannot be read.
std::string Sha256File(const std::filesystem::path& file);

// Bytes free for this process on the file system of `path`; nullopt when unknown.
std::optional<uint64_t> FreeBytes(const std::filesystem::path& path);

// The updater's state folder below the update folder (kStateFolderName), made 0700 when
// missing. Throws TUpdateError when it cannot be made or is not a plain folder (a
// symbolic link is never used).
std::filesystem::path PrepareStateFolder(const std::filesystem::path& updateDir);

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

// Where InstallFolder pauses, for tests that fail or end the process at a given point.
// BeforeBackup and BeforeMoveIn come for each file (its index); the others once, with
// the number of files as index: before the version is recorded, once it is recorded
// (the journal still there), and once the journal is gone (the install stands).
enum class TInstallStep { BeforeBackup, BeforeMoveIn, BeforeVersion, VersionRecorded, JournalRemoved };

struct TInstallControl {
    // Set: the install stops before its next step and everything is undone.
    const std::atomic<bool>* Cancel = nullptr;
    // Called before each step of the file with this index (files in path order); an
    // exception thrown here fails the install like any other failure (but at
    // JournalRemoved, where the install already stands, it only comes out).
    std::function<void(size_t index, TInstallStep step)> OnStep;
    // Records the new version in `target`/ver.ini once every file is in place, as the
    // install's last journalled change: ver.ini's earlier content is saved first, so an
    // undo (also after a kill) puts it back, and the folder and its version always agree.
    std::function<void()> RecordVersion;
};

enum class TInstallResult { Installed, Cancelled };

// Moves every file below `source` to the same place below `target` (the program
// folder), in path order, creating missing folders. Each file that is replaced first
// moves to `workDir`/backup (a running program keeps its old image); a replaced file's
// permissions pass to the new one; a file symlink is replaced, never written through.
// Before each change a line goes to `workDir`/install.journal, so a run that stops at
// any point, even killed, can be undone (RecoverInterruptedInstall). `workDir` is the
// updater's state folder, which no manifest entry can reach.
// On success the backup and the journal are removed. On any failure or a cancel
// everything is undone: the replaced files are back, the added files and folders are
// gone; then TUpdateError is thrown (failure) or Cancelled returned.
// Refused before anything changes (TUpdateError): a folder on the way to a file that is
// a symbolic link (never followed), a missing `source`, an interrupted install that has
// not been undone, a file for ver.ini or the update folder (the updater's own).
// `workDir` must be on the file system of `target` and outside `source`.
TInstallResult InstallFolder(const std::filesystem::path& source, const std::filesystem::path& target,
                             const std::filesystem::path& workDir, const TInstallControl& control = {});

// Undoes an install that was interrupted (its journal is still in `workDir`): the
// version file's earlier content goes back, replaced files go back, added files and
// folders are removed, then the journal and the backup. Never follows a symbolic link:
// a folder on the way that has become one is left alone and the undo fails. Lines
// naming ver.ini or the update folder are not ours and are ignored.
// False when there was nothing to undo (leftovers of a finished install are removed).
// Throws TUpdateError when it cannot finish (the journal and the backup stay, so
// nothing is lost, for the next try).
bool RecoverInterruptedInstall(const std::filesystem::path& target, const std::filesystem::path& workDir);

// Deletes the folder with everything in it; the result is not looked at.
void DeleteFolder(const std::filesystem::path& folder);

// Adds the execute bits (where read is allowed) so a downloaded program can be started.
void MakeExecutable(const std::filesystem::path& file);

} // namespace orvel
