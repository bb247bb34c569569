#include "platform/base/Paths.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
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
    if (folder.empty() || ::access(folder.c_str(), W_OK | X_OK) != 0)
        return false;
    const std::string ini = WithTrailingSeparator(folder) + "ver.ini";
    return ::access(ini.c_str(), F_OK) != 0 || ::access(ini.c_str(), W_OK) == 0;
}

std::string UserDataHome()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/')
        return WithTrailingSeparator(xdg);
    const char* home = std::getenv("HOME");
    std::string h;
    if (home && *home)
        h = home;
    else if (const passwd* pw = ::getpwuid(::getuid()))
        h = pw->pw_dir;
    else
        h = "/tmp";
    return WithTrailingSeparator(h) + ".local/share/";
}

} // namespace orvel
