// The folder section: whether this user can write the program folder (which decides the
// start-up path of an out-of-date client: the updater, or the prompt that hands the
// update to the package manager), ver.ini's mode, and the free space an update needs.
#include "client/check/CheckSections.h"
#include "core/startup/VersionCheck.h"
#include "platform/base/Paths.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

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

// The size of the program's own files: an update downloads about as much and keeps the
// old copy until the new one is in place.
uintmax_t FolderBytes(const std::string& folder)
{
    uintmax_t total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (it->is_regular_file(e2) && !it->is_symlink(e2))
            total += it->file_size(e2);
    }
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

    struct statvfs fs{};
    if (::statvfs(folder.c_str(), &fs) == 0) {
        const uintmax_t freeBytes = static_cast<uintmax_t>(fs.f_bavail) * fs.f_frsize;
        const uintmax_t need = FolderBytes(folder) * 2;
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
