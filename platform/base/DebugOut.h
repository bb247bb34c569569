// The debug output channel: one line per call, no levels. The default sink writes to
// stderr; tests install a capturing sink. Once the program has started its log file
// (DebugLogFile.h), every line also goes there, whatever the sink. Never pass a secret
// here.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orvel {

void OutputDebug(const std::string& line);

// printf-style convenience; the result is one line.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

using TDebugSink = std::function<void(const std::string&)>;
// Replaces the sink (an empty function restores stderr). Returns the previous one.
TDebugSink SetDebugSink(TDebugSink sink);

// Captures every line written while it lives (from any thread).
class TDebugCapture {
public:
    TDebugCapture();
    ~TDebugCapture();
    TDebugCapture(const TDebugCapture&) = delete;
    TDebugCapture& operator=(const TDebugCapture&) = delete;

    std::vector<std::string> Lines() const;
    bool Contains(const std::string& fragment) const;
    size_t Count(const std::string& fragment) const;
    void Clear();

private:
    mutable std::mutex FLock;
    std::vector<std::string> FLines;
    TDebugSink FPrevious;
};

} // namespace orvel
