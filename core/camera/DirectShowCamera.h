// TDirectShowCamera: captures one camera through the capture platform layer, opens it by
// size and frame rate with a multi-round strategy, hands mirrored preview bitmaps to the
// UI thread, keeps a planar YUV 4:2:0 copy of the latest frame, notices a camera that
// stops delivering and reconnects it.
//
// Created by: its owner (the camera overlay window) on the UI thread, after a UI
// dispatcher is installed; destroyed by its owner, normally on the UI thread.
// Called from: the UI thread for everything; Stop, DelayedStop, CancelDelayedStop,
// GetYUVFrame, ConsumeMotion and the property reads also from any other thread.
// Callbacks: OnOpened, OnDeviceState and OnFrame always run on the UI thread, through
// UiDispatcher().Queue; a call still queued when the component is destroyed does nothing.
// Threads of its own: one open worker per Start (DoAsyncOpen), the platform's streaming
// thread (DoFrame), a device monitor while a camera is open, and the delayed-stop thread
// for the component's whole life.
// Locks, always taken in this order: FLifecycleLock (re-entrant), then FFrameLock, the
// bitmap pool's lock or FormatCacheLock. FDelayStopCS is never held while anything else
// is taken or awaited.
//
// The class is spread over several files by part: _Discovery (devices and formats),
// _Open (one format open and the teardown), _Strategy (the candidate rounds),
// _Lifecycle (public face, threads, reconnection), _Frames (the frame pipeline).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/camera/Bitmap.h"
#include "core/camera/CameraFormats.h"
#include "platform/base/SyncEvent.h"
#include "platform/capture/Capture.h"

namespace orvel {

class TDirectShowCamera;

// One planar YUV 4:2:0 frame.
struct TYUVFrame {
    uint8_t* Y = nullptr;
    uint8_t* U = nullptr;
    uint8_t* V = nullptr;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t StrideY = 0;
    int32_t StrideU = 0;
    int32_t StrideV = 0;
};

using TCameraFrameEvent = std::function<void(TDirectShowCamera* sender, TBitmap* bitmap)>;
using TDeviceStateEvent = std::function<void(TDirectShowCamera* sender, const std::string& deviceName, bool connected)>;
using TCameraOpenResultEvent = std::function<void(TDirectShowCamera* sender, const std::string& deviceName, bool success,
                                                  const std::string& errorMsg)>;

// The failures of the open path; the message is what OnOpened reports.
class ECameraError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The device monitor's fixed pauses. Tests shorten them; the program keeps the defaults.
struct TCameraMonitorTimings {
    int32_t NoCameraSleepMs = 100;
    int32_t ConnectedWaitMs = 1000;
    int32_t ReconnectWaitMs = 5000;
};

class TDirectShowCamera {
public:
    TDirectShowCamera();
    ~TDirectShowCamera();
    TDirectShowCamera(const TDirectShowCamera&) = delete;
    TDirectShowCamera& operator=(const TDirectShowCamera&) = delete;

    // Devices and formats.
    std::vector<std::string> EnumDevices();
    TCameraFormatArray EnumFormats(const std::string& deviceName);

    // Opens in the background; false when another open is still under way. The result
    // arrives through OnOpened.
    bool Start(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS);
    // Opens one format synchronously (the open worker's step); throws ECameraError.
    bool StartByFormat(const std::string& deviceName, int32_t formatIndex, int32_t targetFPS, bool skipFPSVerify);
    // Closes the camera; any thread.
    void Stop();
    // A copy of the latest YUV frame into buffers owned by the caller: false before the
    // first converted frame. With SwapUV the U and V planes change places.
    bool GetYUVFrame(std::vector<uint8_t>& buffer, TYUVFrame& frame);
    // Stops the camera after ms milliseconds (ms <= 0: now); a later call moves the time.
    void DelayedStop(int32_t ms);
    void CancelDelayedStop();
    bool DelayedStopPending();
    bool Opening() const { return FOpening.load() != 0; }
    // Gives a preview bitmap back; nullptr is ignored.
    void ReleaseFrame(TBitmap* bitmap);
    // Motion seen since the last call (the flag is cleared by reading it).
    bool ConsumeMotion();

