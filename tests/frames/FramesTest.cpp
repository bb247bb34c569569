// The frame pipeline: conversions with their exact values, the scaler library and its
// fallbacks, the rate limit across the tick wrap, the bitmap pool, motion, and the
// hand-over of at most one preview to the UI thread.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "core/camera/Camera.h"
#include "core/camera/FramePipeline.h"
#include "core/camera/PixelKernels.h"
#include "platform/base/Clock.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/base/Paths.h"
#include "platform/base/UiPoster.h"
#include "platform/capture/CaptureTypes.h"
#include "platform/capture/SimPattern.h"
#include "tests/camera/CameraTestSupport.h"

using namespace orvel;

namespace {

struct TRgb {
    int R, G, B;
};

// An RGB24 frame as the pipeline takes it: bottom row first, rows padded to 4 bytes.
std::vector<uint8_t> Rgb24Frame(int w, int h, const std::function<TRgb(int x, int y)>& pixel)
{
    const size_t row = size_t(Rgb24Stride(w));
    std::vector<uint8_t> f(row * size_t(h), 0xEE);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            TRgb p = pixel(x, y);
            uint8_t* d = f.data() + size_t(h - 1 - y) * row + size_t(3 * x);
            d[0] = uint8_t(p.B);
            d[1] = uint8_t(p.G);
            d[2] = uint8_t(p.R);
        }
    return f;
}

std::vector<uint8_t> Yuy2Frame(int w, int h, int y, int u, int v)
{
    std::vector<uint8_t> f(size_t(2 * w * h));
    for (size_t i = 0; i < f.size(); i += 4) {
        f[i] = uint8_t(y);
        f[i + 1] = uint8_t(u);
        f[i + 2] = uint8_t(y);
        f[i + 3] = uint8_t(v);
    }
    return f;
}

// Above 1000 frames per second the rate limit takes every frame.
constexpr int EveryFrame = 1001;

// The frame pipeline as the camera component holds it: its UI poster, a receiver standing
// for the component's OnFrame (no handler: no preview wanted), the stopping flag, and the
// scaler library where the component looks for it.
struct TPipelineRig : IFrameReceiver {
    TUiPoster Poster;
    std::atomic<bool> Stopping{false};
    std::function<void(TBitmap*)> OnFrame;
    TFramePipeline Frames{Poster, *this, Stopping};

    TPipelineRig()
    {
        Frames.SetSwScaleDLLPath(ExecutableDir() + "LibAV/" ORVEL_SWSCALE_SONAME);
        Frames.PrepareOpen(EveryFrame);
    }
    // As the component goes: no queued hand-over runs any more, then the scaler is unloaded.
    ~TPipelineRig() override
    {
        Poster.Revoke();
        Frames.UnloadScaler();
    }
    bool WantsFrames() override { return static_cast<bool>(OnFrame); }
    bool DeliverFrame(TBitmap* b) override
    {
        if (!OnFrame)
            return false;
        OnFrame(b);
        return true;
    }
    void DoFrame(int32_t w, int32_t h, const std::vector<uint8_t>& f) { Frames.DoFrame(w, h, f.data(), long(f.size())); }
    // The latest YUV frame's bytes; empty before the first.
    std::vector<uint8_t> YUV()
    {
        std::vector<uint8_t> buffer;
        TYUVFrame f;
        if (!Frames.GetYUVFrame(buffer, f))
            buffer.clear();
        return buffer;
    }
};

class FramesTest : public ::testing::Test {
protected:
    FramesTest() : FUse(FUi) {}
    ~FramesTest() override { FUi.Pump(); }

    TManualDispatcher FUi;
    TScopedUiDispatcher FUse;
    TDebugCapture Log;
    TPipelineRig Rig;
    TFramePipeline& Frames = Rig.Frames;
};

} // namespace

TEST_F(FramesTest, IntegerPathGivesTheExactValues)
{
    Frames.SetSwScaleDLLPath(""); // no scaler: RGB24 frames take the integer path
    Frames.SetLayout(PixelRGB24);
    struct TCase {
        const char* Name;
        TRgb In;
        int Y, U, V;
    } cases[] = {{"black", {0, 0, 0}, 16, 128, 128},
                 {"white", {255, 255, 255}, 235, 128, 128},
                 {"red", {255, 0, 0}, 82, 91, 240},
                 {"green", {0, 255, 0}, 144, 55, 35}};
    for (const auto& c : cases) {
        Rig.DoFrame(4, 2, Rgb24Frame(4, 2, [&](int, int) { return c.In; }));
        std::vector<uint8_t> yuv = Rig.YUV();
        ASSERT_EQ(8u + 2 * 2, yuv.size()) << c.Name;
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(c.Y, yuv[size_t(i)]) << c.Name;
        EXPECT_EQ(c.U, yuv[8]) << c.Name;
        EXPECT_EQ(c.V, yuv[10]) << c.Name;
    }
}

