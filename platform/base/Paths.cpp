/*
 * Finds the program's own location, the user's base folders and the free space or write access of
 * a folder. The XDG getters share XdgHome, which falls back to HomeDir. Folder results end in "/"
 * so a file name can be appended directly, except HomeDir's, which normally has none.
 */
#include "platform/base/Paths.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace orvel {

namespace {
std::filesystem::path ExecutablePath()
{
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}
} // namespace

std::string WithTrailingSeparator(std::string dir)
{
    // "/opt/x//" becomes "/opt/x/"; the size check keeps "/" whole, and an empty string also
    // becomes "/".
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

std::string ExecutableDir() { return WithTrailingSeparator(ExecutablePath().parent_path().string()); }

std::string ExecutableName() { return ExecutablePath().filename().string(); }

bool UserCanWriteFolder(const std::string& folder)
{
    // Creating a file in a folder takes both write and search permission.
    if (folder.empty() || ::access(folder.c_str(), W_OK | X_OK) != 0)
        return false;
    const std::string ini = WithTrailingSeparator(folder) + "ver.ini";
    // A missing ver.ini passes, as the folder check already covers creating it.
    return ::access(ini.c_str(), F_OK) != 0 || ::access(ini.c_str(), W_OK) == 0;
}

int64_t FreeDiskBytes(const std::string& path)
{
    struct statvfs st {};
    if (path.empty() || ::statvfs(path.c_str(), &st) != 0)
        return -1;
    // f_bavail counts blocks open to unprivileged users, in f_frsize units: 1000 blocks of 4096
    // give 4096000 bytes.
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

std::string HomeDir()
{
    std::string h;
    if (const char* home = std::getenv("HOME"); home && *home)
        h = home;
    else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        h = pw->pw_dir;
    else
        h = "/tmp";
    while (h.size() > 1 && h.back() == '/')
        h.pop_back();
    return h;
}

namespace {
// $<variable> when it is an absolute path, else $HOME/<fallback>, with a trailing "/".
std::string XdgHome(const char* variable, const char* fallback)
{
    const char* xdg = std::getenv(variable);
    if (xdg && *xdg == '/')
        return WithTrailingSeparator(xdg);
    // The fallback is appended as is, so it must bring its own trailing "/".
    return WithTrailingSeparator(HomeDir()) + fallback;
}
} // namespace

std::string UserDataHome() { return XdgHome("XDG_DATA_HOME", ".local/share/"); }

std::string UserStateHome() { return XdgHome("XDG_STATE_HOME", ".local/state/"); }

std::string UserConfigHome() { return XdgHome("XDG_CONFIG_HOME", ".config/"); }

} // namespace orvel
