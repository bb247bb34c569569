/*
 * A thread polls its client for a lost or reconnecting camera and sleeps between polls in waits
 * that a stop request cuts short. Start and Stop own the thread, while ReportLoss only sets a flag
 * and wakes it.
 */
#include "core/camera/DeviceMonitor.h"

#include <chrono>
#include <utility>

#include "platform/base/DebugOut.h"

namespace orvel {

void TDeviceMonitor::SetTimings(const TCameraMonitorTimings& t)
{
    std::lock_guard<std::mutex> g(FLock);
    FTimings = t;
}

void TDeviceMonitor::Start()
{
    // Assigning to a std::thread that is still joinable would terminate the program, so the old
    // thread is joined first.
    Stop();
    TCameraMonitorTimings t;
    {
        std::lock_guard<std::mutex> g(FLock);
        FStopRequested = false;
        FLossReported = false;
        // The timings are copied for the new thread; a later SetTimings counts from the next
        // Start.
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

void TDeviceMonitor::ReportLoss()
{
    {
        std::lock_guard<std::mutex> g(FLock);
        FLossReported = true;
    }
    FWake.notify_all();
}

bool TDeviceMonitor::TakeLossReport()
{
    std::lock_guard<std::mutex> g(FLock);
    return std::exchange(FLossReported, false);
}

bool TDeviceMonitor::WaitForStop(int32_t ms, bool wakeOnLoss)
{
    std::unique_lock<std::mutex> lock(FLock);
    FWake.wait_for(lock, std::chrono::milliseconds(ms),
                   [this, wakeOnLoss] { return FStopRequested || (wakeOnLoss && FLossReported); });
    return FStopRequested;
}

void TDeviceMonitor::Execute(TCameraMonitorTimings t)
{
    for (;;) {
        if (FClient.MonitorReconnecting()) {
            // The wait comes before the tick and follows the wait after the loss, so with the
            // defaults the first tick comes about 10 s after the loss (5000 + 5000 ms).
            if (WaitForStop(t.ReconnectWaitMs))
                return;
            FClient.MonitorReconnectTick();
            continue;
        }
        if (TakeLossReport() || FClient.MonitorFrameTimedOut()) {
            FClient.MonitorDeviceLost();
            if (WaitForStop(t.ReconnectWaitMs))
                return;
            continue;
        }
        if (WaitForStop(t.ConnectedWaitMs, true))
            return;
    }
}

} // namespace orvel
