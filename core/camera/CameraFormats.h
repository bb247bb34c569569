// Camera formats as the camera component lists them, the remembered format, and the pure
// selection rules of the open strategy.
//
// The remembered format (TRememberedFormat) has one record for the whole process, shared by
// every camera component; its lock is held only while the record is read or written, so it
// is a leaf (nothing else is taken while it is held). Its calls may come from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/CaptureTypes.h"

namespace orvel {

struct TCameraFormat {
    int32_t Width = 0;
    int32_t Height = 0;          // always positive
    std::string Description;     // one-line format text, informational
    int32_t FormatIndex = -1;    // position in the device's format list
    double FrameRate = 0;
    uint32_t PixelFormat = 0;    // the device's fourcc (CaptureTypes.h)
    // The open strategy's kind of the layout: "YUY2", "RGB24", "MJPG" or "OTHER".
    std::string SubType() const;
};

using TCameraFormatArray = std::vector<TCameraFormat>;

struct TCameraFormatCache {
    std::string DeviceName;
    int32_t FormatIndex = -1;
    std::string SubType;
    bool Valid = false;
};

// The last format that opened: written by the open strategy after a successful open, read
// first at the next open of the same device. Memory only.
class TRememberedFormat {
public:
    // True when a format is remembered for exactly this device name; then the index and
    // subtype are set (after false they carry nothing).
    bool Get(const std::string& deviceName, int32_t& formatIndex, std::string& subType) const;
    // Remembers the format (replacing any other device's) and logs it.
    void Save(const std::string& deviceName, int32_t formatIndex, const std::string& subType);
    void Clear();
    TCameraFormatCache Record() const;

    // The process's record, shared by every camera component.
    static TRememberedFormat& Process();

private:
    mutable std::mutex FLock;
    TCameraFormatCache FRecord; // under FLock
};

// The process's record, as plain calls.
bool GetCachedFormat(const std::string& deviceName, int32_t& formatIndex, std::string& subType);
void SaveCachedFormat(const std::string& deviceName, int32_t formatIndex, const std::string& subType);
void ClearCachedFormat();

// "RGB24", "YUY2", "MJPG" or "OTHER", tested in that order.
std::string CameraSubTypeName(uint32_t pixelFormat);

// Pass 0 matches "YUY2", 1 "RGB24", 2 "MJPG", 3 any other name.
bool SubTypeMatchesPass(int pass, const std::string& subType);
// Whether rate a is tried before rate b for the target rate.
bool FrameRateRanksBefore(double a, double b, int32_t targetFPS);
// The format indexes to try, in order, for a request (empty: no suitable size).
std::vector<int32_t> BuildCandidateList(const TCameraFormatArray& formats, int32_t width, int32_t height,
                                        int32_t targetFPS, double minAcceptFPS);
// |height| of a bitmap header (bottom-up and top-down give the same value).
constexpr int32_t AbsHeight(int32_t h) { return h >= 0 ? h : (h == INT32_MIN ? INT32_MAX : -h); }

// The lowest acceptable rate for a target: half of it, at least 3.0.
double MinAcceptFPSFor(int32_t targetFPS);

} // namespace orvel
