// TDeviceMonitor: the thread that watches an open camera. While the camera delivers it
// checks once a second for a frame time-out, and wakes at once when the capture loop
// reports the device gone (ReportLoss); a loss is reported once, then, while
// reconnection is wanted, it paces reconnect ticks. It only reports: the findings go to
// its client, which hands them to the UI thread in the order they were found.
//
// Created by: the camera's reconnection, which owns it. Start (each successful open) and
// Stop (stop, next open, destruction) are serialised by the caller (they run under the
// session lock); the thread never takes the session lock.
// Lock: FLock guards the stop request and the timings; the thread waits on it without
// holding it and calls its client with it released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace orvel {

// The device monitor's fixed pauses. Tests shorten them; the program keeps the defaults.
struct TCameraMonitorTimings {
    int32_t ConnectedWaitMs = 1000; // between frame time-out checks
    int32_t ReconnectWaitMs = 5000; // after a loss, and between reconnect ticks
};

// What the monitor asks and tells (called on the monitor thread).
class IDeviceMonitorClient {
public:
    virtual ~IDeviceMonitorClient() = default;
    virtual bool MonitorReconnecting() = 0;
    // Connected and no frame for longer than the frame time-out (logs the time-out).
    virtual bool MonitorFrameTimedOut() = 0;
    virtual void MonitorDeviceLost() = 0;
    virtual void MonitorReconnectTick() = 0;
};

class TDeviceMonitor {
public:
    explicit TDeviceMonitor(IDeviceMonitorClient& client) : FClient(client) {}
    ~TDeviceMonitor() { Stop(); }
    TDeviceMonitor(const TDeviceMonitor&) = delete;
    TDeviceMonitor& operator=(const TDeviceMonitor&) = delete;

    void SetTimings(const TCameraMonitorTimings& t);
    // Stops a running monitor, then starts a new one.
    void Start();
    // Ends the thread and waits for it; nothing when none runs.
    void Stop();
    bool Running() const { return FRunning.load(); }
    // Any thread (the device's): the device is gone; the running monitor reports the loss
    // now. Forgotten at the next Start.
    void ReportLoss();

private:
    void Execute(TCameraMonitorTimings t);
    // Waits up to ms for a stop request (and, with wakeOnLoss, a loss report); true when
    // a stop came.
    bool WaitForStop(int32_t ms, bool wakeOnLoss = false);
    // A loss report is taken (and cleared) once.
    bool TakeLossReport();

    IDeviceMonitorClient& FClient;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStopRequested = false;        // under FLock
    bool FLossReported = false;         // under FLock
    TCameraMonitorTimings FTimings;     // under FLock
    std::thread FThread;                // Start and Stop only
    std::atomic<bool> FRunning{false};
};

} // namespace orvel
