// The open strategy: candidate formats by size, pixel format and rate; the remembered format
// first; several rounds with a pause; formats of a subtype whose rate just failed are
// passed over for the rest of the round.
#include "core/camera/CameraSession.h"
#include "platform/base/Clock.h"
#include "platform/base/DebugOut.h"

namespace orvel {

namespace {
const char* const CancelledMessage = "打开操作已被取消";

bool IsBusy(const std::exception& e)
{
    const auto* failure = dynamic_cast<const ECameraError*>(&e);
    return failure && failure->Code() == TCameraErrc::DeviceBusy;
}

std::string SubTypeOf(const TCameraFormatArray& formats, int32_t index)
{
    for (const auto& f : formats)
        if (f.FormatIndex == index)
            return f.SubType();
    return std::string();
}
} // namespace

// The loops below call this between steps, so a stop leaves them as an exception with the code
// Cancelled instead of as one more failed candidate.
void TCameraSession::ThrowIfStopping() const
{
    if (FStopping.load())
        throw ECameraError(CancelledMessage, TCameraErrc::Cancelled);
}

bool TCameraSession::OpenWithCandidates(const std::string& deviceName, int32_t width, int32_t height,
                                           int32_t targetFPS)
{
    FHost.CancelDelayedStop();
    std::lock_guard<std::recursive_mutex> lock(FLock);
    // A Stop that ran while this open waited for the lock cancels it, too.
    if (FStopping.load() || (FOpening.load() != 0 && FStopCount.load() != FOpenStopCount.load()))
        throw ECameraError(CancelledMessage, TCameraErrc::Cancelled);
    MinAcceptFPS = MinAcceptFPSFor(targetFPS);

    const TCameraFormatArray formats = EnumFormats(deviceName);
    if (formats.empty())
        throw ECameraError(Format("无法枚举摄像头 %s 的格式", SpokenName(deviceName).c_str()));
    const std::vector<int32_t> candidates = BuildCandidateList(formats, width, height, targetFPS, MinAcceptFPS.load());
    if (candidates.empty())
        throw ECameraError(Format("摄像头 %s 没有找到合适的分辨率", SpokenName(deviceName).c_str()));

    if (OpenRemembered(deviceName, formats, targetFPS))
        return true;

    std::string lastError;
    const int32_t rounds = OpenRetryRounds.load() < 1 ? 1 : OpenRetryRounds.load();
    for (int32_t round = 1; round <= rounds; ++round) {
        ThrowIfStopping();
        if (round >= 2)
            PauseBeforeRound(round);
        if (OpenRound(deviceName, formats, candidates, round, targetFPS, lastError))
            return true;
    }
    CloseDevice();
    const std::string name = SpokenName(deviceName);
    if (!lastError.empty())
        throw ECameraError(Format("摄像头 %s 经过 %d 轮尝试均打开失败，最后错误: %s", name.c_str(), rounds, lastError.c_str()));
    throw ECameraError(Format("摄像头 %s 经过 %d 轮尝试均打开失败", name.c_str(), rounds));
}

bool TCameraSession::OpenRemembered(const std::string& deviceName, const TCameraFormatArray& formats, int32_t targetFPS)
{
    // The remembered format, without measuring its rate.
    int32_t cachedIndex = -1;
    std::string cachedSubType;
    if (!FRemembered.Get(deviceName, cachedIndex, cachedSubType))
        return false;
    bool listed = false;
    for (const auto& f : formats)
        if (f.FormatIndex == cachedIndex && f.SubType() == cachedSubType)
            listed = true;
    if (!listed) {
        OutputDebug("格式缓存已与当前设备不匹配，清除缓存");
        FRemembered.Clear();
        return false;
    }
    OutputDebug(Format("使用记忆中的格式打开: 格式索引=%d, SubType=%s", cachedIndex, cachedSubType.c_str()));
    CloseDevice();
    try {
        StartByFormat(deviceName, cachedIndex, targetFPS, true);
        OutputDebug("记忆中的格式打开成功，跳过检测");
        return true;
    } catch (const std::exception& e) {
        // A camera that another program holds refuses every format: said at once, and the
        // format stays remembered.
        if (IsBusy(e))
            throw;
        OutputDebug(std::string("记忆中的格式打开失败，清除缓存并转入完整检测: ") + e.what());
        FRemembered.Clear();
        return false;
    }
}

// Sleeps in slices of at most 50 ms so that a stop is noticed quickly: a delay of 120 ms becomes
// about 50, 50 and 20. A delay of zero or less skips the loop but still checks for a stop.
void TCameraSession::PauseBeforeRound(int32_t round)
{
    const int32_t delay = OpenRetryDelay.load();
    OutputDebug(Format("第 %d 轮候选全部失败，等待 %d ms 让设备完全释放后开始第 %d 轮...", round - 1, delay, round));
    const uint32_t start = Clock().GetTickCount();
    while (int64_t(TickDiff(Clock().GetTickCount(), start)) < delay) {
        ThrowIfStopping();
        // The clock is read again after the loop condition, so the rest may already be negative;
        // it is then cut to 0, because the unsigned cast would turn it into a very long sleep.
        const int64_t left = delay - int64_t(TickDiff(Clock().GetTickCount(), start));
        Clock().Sleep(static_cast<uint32_t>(left < 50 ? (left > 0 ? left : 0) : 50));
    }
    // Catches a stop that came during the last slice.
    ThrowIfStopping();
}

bool TCameraSession::OpenRound(const std::string& deviceName, const TCameraFormatArray& formats,
                               const std::vector<int32_t>& candidates, int32_t round, int32_t targetFPS,
                               std::string& lastError)
{
    // A subtype whose rate just failed is passed over for the rest of the round.
    bool lowRate = false;
    std::string lastFailedSubType;
    const int n = static_cast<int>(candidates.size());
    for (int i = 1; i <= n; ++i) {
        ThrowIfStopping();
        const int32_t index = candidates[size_t(i - 1)];
        const std::string subType = SubTypeOf(formats, index);
        if (lowRate && subType == lastFailedSubType) {
            OutputDebug(Format("跳过同格式候选: 格式索引=%d, SubType=%s（该格式实测帧率已不达标）", index, subType.c_str()));
            continue;
        }
        CloseDevice();
        OutputDebug(Format("尝试候选格式 [第%d轮] %d/%d: 格式索引=%d", round, i, n, index));
        try {
            StartByFormat(deviceName, index, targetFPS, false);
        } catch (const std::exception& e) {
            lastError = e.what();
            if (FStopping.load())
                throw;
            const auto* failure = dynamic_cast<const ECameraError*>(&e);
            lowRate = failure && failure->Code() == TCameraErrc::LowFrameRate;
            lastFailedSubType = subType;
            OutputDebug(Format("候选格式打开失败 [第%d轮]: 格式索引=%d, 错误=%s", round, index, e.what()));
            // Held by another program: no other format or round would open it.
            if (IsBusy(e))
                throw;
            continue;
        }
        if (round >= 2 || i >= 2)
            OutputDebug(Format("摄像头打开成功（第 %d 轮，第 %d 个候选）: 格式索引=%d", round, i, index));
        else
            OutputDebug(Format("摄像头打开成功: 格式索引=%d", index));
        FRemembered.Save(deviceName, index, subType);
        return true;
    }
    return false;
}

} // namespace orvel