TEST_F(FramesTest, OddSizeChromaAveragesOnlyPixelsInsideTheFrame)
{
    Frames.SetSwScaleDLLPath("");
    Frames.SetLayout(PixelRGB24);
    const int w = 641, h = 481;
    // Last column red, last row green, the rest black; the corner pixel is red.
    auto frame = Rgb24Frame(w, h, [&](int x, int y) {
        if (x == w - 1)
            return TRgb{255, 0, 0};
        if (y == h - 1)
            return TRgb{0, 255, 0};
        return TRgb{0, 0, 0};
    });
    ASSERT_EQ(size_t(1924) * h, frame.size());
    Rig.DoFrame(w, h, frame);
    std::vector<uint8_t> yuv = Rig.YUV();
    const int cw = 321, ch = 241;
    ASSERT_EQ(size_t(w * h + 2 * cw * ch), yuv.size());
    const uint8_t* u = yuv.data() + w * h;
    const uint8_t* v = u + cw * ch;
    auto at = [&](const uint8_t* p, int cx, int cy) { return int(p[cy * cw + cx]); };
    EXPECT_EQ(91, at(u, 320, 0));    // last column: two red pixels
    EXPECT_EQ(240, at(v, 320, 0));
    EXPECT_EQ(55, at(u, 0, 240));    // last row: two green pixels
    EXPECT_EQ(35, at(v, 0, 240));
    EXPECT_EQ(91, at(u, 320, 240));  // corner: one red pixel
    EXPECT_EQ(128, at(u, 319, 0));
    EXPECT_EQ(82, yuv[size_t(w - 1)]);
    EXPECT_EQ(144, yuv[size_t((h - 1) * w)]);
}

TEST_F(FramesTest, Yuy2PreviewColoursAndMirror)
{
    Frames.SetLayout(PixelYUY2);
    Frames.YUVOutputEnabled = false;
    std::vector<TBitmap*> got;
    Rig.OnFrame = [&](TBitmap* b) { got.push_back(b); };
    struct TCase {
        int Y, U, V;
        int R, G, B;
    } cases[] = {{16, 128, 128, 0, 0, 0}, {235, 128, 128, 255, 255, 255}, {82, 91, 240, 255, 0, 2}};
    for (const auto& c : cases) {
        got.clear();
        OnOtherThread([&] { Rig.DoFrame(2, 1, Yuy2Frame(2, 1, c.Y, c.U, c.V)); });
        FUi.Pump();
        ASSERT_EQ(1u, got.size());
        const uint8_t* p = got[0]->Pixel(0, 0);
        EXPECT_EQ(c.B, p[0]);
        EXPECT_EQ(c.G, p[1]);
        EXPECT_EQ(c.R, p[2]);
        EXPECT_EQ(255, p[3]);
        Frames.ReleaseFrame(got[0]);
    }
    // Mirror: the left pixel of the frame lands on the right of the bitmap and back.
    std::vector<uint8_t> pair = {16, 128, 235, 128};
    for (bool mirror : {true, false}) {
        got.clear();
        Frames.MirrorPreview = mirror;
        OnOtherThread([&] { Rig.DoFrame(2, 1, pair); });
        FUi.Pump();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(mirror ? 255 : 0, got[0]->Pixel(0, 0)[0]);
        EXPECT_EQ(mirror ? 0 : 255, got[0]->Pixel(1, 0)[0]);
        Frames.ReleaseFrame(got[0]);
    }
}

TEST_F(FramesTest, Yuy2PreviewMatchesTheFormulaOnEveryPixel)
{
    // A width with whole 8-pixel blocks, single pairs and an odd last pixel, and values
    // that drive every term past both ends of the clip.
    Frames.SetLayout(PixelYUY2);
    Frames.YUVOutputEnabled = false;
    const int w = 37, h = 3;
    std::vector<uint8_t> f(size_t(2 * w * h));
    uint32_t x = 12345;
    for (auto& b : f)
        b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    auto clip = [](int t) { return t < 0 ? 0 : std::min(t >> 8, 255); };
    TBitmap* got = nullptr;
    Rig.OnFrame = [&](TBitmap* b) { got = b; };
    for (bool mirror : {false, true}) {
        Frames.MirrorPreview = mirror;
        OnOtherThread([&] { Rig.DoFrame(w, h, f); });
        FUi.Pump();
        ASSERT_TRUE(got);
        for (int y = 0; y < h; ++y)
            for (int px = 0; px < w; ++px) {
                const uint8_t* s = f.data() + size_t(y * 2 * w + (px & ~1) * 2);
                const bool whole = (px & ~1) + 1 < w;
                const int yy = (px & 1) ? s[2] : s[0], u = s[1], v = whole ? s[3] : 128;
                const int c = yy - 16, d = u - 128, e = v - 128;
                const uint8_t* p = got->Pixel(mirror ? w - 1 - px : px, y);
                ASSERT_EQ(clip(298 * c + 516 * d + 128), p[0]) << px << "," << y << (mirror ? " mirrored" : "");
                ASSERT_EQ(clip(298 * c - 100 * d - 208 * e + 128), p[1]) << px << "," << y;
                ASSERT_EQ(clip(298 * c + 409 * e + 128), p[2]) << px << "," << y;
                ASSERT_EQ(255, p[3]);
            }
        Frames.ReleaseFrame(got);
        got = nullptr;
    }
}

