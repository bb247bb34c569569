// Where the program lives and where per-user data goes.
#pragma once

#include <string>

namespace orvel {

// Folder of the running executable, with a trailing "/".
std::string ExecutableDir();
// File name of the running executable.
std::string ExecutableName();
// $XDG_DATA_HOME, or $HOME/.local/share, with a trailing "/".
std::string UserDataHome();
// `dir` with exactly one trailing "/".
std::string WithTrailingSeparator(std::string dir);

} // namespace orvel