    // Properties.
    bool SwapUV() const { return FSwapUV.load(); }
    void SetSwapUV(bool v) { FSwapUV = v; }
    bool MirrorPreview() const { return FMirrorPreview.load(); }
    void SetMirrorPreview(bool v) { FMirrorPreview = v; }
    bool MirrorYUVOutput() const { return FMirrorYUVOutput.load(); }
    void SetMirrorYUVOutput(bool v) { FMirrorYUVOutput = v; }
    bool YUVOutputEnabled() const { return FYUVOutputEnabled.load(); }
    void SetYUVOutputEnabled(bool v) { FYUVOutputEnabled = v; }
    bool Connected() const { return FConnected.load(); }
    std::string DeviceName() const;
    int32_t Width() const { return FWidth.load(); }
    int32_t Height() const { return FHeight.load(); }
    void SetOnFrame(TCameraFrameEvent e);
    int32_t SelectedFormatIndex() const { return FSelectedFormatIndex.load(); }
    int32_t TargetFPS() const { return FTargetFPS.load(); }
    void SetTargetFPS(int32_t v) { FTargetFPS = v; }
    bool ReconnectEnabled() const { return FReconnectEnabled.load(); }
    void SetReconnectEnabled(bool v) { FReconnectEnabled = v; }
    int32_t ReconnectDelay() const { return FReconnectDelay.load(); }
    void SetReconnectDelay(int32_t v) { FReconnectDelay = v; }
    int32_t MaxReconnectAttempts() const { return FMaxReconnectAttempts.load(); }
    void SetMaxReconnectAttempts(int32_t v) { FMaxReconnectAttempts = v; }
    int32_t FrameTimeout() const { return FFrameTimeout.load(); }
    void SetFrameTimeout(int32_t v) { FFrameTimeout = v; }
    void SetOnDeviceState(TDeviceStateEvent e);
    int32_t ReconnectCount() const { return FReconnectCount.load(); }
    int32_t OpenFrameTimeout() const { return FOpenFrameTimeout.load(); }
    void SetOpenFrameTimeout(int32_t v) { FOpenFrameTimeout = v; }
    int32_t OpenRetryRounds() const { return FOpenRetryRounds.load(); }
    void SetOpenRetryRounds(int32_t v) { FOpenRetryRounds = v; }
    int32_t OpenRetryDelay() const { return FOpenRetryDelay.load(); }
    void SetOpenRetryDelay(int32_t v) { FOpenRetryDelay = v; }
    int32_t MinReopenInterval() const { return FMinReopenInterval.load(); }
    void SetMinReopenInterval(int32_t v) { FMinReopenInterval = v; }
    void SetOnOpened(TCameraOpenResultEvent e);
    double MinAcceptFPS() const { return FMinAcceptFPS.load(); }
    void SetMinAcceptFPS(double v) { FMinAcceptFPS = v; }
    int32_t VerifyDuration() const { return FVerifyDuration.load(); }
    void SetVerifyDuration(int32_t v) { FVerifyDuration = v; }
    bool MotionDetectEnabled() const { return FMotionEnabled.load(); }
    void SetMotionDetectEnabled(bool v) { FMotionEnabled = v; }
    int32_t MotionPixelThreshold() const { return FMotionPixelThresh.load(); }
    void SetMotionPixelThreshold(int32_t v) { FMotionPixelThresh = v; }
    double MotionRatioThreshold() const { return FMotionRatioThresh.load(); }
    void SetMotionRatioThreshold(double v) { FMotionRatioThresh = v; }

    // Where the scaler library is loaded from (default: LibAV/libswscale.so.<major> beside the
    // executable). Set it before the first open.
    std::string SwScaleDLLPath() const;
    void SetSwScaleDLLPath(const std::string& path);
    void SetMonitorTimings(const TCameraMonitorTimings& t);

private:
    friend class TSampleGrabberCB;
    friend class TDirectShowCameraTestPeer;
    class TDeviceMonitorThread;
    class TDelayedStopThread;