TEST_F(FramesTest, Rgb24PreviewIsUprightAndMirrored)
{
    Frames.YUVOutputEnabled = false;
    Frames.SetLayout(PixelRGB24);
    TBitmap* got = nullptr;
    Rig.OnFrame = [&](TBitmap* b) { got = b; };
    auto frame = Rgb24Frame(3, 2, [](int x, int y) { return TRgb{x * 10, y * 100, 7}; });
    for (bool mirror : {false, true}) {
        Frames.MirrorPreview = mirror;
        OnOtherThread([&] { Rig.DoFrame(3, 2, frame); });
        FUi.Pump();
        ASSERT_TRUE(got);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                const uint8_t* p = got->Pixel(mirror ? 2 - x : x, y);
                EXPECT_EQ(7, p[0]);
                EXPECT_EQ(y * 100, p[1]);
                EXPECT_EQ(x * 10, p[2]);
                EXPECT_EQ(255, p[3]);
            }
        Frames.ReleaseFrame(got);
        got = nullptr;
    }
}

TEST_F(FramesTest, Rgb24PreviewCopiesEveryPixelOfAWideFrame)
{
    // Wide enough for the block copies, with a tail of single pixels.
    Frames.YUVOutputEnabled = false;
    Frames.SetLayout(PixelRGB24);
    const int w = 39, h = 3;
    auto colour = [](int x, int y) { return TRgb{(x * 7 + y) & 255, (x * 13 + 5 * y) & 255, (x * 29 + 11 * y) & 255}; };
    auto frame = Rgb24Frame(w, h, colour);
    TBitmap* got = nullptr;
    Rig.OnFrame = [&](TBitmap* b) { got = b; };
    for (bool mirror : {false, true}) {
        Frames.MirrorPreview = mirror;
        OnOtherThread([&] { Rig.DoFrame(w, h, frame); });
        FUi.Pump();
        ASSERT_TRUE(got);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = got->Pixel(mirror ? w - 1 - x : x, y);
                const TRgb c = colour(x, y);
                ASSERT_EQ(c.B, p[0]) << x << "," << y << (mirror ? " mirrored" : "");
                ASSERT_EQ(c.G, p[1]);
                ASSERT_EQ(c.R, p[2]);
                ASSERT_EQ(255, p[3]);
            }
        Frames.ReleaseFrame(got);
        got = nullptr;
    }
}

TEST_F(FramesTest, MirrorYuvOutputReversesEveryRow)
{
    Frames.SetSwScaleDLLPath("");
    Frames.SetLayout(PixelRGB24);
    // Widths below, at and beyond the block size of the fast path, odd and even.
    for (int w : {4, 5, 33, 70, 101}) {
        const int h = 3, cw = (w + 1) / 2, ch = 2;
        auto frame = Rgb24Frame(w, h, [](int x, int y) { return TRgb{(x * 37 + y) & 255, (x * 11) & 255, (x * 5 + y * 3) & 255}; });
        Frames.MirrorYUVOutput = false;
        Rig.DoFrame(w, h, frame);
        std::vector<uint8_t> plain = Rig.YUV();
        Frames.MirrorYUVOutput = true;
        Rig.DoFrame(w, h, frame);
        std::vector<uint8_t> mirrored = Rig.YUV();
        ASSERT_EQ(plain.size(), mirrored.size());
        auto check = [&](size_t base, int pw, int ph) {
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x)
                    ASSERT_EQ(plain[base + size_t(y * pw + x)], mirrored[base + size_t(y * pw + pw - 1 - x)]) << w << ": " << x << "," << y;
        };
        check(0, w, h);
        check(size_t(w * h), cw, ch);
        check(size_t(w * h + cw * ch), cw, ch);
        EXPECT_NE(plain[0], plain[size_t(w - 1)]);
    }
}

