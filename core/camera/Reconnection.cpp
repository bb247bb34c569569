/*
 * Carries a lost camera from detection to a new open. The monitor calls in on its own thread,
 * where the time-out test only reads state; loss and retry events are posted to the UI thread,
 * which does the teardown and the scheduling. FReconnecting and FReconnectCount link the steps: a
 * loss sets the first and zeroes the second, ticks count the opens they schedule, and a successful
 * open or a stop clears both.
 */
#include "core/camera/Reconnection.h"

#include "core/camera/CameraSession.h"
#include "core/camera/FramePipeline.h"
#include "platform/base/Clock.h"
#include "platform/base/DebugOut.h"
#include "platform/base/UiPoster.h"

namespace orvel {

TCameraReconnection::TCameraReconnection(TCameraSession& session, TFramePipeline& frames, const TUiPoster& poster,
                                         std::function<void(const std::string&, bool)> notifyState)
    : FSession(session), FFrames(frames), FPoster(poster), FNotifyState(std::move(notifyState))
{
}

TCameraReconnection::~TCameraReconnection() { FMonitor.Stop(); }

void TCameraReconnection::Opened(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS)
{
    FReconnecting = false;
    FReconnectCount = 0;
    {
        // What a reconnect opens: the size that really connected.
        std::lock_guard<std::mutex> g(FLock);
        FRestart = TRestartParams{deviceName, width, height, targetFPS};
    }
    // Started last, so that its callbacks find the cleared flags and the new parameters.
    FMonitor.Start();
}

void TCameraReconnection::CaptureLost(const std::string& reason)
{
    OutputDebug("采集线程报告设备丢失: " + reason);
    FMonitor.ReportLoss();
}

void TCameraReconnection::Reset()
{
    FReconnecting = false;
    FReconnectCount = 0;
    // This also ends a tick posted before the stop: it finds no device name and schedules nothing.
    ClearRestartParams();
}

void TCameraReconnection::OpenSucceeded()
{
    FReconnecting = false;
    FReconnectCount = 0;
}

void TCameraReconnection::ReconnectFailed(const std::string& err)
{
    // The count stays as it is, because the tick that scheduled this open has already counted it.
    FReconnecting = true;
    OutputDebug("异步重连失败: " + err + "（监控线程将按节奏重试）");
}

TCameraReconnection::TRestartParams TCameraReconnection::RestartParams()
{
    std::lock_guard<std::mutex> g(FLock);
    return FRestart;
}

void TCameraReconnection::ClearRestartParams()
{
    std::lock_guard<std::mutex> g(FLock);
    FRestart = TRestartParams{};
}

bool TCameraReconnection::MonitorFrameTimedOut()
{
    const int32_t timeout = FrameTimeout.load();
    const int64_t last = FFrames.LastFrameReceivedTime();
    // A time-out of 0 or less turns the check off, and so does a last-frame time of 0. With 3000,
    // an elapsed time of 3000 ms still passes and 3001 is a loss.
    if (!FSession.Connected() || timeout <= 0 || last == 0)
        return false;
    const uint32_t elapsed = TickDiff(Clock().GetTickCount(), static_cast<uint32_t>(last));
    if (elapsed <= static_cast<uint32_t>(timeout))
        return false;
    OutputDebug(Format("帧超时: %d ms 未收到数据", static_cast<int>(elapsed)));
    return true;
}

void TCameraReconnection::PostToUi(void (TCameraReconnection::*step)())
{
    try {
        FPoster.Post([this, step] { (this->*step)(); });
    } catch (const std::exception& e) {
        // No UI loop to deliver to (the program is shutting down): nothing to report to.
        OutputDebug(std::string("UI 线程不可用，通知已丢弃: ") + e.what());
    }
}

void TCameraReconnection::MonitorDeviceLost() { PostToUi(&TCameraReconnection::HandleDeviceLost); }

void TCameraReconnection::MonitorReconnectTick() { PostToUi(&TCameraReconnection::HandleReconnectTick); }

void TCameraReconnection::HandleDeviceLost()
{
    CheckUiThread("TCameraReconnection::HandleDeviceLost");
    // A running stop tears the camera down anyway.
    if (!FSession.Connected() || FSession.Stopping())
        return;
    const std::string name = FSession.DeviceName();
    OutputDebug(Format("设备丢失: %s", name.c_str()));
    // The handler runs before the session lock is taken and may destroy this object, so no member
    // may be touched between it and the check below.
    FNotifyState(name, false);
    if (!TUiPoster::CallerAlive()) // the handler destroyed the component
        return;
    FSession.SetStopping(true);
    auto lock = FSession.Hold();
    FSession.ReleaseDevice();
    FSession.SetDeviceName("");
    FFrames.ForgetLastFrame();
    FReconnecting = true;
    FReconnectCount = 0;
    // Only a stop may keep the flag it set.
    if (!FSession.StopInProgress())
        FSession.SetStopping(false);
}

void TCameraReconnection::HandleReconnectTick()
{
    CheckUiThread("TCameraReconnection::HandleReconnectTick");
    if (FSession.Connected()) {
        FReconnecting = false;
        return;
    }
    // FReconnecting stays set here, unlike at the other early exits, so a later tick can continue
    // once the option is on again.
    if (!ReconnectEnabled.load())
        return;
    if (RestartParams().DeviceName.empty()) {
        FReconnecting = false;
        return;
    }
    const int32_t maxAttempts = MaxReconnectAttempts.load();
    // A limit of 0 or less means no limit. With 3, three scheduled opens bring the count to 3 and
    // the next tick gives up.
    if (maxAttempts > 0 && FReconnectCount.load() >= maxAttempts) {
        OutputDebug("已达到最大重连次数，停止重连");
        FReconnecting = false;
        return;
    }
    // Only an open that was really scheduled uses up an attempt; a refusal or an exception leaves
    // the count alone.
    if (ScheduleReconnect()) {
        const int32_t n = FReconnectCount.fetch_add(1) + 1;
        OutputDebug(Format("已安排异步重连（第 %d 次），等待打开结果...", n));
    } else {
        OutputDebug("上一次重连打开仍在进行中，等待其出结果（不重复安排）");
    }
}

bool TCameraReconnection::ScheduleReconnect()
{
    const TRestartParams p = RestartParams();
    if (p.DeviceName.empty())
        return false;
    try {
        return FSession.ScheduleOpen(p.DeviceName, p.Width, p.Height, p.TargetFPS, true);
    } catch (const std::exception& e) {
        OutputDebug(std::string("重连异常: ") + e.what());
        return false;
    }
}

} // namespace orvel
