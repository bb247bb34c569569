// The start-up decision that follows the version reply, kept free of windows so it can
// be tested with any installation path.
//
// Called on the UI thread by the reply dispatcher; pure functions.
#pragma once

#include <string>
#include <vector>

namespace orvel {

// The one command whose reply the dispatcher acts on.
inline constexpr const char* kCheckVersionCommand = "sys/checkVersion";

enum class TStartupAction {
    None,             // the reply is not acted on
    ShowUrl,          // the client is current: open the web application
    ShowUpdatePrompt, // out of date in a folder the updater should not replace on its own: ask
    RunUpdater,       // out of date anywhere else: start the updater and end
};

// What the program folder allows. A system installation (the Debian package under /opt)
// belongs to the package manager: the user cannot write it, so the updater could not
// replace anything there.
struct TProgramFolder {
    std::string Path;          // with a trailing separator
    bool UserWritable = false; // the user may create and replace files in it
};

struct TVersionReply {
    // True once the reply passed the command, object, "success" and "data" checks;
    // then the three texts below are to be stored (even when "url" is missing).
    bool Stored = false;
    std::string ServerVersion;
    std::string MainUrl;
    std::string UpdateUrl;
    bool HasUrl = false;
    TStartupAction Action = TStartupAction::None;
};

// Reads the reply body of command `cmd` and decides what to do.
TVersionReply EvaluateVersionReply(const std::string& cmd, const std::string& body,
                                   const std::string& clientVersion, const TProgramFolder& folder);

// Current (equal or newer) → the web application. Out of date: a folder the user cannot
// write (a system installation) → the prompt; a folder the user can write → the updater.
// A Windows-style path ("X:\...") keeps the drive rule: drive C (either case) → the
// prompt, any other drive or a network path → the updater.
TStartupAction DecideStartup(const std::string& clientVersion, const std::string& serverVersion,
                             const TProgramFolder& folder);

// The prompt's "立即升级": the updater replaces the files only where the user can write
// them; a system installation is updated through the system's package manager.
enum class TUpdateNowAction {
    RunUpdater,
    UsePackageManager,
};
TUpdateNowAction DecideUpdateNow(const TProgramFolder& folder);

// Told when "立即升级" cannot run the updater.
inline constexpr const char* kPackageManagerUpdateText =
    "Kestrin教师端安装在系统目录中，请通过系统的软件包管理器更新（例如：sudo apt update && sudo apt upgrade）";

// The updater's start: program file and its arguments. The parameter text is the update
// address, one space and the client's file name, unquoted, so an address holding blanks
// arrives split, as the updater has always received it; it is split into arguments
// here rather than handed to a shell, so no character of the address can do more.
struct TUpdaterCommand {
    std::string Program;
    std::vector<std::string> Args;
};
TUpdaterCommand BuildUpdaterCommand(const std::string& appPath, const std::string& updateUrl,
                                    const std::string& appExeName);

} // namespace orvel