TEST_F(FramesTest, RealScalerConvertsYuy2AndRgb24)
{
    // The build places the system's scaler in LibAV beside the test.
    EXPECT_EQ(ExecutableDir() + "LibAV/" ORVEL_SWSCALE_SONAME, TCamera().SwScaleDLLPath());
    Frames.SetLayout(PixelYUY2);
    Frames.BeginStream(64, 48);
    EXPECT_TRUE(Log.Contains("swscale 加载成功: " + Frames.SwScaleDLLPath()));
    EXPECT_TRUE(Log.Contains("swscale 初始化成功: 64x48, 源格式=YUYV422(YUY2) -> YUV420P"));
    Rig.DoFrame(64, 48, Yuy2Frame(64, 48, 200, 90, 160));
    std::vector<uint8_t> yuv = Rig.YUV();
    ASSERT_EQ(size_t(64 * 48 * 3 / 2), yuv.size());
    EXPECT_NEAR(200, yuv[100], 1);
    EXPECT_NEAR(90, yuv[64 * 48 + 5], 1);
    EXPECT_NEAR(160, yuv[64 * 48 + 32 * 24 + 5], 1);

    // RGB24: the first source format is BGR24, the byte order of the frames.
    Frames.SetLayout(PixelRGB24);
    Frames.BeginStream(64, 48);
    EXPECT_TRUE(Log.Contains("swscale 初始化成功: 64x48, 源格式=BGR24(3)"));
    Rig.DoFrame(64, 48, Rgb24Frame(64, 48, [](int, int) { return TRgb{255, 0, 0}; }));
    yuv = Rig.YUV();
    EXPECT_NEAR(82, yuv[0], 2);
    EXPECT_NEAR(240, yuv[64 * 48 + 32 * 24], 2);
}

TEST_F(FramesTest, MissingOrIncompleteScalerFallsBack)
{
    struct TCase {
        std::string Path;
        std::string Line;
    } cases[] = {{"/nonexistent/LibAV/libswscale.so.6", "swscale DLL 不存在: /nonexistent/LibAV/libswscale.so.6"},
                 {FAKE_SWSCALE_INCOMPLETE, "swscale 函数指针获取失败"},
                 {"/etc/hostname", "swscale DLL 加载失败: /etc/hostname，错误="}};
    for (const auto& c : cases) {
        TPipelineRig rig;
        rig.Frames.SetSwScaleDLLPath(c.Path);
        Log.Clear();
        rig.Frames.SetLayout(PixelYUY2);
        rig.Frames.BeginStream(4, 2);
        EXPECT_TRUE(Log.Contains(c.Line)) << c.Path;
        EXPECT_TRUE(Log.Contains("InitSwScale: SwScaleLoaded = False")) << c.Path;
        // YUY2 frames get no YUV output; RGB24 frames the integer conversion.
        rig.DoFrame(4, 2, Yuy2Frame(4, 2, 100, 128, 128));
        EXPECT_EQ(1u, Log.Count("ConvertYUY2ToYUV420P: swscale 不可用")) << c.Path;
        EXPECT_TRUE(rig.YUV().empty());
        rig.Frames.SetLayout(PixelRGB24);
        rig.DoFrame(4, 2, Rgb24Frame(4, 2, [](int, int) { return TRgb{255, 0, 0}; }));
        EXPECT_EQ(82, rig.YUV()[0]) << c.Path;
    }
}

namespace {
// The fake scaler's controls, reached through the same loaded library the camera uses.
struct TFakeSws {
    TFakeSws()
    {
        Lib = dlopen(FAKE_SWSCALE, RTLD_NOW | RTLD_LOCAL);
        EXPECT_TRUE(Lib) << dlerror();
        Setup = reinterpret_cast<void (*)(uint64_t, int)>(dlsym(Lib, "FakeSwsSetup"));
        Calls = reinterpret_cast<int (*)()>(dlsym(Lib, "FakeSwsScaleCalls"));
        Live = reinterpret_cast<int (*)()>(dlsym(Lib, "FakeSwsLiveContexts"));
        Requested = reinterpret_cast<uint64_t (*)()>(dlsym(Lib, "FakeSwsRequestedFormats"));
    }
    ~TFakeSws() { dlclose(Lib); }
    void* Lib;
    void (*Setup)(uint64_t, int);
    int (*Calls)();
    int (*Live)();
    uint64_t (*Requested)();
};
constexpr uint64_t Bit(int n) { return uint64_t(1) << n; }
} // namespace

