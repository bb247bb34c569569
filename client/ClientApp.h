// The client's own values: where it runs, what it was started with, what its settings
// files and the version reply say. One object, made by main() from the command line (a
// test makes its own) and handed to the units that need it: the main window, the server
// link, the push window.
//
// UI thread only, except that workers started later may read values set before them.
// Text is UTF-8; paths use "/" and folders end with one.
#pragma once

#include "core/startup/VersionCheck.h"

#include <functional>
#include <string>
#include <vector>

namespace orvel {

struct TClientApp {
    // The running program: its folder and file name, the first command-line argument
    // (the updater's restart passes one), the per-user data folder.
    static TClientApp FromCommandLine(const std::vector<std::string>& args);

    std::string AppPath;      // folder of the executable, with a trailing separator
    std::string AppExeName;   // file name of the executable
    std::string LaunchArg;    // first command-line argument, or empty
    std::string UserDataPath; // per-user data folder, with a trailing separator

    // ver.ini and Win.ini, read by the main window as it is created; the push window
    // keeps the saved devices up to date.
    std::string ClientVersion;
    std::string RestBaseUrl;
    std::string SavedVideoDevice;
    std::string SavedAudioDevice;
    // Beside the names: which of several same-named devices (empty in an older Win.ini).
    std::string SavedVideoDevicePath;
    std::string SavedAudioDevicePath;
    std::string SavedServer;

    // The version reply, set by the server link.
    std::string ServerVersion;
    std::string MainUrl;
    std::string UpdateUrl;

    // The program folder and whether the user can write it, asked anew each time.
    TProgramFolder ProgramFolder() const;
    // Answers the question of writability instead of the file system (tests).
    std::function<bool(const std::string& folder)> FolderProbe;
};

// The main window's caption; a second start finds the running copy by it.
inline constexpr const char* MainWindowTitle = "Kestrin教师端";
inline constexpr const char* UserDataFolderName = "OrvelTeacher";
inline constexpr const char* DefaultClientVersion = "1.0.0.0";
// Used when ver.ini names no REST address.
inline constexpr const char* DefaultRestBaseUrl = "https://api.kestrin.example";

} // namespace orvel
