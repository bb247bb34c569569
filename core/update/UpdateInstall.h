// The install of the program files, which either puts every file in place or leaves
// the program folder exactly as it was (its journal and undo: InstallJournal.h), and the
// removal of a folder.
// Every path is absolute; nothing here changes the process's current directory.
//
// Called on the updater's worker thread.
#pragma once

#include "core/update/InstallJournal.h"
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

// Deletes the folder with everything in it; the result is not looked at.
void DeleteFolder(const std::filesystem::path& folder);

// Adds the execute bits (where read is allowed) so a downloaded program can be started.
void MakeExecutable(const std::filesystem::path& file);

} // namespace orvel