TEST_F(FramesTest, ScalerFailuresTakeTheDescribedFallbacks)
{
    TFakeSws fake;
    struct TCase {
        const char* Name;
        uint32_t PixelFormat;
        uint64_t FailMask;
        int ScaleResult;
        std::vector<std::string> Lines;
        bool IntegerValues; // the frame ends with the integer path's exact values
        int ScaleCalls;
    } cases[] = {
        {"yuy2 context fails, bgr24 made", PixelYUY2, Bit(1), 1,
         {"swscale YUY2->YUV420P 初始化失败，尝试回退到 RGB24 路径", "swscale 初始化成功: 4x2, 源格式=BGR24(3)",
          "ConvertYUY2ToYUV420P: swscale 不可用"},
         false, 0},
        {"only rgb24", PixelRGB24, Bit(3), 1, {"swscale 初始化成功: 4x2, 源格式=RGB24(2)"}, false, 1},
        {"nothing", PixelRGB24, Bit(3) | Bit(2), 1, {"swscale 初始化失败: 4x2"}, true, 0},
        {"rgb24 scale fails", PixelRGB24, 0, 0, {"sws_scale RGB24->YUV420P 失败，返回值=0，改用内置转换"}, true, 1},
        {"yuy2 scale fails", PixelYUY2, 0, -5, {"sws_scale YUY2->YUV420P 失败，返回值=-5"}, false, 1},
    };
    for (const auto& c : cases) {
        fake.Setup(c.FailMask, c.ScaleResult);
        Log.Clear();
        {
            TPipelineRig rig;
            rig.Frames.SetSwScaleDLLPath(FAKE_SWSCALE);
            rig.Frames.SetLayout(c.PixelFormat);
            rig.Frames.BeginStream(4, 2);
            if (c.PixelFormat == PixelYUY2)
                rig.DoFrame(4, 2, Yuy2Frame(4, 2, 100, 128, 128));
            else
                rig.DoFrame(4, 2, Rgb24Frame(4, 2, [](int, int) { return TRgb{255, 0, 0}; }));
            for (const auto& line : c.Lines)
                EXPECT_TRUE(Log.Contains(line)) << c.Name << ": " << line;
            EXPECT_EQ(c.ScaleCalls, fake.Calls()) << c.Name;
            // Only source layouts the conversion can feed are ever asked for: YUYV422, and
            // the 3-byte BGR24 and RGB24.
            EXPECT_EQ(0u, fake.Requested() & ~(Bit(1) | Bit(2) | Bit(3))) << c.Name;
            if (c.IntegerValues) {
                std::vector<uint8_t> yuv = rig.YUV();
                ASSERT_EQ(12u, yuv.size()) << c.Name;
                EXPECT_EQ(82, yuv[0]) << c.Name;
                EXPECT_EQ(91, yuv[8]) << c.Name;
            }
        }
        EXPECT_EQ(0, fake.Live()) << c.Name << ": every context freed";
    }
}

TEST_F(FramesTest, RateLimitAcrossTheTickWrap)
{
    TTestClock clock(0xFFFFFFFFull - 29, true);
    TScopedClock useClock(clock);
    Frames.SetSwScaleDLLPath("");
    Frames.SetLayout(PixelRGB24);
    Frames.PrepareOpen(15); // 66 ms
    // Every frame taken gets its YUV copy: one conversion.
    auto frame = Rgb24Frame(2, 2, [](int, int) { return TRgb{0, 0, 0}; });
    const uint32_t t0 = clock.GetTickCount();
    Rig.DoFrame(2, 2, frame);
    EXPECT_EQ(1u, Frames.Conversions()); // the first frame always passes
    clock.Advance(65);
    Rig.DoFrame(2, 2, frame);
    EXPECT_EQ(1u, Frames.Conversions()); // 65 ms: dropped
    EXPECT_EQ(t0 + 65, uint32_t(Frames.LastFrameReceivedTime()));
    clock.Advance(1);
    Rig.DoFrame(2, 2, frame);
    EXPECT_EQ(2u, Frames.Conversions()); // 66 ms after the first, past 2^32: taken
    EXPECT_LT(uint32_t(Frames.LastFrameReceivedTime()), t0);
    clock.Advance(65);
    Rig.DoFrame(2, 2, frame);
    EXPECT_EQ(2u, Frames.Conversions()); // measured from the frame taken last
    EXPECT_EQ(4, Frames.RxFrameCount());
}

TEST_F(FramesTest, ShortBufferIsDroppedWithOneLine)
{
    Frames.SetLayout(PixelRGB24);
    auto frame = Rgb24Frame(5, 3, [](int, int) { return TRgb{1, 2, 3}; });
    frame.resize(frame.size() - 1);
    Rig.DoFrame(5, 3, frame);
    Rig.DoFrame(5, 3, frame);
    EXPECT_EQ(0, Frames.RxFrameCount());
    EXPECT_TRUE(Rig.YUV().empty());
    EXPECT_EQ(1u, Log.Count("帧数据长度不足"));
    Frames.SetLayout(PixelYUY2);
    std::vector<uint8_t> yuy2(2 * 5 * 3 - 2);
    Rig.DoFrame(5, 3, yuy2);
    EXPECT_EQ(0, Frames.RxFrameCount());
}

TEST(BitmapPool, SizeRules)
{
    TBitmapPool pool;
    EXPECT_EQ(nullptr, pool.Acquire(0, 10));
    pool.SetSize(4, 2);
    TBitmap* a = pool.Acquire(4, 2);
    TBitmap* other = pool.Acquire(8, 8); // another size: made fresh
    EXPECT_EQ(8, other->Width());
    pool.Release(a);
    pool.Release(other); // not the pool's size: freed
    EXPECT_EQ(1u, pool.PooledCount());
    EXPECT_EQ(a, pool.Acquire(4, 2)); // the most recently released comes back
    pool.Release(a);
    pool.SetSize(6, 2); // a new size drops the pooled ones
    EXPECT_EQ(0u, pool.PooledCount());
    TBitmap* b = pool.Acquire(6, 2);
    pool.Clear();
    pool.Release(b); // after Clear: freed, not pooled
    EXPECT_EQ(0u, pool.PooledCount());
    EXPECT_EQ(0, pool.Width());
}

