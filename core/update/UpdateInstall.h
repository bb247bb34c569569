// File steps of the updater: downloads that appear under their real name only when
// complete, the copy of the program files into place, and the removal of a folder.
// Every path is absolute; nothing here changes the process's current directory.
//
// Called on the updater's worker thread.
#pragma once

#include "core/update/UpdateManifest.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace orvel {

// A file being downloaded: written to a hidden temporary file beside the target and
// renamed over the target by Commit. Destroyed without a commit, it removes the
// temporary file, so no half file ever stands under the real name.
class TDownloadFile {
public:
    // Creates the temporary file. Throws TUpdateError when it cannot.
    explicit TDownloadFile(std::filesystem::path target);
    ~TDownloadFile();
    TDownloadFile(const TDownloadFile&) = delete;
    TDownloadFile& operator=(const TDownloadFile&) = delete;

    std::ostream& Stream() { return FStream; }
    const std::filesystem::path& TempPath() const { return FTemp; }
    // Flushes, checks the optional SHA-256 (hex, any case) and renames into place.
    // Throws TUpdateError on a write error or a digest that does not match.
    void Commit(const std::string& expectedSha256 = {});

private:
    std::filesystem::path FTarget;
    std::filesystem::path FTemp;
    std::ofstream FStream;
    bool FCommitted = false;
};

// Lower-case hex SHA-256 of a file. Throws TUpdateError when it cannot be read.
std::string Sha256File(const std::filesystem::path& file);

// Copies everything below `source` into `target` (created with missing parents),
// folders recursively, replacing existing files. Each file goes to a temporary name
// beside its target first and is renamed over it, so a program that is running keeps
// its old image and a failed copy leaves the old file whole. A replaced file keeps the
// permissions of the file it replaces; a new file takes those of its source.
// Throws TUpdateError when `source` is not a folder. Returns false when a folder
// cannot be listed or a file cannot be copied; the other files are still copied.
// `cancel`, when given and set, stops the copy between two files (result false).
bool CopyFolder(const std::filesystem::path& source, const std::filesystem::path& target,
                const std::atomic<bool>* cancel = nullptr);

// Deletes the folder with everything in it; the result is not looked at.
void DeleteFolder(const std::filesystem::path& folder);

// Adds the execute bits (where read is allowed) so a downloaded program can be started.
void MakeExecutable(const std::filesystem::path& file);

} // namespace orvel
