// The debug channel's file: every line of the channel also goes, with its time and the
// writing process's id, to "debug.log" in a per-user state folder, so that a teacher can
// send it after the fact. The file is rotated at a size limit: "debug.log.1" is the
// previous one, and so on; the oldest beyond the kept count is dropped.
//
// Several processes may write the same folder at once (the client and a desk check
// beside it): the rotation and each write happen under an advisory lock on the folder,
// and a writer that finds its file rotated away by another reopens the new one.
//
// Created by: the program at start (StartDebugLogFile), or a test with a folder of its
// own. Write: any thread. Secrets never reach it because they never reach the channel.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace orvel {

class TDebugLogFile {
public:
    static constexpr size_t KDefaultMaxBytes = 1024 * 1024;
    static constexpr int KDefaultKeep = 3;

    // folder: made (mode 0700) when missing. keep: files kept, the current one included.
    explicit TDebugLogFile(std::string folder, size_t maxBytes = KDefaultMaxBytes, int keep = KDefaultKeep);
    ~TDebugLogFile();
    TDebugLogFile(const TDebugLogFile&) = delete;
    TDebugLogFile& operator=(const TDebugLogFile&) = delete;

    // False with `error` set when the folder or the file cannot be made.
    bool Open(std::string& error);
    // One line, time-stamped; a line break inside becomes a space. Failures are dropped
    // (the channel itself must never fail).
    void Write(const std::string& line);
    // "<folder>/debug.log".
    const std::string& Path() const { return FPath; }

private:
    bool ReopenLocked();
    void RotateLocked();

    std::mutex FLock;
    std::string FFolder;
    std::string FPath;
    size_t FMaxBytes;
    int FKeep;
    int FDirFd = -1;
    int FFd = -1;
};

// $XDG_STATE_HOME/OrvelTeacher/, or ~/.local/state/OrvelTeacher/ (with a trailing "/").
std::string DefaultDebugLogFolder();

// From here on OutputDebug also writes to debug.log in `folder`. False with `error` set
// (and the channel unchanged) when the file cannot be opened.
bool StartDebugLogFile(const std::string& folder, std::string& error);
void StopDebugLogFile();
// The file being written, or empty.
std::string DebugLogFilePath();

} // namespace orvel
