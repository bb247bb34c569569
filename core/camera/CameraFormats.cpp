#include "core/camera/CameraFormats.h"

#include <algorithm>

#include "platform/base/DebugOut.h"

namespace orvel {

bool TRememberedFormat::Get(const std::string& deviceName, int32_t& formatIndex, std::string& subType) const
{
    std::lock_guard<std::mutex> g(FLock);
    if (!FRecord.Valid || FRecord.DeviceName != deviceName)
        return false;
    // Written only on a match; after a miss the caller's variables keep what they held.
    formatIndex = FRecord.FormatIndex;
    subType = FRecord.SubType;
    return true;
}

void TRememberedFormat::Save(const std::string& deviceName, int32_t formatIndex, const std::string& subType)
{
    {
        std::lock_guard<std::mutex> g(FLock);
        FRecord.DeviceName = deviceName;
        FRecord.FormatIndex = formatIndex;
        FRecord.SubType = subType;
        FRecord.Valid = true;
    }
    // Logged after the lock is released, and from the arguments, because another thread may
    // already have replaced the record.
    OutputDebug(Format("格式缓存已记录: %s, 格式索引=%d, SubType=%s", deviceName.c_str(), formatIndex, subType.c_str()));
}

void TRememberedFormat::Clear()
{
    std::lock_guard<std::mutex> g(FLock);
    FRecord = TCameraFormatCache{};
}

TCameraFormatCache TRememberedFormat::Record() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FRecord;
}

TRememberedFormat& TRememberedFormat::Process()
{
    static TRememberedFormat record;
    return record;
}

bool GetCachedFormat(const std::string& deviceName, int32_t& formatIndex, std::string& subType)
{
    return TRememberedFormat::Process().Get(deviceName, formatIndex, subType);
}

void SaveCachedFormat(const std::string& deviceName, int32_t formatIndex, const std::string& subType)
{
    TRememberedFormat::Process().Save(deviceName, formatIndex, subType);
}

void ClearCachedFormat() { TRememberedFormat::Process().Clear(); }

std::string CameraSubTypeName(uint32_t pixelFormat)
{
    if (pixelFormat == PixelRGB24)
        return "RGB24";
    if (pixelFormat == PixelYUY2)
        return "YUY2";
    if (pixelFormat == PixelMJPG)
        return "MJPG";
    return "OTHER";
}

std::string TCameraFormat::SubType() const { return CameraSubTypeName(PixelFormat); }

bool SubTypeMatchesPass(int pass, const std::string& subType)
{
    switch (pass) {
    case 0:
        return subType == "YUY2";
    case 1:
        return subType == "RGB24";
    case 2:
        return subType == "MJPG";
    case 3:
        return subType != "YUY2" && subType != "RGB24" && subType != "MJPG";
    default:
        return false;
    }
}

// For a target of 30 the order is 30, 60, 25, 15: rates that meet the target come first, the
// smallest of them leading, then the rest from the highest down. Equal rates rank before each
// other in neither direction, so the sort leaves such a pair unswapped.
bool FrameRateRanksBefore(double a, double b, int32_t targetFPS)
{
    const double t = targetFPS;
    bool aMeets = a >= t, bMeets = b >= t;
    if (aMeets && bMeets)
        return a < b;
    if (aMeets != bMeets)
        return aMeets;
    return a > b;
}

// A target of 30 gives 15.0; a target of 5 gives 2.5, which is raised to 3.0, as are zero and
// negative targets.
double MinAcceptFPSFor(int32_t targetFPS)
{
    double v = targetFPS * 0.5;
    return v >= 3.0 ? v : 3.0;
}

std::vector<int32_t> BuildCandidateList(const TCameraFormatArray& formats, int32_t width, int32_t height,
                                        int32_t targetFPS, double minAcceptFPS)
{
    std::vector<int32_t> list;
    if (formats.empty())
        return list;
    if (width == 0 || height == 0) {
        list.push_back(formats[0].FormatIndex);
        return list;
    }
    const int64_t target = int64_t(width) * int64_t(height);
    std::vector<int64_t> diff(formats.size());
    int64_t best = 2147483647; // a difference this large never counts
    bool found = false;
    for (size_t i = 0; i < formats.size(); ++i) {
        int64_t d = int64_t(formats[i].Width) * int64_t(formats[i].Height) - target;
        diff[i] = d < 0 ? -d : d;
        if (diff[i] < best) {
            best = diff[i];
            found = true;
        }
    }
    if (!found)
        return list;
    for (int pass = 0; pass < 4; ++pass) {
        std::vector<size_t> pos;
        for (size_t i = 0; i < formats.size(); ++i)
            if (diff[i] == best && formats[i].FrameRate >= minAcceptFPS && SubTypeMatchesPass(pass, formats[i].SubType()))
                pos.push_back(i);
        // Exchange sort, as the rule is stated: i against every later j.
        for (size_t i = 0; i + 1 < pos.size(); ++i)
            for (size_t j = i + 1; j < pos.size(); ++j)
                if (FrameRateRanksBefore(formats[pos[j]].FrameRate, formats[pos[i]].FrameRate, targetFPS))
                    std::swap(pos[i], pos[j]);
        for (size_t p : pos)
            list.push_back(formats[p].FormatIndex);
    }
    if (list.empty())
        for (size_t i = 0; i < formats.size(); ++i)
            if (diff[i] == best)
                list.push_back(formats[i].FormatIndex);
    return list;
}

} // namespace orvel
