// The folder section: whether this user can write the program folder (which decides the
// start-up path of an out-of-date client: the updater, or the prompt that hands the
// update to the package manager), ver.ini's mode, and the free space an update needs.
#include "client/check/CheckSections.h"
#include "core/startup/VersionCheck.h"
#include "core/update/UpdateRules.h"
#include "platform/base/Paths.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace orvel {

namespace {

std::string ModeText(mode_t mode)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// An update downloads the new versions of the program's files into the update folder
// beside them and renames each into place; the file it replaces is renamed aside into
// the update's state folder on the same disk, which costs no room. So what it writes is
// about the size of the program's own files -- those the package puts in the program
// folder and the update's entries replace: the two programs, the icon and the libraries
// in LibAV -- plus the room the updater keeps besides (kUpdateSpaceReserve). Anything
// else in the folder (a build folder's tests, the update folder itself) is no part of an
// update.
constexpr const char* KProgramFiles[] = {"OrvelTeacher", "orveldw", "favicon.ico", "LibAV"};

// A file's size, or the sizes of the files below a folder; links take no room.
uintmax_t BytesOf(const std::filesystem::path& path)
{
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
    if (ec)
        return 0;
    if (std::filesystem::is_regular_file(st)) {
        const uintmax_t size = std::filesystem::file_size(path, ec);
        return ec ? 0 : size;
    }
    uintmax_t total = 0;
    if (!std::filesystem::is_directory(st))
        return total;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (it->is_regular_file(e2) && !it->is_symlink(e2)) {
            const uintmax_t size = it->file_size(e2);
            total += e2 ? 0 : size;
        }
    }
    return total;
}

uintmax_t UpdateWriteBytes(const std::string& folder)
{
    uintmax_t total = kUpdateSpaceReserve;
    for (const char* name : KProgramFiles)
        total += BytesOf(std::filesystem::path(folder) / name);
    return total;
}

} // namespace

TCheckSection CheckFolder(const TCheckContext& context)
{
    const auto start = std::chrono::steady_clock::now();
    TCheckSection s{"folder", "The program folder and its rights", {}, 0};
    const std::string& folder = context.AppPath;

    TProgramFolder pf{folder, UserCanWriteFolder(folder)};
    // The start-up decision for a client that is out of date, taken as at start.
    const bool updater = DecideStartup("0", "1", pf) == TStartupAction::RunUpdater;
    s.Add({"program folder", TCheckStatus::Ok, false,
           folder + (pf.UserWritable ? " (writable by this user)" : " (not writable by this user)"), "",
           "",
           {{"path", folder},
            {"writable", pf.UserWritable},
            {"out_of_date_path", updater ? "updater" : "prompt"}}});
    s.Add({"out-of-date start", TCheckStatus::Ok, false,
           updater ? "an out-of-date client starts the updater orveldw, which replaces the files here"
                   : "an out-of-date client shows the update prompt, which hands the update to the package manager",
           "", "", {}});

    const std::string ini = folder + "ver.ini";
    struct stat st{};
    if (::stat(ini.c_str(), &st) != 0) {
        s.Add({"ver.ini", TCheckStatus::Warn, false, "missing", "the client runs on its defaults (version, service address)",
               "install the package again, or write ver.ini beside the program", {{"exists", false}}});
    } else {
        TCheckItem& item = s.Add({"ver.ini", TCheckStatus::Ok, false, "mode " + ModeText(st.st_mode) + ", owner uid " + std::to_string(st.st_uid),
                                  "", "",
                                  {{"exists", true}, {"mode", ModeText(st.st_mode)}, {"uid", st.st_uid}}});
        // It holds the signing secret and the client credential.
        if (st.st_mode & S_IWOTH) {
            item.Status = TCheckStatus::Warn;
            item.Reason = "every user of this desk may change it";
            item.Action = "chmod o-w " + ini;
        }
    }

    if (const int64_t free = FreeDiskBytes(folder); free >= 0) {
        const uintmax_t freeBytes = static_cast<uintmax_t>(free);
        const uintmax_t need = UpdateWriteBytes(folder);
        TCheckItem& item = s.Add({"free space", TCheckStatus::Ok, false,
                                  std::to_string(freeBytes / (1024 * 1024)) + " MB free, an update needs about " +
                                      std::to_string(need / (1024 * 1024) + 1) + " MB",
                                  "", "", {{"free_bytes", freeBytes}, {"update_needs_bytes", need}}});
        if (freeBytes < need) {
            item.Status = TCheckStatus::Warn;
            item.Reason = "an update would not fit";
            item.Action = "free some disk space on the program folder's disk";
        }
    }
    s.DurationMs = MsSince(start);
    return s;
}

} // namespace orvel
