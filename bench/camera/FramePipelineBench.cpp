// Per-frame cost of the camera's frame path (DoFrame) beside libswscale doing the same
// conversion and a plain memcpy of the same bytes (the memory-bandwidth floor), and the
// camera overlay's whole cost per device frame (BM_OverlayFrame): the earlier path that
// turned every device frame into bottom-up RGB24 before the frame path, beside the
// device's own layout read once.
// Counters: allocs = heap allocations per frame in the steady state.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/camera/FramePipeline.h"
#include "platform/base/Paths.h"
#include "platform/base/UiPoster.h"
#include "platform/base/Clock.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/capture/FrameConverter.h"
#include "platform/capture/SimPattern.h"

extern "C" {
#include <libswscale/swscale.h>
}

// Counting replacement of the global allocator (malloc underneath on both sides).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<uint64_t> GAllocs{0};
}

void* operator new(size_t n)
{
    GAllocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace orvel;

namespace {

enum TMode { PreviewOnly = 0, PreviewAndYuv = 1, MirrorBoth = 2 };

// The frame path as the camera runs it, with a receiver that gives every preview straight
// back (this thread is the UI thread: the hand-over runs inside DoFrame), on a manual clock
// that the device's frame interval moves on.
struct TFramePath : IFrameReceiver {
    TManualDispatcher Ui;
    TScopedUiDispatcher UseUi{Ui};
    TTestClock Clock{1000, true};
    TScopedClock UseClock{Clock};
    TUiPoster Poster;
    std::atomic<bool> Stopping{false};
    TFramePipeline Frames{Poster, *this, Stopping};

    TFramePath()
    {
        SetDebugSink([](const std::string&) {}); // the camera's log lines are not measured
        Frames.SetSwScaleDLLPath(ExecutableDir() + "LibAV/" ORVEL_SWSCALE_SONAME);
    }
    ~TFramePath() override
    {
        Poster.Revoke();
        Frames.UnloadScaler();
    }
    bool WantsFrames() override { return true; }
    bool DeliverFrame(TBitmap* b) override
    {
        Frames.ReleaseFrame(b);
        return true;
    }
    // One device frame, then the device's interval passes.
    void Deliver(int w, int h, const uint8_t* data, size_t len, int deviceFps)
    {
        Frames.DoFrame(w, h, data, long(len));
        Clock.Advance(uint64_t(1000 / deviceFps));
    }
};

std::vector<uint8_t> MakeFrame(bool yuy2, int w, int h)
{
    size_t n = yuy2 ? size_t(2 * w * h) : size_t(Rgb24Stride(w)) * size_t(h);
    std::vector<uint8_t> f(n);
    for (size_t i = 0; i < n; ++i)
        f[i] = uint8_t((i * 7) ^ (i >> 9));
    return f;
}

void BM_DoFrame(benchmark::State& state)
{
    const bool yuy2 = state.range(0) == 1;
    const int w = int(state.range(1)), h = int(state.range(2));
    const TMode mode = TMode(state.range(3));
    TFramePath path;
    path.Frames.SetLayout(yuy2 ? PixelYUY2 : PixelRGB24);
    path.Frames.YUVOutputEnabled = mode != PreviewOnly;
    path.Frames.MirrorPreview = mode == MirrorBoth;
    path.Frames.MirrorYUVOutput = mode == MirrorBoth;
    // Every frame taken: a 1 ms rate limit, 1 ms between frames.
    path.Frames.PrepareOpen(1000);
    path.Frames.BeginStream(w, h); // the pool's size, the scaler's context
    auto frame = MakeFrame(yuy2, w, h);
    for (int i = 0; i < 3; ++i) // warm-up: buffers, scaler context, pooled bitmap
        path.Deliver(w, h, frame.data(), frame.size(), 1000);
    uint64_t allocs0 = GAllocs.load();
    for (auto _ : state)
        path.Deliver(w, h, frame.data(), frame.size(), 1000);
    state.counters["allocs"] = benchmark::Counter(double(GAllocs.load() - allocs0), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}

// The overlay (mirrored preview, no YUV output) at 15 fps from a camera that sends 30 (half
// of the device's frames are taken) or 15 (every frame taken). Input: 0 MJPEG (real JPEG
// pictures), 1 YUYV; path: 0 as before (every device frame converted into RGB24 first
// unless it is YUY2), 1 the device's layout read once (frames the rate limit leaves are not
// decoded), 2 the same with the window's picture box of 385x216 device pixels (pixel ratio
// 1), 3 with its box at pixel ratio 2 (770x432); device frames per second.
void BM_OverlayFrame(benchmark::State& state)
{
    const bool mjpeg = state.range(0) == 0;
    const int mode = int(state.range(1));
    const bool before = mode == 0;
    const int deviceFps = int(state.range(2));
    const int w = 1280, h = 720;
    TFramePath path;
    path.Frames.YUVOutputEnabled = false;
    path.Frames.MirrorPreview = true;
    if (mode >= 2)
        path.Frames.SetPreviewSize(385 * (mode - 1), 216 * (mode - 1));
    const TCaptureFormat format = MakeVideoFormat(mjpeg ? PixelMJPG : PixelYUY2, w, h, 30);
    TFrameConverter toRgb(format, PixelRGB24);
    if (before && mjpeg)
        path.Frames.SetLayout(PixelRGB24);
    else if (!path.Frames.SetSource(format))
        state.SkipWithError("layout not taken");
    path.Frames.PrepareOpen(15);
    path.Frames.BeginStream(w, h);
    TSimPattern pattern(format.PixelFormat, w, h, false);
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 8; ++i) {
        size_t n = 0;
        const uint8_t* p = pattern.Next(n);
        frames.emplace_back(p, p + n);
    }
    auto deliver = [&](const std::vector<uint8_t>& f) {
        if (before && mjpeg) {
            size_t n = 0;
            const uint8_t* rgb = toRgb.Convert(f.data(), f.size(), n);
            path.Deliver(w, h, rgb, n, deviceFps);
        } else {
            path.Deliver(w, h, f.data(), f.size(), deviceFps);
        }
    };
    for (int i = 0; i < 4; ++i)
        deliver(frames[size_t(i)]);
    size_t i = 0;
    for (auto _ : state)
        deliver(frames[i++ % frames.size()]);
    state.counters["device_fps"] = deviceFps;
}

void BM_SwScale(benchmark::State& state)
{
    const int kind = int(state.range(0)); // 0 YUYV422->BGRA, 1 BGR24->BGRA, 2 YUYV422->YUV420P
    const int w = int(state.range(1)), h = int(state.range(2));
    const bool yuy2 = kind != 1;
    auto frame = MakeFrame(yuy2, w, h);
    AVPixelFormat src = yuy2 ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_BGR24;
    AVPixelFormat dst = kind == 2 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGRA;
    SwsContext* ctx = sws_getContext(w, h, src, w, h, dst, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    std::vector<uint8_t> out(size_t(w) * h * 4 + 4096);
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const uint8_t* srcPlanes[1] = {frame.data()};
    int srcStride[1] = {yuy2 ? 2 * w : int(Rgb24Stride(w))};
    uint8_t* dstPlanes[3] = {out.data(), out.data() + size_t(w) * h, out.data() + size_t(w) * h + size_t(cw) * ch};
    int dstStride[3] = {kind == 2 ? w : 4 * w, cw, cw};
    for (auto _ : state) {
        sws_scale(ctx, srcPlanes, srcStride, 0, h, dstPlanes, dstStride);
        benchmark::ClobberMemory();
    }
    sws_freeContext(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}

void BM_Memcpy(benchmark::State& state)
{
    const bool yuy2 = state.range(0) == 1;
    auto frame = MakeFrame(yuy2, int(state.range(1)), int(state.range(2)));
    std::vector<uint8_t> out(frame.size());
    for (auto _ : state) {
        std::memcpy(out.data(), frame.data(), frame.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}

void Sizes(benchmark::internal::Benchmark* b, int kinds, int modes)
{
    for (int k = 0; k < kinds; ++k)
        for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}})
            for (int m = 0; m < modes; ++m)
                b->Args({k, w, h, m});
}

} // namespace

// DoFrame: input (0 RGB24, 1 YUY2), width, height, mode (0 preview, 1 preview+YUV, 2 both mirrored).
BENCHMARK(BM_DoFrame)->Apply([](auto* b) { Sizes(b, 2, 3); })->Unit(benchmark::kMicrosecond);
// Overlay at 1280x720, 15 fps shown: input (0 MJPEG, 1 YUYV), path (0 before, 1 now, 2 now
// in the window's box, 3 in the box at pixel ratio 2), device fps; time per device frame.
BENCHMARK(BM_OverlayFrame)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}, {30, 15}})
    ->Unit(benchmark::kMicrosecond);
// libswscale: kind (0 YUYV422->BGRA, 1 BGR24->BGRA, 2 YUYV422->YUV420P), width, height.
BENCHMARK(BM_SwScale)->Apply([](auto* b) { Sizes(b, 3, 1); })->Unit(benchmark::kMicrosecond);
// memcpy of the input frame: input (0 RGB24, 1 YUY2), width, height.
BENCHMARK(BM_Memcpy)->Apply([](auto* b) { Sizes(b, 2, 1); })->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