TEST_F(FramesTest, MotionThresholdsOn640x480)
{
    // Frames whose luma is the given plane (neutral chroma), through the scaler's copy.
    Frames.MotionEnabled = true;
    Frames.SetLayout(PixelYUY2);
    auto analyse = [&](int w, int h, const std::vector<uint8_t>& luma) {
        std::vector<uint8_t> f = Yuy2Frame(w, h, 0, 128, 128);
        for (size_t i = 0; i < luma.size(); ++i)
            f[2 * i] = luma[i];
        Rig.DoFrame(w, h, f);
    };
    const int w = 640, h = 480;
    Frames.BeginStream(w, h);
    Frames.ConsumeMotion();
    std::vector<uint8_t> base(size_t(w * h), 100);
    analyse(w, h, base);
    EXPECT_TRUE(Frames.ConsumeMotion()); // the first frame analysed always signals
    EXPECT_FALSE(Frames.ConsumeMotion());
    auto changeGridPoints = [&](int count, int delta) {
        std::vector<uint8_t> f = base;
        for (int i = 0; i < count; ++i) {
            int j = i / 160, k = i % 160; // grid point (j, k) is pixel (4k, 4j)
            f[size_t(j * 4 * w + k * 4)] = uint8_t(100 + delta);
        }
        return f;
    };
    struct TCase {
        int Count, Delta;
        bool Motion;
    } cases[] = {{100, 12, true}, {50, 12, false}, {19200, 11, false}, {96, 12, true}, {95, 12, false}};
    for (const auto& c : cases) {
        analyse(w, h, base); // back to the reference
        Frames.ConsumeMotion();
        analyse(w, h, changeGridPoints(c.Count, c.Delta));
        EXPECT_EQ(c.Motion, Frames.ConsumeMotion()) << c.Count << " points by " << c.Delta;
    }
    // A change of size starts over and signals.
    analyse(320, 240, std::vector<uint8_t>(320 * 240, 9));
    EXPECT_TRUE(Frames.ConsumeMotion());
}

TEST_F(FramesTest, AtMostOneBitmapInFlightWithASlowUiLoop)
{
    Frames.SetLayout(PixelRGB24);
    Frames.BeginStream(4, 2);
    std::vector<TBitmap*> got;
    Rig.OnFrame = [&](TBitmap* b) { got.push_back(b); };
    auto frame = Rgb24Frame(4, 2, [](int, int) { return TRgb{9, 9, 9}; });
    OnOtherThread([&] {
        for (int i = 0; i < 5; ++i)
            Rig.DoFrame(4, 2, frame);
    });
    EXPECT_EQ(1u, FUi.PendingCount());
    EXPECT_EQ(5, Frames.RxFrameCount());
    FUi.Pump();
    ASSERT_EQ(1u, got.size());
    TBitmap* first = got[0];
    Frames.ReleaseFrame(first);
    OnOtherThread([&] { Rig.DoFrame(4, 2, frame); });
    FUi.Pump();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(first, got[1]); // recycled, not reallocated
    Frames.ReleaseFrame(got[1]);
}

TEST_F(FramesTest, NoHandlerNoBitmap)
{
    Frames.SetLayout(PixelRGB24);
    Frames.YUVOutputEnabled = false;
    Frames.BeginStream(4, 2);
    OnOtherThread([&] { Rig.DoFrame(4, 2, Rgb24Frame(4, 2, [](int, int) { return TRgb{1, 1, 1}; })); });
    EXPECT_EQ(1, Frames.RxFrameCount());
    EXPECT_EQ(0u, FUi.PendingCount());
    EXPECT_EQ(0u, Frames.Conversions()); // no preview drawn
    // A handler from now on gets the next frame's preview.
    std::vector<TBitmap*> got;
    Rig.OnFrame = [&](TBitmap* b) { got.push_back(b); };
    OnOtherThread([&] { Rig.DoFrame(4, 2, Rgb24Frame(4, 2, [](int, int) { return TRgb{1, 1, 1}; })); });
    FUi.Pump();
    ASSERT_EQ(1u, got.size());
    Frames.ReleaseFrame(got[0]);
}

TEST_F(FramesTest, HandOverQueuedBeforeDestructionDoesNothing)
{
    int calls = 0;
    auto rig = std::make_unique<TPipelineRig>();
    rig->Frames.SetLayout(PixelRGB24);
    rig->Frames.YUVOutputEnabled = false;
    rig->OnFrame = [&](TBitmap*) { ++calls; };
    OnOtherThread([&] { rig->DoFrame(2, 2, Rgb24Frame(2, 2, [](int, int) { return TRgb{1, 1, 1}; })); });
    EXPECT_EQ(1u, FUi.PendingCount());
    // Destroyed on a worker, so the queued hand-over outlives the pipeline and its owner.
    OnOtherThread([&] { rig.reset(); });
    FUi.Pump(); // the bitmap is freed (AddressSanitizer would see a leak or a use after free)
    EXPECT_EQ(0, calls);
}

