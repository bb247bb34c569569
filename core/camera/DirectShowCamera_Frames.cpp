// The frame pipeline: rate limit, YUV 4:2:0 output through the run-time loaded scaler
// (or the integer conversion), mirroring, motion detection, and the preview bitmap with
// at most one in flight to the UI thread.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/camera/DirectShowCamera.h"
#include "platform/base/Clock.h"
#include "platform/base/DebugOut.h"

namespace orvel {

namespace {

// The scaler's entry points, declared by hand: the library is loaded at run time.
using TSwsGetContext = void* (*)(int srcW, int srcH, int srcFormat, int dstW, int dstH, int dstFormat, int flags,
                                  void* srcFilter, void* dstFilter, const double* param);
using TSwsScale = int (*)(void* ctx, const uint8_t* const srcSlice[], const int srcStride[], int srcSliceY,
                          int srcSliceH, uint8_t* const dst[], const int dstStride[]);
using TSwsFreeContext = void (*)(void* ctx);

constexpr int PixFmtYUV420P = 0;
constexpr int PixFmtYUYV422 = 1;
constexpr int PixFmtRGB24 = 2;
constexpr int PixFmtBGR24 = 3;
constexpr int SwsFastBilinear = 1;
// The scaler's vector code may touch a little past the last byte of a plane.
constexpr size_t ScalerSlack = 512;

inline uint8_t Clip8(int t)
{
    if (t < 0)
        return 0;
    t >>= 8;
    return static_cast<uint8_t>(t > 255 ? 255 : t);
}

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

std::string SwsFormatLabel(int fmt)
{
    switch (fmt) {
    case 2:
        return "RGB24";
    case 4:
        return "BGR24";
    case 27:
        return "RGB24_v5";
    case 29:
        return "BGR24_v5";
    default:
        return "Unknown(" + std::to_string(fmt) + ")";
    }
}

// Exact pixel size of the source formats InitSwScale may pick: only 3-byte pixels may
// ever be fed RGB24 rows.
bool IsThreeBytePixel(int fmt) { return fmt == PixFmtRGB24 || fmt == PixFmtBGR24; }

} // namespace

TCameraFrameEvent TDirectShowCamera::OnFrameHandler()
{
    std::lock_guard<std::mutex> g(FEventLock);
    return FOnFrame;
}

void TDirectShowCamera::DoFrame(int32_t w, int32_t h, const uint8_t* data, long len)
{
    if (FStopping.load())
        return;
    FInDoFrame.fetch_add(1);
    struct TLeave {
        std::atomic<int32_t>& N;
        ~TLeave() { N.fetch_sub(1); }
    } leave{FInDoFrame};

    const bool yuy2 = FCurrentSubType == "YUY2";
    const int64_t need = (w > 0 && h > 0) ? (yuy2 ? int64_t(2) * w * h : Rgb24Stride(w) * h) : -1;
    if (need < 0 || !data || len < need) {
        // Never read past a short buffer; one line per open is enough to diagnose it.
        if (!FShortFrameLogged.exchange(true))
            OutputDebug(Format("帧数据长度不足: %ld 字节（%dx%d 需要 %lld 字节），已丢弃", len, w, h,
                               static_cast<long long>(need)));
        return;
    }

    const uint32_t now = Clock().GetTickCount();
    FLastFrameReceivedTime = now;
    FRxFrameCount.fetch_add(1);

    const int64_t interval = FFrameInterval.load();
    const int64_t last = FLastFrameTime.load();
    if (interval > 0 && last != 0 && int64_t(TickDiff(now, static_cast<uint32_t>(last))) < interval)
        return;
    FLastFrameTime = now;

    if (FYUVOutputEnabled.load()) {
        std::lock_guard<std::mutex> g(FFrameLock);
        if (yuy2)
            ConvertYUY2ToYUV420P(data, w, h);
        else
            ConvertRGB24ToYUV420P(data, w, h);
        if (FMirrorYUVOutput.load())
            MirrorYUVBuffer();
        FFrameReady = true;
        if (FMotionEnabled.load())
            DetectMotion();
    }

    int32_t expected = 0;
    if (!FQueuePending.compare_exchange_strong(expected, 1))
        return; // the previous preview is still on its way
    if (!OnFrameHandler()) {
        FQueuePending = 0;
        return;
    }
    TBitmap* bitmap = nullptr;
    try {
        bitmap = FBitmapPool->Acquire(w, h);
        if (yuy2)
            ConvertYUY2ToBitmap(data, w, bitmap, h);
        else
            ConvertRGB24ToBitmap(data, w, bitmap, h);
        QueueToUi([this, bitmap] { HandOver(bitmap); }, [bitmap] { delete bitmap; });
    } catch (const std::exception& e) {
        // A failed preview never reaches the capture graph: the frame just gets none.
        FQueuePending = 0;
        ReleaseFrame(bitmap);
        OutputDebug(Format("预览帧投递失败: %s", e.what()));
    }
}

void TDirectShowCamera::HandOver(TBitmap* bitmap)
{
    FQueuePending = 0;
    if (auto handler = OnFrameHandler())
        handler(this, bitmap);
    else
        ReleaseFrame(bitmap);
}

void TDirectShowCamera::ReleaseFrame(TBitmap* bitmap)
{
    if (!bitmap)
        return;
    if (FBitmapPool)
        FBitmapPool->Release(bitmap);
    else
        delete bitmap;
}

bool TDirectShowCamera::EnsureYUVBuffer(int32_t w, int32_t h)
{
    const size_t cw = size_t(w + 1) / 2, ch = size_t(h + 1) / 2;
    const size_t need = size_t(w) * size_t(h) + 2 * cw * ch;
    if (w == FYWidth && h == FYHeight && FYUVSize >= need)
        return false;
    FYUVBuffer.resize(need + ScalerSlack);
    FYUVSize = need;
    FYWidth = w;
    FYHeight = h;
    return true;
}

void TDirectShowCamera::ConvertYUY2ToYUV420P(const uint8_t* data, int32_t w, int32_t h)
{
    // A context made for another source layout must never see YUY2 bytes.
    if (!FSwsCtx || !SwScaleLoaded() || FSwsSourceFormat != PixFmtYUYV422) {
        OutputDebug("ConvertYUY2ToYUV420P: swscale 不可用");
        return;
    }
    if (EnsureYUVBuffer(w, h))
        InitSwScale(w, h);
    if (!FSwsCtx || FSwsSourceFormat != PixFmtYUYV422)
        return;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* y = FYUVBuffer.data();
    const uint8_t* src[3] = {data, nullptr, nullptr};
    const int srcStride[3] = {2 * w, 0, 0};
    uint8_t* const dst[3] = {y, y + size_t(w) * h, y + size_t(w) * h + size_t(cw) * ch};
    const int dstStride[3] = {w, cw, cw};
    int r = reinterpret_cast<TSwsScale>(FSwsScale)(FSwsCtx, src, srcStride, 0, h, dst, dstStride);
    if (r <= 0)
        OutputDebug(Format("sws_scale YUY2->YUV420P 失败，返回值=%d", r));
}

void TDirectShowCamera::ConvertRGB24ToYUV420P(const uint8_t* data, int32_t w, int32_t h)
{
    if (FSwsCtx && SwScaleLoaded()) {
        if (EnsureYUVBuffer(w, h))
            InitSwScale(w, h);
        // Contexts for 2- or 4-byte pixels (the last two InitSwScale tries) would read past
        // the frame: such frames take the integer path.
        if (FSwsCtx && IsThreeBytePixel(FSwsSourceFormat)) {
            int32_t rowLen = FTempRGBStride;
            if (rowLen == 0 || FTempRGB.size() < size_t(h) * size_t(rowLen) + ScalerSlack) {
                rowLen = static_cast<int32_t>(Rgb24Stride(w));
                FTempRGBStride = rowLen;
                FTempRGB.resize(size_t(h) * size_t(rowLen) + ScalerSlack);
            }
            // The frame's own row length bounds the copy, whatever rowLen says.
            const size_t srcRow = size_t(Rgb24Stride(w));
            const size_t copy = std::min(size_t(rowLen), srcRow);
            for (int32_t y = 0; y < h; ++y)
                std::memcpy(FTempRGB.data() + size_t(y) * rowLen, data + size_t(h - 1 - y) * srcRow, copy);
            const int cw = (w + 1) / 2, ch = (h + 1) / 2;
            uint8_t* yp = FYUVBuffer.data();
            const uint8_t* src[3] = {FTempRGB.data(), nullptr, nullptr};
            const int srcStride[3] = {rowLen, 0, 0};
            uint8_t* const dst[3] = {yp, yp + size_t(w) * h, yp + size_t(w) * h + size_t(cw) * ch};
            const int dstStride[3] = {w, cw, cw};
            int r = reinterpret_cast<TSwsScale>(FSwsScale)(FSwsCtx, src, srcStride, 0, h, dst, dstStride);
            if (r > 0)
                return;
            OutputDebug(Format("sws_scale RGB24->YUV420P 失败，返回值=%d，改用内置转换", r));
        }
    }
    ConvertRGB24ToYUV420PInteger(data, w, h);
}

void TDirectShowCamera::ConvertRGB24ToYUV420PInteger(const uint8_t* data, int32_t w, int32_t h)
{
    EnsureYUVBuffer(w, h);
    const size_t row = size_t(Rgb24Stride(w));
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* yp = FYUVBuffer.data();
    uint8_t* up = yp + size_t(w) * h;
    uint8_t* vp = up + size_t(cw) * ch;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = data + size_t(h - 1 - y) * row;
        uint8_t* d = yp + size_t(y) * w;
        for (int32_t x = 0; x < w; ++x) {
            const int b = s[3 * x], g = s[3 * x + 1], r = s[3 * x + 2];
            d[x] = static_cast<uint8_t>(Clamp(((66 * r + 129 * g + 25 * b + 128) / 256) + 16, 16, 235));
        }
    }
    for (int cy = 0; cy < ch; ++cy)
        for (int cx = 0; cx < cw; ++cx) {
            int su = 0, sv = 0, n = 0;
            for (int dy = 0; dy < 2; ++dy) {
                const int y = 2 * cy + dy;
                if (y >= h)
                    continue;
                const uint8_t* s = data + size_t(h - 1 - y) * row;
                for (int dx = 0; dx < 2; ++dx) {
                    const int x = 2 * cx + dx;
                    if (x >= w)
                        continue;
                    const int b = s[3 * x], g = s[3 * x + 1], r = s[3 * x + 2];
                    su += ((-38 * r - 74 * g + 112 * b + 128) / 256) + 128;
                    sv += ((112 * r - 94 * g - 18 * b + 128) / 256) + 128;
                    ++n;
                }
            }
            const int u = n ? su / n : 128, v = n ? sv / n : 128;
            up[size_t(cy) * cw + cx] = static_cast<uint8_t>(Clamp(u, 16, 240));
            vp[size_t(cy) * cw + cx] = static_cast<uint8_t>(Clamp(v, 16, 240));
        }
}

