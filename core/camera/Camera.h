// TCamera: captures one camera through the capture device layer, opens it by
// size and frame rate with a multi-round strategy, hands mirrored preview bitmaps to the
// UI thread, keeps a planar YUV 4:2:0 copy of the latest frame, notices a camera that
// stops delivering and reconnects it.
//
// Created by: its owner (the camera overlay window) on the UI thread, after a UI
// dispatcher is installed; destroyed by its owner, normally on the UI thread.
// Called from: the UI thread only (checked in debug builds and tests): the constructor,
// Start, SetOnFrame, SetOnOpened, SetOnDeviceState, ReleaseFrame. Any thread: Stop,
// DelayedStop, CancelDelayedStop, DelayedStopPending, GetYUVFrame, ConsumeMotion, the
// property reads and the option setters; EnumDevices, EnumFormats and StartByFormat run on
// the thread that calls them (the open worker in the program).
// Callbacks: OnOpened, OnDeviceState and OnFrame always run on the UI thread, through one
// TUiPoster; a call still queued when the component is destroyed does not run.
//
// The component is a thin face over four pieces, each with one lock and at most one thread:
//   TCameraSession (CameraSession.h)      the device: discovery, opens, the strategy, the
//                                         teardown, other frame consumers; the session
//                                         lock; the open worker
//   TFramePipeline (FramePipeline.h)      rate limit, conversions, pool, motion, preview
//                                         hand-over; the frame lock (and the pool's lock)
//   TCameraReconnection (Reconnection.h)  loss and reconnection; the restart-parameter
//                                         lock; its TDeviceMonitor has a lock and a thread
//   TDelayedStop (DelayedStop.h)          the delayed stop; its lock; its thread
// and the face keeps the event handlers under a lock of its own.
//
// The one lock order: a thread holding a lock only takes locks further down.
//   1. the session lock (re-entrant): a whole open, teardown, stop or loss teardown
//   2. the frame lock: one frame's conversion, the scaler's set-up and release
//   3. leaves, which take nothing while held: the bitmap pool's lock, the remembered
//      format's, the device monitor's, the reconnection's, the delayed stop's, the face's
//      event lock, the session's frame-sink lock, and the value locks (TGuarded) of the
//      device name, the current format and the format store.
// The frame-sink lock is taken on the device's thread before the frame lock is, never
// while it is held, and no sink may call back into the component.
// The UI poster's lock stands outside it: it is held while a posted call runs on the UI
// thread (around whatever the call takes, also inside Stop's wait for the preview, with
// the session lock held) and by Revoke, which takes nothing while holding it, so it never
// closes a cycle. docs/ARCHITECTURE.md has the tables of pieces, threads and locks.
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
#include "core/camera/CameraError.h"
#include "core/camera/CameraFormats.h"
#include "core/camera/CameraSession.h"
#include "core/camera/DeviceMonitor.h"
#include "core/camera/FramePipeline.h"
#include "platform/base/UiPoster.h"

namespace orvel {

class TCamera;

using TCameraFrameEvent = std::function<void(TCamera* sender, TBitmap* bitmap)>;
using TDeviceStateEvent = std::function<void(TCamera* sender, const std::string& deviceName, bool connected)>;
// result.Reason says why an open failed (DeviceBusy: another program holds the camera);
// result.Message is the text to log or show.
using TCameraOpenResultEvent =
    std::function<void(TCamera* sender, const std::string& deviceName, const TCameraOpenResult& result)>;

// What the component works with, handed to its constructor. Left empty: the capture
// backend that the process chose (platform/capture/Capture.h), taken at construction.
struct TCameraServices {
    std::shared_ptr<ICaptureBackend> Backend;
};

class TCameraReconnection;
class TDelayedStop;

class TCamera : private IFrameReceiver, private ISessionHost {
public:
    explicit TCamera(TCameraServices services = {});
    ~TCamera();
    TCamera(const TCamera&) = delete;
    TCamera& operator=(const TCamera&) = delete;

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
    void CancelDelayedStop() override;
    bool DelayedStopPending();
    bool Opening() const;
    // Waits (at most ms) for an open under way to end; any thread, the UI thread too (the
    // end is not queued to it). True when the camera is open then; else false with how the
    // last open failed (Reason None and no message when none failed, or it still runs).
    bool AwaitOpen(int32_t ms, TCameraOpenResult& failure);
    // The same with the failure's message only (empty when none failed).
    bool AwaitOpen(int32_t ms, std::string& error);
    // Between a lost camera and its reconnection (or the last failed attempt).
    bool Reconnecting() const;
    // Gives a preview bitmap back; nullptr is ignored.
    void ReleaseFrame(TBitmap* bitmap);
    // Motion seen since the last call (the flag is cleared by reading it).
    bool ConsumeMotion();
    // Another consumer of the running capture (the push's camera input): every frame in
    // the device's own layout on the device's thread, from now until Unsubscribe returns,
    // across stops and reopens. Any thread.
    int SubscribeFrames(TFrameSinkFn sink) { return FSession->SubscribeFrames(std::move(sink)); }
    void UnsubscribeFrames(int id) { FSession->UnsubscribeFrames(id); }
    TCaptureFormat CurrentFormat() const { return FSession->CurrentFormat(); }