TEST_F(FramesTest, YuvFrameIsACopyWithUvSwap)
{
    Frames.SetSwScaleDLLPath("");
    Frames.SetLayout(PixelRGB24);
    std::vector<uint8_t> buf;
    TYUVFrame f;
    EXPECT_FALSE(Frames.GetYUVFrame(buf, f)); // nothing before the first frame
    Rig.DoFrame(2, 2, Rgb24Frame(2, 2, [](int, int) { return TRgb{255, 0, 0}; }));
    ASSERT_TRUE(Frames.GetYUVFrame(buf, f));
    EXPECT_EQ(2, f.Width);
    EXPECT_EQ(1, f.StrideU);
    EXPECT_EQ(82, f.Y[0]);
    EXPECT_EQ(91, f.U[0]);
    EXPECT_EQ(240, f.V[0]);
    Frames.SwapUV = true;
    ASSERT_TRUE(Frames.GetYUVFrame(buf, f));
    EXPECT_EQ(240, f.U[0]);
    EXPECT_EQ(91, f.V[0]);
}

TEST_F(FramesTest, YuvOutputOffLoadsNothingAndDetectsNoMotion)
{
    Frames.YUVOutputEnabled = false;
    Frames.MotionEnabled = true;
    Frames.SetLayout(PixelYUY2);
    Rig.DoFrame(4, 2, Yuy2Frame(4, 2, 100, 128, 128));
    Rig.DoFrame(4, 2, Yuy2Frame(4, 2, 200, 128, 128));
    EXPECT_TRUE(Rig.YUV().empty());
    EXPECT_FALSE(Frames.ConsumeMotion());
    EXPECT_FALSE(Log.Contains("swscale"));
}