void TDirectShowCamera::ConvertYUY2ToBitmap(const uint8_t* data, int32_t w, TBitmap* bitmap, int32_t h)
{
    if (!bitmap)
        return;
    bitmap->SetSize(w, h);
    TBitmapData map;
    if (!bitmap->Map(map))
        return;
    const bool mirror = FMirrorPreview.load();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = data + size_t(y) * size_t(2 * w);
        uint8_t* d = map.ScanLine(y);
        for (int32_t x = 0; x < w; x += 2) {
            // An odd width leaves the last pair without Y1 and V inside the row: neutral V.
            const bool whole = x + 1 < w;
            const int y0 = s[2 * x], u = s[2 * x + 1], y1 = whole ? s[2 * x + 2] : 16, v = whole ? s[2 * x + 3] : 128;
            const int dd = u - 128, e = v - 128;
            for (int k = 0; k < 2 && x + k < w; ++k) {
                const int c = (k == 0 ? y0 : y1) - 16;
                const int col = mirror ? w - 1 - (x + k) : x + k;
                uint8_t* p = d + size_t(col) * 4;
                p[0] = Clip8(298 * c + 516 * dd + 128);
                p[1] = Clip8(298 * c - 100 * dd - 208 * e + 128);
                p[2] = Clip8(298 * c + 409 * e + 128);
                p[3] = 255;
            }
        }
    }
    bitmap->Unmap(map);
}

