#include "platform/base/RecordingFolder.h"

#include "platform/base/Paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

namespace orvel {

namespace {

constexpr std::string_view KVideosKey = "XDG_VIDEOS_DIR";
constexpr std::string_view KHomePrefix = "$HOME";
constexpr int KMaxCopies = 1000;

std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The folder one line of user-dirs.dirs sets (as written: relative ones joined to
// `home`); nothing for a line that sets none.
std::optional<std::string> FolderOfLine(std::string_view line, const std::string& home)
{
    size_t i = 0;
    auto skipBlanks = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
    };
    skipBlanks();
    if (line.substr(i, KVideosKey.size()) != KVideosKey)
        return std::nullopt;
    i += KVideosKey.size();
    skipBlanks();
    if (i >= line.size() || line[i] != '=')
        return std::nullopt;
    ++i;
    skipBlanks();
    if (i >= line.size() || line[i] != '"')
        return std::nullopt;
    ++i;
    // "$HOME", "$HOME/..." or an absolute path; the prefix is read before any escape.
    std::string folder;
    const std::string_view rest = line.substr(i);
    if (rest.substr(0, KHomePrefix.size() + 1) == "$HOME/" || rest.substr(0, KHomePrefix.size() + 1) == "$HOME\"" ||
        rest == KHomePrefix) {
        folder = WithTrailingSeparator(home);
        i += KHomePrefix.size() + (rest.size() > KHomePrefix.size() && rest[KHomePrefix.size()] == '/' ? 1 : 0);
    } else if (rest.empty() || rest[0] != '/') {
        return std::nullopt;
    }
    // To the closing quote (or the line's end, as xdg-user-dirs has it).
    for (; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size())
            ++i;
        folder += line[i];
    }
    return WithoutTrailingSlashes(folder);
}

// The nearest folder at or above `path` that exists (or the first thing in the way).
std::filesystem::path NearestExisting(std::filesystem::path path)
{
    std::error_code ec;
    while (!path.empty() && !std::filesystem::exists(path, ec) && path != path.root_path())
        path = path.parent_path();
    return path;
}

bool UserMayWriteIn(const std::filesystem::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

} // namespace

std::string VideosDirOf(const std::string& userDirsText, const std::string& home)
{
    std::optional<std::string> folder;
    std::istringstream lines(userDirsText);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (auto f = FolderOfLine(line, home))
            folder = std::move(f); // the last one wins
    }
    if (!folder || *folder == WithoutTrailingSlashes(home))
        return {};
    return *folder;
}

std::string RecordingFolderIn(const std::string& videosDir, const std::string& home)
{
    const std::string videos = videosDir.empty() ? WithoutTrailingSlashes(home) + "/Videos" : videosDir;
    return WithTrailingSeparator(videos) + "Orvel/";
}

std::string RecordingFolder()
{
    const std::string home = HomeDir();
    std::ifstream file(UserConfigHome() + "user-dirs.dirs");
    std::ostringstream text;
    text << file.rdbuf();
    return RecordingFolderIn(VideosDirOf(text.str(), home), home);
}

std::string RecordingFileName(const std::tm& localStart, int copy)
{
    char stamp[32];
    if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &localStart) == 0)
        stamp[0] = 0;
    std::string name = stamp;
    if (copy > 1)
        name += " (" + std::to_string(copy) + ")";
    return name + ".mkv";
}

std::string NewRecordingPath(const std::string& folder, const std::tm& localStart,
                             const std::function<bool(const std::string& path)>& taken)
{
    for (int copy = 1; copy <= KMaxCopies; ++copy) {
        std::string path = WithTrailingSeparator(folder) + RecordingFileName(localStart, copy);
        if (!taken(path))
            return path;
    }
    return {};
}

TRecordingFolder ProbeRecordingFolder(const std::string& folder)
{
    TRecordingFolder r;
    r.Path = folder;
    const std::filesystem::path path = WithoutTrailingSlashes(folder);
    std::error_code ec;
    std::filesystem::path measured = path;
    if (std::filesystem::is_directory(path, ec)) {
        r.Exists = true;
        r.Writable = UserMayWriteIn(path);
        if (!r.Writable)
            r.Problem = "this user cannot write in it";
    } else {
        measured = NearestExisting(path);
        if (measured.empty()) {
            r.Problem = "it is no absolute path";
        } else if (!std::filesystem::is_directory(measured, ec)) {
            r.Problem = measured.string() + " is a file, not a folder";
        } else {
            r.Writable = UserMayWriteIn(measured);
            if (!r.Writable)
                r.Problem = "this user cannot make it in " + measured.string();
        }
    }
    r.FreeBytes = FreeDiskBytes(measured.string());
    return r;
}

bool MakeRecordingFolder(const std::string& folder, std::string& why)
{
    const TRecordingFolder probe = ProbeRecordingFolder(folder);
    if (!probe.Problem.empty()) {
        why = "the recording folder " + folder + " cannot be used: " + probe.Problem;
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(WithoutTrailingSlashes(folder), ec);
    if (ec) {
        why = "the recording folder " + folder + " cannot be made: " + ec.message();
        return false;
    }
    // Made, but perhaps on a disk mounted read-only.
    if (!UserMayWriteIn(WithoutTrailingSlashes(folder))) {
        const int error = errno;
        why = "the recording folder " + folder + " is not writable: " + std::strerror(error);
        return false;
    }
    return true;
}

} // namespace orvel
