// TCameraReconnection: what happens when an open camera stops delivering — the device
// monitor that notices it (or hears it from the capture loop), the loss teardown, the paced reconnect attempts with the
// parameters of the last successful open, and the bookkeeping of their results.
//
// Created by: the camera component, which owns it.
// Threads: its device monitor (TDeviceMonitor); HandleDeviceLost, HandleReconnectTick and
// the open-result steps on the UI thread (posted by the monitor in the order it found
// them); Opened, StopMonitor and Reset under the session lock on the opening or stopping
// thread; the option setters anywhere.
// Lock: FLock guards the restart parameters only and is a leaf (held for their copy).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/camera/DeviceMonitor.h"

namespace orvel {

class TCameraSession;
class TFramePipeline;
class TUiPoster;

class TCameraReconnection : private IDeviceMonitorClient {
public:
    // notifyState(deviceName, connected) reports to the component's OnDeviceState.
    TCameraReconnection(TCameraSession& session, TFramePipeline& frames, const TUiPoster& poster,
                        std::function<void(const std::string&, bool)> notifyState);
    ~TCameraReconnection() override;
    TCameraReconnection(const TCameraReconnection&) = delete;
    TCameraReconnection& operator=(const TCameraReconnection&) = delete;

    // --- Under the session lock.
    // A format opened: reconnect state cleared, restart parameters recorded, monitor started.
    void Opened(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS);
    void StopMonitor() { FMonitor.Stop(); }

    // --- The device's thread: its capture loop says the device went away. The monitor
    // reports the loss at once instead of after the frame time-out.
    void CaptureLost(const std::string& reason);
    // Stop: reconnection ends, restart parameters cleared.
    void Reset();

    // --- UI thread.
    void HandleDeviceLost();
    void HandleReconnectTick();
    // The result of an asynchronous open arrived.
    void OpenSucceeded();
    void ReconnectFailed(const std::string& err);

    bool Reconnecting() const { return FReconnecting.load(); }
    int32_t ReconnectCount() const { return FReconnectCount.load(); }
    bool MonitorRunning() const { return FMonitor.Running(); }
    void SetMonitorTimings(const TCameraMonitorTimings& t) { FMonitor.SetTimings(t); }

    std::atomic<bool> ReconnectEnabled{true};
    std::atomic<int32_t> ReconnectDelay{2000}; // stored only: the monitor's pause paces the attempts
    std::atomic<int32_t> MaxReconnectAttempts{0};
    std::atomic<int32_t> FrameTimeout{3000};

    // What a reconnect opens: the device, the size that connected and the rate asked for
    // at the last successful open; empty after a stop.
    struct TRestartParams {
        std::string DeviceName;
        int32_t Width = 0, Height = 0, TargetFPS = 0;
    };
    TRestartParams RestartParams();

private:
    void ClearRestartParams();
    bool ScheduleReconnect();

    // IDeviceMonitorClient (the monitor thread).
    bool MonitorReconnecting() override { return FReconnecting.load(); }
    bool MonitorFrameTimedOut() override;
    void MonitorDeviceLost() override;
    void MonitorReconnectTick() override;
    void PostToUi(void (TCameraReconnection::*step)());

    TCameraSession& FSession;
    TFramePipeline& FFrames;
    const TUiPoster& FPoster;
    std::function<void(const std::string&, bool)> FNotifyState;

    std::atomic<bool> FReconnecting{false};
    std::atomic<int32_t> FReconnectCount{0};
    std::mutex FLock;
    TRestartParams FRestart; // under FLock
    TDeviceMonitor FMonitor{*this};
};

} // namespace orvel
