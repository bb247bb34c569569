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
    ShowUpdatePrompt, // out of date, installed on drive C: ask the user
    RunUpdater,       // out of date anywhere else: start the updater and end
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
                                   const std::string& clientVersion, const std::string& appPath);

// Out of date → prompt when the installation's first character, upper-cased, is "C",
// else the updater; current (equal or newer) → the web application.
TStartupAction DecideStartup(const std::string& clientVersion, const std::string& serverVersion,
                             const std::string& appPath);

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