void TDirectShowCamera::ConvertRGB24ToBitmap(const uint8_t* data, int32_t w, TBitmap* bitmap, int32_t h)
{
    if (!bitmap)
        return;
    bitmap->SetSize(w, h);
    TBitmapData map;
    if (!bitmap->Map(map))
        return;
    const bool mirror = FMirrorPreview.load();
    const size_t row = size_t(Rgb24Stride(w));
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = data + size_t(h - 1 - y) * row;
        uint8_t* d = map.ScanLine(y);
        if (!mirror) {
            for (int32_t x = 0; x < w; ++x, s += 3, d += 4) {
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
                d[3] = 255;
            }
        } else {
            uint8_t* p = d + size_t(w - 1) * 4;
            for (int32_t x = 0; x < w; ++x, s += 3, p -= 4) {
                p[0] = s[0];
                p[1] = s[1];
                p[2] = s[2];
                p[3] = 255;
            }
        }
    }
    bitmap->Unmap(map);
}

void TDirectShowCamera::MirrorYUVBuffer()
{
    if (FYWidth <= 0 || FYHeight <= 0 || FYUVSize == 0)
        return;
    const int cw = (FYWidth + 1) / 2, ch = (FYHeight + 1) / 2;
    auto mirrorPlane = [](uint8_t* p, int w, int h) {
        for (int y = 0; y < h; ++y) {
            uint8_t* row = p + size_t(y) * w;
            std::reverse(row, row + w);
        }
    };
    uint8_t* y = FYUVBuffer.data();
    mirrorPlane(y, FYWidth, FYHeight);
    mirrorPlane(y + size_t(FYWidth) * FYHeight, cw, ch);
    mirrorPlane(y + size_t(FYWidth) * FYHeight + size_t(cw) * ch, cw, ch);
}

