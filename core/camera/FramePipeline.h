// TFramePipeline: everything that happens to a camera frame once the device delivers it —
// the rate limit, the YUV 4:2:0 copy (scaler or integer conversion), its mirror, motion
// detection, and the preview bitmap drawn from the pool and handed to the UI thread with
// at most one in flight. Its pixel kernels are in PixelKernels.h, the scaler in SwScaler.h.
// Each frame the rate limit takes is read once per output from the device's own layout
// (YUY2, bottom-up RGB24, or planes: MJPG decoded once, NV12, I420); a frame it leaves is
// neither decoded nor converted.
//
// Created by: the camera component, which owns it.
// Threads: DoFrame on the platform's streaming thread; the hand-over and ReleaseFrame on
// the UI thread; the Begin/End/Reset calls of the capture session on whichever thread opens
// or stops (always under the session lock); the option setters, GetYUVFrame and
// ConsumeMotion on any thread.
// Lock: FFrameLock guards the YUV buffer and its size, the scaler, the motion samples and
// the scaler path; DoFrame holds it across the conversion, and never takes the bitmap
// pool's lock (a leaf of the pool's own) while holding it. Everything else is atomic.
// Where these locks stand in the component's one lock order: Camera.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/camera/Bitmap.h"
#include "core/camera/PixelKernels.h"
#include "core/camera/SwScaler.h"
#include "platform/capture/FrameConverter.h"

namespace orvel {

class TUiPoster;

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

// The pipeline's receiver of preview bitmaps (the component's OnFrame).
class IFrameReceiver {
public:
    virtual ~IFrameReceiver() = default;
    // Whether a receiver is assigned now; any thread.
    virtual bool WantsFrames() = 0;
    // UI thread: hands the bitmap over; false when no receiver is assigned (the bitmap
    // stays the caller's).
    virtual bool DeliverFrame(TBitmap* bitmap) = 0;
};

class TFramePipeline {
public:
    // `ignoreFrames` is the component's stopping flag: while it is set frames are dropped
    // unseen. Calls reach the UI thread through `poster`.
    TFramePipeline(const TUiPoster& poster, IFrameReceiver& receiver, const std::atomic<bool>& ignoreFrames);
    ~TFramePipeline();
    TFramePipeline(const TFramePipeline&) = delete;
    TFramePipeline& operator=(const TFramePipeline&) = delete;

    // --- The streaming thread: one frame of w x h in the current layout.
    void DoFrame(int32_t w, int32_t h, const uint8_t* data, long len);
    // The same for a frame the caller converts into the current layout, which convert does
    // (returning the bytes and their length) only for a frame that passes the rate limit.
    using TConvert = std::function<const uint8_t*(size_t& len)>;
    void DoFrame(int32_t w, int32_t h, const TConvert& convert);

    // --- The capture session (under its lock).
    // Before the device starts: the rate limit for targetFPS (above 1000 every frame is
    // taken), no frame seen yet.
    void PrepareOpen(int32_t targetFPS);
    // The layout of the frames that will arrive, by the capture's pixel format (PixelYUY2;
    // anything else is RGB24). Only while nothing streams.
    void SetLayout(uint32_t pixelFormat);
    // The device's format as the frames will arrive: YUY2 and bottom-up RGB24 are read as
    // they are, MJPG (decoded once), NV12 and I420 through their planes. False for any
    // other layout (the caller converts those to RGB24 first). Only while nothing streams.
    bool SetSource(const TCaptureFormat& format);
    // A successful open: motion starts over, the pool takes the size, and with YUV output
    // on the scaler context is made.
    void BeginStream(int32_t w, int32_t h);
    // The device has stopped: waits (at most 500 ms) for frame handlers still running.
    void AwaitFrameHandlers();
    // The scaler context freed; no YUV frame is ready any more.
    void EndStream();
    // Stop: waits (bounded) for the preview in flight to come back, from the UI thread by
    // running its queued calls.
    void AwaitPreviewInFlight(int32_t ms);
    // Stop: the pool emptied, no frame seen, motion state cleared.
    void Reset();
    // A lost camera: no frame seen since.
    void ForgetLastFrame() { FLastFrameReceivedTime = 0; }

    // What the open and the monitor read.
    int64_t LastFrameReceivedTime() const { return FLastFrameReceivedTime.load(); }
    int32_t RxFrameCount() const { return FRxFrameCount.load(); }
    void ResetRxFrameCount() { FRxFrameCount.exchange(0); }
    int64_t FrameInterval() const { return FFrameInterval.load(); }
    // Whole-frame passes over device frames so far: conversions into another layout
    // (preview, YUV output, and what callers noted), and MJPEG decodes.
    uint64_t Conversions() const { return FConversions.load(); }
    uint64_t Decodes() const { return FDecodes.load(); }

