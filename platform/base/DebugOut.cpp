/*
 * Sends each debug line to the current sink, or to stderr without one, and then to the log file if
 * one is started. GSinkLock guards both the sink and the file pointer. The sink runs while that
 * lock is held, so it must not call back into OutputDebug or the other functions here that take
 * the lock.
 */
#include "platform/base/DebugOut.h"
#include "platform/base/DebugLogFile.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

namespace orvel {

namespace {
std::mutex GSinkLock;
TDebugSink GSink;
std::shared_ptr<TDebugLogFile> GLogFile; // under GSinkLock
} // namespace

void OutputDebug(const std::string& line)
{
    std::shared_ptr<TDebugLogFile> file;
    {
        std::lock_guard<std::mutex> g(GSinkLock);
        // The shared copy keeps the file object alive through the write below even if
        // StopDebugLogFile runs meanwhile.
        file = GLogFile;
        if (GSink)
            GSink(line);
        else
            std::fprintf(stderr, "%s\n", line.c_str());
    }
    // The file has a lock of its own; a slow disk does not hold up the other threads' sink.
    if (file)
        file->Write(line);
}

bool StartDebugLogFile(const std::string& folder, std::string& error)
{
    // Opened before it is published, so a failure leaves the earlier file in use.
    auto file = std::make_shared<TDebugLogFile>(folder);
    if (!file->Open(error))
        return false;
    std::lock_guard<std::mutex> g(GSinkLock);
    GLogFile = std::move(file);
    return true;
}

void StopDebugLogFile()
{
    std::lock_guard<std::mutex> g(GSinkLock);
    GLogFile.reset();
}

std::string DebugLogFilePath()
{
    std::lock_guard<std::mutex> g(GSinkLock);
    return GLogFile ? GLogFile->Path() : std::string();
}

std::string Format(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The measuring pass uses up ap, so the second pass needs its own copy; the extra byte is for
    // the terminating zero and is cut off afterwards.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return out;
}

TDebugSink SetDebugSink(TDebugSink sink)
{
    std::lock_guard<std::mutex> g(GSinkLock);
    TDebugSink prev = std::move(GSink);
    GSink = std::move(sink);
    return prev;
}

TDebugCapture::TDebugCapture()
{
    FPrevious = SetDebugSink([this](const std::string& line) {
        std::lock_guard<std::mutex> g(FLock);
        FLines.push_back(line);
    });
}

// Waits for GSinkLock, so no sink call is still using this object when its members go. Nested
// captures must end in reverse order, or a sink of a destroyed one is put back.
TDebugCapture::~TDebugCapture() { SetDebugSink(std::move(FPrevious)); }

std::vector<std::string> TDebugCapture::Lines() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FLines;
}

bool TDebugCapture::Contains(const std::string& fragment) const { return Count(fragment) > 0; }

size_t TDebugCapture::Count(const std::string& fragment) const
{
    std::lock_guard<std::mutex> g(FLock);
    size_t n = 0;
    for (const auto& l : FLines)
        if (l.find(fragment) != std::string::npos)
            ++n;
    return n;
}

void TDebugCapture::Clear()
{
    std::lock_guard<std::mutex> g(FLock);
    FLines.clear();
}

} // namespace orvel
