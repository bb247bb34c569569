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

// Where InstallFolder pauses, for tests that fail or end the process at a given point.
enum class TInstallStep { BeforeBackup, BeforeMoveIn };

struct TInstallControl {
    // Set: the install stops before its next file and everything is undone.
    const std::atomic<bool>* Cancel = nullptr;
    // Called before each step of the file with this index (files in path order); an
    // exception thrown here fails the install like any other failure.
    std::function<void(size_t index, TInstallStep step)> OnStep;
};

enum class TInstallResult { Installed, Cancelled };

// Moves every file below `source` to the same place below `target` (the program
// folder), in path order, creating missing folders. Each file that is replaced first
// moves to `workDir`/backup (a running program keeps its old image); a replaced file's
// permissions pass to the new one; a file symlink is replaced, never written through.
// Before each change a line goes to `workDir`/install.journal, so a run that stops at
// any point, even killed, can be undone (RecoverInterruptedInstall).
// On success the backup and the journal are removed. On any failure or a cancel
// everything is undone: the replaced files are back, the added files and folders are
// gone; then TUpdateError is thrown (failure) or Cancelled returned.
// Refused before anything changes (TUpdateError): a folder on the way to a file that is
// a symbolic link (never followed), a missing `source`, an interrupted install that has
// not been undone.
// `workDir` must be on the file system of `target` and outside `source`.
TInstallResult InstallFolder(const std::filesystem::path& source, const std::filesystem::path& target,
                             const std::filesystem::path& workDir, const TInstallControl& control = {});

// Undoes an install that was interrupted (its journal is still in `workDir`): replaced
// files go back, added files and folders are removed, then the journal and the backup.
// False when there was nothing to undo. Throws TUpdateError when it cannot finish (the
// journal stays for the next try).
bool RecoverInterruptedInstall(const std::filesystem::path& target, const std::filesystem::path& workDir);

// Deletes the folder with everything in it; the result is not looked at.
void DeleteFolder(const std::filesystem::path& folder);

// Adds the execute bits (where read is allowed) so a downloaded program can be started.
void MakeExecutable(const std::filesystem::path& file);

} // namespace orvel