    // The size, in device pixels, the receiver paints the preview into (0 x 0: the frame's
    // own). An MJPG preview is then decoded at the smallest of libavcodec's reduced scales
    // (1/2, 1/4, 1/8) that still covers it on both sides, and delivered at that size, as
    // long as the YUV output (which needs every pixel) is off. Any thread.
    void SetPreviewSize(int32_t w, int32_t h);
    // The reduced scale for a w x h frame painted into pw x ph: 0 (full size) to 3 (1/8).
    static int PreviewShift(int32_t w, int32_t h, int32_t pw, int32_t ph);

    // --- The component's public face.
    bool GetYUVFrame(std::vector<uint8_t>& buffer, TYUVFrame& frame);
    bool ConsumeMotion() { return FMotionFlag.exchange(0) != 0; }
    void ReleaseFrame(TBitmap* bitmap);
    std::string SwScaleDLLPath() const;
    void SetSwScaleDLLPath(const std::string& path);
    // The last step of destruction: the scaler context freed and the library unloaded.
    void UnloadScaler();

    std::atomic<bool> SwapUV{false}, MirrorPreview{true}, MirrorYUVOutput{false}, YUVOutputEnabled{true};
    std::atomic<bool> MotionEnabled{false};
    std::atomic<int32_t> MotionPixelThresh{12};
    std::atomic<double> MotionRatioThresh{0.005};

private:
    void HandOver(TBitmap* bitmap);
    bool LengthFits(int32_t w, int32_t h, const uint8_t* data, long len);
    // Counts a received frame; false when the rate limit leaves it.
    bool Admit();
    // A taken frame: the YUV copy, motion and the preview.
    void Process(int32_t w, int32_t h, const uint8_t* data, long len);
    struct TFrameIn;
    void WriteYUVOutput(const TFrameIn& f);
    TBitmap* MakePreview(const TFrameIn& f);
    // The frame's planes (planar sources) and their size: false when it does not decode.
    // An MJPG frame is decoded at 1/2^shift of its size.
    bool PlanesOf(const uint8_t* data, long len, int shift, TPlanarPicture& out, int32_t& pw, int32_t& ph);
    void ConvertYUY2ToYUV420P(const uint8_t* data, int32_t w, int32_t h);
    void ConvertRGB24ToYUV420P(const uint8_t* data, int32_t w, int32_t h);
    void ConvertRGB24ToYUV420PInteger(const uint8_t* data, int32_t w, int32_t h);
    void DetectMotion();
    void InitSwScale(int32_t w, int32_t h);
    bool EnsureYUVBuffer(int32_t w, int32_t h);

    const TUiPoster& FPoster;
    IFrameReceiver& FReceiver;
    const std::atomic<bool>& FIgnoreFrames;

    // Rate limit and counters (atomic).
    std::atomic<bool> FYuy2{false};
    std::atomic<bool> FPlanar{false};
    std::atomic<uint64_t> FConversions{0}, FDecodes{0};
    // Planar sources: their decoder and a row of scratch (the streaming thread only,
    // replaced by SetSource while nothing streams).
    std::unique_ptr<TFrameConverter> FPlanes;
    std::vector<uint8_t> FRowScratch;
    std::atomic<int64_t> FFrameInterval{100};
    std::atomic<int64_t> FLastFrameTime{0};
    std::atomic<int64_t> FLastFrameReceivedTime{0};
    std::atomic<int32_t> FRxFrameCount{0};
    std::atomic<int32_t> FInDoFrame{0};
    std::atomic<int32_t> FQueuePending{0};
    std::atomic<int32_t> FMotionFlag{0};
    std::atomic<int64_t> FPreviewBox{0}; // width << 32 | height; 0: the frame's own size
    std::atomic<bool> FShortFrameLogged{false};

    std::unique_ptr<TBitmapPool> FBitmapPool;

    // Under FFrameLock.
    mutable std::mutex FFrameLock;
    bool FFrameReady = false;
    std::vector<uint8_t> FYUVBuffer; // FYUVSize bytes, then room for the scaler
    size_t FYUVSize = 0;
    int32_t FYWidth = 0, FYHeight = 0;
    TSwScaler FScaler;
    int32_t FSampleStride = 4;
    std::vector<uint8_t> FPrevSampleY;
};

} // namespace orvel
