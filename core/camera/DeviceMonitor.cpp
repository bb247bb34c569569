#include "core/camera/DeviceMonitor.h"

#include <chrono>

#include "platform/base/DebugOut.h"

namespace orvel {

void TDeviceMonitor::SetTimings(const TCameraMonitorTimings& t)
{
    std::lock_guard<std::mutex> g(FLock);
    FTimings = t;
}

void TDeviceMonitor::Start()
{
    Stop();
    TCameraMonitorTimings t;
    {
        std::lock_guard<std::mutex> g(FLock);
        FStopRequested = false;
        t = FTimings;
    }
    FThread = std::thread([this, t] { Execute(t); });
    FRunning = true;
    OutputDebug("设备监控线程已启动");
}

void TDeviceMonitor::Stop()
{
    if (!FThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> g(FLock);
        FStopRequested = true;
    }
    FWake.notify_all();
    FThread.join();
    FRunning = false;
    OutputDebug("设备监控线程已停止");
}

bool TDeviceMonitor::WaitForStop(int32_t ms)
{
    std::unique_lock<std::mutex> lock(FLock);
    return FWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FStopRequested; });
}

void TDeviceMonitor::Execute(TCameraMonitorTimings t)
{
    for (;;) {
        if (FClient.MonitorReconnecting()) {
            if (WaitForStop(t.ReconnectWaitMs))
                return;
            FClient.MonitorReconnectTick();
            continue;
        }
        if (FClient.MonitorFrameTimedOut()) {
            FClient.MonitorDeviceLost();
            if (WaitForStop(t.ReconnectWaitMs))
                return;
            continue;
        }
        if (WaitForStop(t.ConnectedWaitMs))
            return;
    }
}

} // namespace orvel
