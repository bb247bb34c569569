// Where the program lives and where per-user data goes.
#pragma once

#include <cstdint>
#include <string>

namespace orvel {

// Folder of the running executable, with a trailing "/".
std::string ExecutableDir();
// File name of the running executable.
std::string ExecutableName();
// $HOME, else the home folder of the password database, else /tmp; no trailing "/".
std::string HomeDir();
// $XDG_DATA_HOME, or $HOME/.local/share, with a trailing "/".
std::string UserDataHome();
// $XDG_STATE_HOME, or $HOME/.local/state, with a trailing "/" (logs and other state that
// outlives a run but is no document).
std::string UserStateHome();
// $XDG_CONFIG_HOME, or $HOME/.config, with a trailing "/" (where user-dirs.dirs lies).
std::string UserConfigHome();
// True when this process's user may create, replace and remove files in `folder` and
// rewrite its ver.ini (when there is one): the updater's work. False for a folder owned
// by the system (a package installation) or on a read-only file system.
bool UserCanWriteFolder(const std::string& folder);
// What this user may still write on the disk that holds `path` (a file or a folder that
// exists); -1 when it cannot be told.
int64_t FreeDiskBytes(const std::string& path);
// `dir` with exactly one trailing "/".
std::string WithTrailingSeparator(std::string dir);

} // namespace orvel
