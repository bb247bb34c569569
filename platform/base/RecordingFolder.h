// Where the local recordings of the push go and what each file is called: the user's
// videos folder as xdg-user-dirs names it (XDG_VIDEOS_DIR in user-dirs.dirs of
// $XDG_CONFIG_HOME, ~/.config by default), else ~/Videos, then "Orvel/"; one Matroska
// file a push, named after its local start time ("2027-01-04 15-30-12.mkv").
//
// The rules are pure functions; RecordingFolder, MakeRecordingFolder and
// ProbeRecordingFolder read the environment and the file system. Any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace orvel {

// XDG_VIDEOS_DIR of a user-dirs.dirs text, read as xdg-user-dirs reads it: a line
// `XDG_VIDEOS_DIR="$HOME/Videos"` (relative to `home`) or with an absolute path in the
// quotes, blanks allowed around "=", a backslash taking the next character as it is, the
// last such line winning; other lines (comments with #, other folders, values that are
// neither) are passed over. Empty when the text sets no folder, or sets it to `home`
// itself, which xdg-user-dirs writes for "none". No trailing "/".
std::string VideosDirOf(const std::string& userDirsText, const std::string& home);

// The recording folder below `videosDir` (empty: `home`/Videos), with a trailing "/".
std::string RecordingFolderIn(const std::string& videosDir, const std::string& home);

// This user's recording folder, by $XDG_CONFIG_HOME/user-dirs.dirs and $HOME.
std::string RecordingFolder();

// The file name of a recording started at `localStart`: "2027-01-04 15-30-12.mkv";
// copy 2 and up (another push in the same second) adds " (2)", " (3)", ...
std::string RecordingFileName(const std::tm& localStart, int copy = 1);

// `folder` (with a trailing "/") and the first file name of that start time for which
// `taken` is false; empty when the first thousand are all taken.
std::string NewRecordingPath(const std::string& folder, const std::tm& localStart,
                             const std::function<bool(const std::string& path)>& taken);

// Makes `folder` and the folders above it when missing. False, with `why` in words
// naming the folder, when it cannot be made or this user cannot write files in it.
bool MakeRecordingFolder(const std::string& folder, std::string& why);

// What the desk check reports of a recording folder, without making it.
struct TRecordingFolder {
    std::string Path;
    bool Exists = false;
    // This user can make files in it (for a missing folder: the nearest folder above it
    // that exists lets this user make it).
    bool Writable = false;
    // Free for this user on its disk (of that nearest folder when missing); -1: unknown.
    int64_t FreeBytes = -1;
    // Why it cannot be used (empty when it can).
    std::string Problem;
};
TRecordingFolder ProbeRecordingFolder(const std::string& folder);

} // namespace orvel
