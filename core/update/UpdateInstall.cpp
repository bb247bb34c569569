/*
 * Moves a folder of update files into the program folder so that the install either stands
 * complete or is taken back. InstallFolder first makes its refusals and lists the source, then
 * drives a TInstall through the files and, last, the version record. Moves, new folders and the
 * version record get their journal line first; a cancel and a failure both go back through that
 * journal, by the same recovery that serves a killed run. Once the journal is removed, the install
 * counts.
 */
#include "core/update/UpdateInstall.h"

#include "core/update/FileOps.h"
#include "core/update/InstallJournal.h"
#include "core/update/UpdateRules.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace orvel {

namespace {

// The files below `source`, as relative paths with "/", in path order.
std::vector<std::string> ListSourceFiles(const fs::path& source)
{
    std::vector<std::string> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(source, ec), end;
    if (ec)
        throw TUpdateError("cannot list " + source.string() + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec)
            throw TUpdateError("cannot list " + source.string() + ": " + ec.message());
        // symlink_status does not follow links, so a symbolic link in the source is neither folder
        // nor regular file here and is refused below.
        fs::file_status st = it->symlink_status(ec);
        if (ec)
            throw TUpdateError("cannot read " + it->path().string() + ": " + ec.message());
        if (fs::is_directory(st))
            continue;
        std::string rel = it->path().lexically_relative(source).generic_string();
        if (!fs::is_regular_file(st) || !IsSafeRelative(rel))
            throw TUpdateError("the update folder holds " + it->path().string() + ", which is not a plain file");
        if (IsUpdatersOwn(rel))
            throw TUpdateError("the update holds " + rel + ", which belongs to the updater; nothing is installed");
        files.push_back(rel);
    }
    // A file's position in this sorted list is the index OnStep sees. Whole paths are compared by
    // bytes, so "a-b" comes before "a/b".
    std::sort(files.begin(), files.end());
    return files;
}

// The folders on the way to `rel` ("a", "a/b" for "a/b/c").
std::vector<std::string> ParentFolders(const std::string& rel)
{
    std::vector<std::string> out;
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
        out.push_back(rel.substr(0, slash));
    return out;
}

// Nothing changes before every folder on the way has been looked at: one that is a
// symbolic link would carry the update outside the program folder.
void CheckNoLinkedFolders(const std::vector<std::string>& files, const fs::path& target)
{
    std::set<std::string> checked;
    for (const std::string& rel : files) {
        for (const std::string& folder : ParentFolders(rel)) {
            if (!checked.insert(folder).second)
                continue;
            auto st = Lstat(target / folder);
            if (st && S_ISLNK(st->st_mode))
                throw TUpdateError("the folder " + folder + " in the program folder is a symbolic link; the update "
                                   "does not follow it");
        }
    }
}

// One install's steps, each written to the journal before its change.
class TInstall {
public:
    TInstall(const fs::path& source, const fs::path& target, const fs::path& workDir, const TInstallControl& control)
        : FSource(source), FWorkDir(workDir), FPaths(target, workDir), FControl(control)
    {
    }
    const TInstallPaths& Paths() const { return FPaths; }

    // Must come after InstallFolder's check for a leftover journal: while one exists, the backup
    // may hold the only copy of the old files, and this deletes it. Errors of the single steps are
    // passed over, but the program folder must exist at the end.
    void PrepareFolders()
    {
        std::error_code ec;
        fs::create_directories(FWorkDir, ec);
        fs::remove_all(FPaths.Backup, ec); // left by an earlier install that had finished
        fs::remove(FPaths.SavedVersion, ec);
        fs::create_directories(FPaths.Target, ec);
        if (!fs::is_directory(FPaths.Target))
            throw TUpdateError("the program folder " + FPaths.Target.string() + " cannot be made");
    }

    // A cancel asked for: the changes so far are undone.
    bool UndoIfCancelled(TJournal& journal)
    {
        if (!(FControl.Cancel && FControl.Cancel->load()))
            return false;
        journal.Close();
        Undo();
        return true;
    }

    void InstallFile(TJournal& journal, size_t i, const std::string& rel)
    {
        Step(i, TInstallStep::BeforeBackup);
        MakeParentFolders(journal, rel);
        const fs::path to = FPaths.Target / rel;
        const fs::path from = FSource / rel;
        auto old = Lstat(to);
        if (old && S_ISDIR(old->st_mode))
            throw TUpdateError("a folder stands where " + rel + " goes");
        if (old) {
            // The line goes in before the rename. Killed between the two, a run leaves a line
            // without a move; the other order could leave a moved file that nothing records.
            journal.Add(kBackedUp, rel);
            const fs::path saved = FPaths.Backup / rel;
            std::error_code ec;
            fs::create_directories(saved.parent_path(), ec);
            if (::rename(to.c_str(), saved.c_str()) != 0)
                throw TUpdateError(Errno("cannot move " + to.string() + " aside"));
            // Set while the new file is still in the source, so it arrives with its final mode. An
            // old symbolic link is moved aside as a link, and its mode is not passed on.
            if (S_ISREG(old->st_mode))
                ::chmod(from.c_str(), old->st_mode & 07777);
        } else {
            journal.Add(kAdded, rel);
        }
        Step(i, TInstallStep::BeforeMoveIn);
        if (!RenameNoReplace(from, to))
            throw TUpdateError(Errno("cannot put " + rel + " in place"));
    }

