// TCameraSession: the running capture of one camera — discovery, one format open
// (StartByFormat), the open strategy over candidate formats (OpenWithCandidates), the
// teardown, and the asynchronous open on a worker thread of its own. Frames arrive in the
// device's layout on its thread; the session hands them to every subscribed frame sink
// and to the frame pipeline (after one conversion when the pipeline cannot take the
// device's layout as it is).
//
// Created by: the camera component, which owns it and drives it (Start, Stop, loss).
// Threads: the open worker (one per asynchronous open, joined before the next one and by
// the component's destructor); the opens and teardowns run on whichever thread calls them.
// Lock: FLock, the session lock (re-entrant), held for a whole open, teardown or stop; an
// open gives it up early when it sees the stopping flag, which a stop sets before it asks
// for the lock. The device name and the format store are values with leaf locks of their
// own (TGuarded), so that any thread can read them while an open holds the session lock;
// the frame sinks have a leaf lock of their own too.
// Where these locks stand in the component's one lock order: Camera.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/camera/CameraError.h"
#include "core/camera/CameraFormats.h"
#include "core/camera/Guarded.h"
#include "platform/capture/Capture.h"

namespace orvel {

class TFramePipeline;
class TFrameConverter;

// What the session needs from its owner.
class ISessionHost {
public:
    virtual ~ISessionHost() = default;
    // Every open first disarms a pending delayed stop (before it takes the session lock).
    virtual void CancelDelayedStop() = 0;
    // A format has opened (under the session lock, on the opening thread): the owner clears
    // its reconnect state, records the restart parameters and starts the device monitor.
    virtual void FormatOpened(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS) = 0;
    // An asynchronous open has ended (on its worker, after Opening() turned false).
    virtual void OpenFinished(const std::string& deviceName, const TCameraOpenResult& result, bool isReconnect) = 0;
    // The device's capture loop says the device went away (on the device's thread; at
    // most once per open).
    virtual void CaptureLost(const std::string& reason) = 0;
};

// A consumer of the running capture's frames besides the preview: gets every frame in
// the device's own layout, on the device's thread, while subscribed.
using TFrameSinkFn = std::function<void(const TCaptureFormat& format, const TCaptureFrame& frame)>;

class TCameraSession {
public:
    // `stopping` is the component's stopping flag, which the frame pipeline reads too;
    // `backend` lists and opens the cameras.
    TCameraSession(TFramePipeline& frames, ISessionHost& host, std::atomic<bool>& stopping,
                   std::shared_ptr<ICaptureBackend> backend);
    // Joins the open worker; the owner has stopped the session before.
    ~TCameraSession();
    TCameraSession(const TCameraSession&) = delete;
    TCameraSession& operator=(const TCameraSession&) = delete;

    // --- Discovery (any thread).
    std::vector<std::string> EnumDevices();
    TCameraFormatArray EnumFormats(const std::string& deviceName);

    // --- Other consumers of the running capture (any thread). A sink subscribed while no
    // camera runs gets the frames of the next open. Unsubscribe waits until no call of
    // that sink runs any more. Ids start at 1.
    int SubscribeFrames(TFrameSinkFn sink);
    void UnsubscribeFrames(int id);
    // The format the running capture delivers (empty when closed).
    TCaptureFormat CurrentFormat() const { return FCurrentFormat.Get(); }

    // --- Opens (any thread; ECameraError with the step's message on failure).
    bool StartByFormat(const std::string& deviceName, int32_t formatIndex, int32_t targetFPS, bool skipFPSVerify);
    bool OpenWithCandidates(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS);
    // The teardown: CloseDevice takes the lock, ReleaseDevice expects it held.
    void CloseDevice();
    void ReleaseDevice();

    // --- The asynchronous open: the UI thread schedules (Start, reconnect tick); false when
    // an open is still under way. JoinOpenWorker: the destructor's wait for the worker.
    bool ScheduleOpen(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS, bool isReconnect);
    bool Opening() const { return FOpening.load() != 0; }
    // Waits (at most ms, real time) until no asynchronous open runs; how the last one
    // ended (Ok before any). Any thread but the open worker.
    void AwaitOpen(int32_t ms, TCameraOpenResult& last);
    void JoinOpenWorker();

    // --- Stops and the loss teardown.
    std::unique_lock<std::recursive_mutex> Hold() { return std::unique_lock<std::recursive_mutex>(FLock); }
    // False when another stop is running; else the stop is counted and the stopping flag set.
    bool BeginStop();
    // The stopping flag cleared, the stop no longer running.
    void EndStop();
    bool StopInProgress() const { return FStopInProgress.load(); }
    // Under the lock, after the teardown: the stop time, the device name and subtype emptied.
    void MarkStopped();
    bool Stopping() const { return FStopping.load(); }
    void SetStopping(bool v) { FStopping = v; }