// Planes (MJPEG's decoded picture, NV12, I420) read straight into the preview and the YUV
// copy: the same bytes as the YUY2 frame those planes stand for, with JPEG levels brought
// to video levels first; widths that mix the vector and the scalar code.
TEST(PlanarKernels, MatchTheYuy2FrameThePlanesStandFor)
{
    auto luma = [](int v, bool full) { return full ? 16 + ((v * 220 + 128) >> 8) : v; };
    auto chroma = [](int v, bool full) { return full ? 128 + (((v - 128) * 225 + 128) >> 8) : v; };
    struct TCase {
        const char* Name;
        int W, H;
        int Step, ShiftV;
        bool Full;
    } cases[] = {{"I420", 37, 5, 1, 1, false}, {"NV12", 48, 4, 2, 1, false}, {"JPEG 4:2:0", 64, 6, 1, 1, true},
                 {"JPEG 4:2:2", 35, 3, 1, 0, true}, {"JPEG 4:2:0 odd", 33, 3, 1, 1, true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const int cw = (c.W + 1) / 2, ch = c.ShiftV ? (c.H + 1) / 2 : c.H;
        std::vector<uint8_t> y(size_t(c.W) * c.H), uv(size_t(cw) * ch * 2);
        for (size_t i = 0; i < y.size(); ++i)
            y[i] = uint8_t(i * 37 + 11);
        for (size_t i = 0; i < uv.size(); ++i)
            uv[i] = uint8_t(i * 53 + 200);
        TPlanarPicture p;
        p.Y = y.data();
        p.StrideY = c.W;
        p.ChromaStep = c.Step;
        p.ChromaShiftV = c.ShiftV;
        p.FullRange = c.Full;
        if (c.Step == 2) {
            p.U = uv.data();
            p.V = uv.data() + 1;
            p.StrideUV = 2 * cw;
        } else {
            p.U = uv.data();
            p.V = uv.data() + size_t(cw) * ch;
            p.StrideUV = cw;
        }
        auto U = [&](int x, int row) { return p.U[size_t(row) * p.StrideUV + size_t(x) * c.Step]; };
        auto V = [&](int x, int row) { return p.V[size_t(row) * p.StrideUV + size_t(x) * c.Step]; };
        std::vector<uint8_t> yuy2(size_t(c.W) * c.H * 2 + 4);
        for (int r = 0; r < c.H; ++r)
            for (int x = 0; x < c.W; ++x) {
                uint8_t* d = yuy2.data() + size_t(r) * c.W * 2 + size_t(x) * 2;
                d[0] = uint8_t(luma(y[size_t(r) * c.W + x], c.Full));
                const int crow = r >> c.ShiftV;
                d[1] = uint8_t(chroma(x % 2 == 0 ? U(x / 2, crow) : V(x / 2, crow), c.Full));
            }
        for (bool mirror : {false, true}) {
            TBitmap want(c.W, c.H), got(c.W, c.H);
            TBitmapData wm, gm;
            ASSERT_TRUE(want.Map(wm) && got.Map(gm));
            Yuy2ToBgra(yuy2.data(), c.W, c.H, wm, mirror);
            std::vector<uint8_t> scratch;
            PlanarToBgra(p, c.W, c.H, gm, mirror, scratch);
            for (int r = 0; r < c.H; ++r)
                for (int x = 0; x < c.W; ++x) {
                    // An odd last pixel has no V of its own in YUY2; the planes have one.
                    if (c.W % 2 == 1 && x == (mirror ? 0 : c.W - 1))
                        continue;
                    ASSERT_EQ(0, std::memcmp(want.Pixel(x, r), got.Pixel(x, r), 4)) << x << "," << r << " mirror " << mirror;
                }
            want.Unmap(wm);
            got.Unmap(gm);
        }
        std::vector<uint8_t> i420(I420Size(c.W, c.H));
        PlanarToI420(p, c.W, c.H, i420.data());
        for (int r = 0; r < c.H; ++r)
            for (int x = 0; x < c.W; ++x)
                ASSERT_EQ(luma(y[size_t(r) * c.W + x], c.Full), i420[size_t(r) * c.W + x]);
        const uint8_t* u = i420.data() + size_t(c.W) * c.H;
        for (int r = 0; r < (c.H + 1) / 2; ++r)
            for (int x = 0; x < cw; ++x)
                ASSERT_EQ(chroma(U(x, c.ShiftV ? r : 2 * r), c.Full), u[size_t(r) * cw + x]) << x << "," << r;
    }
}

// The reduced MJPEG decode for the preview: the smallest of 1/2, 1/4, 1/8 whose sides (each
// rounded up) still cover the box the preview is painted into.
TEST(PreviewShift, SmallestScaleThatCoversTheBox)
{
    struct TCase {
        int W, H, BoxW, BoxH, Shift;
    } cases[] = {
        {1280, 720, 385, 216, 1}, // the overlay at pixel ratio 1: 640x360
        {1280, 720, 770, 432, 0}, // at pixel ratio 2: 640 < 770, full size
        {1920, 1080, 385, 216, 2}, {1920, 1080, 770, 432, 1}, {640, 480, 385, 216, 0},
        {1280, 720, 160, 90, 3},  // never below 1/8
        {1280, 720, 100, 10, 3},  {1281, 721, 641, 361, 1}, // sides rounded up
        {1280, 720, 641, 360, 0}, {1280, 720, 0, 0, 0},     // no box: full size
    };
    for (const TCase& c : cases)
        EXPECT_EQ(c.Shift, TFramePipeline::PreviewShift(c.W, c.H, c.BoxW, c.BoxH))
            << c.W << "x" << c.H << " in " << c.BoxW << "x" << c.BoxH;
}

TEST_F(FramesTest, MjpegPreviewIsDecodedNoLargerThanItsBox)
{
    const int w = 1280, h = 720;
    TSimPattern pattern(PixelMJPG, w, h, false);
    size_t n = 0;
    const uint8_t* p = pattern.Next(n);
    const std::vector<uint8_t> jpeg(p, p + n);
    ASSERT_TRUE(Frames.SetSource(MakeVideoFormat(PixelMJPG, w, h, 30)));
    Frames.MirrorPreview = false;
    std::vector<TBitmap*> got;
    Rig.OnFrame = [&](TBitmap* b) { got.push_back(b); };
    auto preview = [&](int boxW, int boxH, bool yuv) {
        Frames.SetPreviewSize(boxW, boxH);
        Frames.YUVOutputEnabled = yuv;
        got.clear();
        OnOtherThread([&] { Rig.DoFrame(w, h, jpeg); });
        FUi.Pump();
        return got.size() == 1 ? got[0] : nullptr;
    };
    TBitmap* full = preview(0, 0, false);
    ASSERT_TRUE(full);
    EXPECT_EQ(w, full->Width());
    struct TCase {
        int BoxW, BoxH;
        bool Yuv;
        int W, H;
    } cases[] = {{385, 216, false, 640, 360}, {770, 432, false, 1280, 720}, {385, 216, true, 1280, 720},
                 {160, 90, false, 160, 90}, {0, 0, false, 1280, 720}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.BoxW) + "x" + std::to_string(c.BoxH) + (c.Yuv ? " with the YUV output" : ""));
        TBitmap* b = preview(c.BoxW, c.BoxH, c.Yuv);
        ASSERT_TRUE(b);
        EXPECT_EQ(c.W, b->Width());
        EXPECT_EQ(c.H, b->Height());
        // The same picture: each pixel close to the mean of the full picture's block it
        // stands for.
        const int k = w / b->Width();
        double diff = 0;
        for (int y = 0; y < b->Height(); ++y)
            for (int x = 0; x < b->Width(); ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    int sum = 0;
                    for (int dy = 0; dy < k; ++dy)
                        for (int dx = 0; dx < k; ++dx)
                            sum += full->Pixel(x * k + dx, y * k + dy)[ch];
                    diff += std::abs(double(b->Pixel(x, y)[ch]) - double(sum) / (k * k));
                }
        EXPECT_LT(diff / (double(b->Width()) * b->Height() * 3), 3.0);
        Frames.ReleaseFrame(b);
    }
    Frames.ReleaseFrame(full);
}