    // Everything a queued UI call needs to find out whether the component still lives.
    // Tokens are never freed (a few bytes per component ever made), so a queued call can
    // carry a plain pointer to one, and the frame hand-over needs no allocation.
    struct TAliveToken {
        std::recursive_mutex Lock;
        bool Alive = true;
        TDirectShowCamera* Owner = nullptr;
        std::atomic<TBitmap*> InFlight{nullptr}; // the preview on its way to the UI thread
    };
    static TAliveToken* NewAliveToken(TDirectShowCamera* owner);

    // --- Discovery (DirectShowCamera_Discovery.cpp)
    // The first moniker named deviceName that binds, or nullptr; errors as messages.
    std::shared_ptr<IBaseFilter> FindDevice(const std::string& deviceName, bool raise);

    // --- Open (DirectShowCamera_Open.cpp)
    void CloseGraph();
    void ReleaseGraph();
    void WaitReopenInterval();
    void SaveRestartParams(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS);
    void StartByFormatSteps(const std::string& deviceName, int32_t formatIndex, int32_t targetFPS, bool skipFPSVerify);

    // --- Strategy (DirectShowCamera_Strategy.cpp)
    bool OpenWithCandidates(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS);

    // --- Lifecycle (DirectShowCamera_Lifecycle.cpp)
    bool ScheduleOpen(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS, bool isReconnect);
    void DoAsyncOpen(std::string deviceName, int32_t width, int32_t height, int32_t targetFPS, bool isReconnect);
    void CompleteOpen(const std::string& deviceName, bool ok, const std::string& err, bool isReconnect);
    void NotifyDeviceState(const std::string& deviceName, bool connected);
    void HandleDeviceLost();
    void HandleReconnectTick();
    bool ScheduleReconnect();
    bool CheckFrameTimeout();
    void StartDeviceMonitor();
    void StopDeviceMonitor();
    void ClearRestartParams();
    void PostNotify(int message);
    void WndProc(int message);
    void DelayedStopLoop();
    // Runs fn on the UI thread if the component still lives then.
    void QueueToUi(std::function<void()> fn, std::function<void()> orphaned = nullptr);
    void SetDeviceName(const std::string& name);
    static bool OnUiThread();

    // --- Frames (DirectShowCamera_Frames.cpp)
    void DoFrame(int32_t w, int32_t h, const uint8_t* data, long len);
    void HandOver(TBitmap* bitmap);
    void ConvertYUY2ToYUV420P(const uint8_t* data, int32_t w, int32_t h);
    void ConvertRGB24ToYUV420P(const uint8_t* data, int32_t w, int32_t h);
    void ConvertRGB24ToYUV420PInteger(const uint8_t* data, int32_t w, int32_t h);
    void ConvertYUY2ToBitmap(const uint8_t* data, int32_t w, TBitmap* bitmap, int32_t h);
    void ConvertRGB24ToBitmap(const uint8_t* data, int32_t w, TBitmap* bitmap, int32_t h);
    void MirrorYUVBuffer();
    void DetectMotion();
    bool SwScaleLoaded();
    void InitSwScale(int32_t w, int32_t h);
    void FreeSwScale();
    void UnloadSwScale();
    bool EnsureYUVBuffer(int32_t w, int32_t h);
    TCameraFrameEvent OnFrameHandler();

    // Graph of the open camera (under FLifecycleLock).
    std::shared_ptr<IGraphBuilder> FGraphBuilder;
    std::shared_ptr<ICaptureGraphBuilder2> FCaptureGraphBuilder;
    std::shared_ptr<IBaseFilter> FSampleGrabberFilter;
    std::shared_ptr<ISampleGrabber> FSampleGrabber;
    std::shared_ptr<IBaseFilter> FCurrentDevice;
    std::shared_ptr<IMediaControl> FMediaControl;
    std::shared_ptr<IMediaEvent> FMediaEvent;

