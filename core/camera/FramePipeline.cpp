// The frame pipeline (see FramePipeline.h).
#include "core/camera/FramePipeline.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/camera/Camera.h"
#include "core/camera/PixelKernels.h"
#include "platform/base/Clock.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/base/UiPoster.h"
#include "platform/capture/CaptureTypes.h"

namespace orvel {

TFramePipeline::TFramePipeline(const TUiPoster& poster, IFrameReceiver& receiver, const std::atomic<bool>& ignoreFrames)
    : FPoster(poster), FReceiver(receiver), FIgnoreFrames(ignoreFrames), FBitmapPool(std::make_unique<TBitmapPool>())
{
}

TFramePipeline::~TFramePipeline() = default;

bool TFramePipeline::LengthFits(int32_t w, int32_t h, const uint8_t* data, long len)
{
    // Planar frames are checked by their decoder (an MJPG frame has no fixed length).
    const int64_t need = (w > 0 && h > 0) ? (FPlanar.load() ? 1 : FYuy2.load() ? int64_t(2) * w * h : Rgb24Stride(w) * h) : -1;
    if (need >= 0 && data && len >= need)
        return true;
    // Never read past a short buffer; one line per open is enough to diagnose it.
    if (!FShortFrameLogged.exchange(true))
        OutputDebug(Format("帧数据长度不足: %ld 字节（%dx%d 需要 %lld 字节），已丢弃", len, w, h, static_cast<long long>(need)));
    return false;
}

bool TFramePipeline::Admit()
{
    const uint32_t now = Clock().GetTickCount();
    FLastFrameReceivedTime = now;
    FRxFrameCount.fetch_add(1);
    const int64_t interval = FFrameInterval.load();
    const int64_t last = FLastFrameTime.load();
    if (interval > 0 && last != 0 && int64_t(TickDiff(now, static_cast<uint32_t>(last))) < interval)
        return false;
    FLastFrameTime = now;
    return true;
}

void TFramePipeline::DoFrame(int32_t w, int32_t h, const uint8_t* data, long len)
{
    if (FIgnoreFrames.load())
        return;
    FInDoFrame.fetch_add(1);
    struct TLeave {
        std::atomic<int32_t>& N;
        ~TLeave() { N.fetch_sub(1); }
    } leave{FInDoFrame};
    if (LengthFits(w, h, data, len) && Admit())
        Process(w, h, data, len);
}

void TFramePipeline::DoFrame(int32_t w, int32_t h, const TConvert& convert)
{
    if (FIgnoreFrames.load())
        return;
    FInDoFrame.fetch_add(1);
    struct TLeave {
        std::atomic<int32_t>& N;
        ~TLeave() { N.fetch_sub(1); }
    } leave{FInDoFrame};
    if (!Admit())
        return; // left frames are never converted
    size_t n = 0;
    const uint8_t* data = convert(n);
    FConversions.fetch_add(1);
    if (LengthFits(w, h, data, static_cast<long>(n)))
        Process(w, h, data, static_cast<long>(n));
}

// One device frame as the pipeline reads it: the device's bytes, its layout and, once
// decoded, its planes (an MJPG preview may be decoded at a reduced size pw x ph).
struct TFramePipeline::TFrameIn {
    int32_t W, H;
    const uint8_t* Data;
    long Len;
    bool Yuy2, Planar;
    TPlanarPicture Planes;
    int32_t PW, PH;
};

void TFramePipeline::Process(int32_t w, int32_t h, const uint8_t* data, long len)
{
    TFrameIn f{w, h, data, len, FYuy2.load(), FPlanar.load(), {}, w, h};

    // Frames past the rate limit only, and only when an output wants them: each is decoded
    // once, then read once per output.
    // The preview alone may take an MJPG frame at a reduced scale; the YUV output needs it
    // whole.
    const bool yuvOutput = YUVOutputEnabled.load();
    int decoded = 0; // 0 not yet, 1 done, -1 failed
    auto decode = [&] {
        if (decoded == 0) {
            const int64_t box = FPreviewBox.load();
            const int shift = yuvOutput ? 0 : PreviewShift(w, h, int32_t(box >> 32), int32_t(box & 0xFFFFFFFF));
            decoded = PlanesOf(data, len, shift, f.Planes, f.PW, f.PH) ? 1 : -1;
        }
        return decoded == 1;
    };

    if (yuvOutput && (!f.Planar || decode()))
        WriteYUVOutput(f);

    int32_t expected = 0;
    if (!FQueuePending.compare_exchange_strong(expected, 1))
        return; // the previous preview is still on its way
    if (!FReceiver.WantsFrames() || (f.Planar && !decode())) {
        FQueuePending = 0;
        return;
    }
    TBitmap* bitmap = nullptr;
    try {
        bitmap = MakePreview(f);
    } catch (const std::exception& e) {
        // A failed preview never reaches the device's thread: the frame just gets none.
        FQueuePending = 0;
        OutputDebug(Format("预览帧投递失败: %s", e.what()));
        return;
    }
    try {
        // The bitmap travels in the queued call; a call that finds the component gone (or
        // that cannot be queued) frees it.
        FPoster.Post([this, bitmap] { HandOver(bitmap); }, [bitmap] { delete bitmap; });
    } catch (const std::exception& e) {
        FQueuePending = 0;
        OutputDebug(Format("预览帧投递失败: %s", e.what()));
    }
}

void TFramePipeline::WriteYUVOutput(const TFrameIn& f)
{
    std::lock_guard<std::mutex> g(FFrameLock);
    FConversions.fetch_add(1);
    if (f.Planar) {
        EnsureYUVBuffer(f.W, f.H);
        PlanarToI420(f.Planes, f.W, f.H, FYUVBuffer.data());
    } else if (f.Yuy2) {
        ConvertYUY2ToYUV420P(f.Data, f.W, f.H);
    } else {
        ConvertRGB24ToYUV420P(f.Data, f.W, f.H);
    }
    if (MirrorYUVOutput.load() && FYWidth > 0 && FYHeight > 0 && FYUVSize != 0)
        MirrorI420(FYUVBuffer.data(), FYWidth, FYHeight);
    FFrameReady = true;
    if (MotionEnabled.load())
        DetectMotion();
}

// The preview picture of one frame, from the pool (null when the pool has none free).
// Throws what the pool or the bitmap throws; a bitmap taken is given back first.
TBitmap* TFramePipeline::MakePreview(const TFrameIn& f)
{
    TBitmap* bitmap = nullptr;
    try {
        // The pool keeps bitmaps of the size the preview has now.
        if (FBitmapPool->Width() != f.PW || FBitmapPool->Height() != f.PH)
            FBitmapPool->SetSize(f.PW, f.PH);
        bitmap = FBitmapPool->Acquire(f.PW, f.PH);
        if (!bitmap)
            return nullptr;
        bitmap->SetSize(f.PW, f.PH);
        TBitmapData map;
        if (bitmap->Map(map)) {
            FConversions.fetch_add(1);
            if (f.Planar)
                PlanarToBgra(f.Planes, f.PW, f.PH, map, MirrorPreview.load(), FRowScratch);
            else if (f.Yuy2)
                Yuy2ToBgra(f.Data, f.W, f.H, map, MirrorPreview.load());
            else
                Rgb24ToBgra(f.Data, f.W, f.H, map, MirrorPreview.load());
            bitmap->Unmap(map);
        }
        return bitmap;
    } catch (...) {
        FBitmapPool->Release(bitmap);
        throw;
    }
}

void TFramePipeline::HandOver(TBitmap* bitmap)
{
    CheckUiThread("TFramePipeline::HandOver");
    FQueuePending = 0;
    if (bitmap && !FReceiver.DeliverFrame(bitmap))
        ReleaseFrame(bitmap);
}

void TFramePipeline::ReleaseFrame(TBitmap* bitmap)
{
    if (bitmap)
        FBitmapPool->Release(bitmap);
}

void TFramePipeline::PrepareOpen(int32_t targetFPS)
{
    FFrameInterval = targetFPS > 0 ? 1000 / targetFPS : 100;
    FLastFrameTime = 0;
    FLastFrameReceivedTime = 0;
    FShortFrameLogged = false;
}

void TFramePipeline::SetLayout(uint32_t pixelFormat)
{
    FYuy2 = pixelFormat == PixelYUY2;
    FPlanar = false;
    FPlanes.reset();
}

bool TFramePipeline::SetSource(const TCaptureFormat& format)
{
    if (format.PixelFormat == PixelYUY2 || (format.PixelFormat == PixelRGB24 && format.BottomUp)) {
        SetLayout(format.PixelFormat);
        return true;
    }
    if (!HasYuvPlanes(format.PixelFormat))
        return false;
    auto planes = std::make_unique<TFrameConverter>(format, 0);
    if (!planes->Ok())
        return false;
    FYuy2 = false;
    FPlanes = std::move(planes);
    FPlanar = true;
    return true;
}

bool TFramePipeline::PlanesOf(const uint8_t* data, long len, int shift, TPlanarPicture& out, int32_t& pw, int32_t& ph)
{
    if (!FPlanes)
        return false;
    const bool mjpeg = FPlanes->IsMjpeg();
    if (mjpeg && shift != FPlanes->DecodeShift() && !FPlanes->SetDecodeShift(shift))
        OutputDebug(Format("无法按 1/%d 解码预览，改为全尺寸", 1 << shift));
    TYuvPlanes p;
    if (!FPlanes->Planes(data, size_t(len), p)) {
        if (!FShortFrameLogged.exchange(true))
            OutputDebug(Format("帧数据无法解码: %ld 字节，已丢弃", len));
        return false;
    }
    if (mjpeg)
        FDecodes.fetch_add(1);
    out = {p.Y, p.U, p.V, p.StrideY, p.StrideUV, p.ChromaStep, p.ChromaShiftV, p.FullRange};
    pw = p.Width;
    ph = p.Height;
    return true;
}

void TFramePipeline::SetPreviewSize(int32_t w, int32_t h)
{
    FPreviewBox = (w > 0 && h > 0) ? (int64_t(w) << 32 | int64_t(h)) : 0;
}

int TFramePipeline::PreviewShift(int32_t w, int32_t h, int32_t pw, int32_t ph)
{
    if (pw <= 0 || ph <= 0)
        return 0;
    int shift = 0;
    // Each side of a reduced decode is rounded up.
    while (shift < 3 && ((w + (2 << shift) - 1) >> (shift + 1)) >= pw && ((h + (2 << shift) - 1) >> (shift + 1)) >= ph)
        ++shift;
    return shift;
}

void TFramePipeline::BeginStream(int32_t w, int32_t h)
{
    {
        std::lock_guard<std::mutex> g(FFrameLock);
        FPrevSampleY.clear();
    }
    FMotionFlag.exchange(1);
    FBitmapPool->SetSize(w, h);
    if (YUVOutputEnabled.load()) {
        std::lock_guard<std::mutex> g(FFrameLock);
        InitSwScale(w, h);
    }
}

void TFramePipeline::InitSwScale(int32_t w, int32_t h)
{
    // Planar sources make their YUV copy without the scaler.
    if (!FPlanar.load())
        FScaler.Init(w, h, FYuy2.load());
}

void TFramePipeline::AwaitFrameHandlers()
{
    const uint32_t start = Clock().GetTickCount();
    while (FInDoFrame.load() > 0 && TickDiff(Clock().GetTickCount(), start) < 500)
        Clock().Sleep(5);
}

void TFramePipeline::EndStream()
{
    std::lock_guard<std::mutex> g(FFrameLock);
    FScaler.Free();
    FFrameReady = false;
}

void TFramePipeline::AwaitPreviewInFlight(int32_t ms)
{
    // On the UI thread there is nothing to wait for: the queued hand-over runs after the
    // caller returns and, with no receiver any more, gives the picture back (or the revoked
    // poster drops it). Running the UI thread's queue here instead would let anything
    // queued meanwhile (a window's close, a deferred delete of our owner) run inside the
    // caller's stop.
    if (IsOnUiThread())
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (FQueuePending.load() == 1 && !FPoster.Revoked() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void TFramePipeline::Reset()
{
    FBitmapPool->Clear();
    FLastFrameReceivedTime = 0;
    {
        std::lock_guard<std::mutex> g(FFrameLock);
        FPrevSampleY.clear();
    }
    FMotionFlag = 0;
}

bool TFramePipeline::EnsureYUVBuffer(int32_t w, int32_t h)
{
    const size_t need = I420Size(w, h);
    if (w == FYWidth && h == FYHeight && FYUVSize >= need)
        return false;
    FYUVBuffer.resize(need + ScalerSlack);
    FYUVSize = need;
    FYWidth = w;
    FYHeight = h;
    return true;
}

void TFramePipeline::ConvertYUY2ToYUV420P(const uint8_t* data, int32_t w, int32_t h)
{
    // A context made for another source layout must never see YUY2 bytes.
    if (!FScaler.YuyvContext() || !FScaler.Loaded()) {
        OutputDebug("ConvertYUY2ToYUV420P: swscale 不可用");
        return;
    }
    if (EnsureYUVBuffer(w, h))
        InitSwScale(w, h);
    if (!FScaler.YuyvContext())
        return;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* y = FYUVBuffer.data();
    const uint8_t* src[3] = {data, nullptr, nullptr};
    const int srcStride[3] = {2 * w, 0, 0};
    uint8_t* const dst[3] = {y, y + size_t(w) * h, y + size_t(w) * h + size_t(cw) * ch};
    const int dstStride[3] = {w, cw, cw};
    const int r = FScaler.Scale(src, srcStride, h, dst, dstStride);
    if (r <= 0)
        OutputDebug(Format("sws_scale YUY2->YUV420P 失败，返回值=%d", r));
}

void TFramePipeline::ConvertRGB24ToYUV420P(const uint8_t* data, int32_t w, int32_t h)
{
    if (FScaler.HasContext() && FScaler.Loaded()) {
        if (EnsureYUVBuffer(w, h))
            InitSwScale(w, h);
        // Only a context for 3-byte RGB pixels may read RGB24 rows.
        if (FScaler.RgbContext()) {
            int32_t rowLen = FScaler.TempRGBStride;
            if (rowLen == 0 || FScaler.TempRGB.size() < size_t(h) * size_t(rowLen) + ScalerSlack) {
                rowLen = static_cast<int32_t>(Rgb24Stride(w));
                FScaler.TempRGBStride = rowLen;
                FScaler.TempRGB.resize(size_t(h) * size_t(rowLen) + ScalerSlack);
            }
            FlipRgb24Rows(data, w, h, FScaler.TempRGB.data(), size_t(rowLen));
            const int cw = (w + 1) / 2, ch = (h + 1) / 2;
            uint8_t* yp = FYUVBuffer.data();
            const uint8_t* src[3] = {FScaler.TempRGB.data(), nullptr, nullptr};
            const int srcStride[3] = {rowLen, 0, 0};
            uint8_t* const dst[3] = {yp, yp + size_t(w) * h, yp + size_t(w) * h + size_t(cw) * ch};
            const int dstStride[3] = {w, cw, cw};
            const int r = FScaler.Scale(src, srcStride, h, dst, dstStride);
            if (r > 0)
                return;
            OutputDebug(Format("sws_scale RGB24->YUV420P 失败，返回值=%d，改用内置转换", r));
        }
    }
    ConvertRGB24ToYUV420PInteger(data, w, h);
}

void TFramePipeline::ConvertRGB24ToYUV420PInteger(const uint8_t* data, int32_t w, int32_t h)
{
    EnsureYUVBuffer(w, h);
    Rgb24ToI420(data, w, h, FYUVBuffer.data());
}

void TFramePipeline::DetectMotion()
{
    if (FYWidth < 1 || FYHeight < 1 || FYUVSize == 0)
        return;
    if (FSampleStride < 1)
        FSampleStride = 4;
    const int s = FSampleStride;
    const int gw = FYWidth / s, gh = FYHeight / s;
    const size_t n = size_t(gw) * size_t(gh);
    if (n < 1)
        return;
    const uint8_t* y = FYUVBuffer.data();
    if (FPrevSampleY.size() != n) {
        FPrevSampleY.resize(n);
        for (int j = 0; j < gh; ++j)
            for (int k = 0; k < gw; ++k)
                FPrevSampleY[size_t(j) * gw + k] = y[size_t(j) * s * FYWidth + size_t(k) * s];
        FMotionFlag = 1;
        return;
    }
    const int thresh = MotionPixelThresh.load();
    size_t changed = 0;
    for (int j = 0; j < gh; ++j)
        for (int k = 0; k < gw; ++k) {
            const uint8_t cur = y[size_t(j) * s * FYWidth + size_t(k) * s];
            uint8_t& prev = FPrevSampleY[size_t(j) * gw + k];
            if (std::abs(int(cur) - int(prev)) >= thresh)
                ++changed;
            prev = cur;
        }
    if (double(changed) / double(n) >= MotionRatioThresh.load())
        FMotionFlag = 1;
}

bool TFramePipeline::GetYUVFrame(std::vector<uint8_t>& buffer, TYUVFrame& frame)
{
    std::lock_guard<std::mutex> g(FFrameLock);
    if (!FFrameReady || FYUVSize == 0)
        return false;
    buffer.assign(FYUVBuffer.begin(), FYUVBuffer.begin() + static_cast<ptrdiff_t>(FYUVSize));
    const int32_t cw = (FYWidth + 1) / 2, ch = (FYHeight + 1) / 2;
    frame.Width = FYWidth;
    frame.Height = FYHeight;
    frame.StrideY = FYWidth;
    frame.StrideU = cw;
    frame.StrideV = cw;
    frame.Y = buffer.data();
    uint8_t* u = frame.Y + size_t(FYWidth) * FYHeight;
    uint8_t* v = u + size_t(cw) * ch;
    if (SwapUV.load())
        std::swap(u, v);
    frame.U = u;
    frame.V = v;
    return true;
}

std::string TFramePipeline::SwScaleDLLPath() const
{
    std::lock_guard<std::mutex> g(FFrameLock);
    return FScaler.Path();
}

void TFramePipeline::SetSwScaleDLLPath(const std::string& path)
{
    std::lock_guard<std::mutex> g(FFrameLock);
    FScaler.SetPath(path);
}

void TFramePipeline::UnloadScaler()
{
    std::lock_guard<std::mutex> g(FFrameLock);
    FScaler.Unload();
}

} // namespace orvel