void TDirectShowCamera::DetectMotion()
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
    const int thresh = FMotionPixelThresh.load();
    size_t changed = 0;
    for (int j = 0; j < gh; ++j)
        for (int k = 0; k < gw; ++k) {
            const uint8_t cur = y[size_t(j) * s * FYWidth + size_t(k) * s];
            uint8_t& prev = FPrevSampleY[size_t(j) * gw + k];
            if (std::abs(int(cur) - int(prev)) >= thresh)
                ++changed;
            prev = cur;
        }
    if (double(changed) / double(n) >= FMotionRatioThresh.load())
        FMotionFlag = 1;
}

bool TDirectShowCamera::SwScaleLoaded()
{
    if (FSwsDLL)
        return FSwsGetContext && FSwsScale && FSwsFreeContext;
    const std::string path = SwScaleDLLPath();
    if (path.empty())
        return false;
    if (::access(path.c_str(), F_OK) != 0) {
        OutputDebug("swscale DLL 不存在: " + path);
        return false;
    }
    errno = 0;
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const int code = errno;
        OutputDebug("swscale DLL 加载失败: " + path + "，错误=" + std::to_string(code));
        return false;
    }
    void* getContext = ::dlsym(lib, "sws_getContext");
    void* scale = ::dlsym(lib, "sws_scale");
    void* freeContext = ::dlsym(lib, "sws_freeContext");
    if (!getContext || !scale || !freeContext) {
        OutputDebug("swscale 函数指针获取失败");
        ::dlclose(lib);
        return false;
    }
    FSwsDLL = lib;
    FSwsGetContext = getContext;
    FSwsScale = scale;
    FSwsFreeContext = freeContext;
    OutputDebug("swscale 加载成功: " + path);
    return true;
}