    // Shared state; the comment says who writes it.
    std::atomic<int32_t> FWidth{0}, FHeight{0};        // open
    std::atomic<bool> FConnected{false};              // open / teardown
    mutable std::mutex FNameLock;                     // guards FDeviceName
    std::string FDeviceName;
    std::atomic<int32_t> FSelectedFormatIndex{-1};
    std::string FCurrentSubType;                      // written only while no graph streams
    std::atomic<int32_t> FTargetFPS{10};
    std::atomic<int64_t> FFrameInterval{100};
    std::atomic<int64_t> FLastFrameTime{0};           // streaming thread
    std::atomic<int64_t> FLastFrameReceivedTime{0};   // streaming thread
    std::atomic<int32_t> FRxFrameCount{0};
    std::atomic<double> FMinAcceptFPS{3.0};
    std::atomic<int32_t> FVerifyDuration{2000}, FOpenFrameTimeout{3000}, FMinReopenInterval{600};
    std::atomic<uint32_t> FLastStopTime{0};
    std::atomic<bool> FStopping{false};
    std::recursive_mutex FLifecycleLock;
    std::atomic<int32_t> FInDoFrame{0};
    std::mutex FFrameLock;
    bool FFrameReady = false;                         // under FFrameLock
    std::string FRestartDeviceName;                   // UI thread / open under the lock
    int32_t FRestartWidth = 0, FRestartHeight = 0, FRestartTargetFPS = 0;
    std::mutex FRestartLock;

    // Options.
    std::atomic<bool> FSwapUV{false}, FMirrorPreview{true}, FMirrorYUVOutput{false}, FYUVOutputEnabled{true};
    std::atomic<bool> FReconnectEnabled{true};
    std::atomic<int32_t> FReconnectDelay{2000}, FMaxReconnectAttempts{0}, FFrameTimeout{3000};
    std::atomic<int32_t> FReconnectCount{0};
    std::atomic<int32_t> FOpenRetryRounds{3}, FOpenRetryDelay{800};
    std::atomic<bool> FMotionEnabled{false};
    std::atomic<int32_t> FMotionPixelThresh{12};
    std::atomic<double> FMotionRatioThresh{0.005};

    // Events (read on several threads, so copied under a lock).
    mutable std::mutex FEventLock;
    TCameraFrameEvent FOnFrame;
    TDeviceStateEvent FOnDeviceState;
    TCameraOpenResultEvent FOnOpened;

    // Discovery store (open worker, under FLifecycleLock in the program; the UI thread may
    // list formats too, so the store itself has a small lock, never held while enumerating).
    std::mutex FFormatsLock;
    std::string FLastDeviceName;
    TCameraFormatArray FLastFormats;

    // Lifecycle.
    std::atomic<int32_t> FOpening{0};
    std::atomic<bool> FStopInProgress{false};
    // Stops so far, and the count an asynchronous open started under: an open that only
    // gets the lifecycle lock after a later Stop gives up instead of reopening.
    std::atomic<uint32_t> FStopCount{0};
    std::atomic<uint32_t> FOpenStopCount{0};
    std::atomic<bool> FReconnecting{false};
    std::mutex FOpenThreadLock;
    std::thread FOpenThread;
    std::unique_ptr<TDeviceMonitorThread> FMonitorThread;
    TCameraMonitorTimings FMonitorTimings;
    TAliveToken* FAlive;
    std::atomic<bool> FNotifyWindow{true};            // our stand-in for the hidden window's handle
    std::mutex FDelayStopCS;
    uint64_t FDelayStopTime = 0;                      // under FDelayStopCS
    TSyncEvent FDelayStopWake{false}, FDelayStopQuit{false};
    std::thread FDelayStopThread;

    // Frame pipeline.
    std::atomic<int32_t> FQueuePending{0};
    std::unique_ptr<TBitmapPool> FBitmapPool;
    std::vector<uint8_t> FYUVBuffer;                  // FYUVSize bytes, then room for the scaler
    size_t FYUVSize = 0;
    int32_t FYWidth = 0, FYHeight = 0;
    mutable std::mutex FSwsPathLock;
    std::string FSwScaleDLLPath;
    void* FSwsDLL = nullptr;
    void* FSwsGetContext = nullptr;
    void* FSwsScale = nullptr;
    void* FSwsFreeContext = nullptr;
    void* FSwsCtx = nullptr;
    int32_t FSwsSourceFormat = -1;                    // the pixel format FSwsCtx was made for
    std::vector<uint8_t> FTempRGB;
    int32_t FTempRGBStride = 0;
    int32_t FSampleStride = 4;
    std::vector<uint8_t> FPrevSampleY;
    std::atomic<int32_t> FMotionFlag{0};
    std::atomic<bool> FShortFrameLogged{false};
};

} // namespace orvel
