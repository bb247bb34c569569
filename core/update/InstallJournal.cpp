/*
 * Puts a program folder back as it was before an install that did not finish. ReadJournal turns
 * the journal into steps, RecoverInterruptedInstall runs them last to first through UndoStep, and
 * the undo functions that can fail the recovery return a text saying what went wrong. The texts
 * are joined, and the journal goes only when the result is empty. Steps accept work that is
 * already undone, so a recovery that stops halfway can run again from the same journal.
 */
#include "core/update/InstallJournal.h"

#include "core/update/UpdateRules.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace orvel {

namespace {

// The journal's steps in the order they were written; torn or foreign lines are left out.
std::vector<std::pair<char, std::string>> ReadJournal(const fs::path& journalFile)
{
    std::ifstream in(journalFile, std::ios::binary);
    if (!in)
        throw TUpdateError("cannot read " + journalFile.string());
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();

    std::vector<std::pair<char, std::string>> steps;
    size_t pos = 0;
    // Only text closed by a newline counts, so a torn last line is not mistaken for a shorter
    // path.
    for (size_t nl = all.find('\n', pos); nl != std::string::npos; pos = nl + 1, nl = all.find('\n', pos)) {
        std::string line = all.substr(pos, nl - pos);
        if (line.size() < 3 || line[1] != ' ')
            continue;
        std::string rel = line.substr(2);
        // A V line must carry one of its two words. The other kinds need a path that stays below
        // the folder and is not the updater's own, since the undo steps rename and delete by it.
        if (line[0] == kVersion && (rel == kVersionSaved || rel == kVersionAbsent))
            steps.emplace_back(line[0], rel);
        else if ((line[0] == kMadeFolder || line[0] == kBackedUp || line[0] == kAdded) && IsSafeRelative(rel) &&
                 !IsUpdatersOwn(rel))
            steps.emplace_back(line[0], rel);
    }
    return steps;
}

// Each undo step returns what it could not undo (empty when all went well).

std::string UndoVersion(const TInstallPaths& p, const std::string& how)
{
    // The rename below uses up the saved copy, so on a second run a missing copy just means there
    // is nothing left to put back.
    const fs::path versionFile = p.Target / kVersionFileName;
    if (how == kVersionAbsent) {
        if (::unlink(versionFile.c_str()) != 0 && errno != ENOENT)
            return Errno(" " + versionFile.string());
    } else if (Lstat(p.SavedVersion) && ::rename(p.SavedVersion.c_str(), versionFile.c_str()) != 0) {
        return Errno(" " + versionFile.string());
    }
    return {};
}

std::string UndoBackup(const TInstallPaths& p, const std::string& rel)
{
    std::string leaf;
    TDirFd from = OpenParentNoFollow(p.Backup, rel, leaf);
    struct stat st {};
    if (!from.Valid() || ::fstatat(from.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {}; // never moved aside
    std::string toLeaf;
    TDirFd to = OpenParentNoFollow(p.Target, rel, toLeaf);
    if (!to.Valid())
        return NoFollowError(rel);
    // Replaces the new file, if one got there, in a single step.
    if (::renameat(from.Get(), leaf.c_str(), to.Get(), toLeaf.c_str()) != 0)
        return Errno(" " + rel);
    return {};
}

std::string UndoAdded(const TInstallPaths& p, const std::string& rel)
{
    std::string leaf;
    TDirFd dir = OpenParentNoFollow(p.Target, rel, leaf);
    struct stat st {};
    if (!dir.Valid()) {
        // ENOENT means the file's folder is not there, so there is no file to remove.
        if (errno != ENOENT)
            return NoFollowError(rel);
    } else if (::fstatat(dir.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
               ::unlinkat(dir.Get(), leaf.c_str(), 0) != 0) {
        return Errno(" " + rel);
    }
    return {};
}

// Reports nothing, unlike the other steps: a folder that stays does not fail the recovery.
void UndoMadeFolder(const TInstallPaths& p, const std::string& rel)
{
    std::string leaf;
    TDirFd dir = OpenParentNoFollow(p.Target, rel, leaf);
    // Left when something else has been put in it meanwhile (or it is a link).
    if (dir.Valid())
        ::unlinkat(dir.Get(), leaf.c_str(), AT_REMOVEDIR);
}

std::string UndoStep(const TInstallPaths& p, char kind, const std::string& rel)
{
    switch (kind) {
    case kVersion: return UndoVersion(p, rel);
    case kBackedUp: return UndoBackup(p, rel);
    case kAdded: return UndoAdded(p, rel);
    case kMadeFolder: UndoMadeFolder(p, rel); break;
    }
    return {};
}

} // namespace

bool RecoverInterruptedInstall(const fs::path& target, const fs::path& workDir)
{
    const TInstallPaths p(target, workDir);
    std::error_code ec;
    if (!Lstat(p.JournalFile)) {
        // A finished install killed while it tidied up.
        fs::remove_all(p.Backup, ec);
        fs::remove(p.SavedVersion, ec);
        return false;
    }
    const std::vector<std::pair<char, std::string>> steps = ReadJournal(p.JournalFile);
    std::string failed;
    // Backwards, because "D lib" is written before "A lib/x": the file must go first, or lib is
    // not empty and cannot be removed.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it)
        failed += UndoStep(p, it->first, it->second);
    // One failed step does not stop the others; the throw comes before the journal is unlinked, so
    // the next try still has it.
    if (!failed.empty())
        throw TUpdateError("cannot undo the interrupted install in " + target.string() + ":" + failed);
    ::unlink(p.JournalFile.c_str());
    fs::remove_all(p.Backup, ec);
    fs::remove(p.SavedVersion, ec);
    return true;
}

} // namespace orvel