void TDirectShowCamera::InitSwScale(int32_t w, int32_t h)
{
    if (!SwScaleLoaded()) {
        OutputDebug("InitSwScale: SwScaleLoaded = False");
        return;
    }
    FreeSwScale();
    auto getContext = reinterpret_cast<TSwsGetContext>(FSwsGetContext);
    if (FCurrentSubType == "YUY2") {
        void* ctx = getContext(w, h, PixFmtYUYV422, w, h, PixFmtYUV420P, SwsFastBilinear, nullptr, nullptr, nullptr);
        if (ctx) {
            FSwsCtx = ctx;
            FSwsSourceFormat = PixFmtYUYV422;
            FTempRGBStride = 0;
            FTempRGB.clear();
            OutputDebug(Format("swscale 初始化成功: %dx%d, 源格式=YUYV422(YUY2) -> YUV420P", w, h));
            return;
        }
        OutputDebug("swscale YUY2->YUV420P 初始化失败，尝试回退到 RGB24 路径");
    }
    for (int fmt : {PixFmtBGR24, PixFmtRGB24, 29, 27}) {
        void* ctx = getContext(w, h, fmt, w, h, PixFmtYUV420P, SwsFastBilinear, nullptr, nullptr, nullptr);
        if (!ctx)
            continue;
        FSwsCtx = ctx;
        FSwsSourceFormat = fmt;
        FTempRGBStride = static_cast<int32_t>(Rgb24Stride(w));
        FTempRGB.resize(size_t(h) * size_t(FTempRGBStride) + ScalerSlack);
        OutputDebug(Format("swscale 初始化成功: %dx%d, 源格式=%s(%d)", w, h, SwsFormatLabel(fmt).c_str(), fmt));
        return;
    }
    OutputDebug(Format("swscale 初始化失败: %dx%d", w, h));
}

void TDirectShowCamera::FreeSwScale()
{
    if (FSwsCtx && FSwsFreeContext)
        reinterpret_cast<TSwsFreeContext>(FSwsFreeContext)(FSwsCtx);
    FSwsCtx = nullptr;
    FSwsSourceFormat = -1;
    FTempRGB.clear();
    FTempRGB.shrink_to_fit();
    FTempRGBStride = 0;
}

void TDirectShowCamera::UnloadSwScale()
{
    FreeSwScale();
    if (FSwsDLL)
        ::dlclose(FSwsDLL);
    FSwsDLL = nullptr;
    FSwsGetContext = FSwsScale = FSwsFreeContext = nullptr;
}

bool TDirectShowCamera::GetYUVFrame(std::vector<uint8_t>& buffer, TYUVFrame& frame)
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
    if (FSwapUV.load())
        std::swap(u, v);
    frame.U = u;
    frame.V = v;
    return true;
}

bool TDirectShowCamera::ConsumeMotion() { return FMotionFlag.exchange(0) != 0; }

std::string TDirectShowCamera::SwScaleDLLPath() const
{
    std::lock_guard<std::mutex> g(FSwsPathLock);
    return FSwScaleDLLPath;
}

void TDirectShowCamera::SetSwScaleDLLPath(const std::string& path)
{
    std::lock_guard<std::mutex> g(FSwsPathLock);
    FSwScaleDLLPath = path;
}

} // namespace orvel
