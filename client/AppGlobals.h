// Program-wide values of OrvelTeacher, shared by its units.
//
// The main window sets the paths and the settings values once while it is created;
// the server link sets ServerVersion, MainUrl and UpdateUrl from the version reply.
// UI thread only, except that workers started later may read values set before them.
// Text is UTF-8; paths use "/" and folders end with one.
#pragma once

#include "core/startup/VersionCheck.h"

#include <functional>
#include <string>

namespace orvel {

class TServerLink;

// The program folder (AppPath) and whether the user can write it, asked anew each time.
TProgramFolder ProgramFolder();
// Tests answer the question of writability themselves; nullptr asks the file system.
void SetProgramFolderProbe(std::function<bool(const std::string& folder)> probe);

extern std::string AppPath;      // folder of the executable, with a trailing separator
extern std::string AppExeName;   // file name of the executable
extern std::string LaunchArg;    // first command-line argument, or empty
extern std::string UserDataPath; // per-user data folder, with a trailing separator
extern std::string ClientVersion;
extern std::string RestBaseUrl;
extern std::string SavedVideoDevice;
extern std::string SavedAudioDevice;
extern std::string SavedServer;
extern std::string ServerVersion;
extern std::string MainUrl;
extern std::string UpdateUrl;

// The server link object; created and owned by the main window.
extern TServerLink* DataGet;

// The main window's caption; a second start finds the running copy by it.
inline constexpr const char* MainWindowTitle = "Kestrin教师端";
inline constexpr const char* UserDataFolderName = "OrvelTeacher";
inline constexpr const char* DefaultClientVersion = "1.0.0.0";
// Used when ver.ini names no REST address.
inline constexpr const char* DefaultRestBaseUrl = "https://api.kestrin.example";

} // namespace orvel