    void RecordVersion(TJournal& journal, size_t fileCount)
    {
        Step(fileCount, TInstallStep::BeforeVersion);
        // Copied, not moved, because the callback changes the file in place. The copy comes before
        // its line, since the line states whether there is an earlier version to put back.
        const bool existed = SaveCopy(FPaths.Target / kVersionFileName, FPaths.SavedVersion);
        journal.Add(kVersion, existed ? kVersionSaved : kVersionAbsent);
        FControl.RecordVersion();
        Step(fileCount, TInstallStep::VersionRecorded);
    }

    // Leaves by an exception in every case, so InstallFolder cannot go on to Complete after its
    // catch block. When the undo fails as well, the message carries both reasons.
    [[noreturn]] void UndoAfterFailure(TJournal& journal, const std::string& why)
    {
        journal.Close();
        try {
            Undo();
        } catch (const std::exception& e2) {
            throw TUpdateError(why + "; undoing the install failed too: " + e2.what());
        }
        throw TUpdateError(why + " (the program folder is as it was)");
    }

    // The install, version included, is complete once the journal is gone; the backup
    // and the saved version file are only clutter.
    void Complete(TJournal& journal, size_t fileCount)
    {
        // A run killed before the unlink can still be undone; one killed right after it leaves
        // only the backup and the saved version, which the next PrepareFolders clears away.
        journal.Close();
        if (::unlink(FPaths.JournalFile.c_str()) != 0)
            throw TUpdateError(Errno("cannot remove " + FPaths.JournalFile.string()));
        Step(fileCount, TInstallStep::JournalRemoved);
        std::error_code ec;
        fs::remove_all(FPaths.Backup, ec);
        fs::remove(FPaths.SavedVersion, ec);
    }

private:
    void Step(size_t i, TInstallStep s)
    {
        if (FControl.OnStep)
            FControl.OnStep(i, s);
    }

    // The journal knows every change so far; the same steps undo a killed run.
    void Undo() { RecoverInterruptedInstall(FPaths.Target, FWorkDir); }

    // Makes one level at a time from the outermost folder inwards, so each new folder has a line
    // of its own. For "a/b/c" with "a" present, only "a/b" is journalled and made.
    void MakeParentFolders(TJournal& journal, const std::string& rel)
    {
        for (const std::string& folder : ParentFolders(rel)) {
            auto st = Lstat(FPaths.Target / folder);
            if (st && S_ISDIR(st->st_mode))
                continue;
            // A symbolic link ends here too, as Lstat does not see it as a folder; this catches
            // one put there after CheckNoLinkedFolders ran.
            if (st)
                throw TUpdateError(folder + " in the program folder is not a folder");
            journal.Add(kMadeFolder, folder);
            if (::mkdir((FPaths.Target / folder).c_str(), 0755) != 0)
                throw TUpdateError(Errno("cannot create " + (FPaths.Target / folder).string()));
        }
    }

    fs::path FSource;
    fs::path FWorkDir;
    TInstallPaths FPaths;
    // Held by reference: the caller's control has to outlive this object.
    const TInstallControl& FControl;
};

} // namespace

TInstallResult InstallFolder(const fs::path& source, const fs::path& target, const fs::path& workDir,
                             const TInstallControl& control)
{
    auto sourceStat = Lstat(source);
    if (!sourceStat || !S_ISDIR(sourceStat->st_mode))
        throw TUpdateError("update folder " + source.string() + " does not exist");
    TInstall install(source, target, workDir, control);
    if (Lstat(install.Paths().JournalFile))
        throw TUpdateError("an interrupted install in " + target.string() + " has not been undone");

    // The list is complete before the first move, because the moves empty the source while the
    // loop runs.
    const std::vector<std::string> files = ListSourceFiles(source);
    CheckNoLinkedFolders(files, target);
    install.PrepareFolders();

    TJournal journal(install.Paths().JournalFile);
    try {
        for (size_t i = 0; i < files.size(); ++i) {
            if (install.UndoIfCancelled(journal))
                return TInstallResult::Cancelled;
            install.InstallFile(journal, i, files[i]);
        }
        if (control.RecordVersion) {
            // Last look at the cancel flag: a cancel that comes while the version is being
            // recorded no longer stops the install.
            if (install.UndoIfCancelled(journal))
                return TInstallResult::Cancelled;
            install.RecordVersion(journal, files.size());
        }
    } catch (const std::exception& e) {
        install.UndoAfterFailure(journal, e.what());
    }
    install.Complete(journal, files.size());
    return TInstallResult::Installed;
}


void DeleteFolder(const fs::path& folder)
{
    std::error_code ec;
    fs::remove_all(folder, ec);
}

void MakeExecutable(const fs::path& file)
{
    std::error_code ec;
    fs::perms p = fs::status(file, ec).permissions();
    // On failure status gives perms::unknown, in which every read bit is set; going on would ask
    // for all the execute bits.
    if (ec)
        return;
    fs::perms add = fs::perms::none;
    // Each class gets execute only where it may read: 0644 becomes 0755, and 0640 becomes 0750.
    if ((p & fs::perms::owner_read) != fs::perms::none)
        add |= fs::perms::owner_exec;
    if ((p & fs::perms::group_read) != fs::perms::none)
        add |= fs::perms::group_exec;
    if ((p & fs::perms::others_read) != fs::perms::none)
        add |= fs::perms::others_exec;
    fs::permissions(file, add, fs::perm_options::add, ec);
}

} // namespace orvel