    // --- Published state (any thread).
    bool Connected() const { return FConnected.load(); }
    std::string DeviceName() const { return FDeviceName.Get(); }
    void SetDeviceName(const std::string& name) { FDeviceName.Set(name); }
    int32_t Width() const { return FWidth.load(); }
    int32_t Height() const { return FHeight.load(); }
    int32_t SelectedFormatIndex() const { return FSelectedFormatIndex.load(); }

    // --- Options (plain values, any thread).
    std::atomic<int32_t> TargetFPS{10};
    std::atomic<double> MinAcceptFPS{3.0};
    std::atomic<int32_t> VerifyDuration{2000}, OpenFrameTimeout{3000}, MinReopenInterval{600};
    std::atomic<int32_t> OpenRetryRounds{3}, OpenRetryDelay{800};

    // When the last stop ended (32-bit tick; 0 = never), and the format store: the device
    // of the last enumeration that found its device, and its list.
    uint32_t LastStopTime() const { return FLastStopTime.load(); }
    std::string StoredFormatsDevice() const { return FFormats.Get().DeviceName; }

private:
    // The camera: the first device named deviceName that opens, or nullptr (raise: the
    // failure as ECameraError instead).
    std::shared_ptr<ICaptureDevice> FindDevice(const std::string& deviceName, bool raise);
    // The camera as messages name it: the device's name when deviceName is its path.
    std::string SpokenName(const std::string& deviceName);
    void StartByFormatSteps(const std::string& deviceName, int32_t formatIndex, int32_t targetFPS, bool skipFPSVerify);
    // The device's own thread: one frame, to the sinks and the pipeline.
    void OnCaptureFrame(const TCaptureFrame& frame);
    void WaitFirstFrame();
    void VerifyFrameRate(bool skipFPSVerify);
    void WaitReopenInterval();
    // The open strategy's steps (CameraStrategy.cpp): the remembered format (false when
    // there is none or it fails), the pause before a further round, one round over the
    // candidates (false when none opened; the last failure in lastError).
    bool OpenRemembered(const std::string& deviceName, const TCameraFormatArray& formats, int32_t targetFPS);
    void PauseBeforeRound(int32_t round);
    bool OpenRound(const std::string& deviceName, const TCameraFormatArray& formats, const std::vector<int32_t>& candidates,
                   int32_t round, int32_t targetFPS, std::string& lastError);
    // Throws the cancellation once a stop has begun.
    void ThrowIfStopping() const;
    void DoAsyncOpen(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS, bool isReconnect);

    TFramePipeline& FFrames;
    ISessionHost& FHost;
    const std::shared_ptr<ICaptureBackend> FBackend;
    TRememberedFormat& FRemembered;

    std::recursive_mutex FLock;
    // The open camera (under FLock); the converter is used by the device's thread between
    // Start and Stop only.
    std::shared_ptr<ICaptureDevice> FDevice;
    std::unique_ptr<TFrameConverter> FConverter;
    std::string FCurrentSubType; // under FLock
    TGuarded<TCaptureFormat> FCurrentFormat;

    // The other consumers; a leaf lock, held while frames are handed to them.
    struct TSinkEntry {
        int Id;
        TFrameSinkFn Sink;
    };
    std::mutex FSinksLock;
    std::vector<TSinkEntry> FSinks;
    int FNextSinkId = 1;

    std::atomic<int32_t> FWidth{0}, FHeight{0};
    std::atomic<bool> FConnected{false};
    std::atomic<int32_t> FSelectedFormatIndex{-1};
    TGuarded<std::string> FDeviceName;
    std::atomic<uint32_t> FLastStopTime{0};
    std::atomic<bool>& FStopping;
    std::atomic<bool> FStopInProgress{false};
    // Stops so far, and the count an asynchronous open started under: an open that only
    // gets the lock after a later stop gives up instead of reopening.
    std::atomic<uint32_t> FStopCount{0};
    std::atomic<uint32_t> FOpenStopCount{0};

    // The last enumeration that found its device (the format store).
    struct TFormatStore {
        std::string DeviceName;
        TCameraFormatArray Formats;
    };
    TGuarded<TFormatStore> FFormats;

    std::atomic<int32_t> FOpening{0};
    // The end of an asynchronous open, for AwaitOpen; a leaf.
    std::mutex FOpenEndLock;
    std::condition_variable FOpenEnded;
    TCameraOpenResult FLastOpen; // under FOpenEndLock
    // The UI thread starts workers, and the destructor joins the last one once no UI call
    // of the component can run any more; nothing else touches it.
    std::thread FOpenThread;
};

} // namespace orvel
