#include "platform/base/DebugOut.h"

#include <cstdarg>
#include <cstdio>

namespace orvel {

namespace {
std::mutex GSinkLock;
TDebugSink GSink;
} // namespace

void OutputDebug(const std::string& line)
{
    std::lock_guard<std::mutex> g(GSinkLock);
    if (GSink) {
        GSink(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::string Format(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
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
