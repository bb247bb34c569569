// The install's journal: one line per change, written before the change, so that an
// install stopped at any point (even killed) can be undone from it; and that undo.
//
// Used on the updater's worker thread (TInstall writes, RecoverInterruptedInstall reads).
#pragma once

#include "core/update/FileOps.h"
#include "core/update/UpdateManifest.h"

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace orvel {

inline constexpr const char* kJournalName = "install.journal";
inline constexpr const char* kBackupName = "backup";
// ver.ini as it was before the install recorded the new version.
inline constexpr const char* kSavedVersionName = "ver.ini.saved";

// Journal lines, each written before its change:
//   "D <path>"  a folder is about to be created
//   "B <path>"  the file there is about to move to the backup (and be replaced)
//   "A <path>"  a file is about to be added where there was none
//   "V saved"   ver.ini is about to get the new version; its old content is in the
//               state folder ("V absent": there was no ver.ini)
// Paths are relative to the program folder, with "/".
inline constexpr char kMadeFolder = 'D';
inline constexpr char kBackedUp = 'B';
inline constexpr char kAdded = 'A';
inline constexpr char kVersion = 'V';
inline constexpr const char* kVersionSaved = "saved";
inline constexpr const char* kVersionAbsent = "absent";

class TJournal {
public:
    explicit TJournal(const std::filesystem::path& file) : FFile(file)
    {
        FFd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
        if (FFd < 0)
            throw TUpdateError(Errno("cannot create " + file.string()));
    }
    ~TJournal() { Close(); }
    void Close()
    {
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
    }
    void Add(char kind, const std::string& rel)
    {
        std::string line = std::string(1, kind) + " " + rel + "\n";
        // One write of a short line: a kill leaves it whole or absent (a torn last line
        // is ignored by the recovery, and its change was never made).
        if (::write(FFd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw TUpdateError(Errno("cannot write " + FFile.string()));
    }

private:
    std::filesystem::path FFile;
    int FFd = -1;
};

// Where an install keeps its journal, the files it moved aside and the old ver.ini.
struct TInstallPaths {
    TInstallPaths(const std::filesystem::path& target, const std::filesystem::path& workDir)
        : Target(target), JournalFile(workDir / kJournalName), Backup(workDir / kBackupName),
          SavedVersion(workDir / kSavedVersionName)
    {
    }
    std::filesystem::path Target;
    std::filesystem::path JournalFile;
    std::filesystem::path Backup;
    std::filesystem::path SavedVersion;
};

// Undoes an install that was interrupted (its journal is still in `workDir`): the
// version file's earlier content goes back, replaced files go back, added files and
// folders are removed, then the journal and the backup. Never follows a symbolic link:
// a folder on the way that has become one is left alone and the undo fails. Lines
// naming ver.ini or the update folder are not ours and are ignored.
// False when there was nothing to undo (leftovers of a finished install are removed).
// Throws TUpdateError when it cannot finish (the journal and the backup stay, so
// nothing is lost, for the next try).
bool RecoverInterruptedInstall(const std::filesystem::path& target, const std::filesystem::path& workDir);

} // namespace orvel