    // What the frame path does (diagnostics): the interval of its rate limit, and its
    // whole-frame passes over device frames (conversions into another layout, MJPEG
    // decodes) so far.
    struct TFrameStats {
        int64_t FrameInterval = 0;
        uint64_t Conversions = 0, Decodes = 0;
    };
    TFrameStats FrameStats() const { return {FFrames.FrameInterval(), FFrames.Conversions(), FFrames.Decodes()}; }

    // Properties.
    bool SwapUV() const { return FFrames.SwapUV.load(); }
    void SetSwapUV(bool v) { FFrames.SwapUV = v; }
    bool MirrorPreview() const { return FFrames.MirrorPreview.load(); }
    void SetMirrorPreview(bool v) { FFrames.MirrorPreview = v; }
    bool MirrorYUVOutput() const { return FFrames.MirrorYUVOutput.load(); }
    void SetMirrorYUVOutput(bool v) { FFrames.MirrorYUVOutput = v; }
    bool YUVOutputEnabled() const { return FFrames.YUVOutputEnabled.load(); }
    void SetYUVOutputEnabled(bool v) { FFrames.YUVOutputEnabled = v; }
    // The box, in device pixels, OnFrame's pictures are painted into (0 x 0: unknown). An
    // MJPG camera's preview then comes at the smallest reduced scale that still covers it
    // (the bitmaps are smaller than Width x Height) while the YUV output is off.
    void SetPreviewSize(int32_t w, int32_t h) { FFrames.SetPreviewSize(w, h); }
    bool Connected() const;
    std::string DeviceName() const;
    int32_t Width() const;
    int32_t Height() const;
    void SetOnFrame(TCameraFrameEvent e);
    int32_t SelectedFormatIndex() const;
    int32_t TargetFPS() const;
    void SetTargetFPS(int32_t v);
    bool ReconnectEnabled() const;
    void SetReconnectEnabled(bool v);
    int32_t ReconnectDelay() const;
    void SetReconnectDelay(int32_t v);
    int32_t MaxReconnectAttempts() const;
    void SetMaxReconnectAttempts(int32_t v);
    int32_t FrameTimeout() const;
    void SetFrameTimeout(int32_t v);
    void SetOnDeviceState(TDeviceStateEvent e);
    int32_t ReconnectCount() const;
    int32_t OpenFrameTimeout() const;
    void SetOpenFrameTimeout(int32_t v);
    int32_t OpenRetryRounds() const;
    void SetOpenRetryRounds(int32_t v);
    int32_t OpenRetryDelay() const;
    void SetOpenRetryDelay(int32_t v);
    int32_t MinReopenInterval() const;
    void SetMinReopenInterval(int32_t v);
    void SetOnOpened(TCameraOpenResultEvent e);
    double MinAcceptFPS() const;
    void SetMinAcceptFPS(double v);
    int32_t VerifyDuration() const;
    void SetVerifyDuration(int32_t v);
    bool MotionDetectEnabled() const { return FFrames.MotionEnabled.load(); }
    void SetMotionDetectEnabled(bool v) { FFrames.MotionEnabled = v; }
    int32_t MotionPixelThreshold() const { return FFrames.MotionPixelThresh.load(); }
    void SetMotionPixelThreshold(int32_t v) { FFrames.MotionPixelThresh = v; }
    double MotionRatioThreshold() const { return FFrames.MotionRatioThresh.load(); }
    void SetMotionRatioThreshold(double v) { FFrames.MotionRatioThresh = v; }

    // Where the scaler library is loaded from (default: LibAV/libswscale.so.<major> beside the
    // executable). Set it before the first open.
    std::string SwScaleDLLPath() const;
    void SetSwScaleDLLPath(const std::string& path);
    void SetMonitorTimings(const TCameraMonitorTimings& t);

private:
    // ISessionHost (and CancelDelayedStop above)
    void FormatOpened(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS) override;
    void OpenFinished(const std::string& deviceName, const TCameraOpenResult& result, bool isReconnect) override;
    void CaptureLost(const std::string& reason) override;
    // IFrameReceiver
    bool WantsFrames() override;
    bool DeliverFrame(TBitmap* bitmap) override;

    // UI thread: the result of an asynchronous open.
    void CompleteOpen(const std::string& deviceName, const TCameraOpenResult& result, bool isReconnect);
    // Reports to OnDeviceState through the UI thread (at once when called there).
    void NotifyDeviceState(const std::string& deviceName, bool connected);
    void SetOnFrameAnyThread(TCameraFrameEvent e);
    // Replaces one of the UI-thread event handlers under the event lock.
    template <class TEvent>
    void SetHandler(TEvent& slot, TEvent e, const char* caller);

    // Declared in the order they are built; destroyed the other way round.
    TUiPoster FPoster;
    mutable std::mutex FEventLock; // the three handlers; a leaf
    TCameraFrameEvent FOnFrame;
    TDeviceStateEvent FOnDeviceState;
    TCameraOpenResultEvent FOnOpened;
    // Set while a stop or a loss teardown runs: opens give up at their next check, frames
    // are dropped unseen.
    std::atomic<bool> FStopping{false};
    TFramePipeline FFrames;
    std::unique_ptr<TCameraSession> FSession;
    std::unique_ptr<TCameraReconnection> FReconnection;
    std::unique_ptr<TDelayedStop> FDelayed;
};

} // namespace orvel
