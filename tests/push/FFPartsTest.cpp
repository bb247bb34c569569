// The push task's parts on their own: the time line (on a clock of the test's), the
// frame queue between readers and worker, and the VAAPI step of the encoder chain
// through its device seam (no graphics device here).
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/encoder/FFEncoder.h"
#include "platform/encoder/FFFrameQueue.h"
#include "platform/encoder/FFReconnect.h"
#include "platform/encoder/FFTaskParts.h"
#include "platform/encoder/FFTimeLine.h"
#include "platform/encoder/FFVideoEncoder.h"
#include "platform/encoder/ScreenCast.h"
#include "tests/support/PushPlans.h"
#include "tests/support/PushTestUtil.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace orvel;
using namespace orvel::test;

namespace {

AVFrame* Picture(int bytes)
{
    AVFrame* f = av_frame_alloc();
    f->buf[0] = av_buffer_alloc(static_cast<size_t>(bytes));
    return f;
}

} // namespace

TEST(FFTimeLine, MapsCaptureTimesLessThePauses)
{
    // Events on the test's clock (ms), in order: 's' start, 'p' pause, 'r' resume, and
    // 'm' a capture read now with what it maps to (-1: not part of the stream).
    struct TEvent {
        char What;
        int64_t Ms;
        int64_t Mapped = 0;
    };
    struct TCase {
        const char* Name;
        std::vector<TEvent> Events;
    } const cases[] = {
        {"plain", {{'s', 1000}, {'m', 1000, 0}, {'m', 1500, 500}, {'m', 999, -1}}},
        {"a pause is cut out",
         {{'s', 1000}, {'m', 1500, 500}, {'p', 2000}, {'m', 2500, -1}, {'r', 3000}, {'m', 3000, 1000}, {'m', 3500, 1500}}},
        {"captured before the resume, read after it", {{'s', 0}, {'p', 100}, {'r', 200}, {'m', 150, -1}, {'m', 50, -1}}},
        {"paused now: later captures are left out", {{'s', 1000}, {'p', 2000}, {'m', 1999, 999}, {'m', 5000, -1}}},
        {"paused before the start counts from the start",
         {{'p', 500}, {'s', 1000}, {'m', 1200, -1}, {'r', 1400}, {'m', 1400, 0}, {'m', 2400, 1000}}},
        {"two pauses add up",
         {{'s', 0}, {'m', 50, 50}, {'p', 100}, {'r', 200}, {'m', 250, 150}, {'p', 300}, {'r', 600}, {'m', 700, 300}}},
        {"a second pause or resume changes nothing",
         {{'s', 0}, {'p', 100}, {'p', 150}, {'r', 200}, {'m', 200, 100}, {'r', 400}, {'m', 500, 400}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TFFTimeLine t;
        for (const TEvent& e : c.Events) {
            const int64_t us = e.Ms * 1000;
            if (e.What == 's')
                t.Start(us);
            else if (e.What == 'p')
                t.Pause(us);
            else if (e.What == 'r')
                t.Resume(us);
            else {
                int64_t mapped = -2;
                const bool ok = t.Map(us, mapped);
                EXPECT_EQ(e.Mapped >= 0, ok) << e.Ms;
                if (ok) {
                    EXPECT_EQ(e.Mapped * 1000, mapped) << e.Ms;
                }
            }
        }
    }
}

TEST(FFReconnectSchedule, WaitsGrowByHalfUpToTheirCapWithinTheBudget)
{
    constexpr int64_t KS = 1000000;
    // Each attempt fails at once: waits of 2, 3, 4.5, ... s, at most 30 s; a budget of
    // 120 s from the loss takes 8 attempts (the 9th would start 124.4 s after it).
    TFFReconnectSchedule s(120);
    ASSERT_TRUE(s.Enabled());
    ASSERT_TRUE(s.Lost(10 * KS));
    std::vector<int64_t> waits;
    int64_t now = 10 * KS;
    do {
        waits.push_back(s.DueUs() - now);
        EXPECT_EQ(static_cast<int>(waits.size()), s.Attempt());
        now = s.DueUs();
    } while (s.Failed(now));
    EXPECT_EQ((std::vector<int64_t>{2000000, 3000000, 4500000, 6750000, 10125000, 15187500, 22781250, 30000000}),
              waits);
    EXPECT_FALSE(s.Waiting()) << "out of budget";

    // Connected again: the next loss starts from 2 s; "Retry now" makes the attempt due,
    // and the seconds shown round up.
    ASSERT_TRUE(s.Lost(now));
    EXPECT_EQ(2, s.SecondsLeft(now));
    EXPECT_EQ(2, s.SecondsLeft(now + 1));
    EXPECT_EQ(1, s.SecondsLeft(now + KS));
    ASSERT_TRUE(s.Failed(now + 2 * KS));
    EXPECT_EQ(3, s.SecondsLeft(now + 2 * KS));
    s.RetryNow(now + 2 * KS + 5);
    EXPECT_EQ(now + 2 * KS + 5, s.DueUs());
    s.Connected();
    EXPECT_FALSE(s.Waiting());
    ASSERT_TRUE(s.Lost(now + 100 * KS));
    EXPECT_EQ(1, s.Attempt());
    EXPECT_EQ(now + 102 * KS, s.DueUs());

    // Off: a loss is not retried.
    TFFReconnectSchedule off(0);
    EXPECT_FALSE(off.Enabled());
    EXPECT_FALSE(off.Lost(0));
    EXPECT_FALSE(off.Waiting());
}

TEST(FFFrameQueue, EachSourceHasItsOwnLimitsAndItsDropsAreCounted)
{
    TFFFrameQueue q;
    const int camera = q.AddSource(2, 1 << 20);
    const int mic = q.AddSource(8, 1000);
    EXPECT_TRUE(q.Push(camera, Picture(100), true, 1));
    EXPECT_TRUE(q.Push(camera, Picture(100), true, 2));
    EXPECT_TRUE(q.Full(camera));
    EXPECT_FALSE(q.Push(camera, Picture(100), true, 3)) << "past the count limit";
    // A full camera holds no one else up.
    EXPECT_FALSE(q.Full(mic));
    EXPECT_TRUE(q.Push(mic, Picture(600), false, 4));
    EXPECT_TRUE(q.Push(mic, Picture(600), false, 5)) << "under the byte limit before it";
    EXPECT_TRUE(q.Full(mic)) << "bytes";
    EXPECT_FALSE(q.Push(mic, Picture(10), false, 6));
    // What a reader checked before decoding goes in over the limit.
    EXPECT_TRUE(q.Push(mic, Picture(10), false, 7, true));
    q.CountDropped(camera);
    EXPECT_EQ(2, q.Dropped(camera));
    EXPECT_EQ(1, q.Dropped(mic));

    // In the order pushed; popping makes room again.
    std::vector<int64_t> order;
    TFFQueueItem item;
    while (q.Pop(item, 0)) {
        order.push_back(item.CaptureUs);
        av_frame_free(&item.Frame);
    }
    EXPECT_EQ((std::vector<int64_t>{1, 2, 4, 5, 7}), order);
    EXPECT_FALSE(q.Full(camera));
    EXPECT_FALSE(q.Full(mic));

    // The end of a source always goes in; after Close nothing else does.
    q.Close();
    EXPECT_FALSE(q.Push(camera, Picture(100), true, 8));
    EXPECT_EQ(2, q.Dropped(camera)) << "the end of a push loses nothing to a slow worker";
    q.PushEnd(camera, AVERROR(EIO), "gone");
    ASSERT_TRUE(q.Pop(item, 0));
    EXPECT_EQ(nullptr, item.Frame);
    EXPECT_EQ("gone", item.Message);
    // Reopened: empty and taking frames again; frames left in it are freed with it.
    q.Reopen();
    EXPECT_TRUE(q.Push(camera, Picture(100), true, 9));
}

TEST(FFFrameQueue, CloseEndsTheReadersWaitsAndWakeTheWorkers)
{
    TFFFrameQueue q;
    const int src = q.AddSource(8, 1 << 20);
    // A reader pacing itself far into the future, and a worker waiting for items.
    std::atomic<int> readerResult{-1};
    std::thread reader([&] { readerResult = q.WaitUntil(FFNowUs() + 60'000'000) ? 1 : 0; });
    std::atomic<bool> popped{false};
    std::thread worker([&] {
        TFFQueueItem item;
        popped = q.Pop(item, 60'000);
    });
    q.Wake();
    worker.join();
    EXPECT_FALSE(popped) << "woken with nothing to take";
    q.Close();
    reader.join();
    EXPECT_EQ(0, readerResult.load()) << "a closed queue ends the wait with false";
    EXPECT_FALSE(q.WaitUntil(FFNowUs() + 60'000'000));

    // Readers and a worker at once: every item arrives once, in each source's order.
    q.Reopen();
    const int other = q.AddSource(1000, 1 << 30);
    constexpr int KEach = 500;
    std::vector<std::thread> readers;
    for (int s : {src, other})
        readers.emplace_back([&q, s] {
            for (int i = 0; i < KEach; ++i)
                while (!q.Push(s, Picture(16), true, i))
                    std::this_thread::yield();
        });
    std::vector<int64_t> last{-1, -1};
    int got = 0;
    while (got < 2 * KEach) {
        TFFQueueItem item;
        if (!q.Pop(item, 1000))
            break;
        EXPECT_EQ(last[item.Source] + 1, item.CaptureUs);
        last[item.Source] = item.CaptureUs;
        av_frame_free(&item.Frame);
        ++got;
    }
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(2 * KEach, got);
}

namespace {

// The graphics device stand-in: a render node, and a device that refuses (as one
// without its media driver does), after noting the size it was asked for.
class TRefusingVaapi final : public IFFVaapiDevices {
public:
    std::string RenderNode() override { return "/dev/dri/renderD128"; }
    int CreateFrames(const std::string& node, int width, int height, AVBufferRef**, AVBufferRef**) override
    {
        Node = node;
        Width = width;
        Height = height;
        ++Calls;
        return AVERROR(ENODEV);
    }
    std::string Node;
    int Width = 0, Height = 0, Calls = 0;
};

struct TScopedVaapi {
    explicit TScopedVaapi(IFFVaapiDevices* d) : Previous(SetFFVaapiDevices(d)) {}
    ~TScopedVaapi() { SetFFVaapiDevices(Previous); }
    IFFVaapiDevices* Previous;
};

// A Wayland screen that stands still in one colour: it has a size, but no demuxer.
class TStillScreen final : public IScreenSource {
public:
    TStillScreen() : FBits(size_t(KW) * KH * 4, 0x80) {}
    int Width() const override { return KW; }
    int Height() const override { return KH; }
    int Wait(int timeoutMs, std::string&) override
    {
        if (!FGiven)
            return FGiven = FHeld = true, 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return 0;
    }
    bool Take(const std::function<void(const TScreenPicture&)>& use) override
    {
        if (!FHeld)
            return false;
        FHeld = false;
        use({FBits.data(), KW * 4, KW, KH, AV_PIX_FMT_BGR0});
        return true;
    }
    static constexpr int KW = 352, KH = 198;

private:
    std::vector<uint8_t> FBits;
    bool FGiven = false, FHeld = false;
};

} // namespace

TEST(FFVideoEncoderChain, VaapiStepTakesTheSourcesSizeAndFallsBackToLibx264)
{
    ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));
    // The Intel desk on Wayland: the line's h264_qsv cannot open, VAAPI is tried on the
    // render node with the screen's size (the screen has no demuxer to ask), refuses,
    // and libx264 takes the push. Then the same over a test picture.
    struct TCase {
        const char* Name;
        bool Wayland;
        int Width, Height;
    } const cases[] = {
        {"Wayland screen", true, TStillScreen::KW, TStillScreen::KH},
        {"test picture", false, 320, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScopedEnv session("XDG_SESSION_TYPE", c.Wayland ? "wayland" : "x11");
        SetScreenOpener([](const TScreenCastOptions&, std::string&) -> std::unique_ptr<IScreenSource> {
            return std::make_unique<TStillScreen>();
        });
        TRefusingVaapi vaapi;
        TScopedVaapi useVaapi(&vaapi);
        TManualDispatcher ui;
        TScopedUiDispatcher useUi(ui);
        TDebugCapture log;
        TFFEncoder encoder;
        encoder.Settings.GpuVendor = "INTEL";
        int progresses = 0;
        TProgressInfo last;
        encoder.OnProgress = [&](const TProgressInfo& p) {
            ++progresses;
            last = p;
        };
        TFFOutputPlan out = NullOutput("h264_qsv", "nv12");
        out.VideoOptions = {{"bf", "0"}, {"g", "10"}};
        ASSERT_GE(encoder.AddTask(c.Wayland ? WaylandScreenPlan(out) : TestPicturePlan(320, 240, 20, out)), 0)
            << encoder.LastError();
        // The Wayland screen (and so its encoder) is opened on the worker, once started.
        EXPECT_EQ(c.Wayland ? "" : "libx264", encoder.LastVideoEncoder());
        // The push runs on libx264.
        encoder.Start(1);
        EXPECT_TRUE(ui.PumpUntil([&] { return progresses >= 2 && last.FrameNumber > 5; }, 20000));
        encoder.Stop(true);
        EXPECT_EQ("libx264", last.VideoEncoder);
        EXPECT_EQ(1, vaapi.Calls);
        EXPECT_EQ("/dev/dri/renderD128", vaapi.Node);
        EXPECT_EQ(c.Width, vaapi.Width);
        EXPECT_EQ(c.Height, vaapi.Height);
        EXPECT_EQ(1u, log.Count("renderD128: No such device; trying libx264")) << log.Lines().back();
        SetScreenOpener({});
    }
}

TEST(FFVideoEncoderChain, HardwareEncoderFailingEarlyInThePushHandsOverToLibx264)
{
    ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));
    // h264_qsv opens (a stand-in) and then breaks, as a broken driver does: it fails its
    // third picture, or it takes every picture and gives no packet back.
    struct TCase {
        const char* Name;
        int (*StandIn)(int64_t picture);
        const char* Why;
        int SeenMin, SeenMax; // pictures the stand-in saw before it was left
    } const cases[] = {
        {"fails its third picture", [](int64_t picture) { return picture == 3 ? AVERROR(EIO) : 0; },
         "Error encoding with h264_qsv: Input/output error", 3, 3},
        // 20 pictures a second: 2 s without a packet is some 40 pictures (a hundred at most
        // count as early in the push).
        {"swallows every picture", [](int64_t) { return 1; }, "no packet within 2 s", 30, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::atomic<int> seen{0};
        SetFFEncoderStandIn("h264_qsv", [&, standIn = c.StandIn](int64_t picture) {
            seen = static_cast<int>(picture);
            return standIn(picture);
        });
        struct TRemove {
            ~TRemove() { SetFFEncoderStandIn("h264_qsv", {}); }
        } remove;
        TTempDir dir;
        TRtspReceiver rx(dir.Path().string());
        ASSERT_TRUE(rx.Start());
        TManualDispatcher ui;
        TScopedUiDispatcher useUi(ui);
        TDebugCapture log;
        TFFEncoder encoder;
        TProgressInfo last;
        TTerminateInfo ended;
        int terminates = 0;
        encoder.OnProgress = [&](const TProgressInfo& p) { last = p; };
        encoder.OnTerminate = [&](const TTerminateInfo& t) {
            ended = t;
            ++terminates;
        };
        TFFOutputPlan out = ScreenPushOutput(rx.Url(), "h264_qsv");
        out.VideoOptions = {{"bf", "0"}, {"g", "10"}};
        out.AudioCodec.clear();
        out.AudioOptions.clear();
        out.FormatOptions.clear();
        ASSERT_GE(encoder.AddTask(TestPicturePlan(320, 240, 20, out)), 0)
            << encoder.LastError();
        EXPECT_EQ("h264_qsv", encoder.LastVideoEncoder());
        encoder.Start(1);
        ASSERT_TRUE(ui.PumpUntil([&] { return last.VideoEncoder == "libx264" && last.FrameNumber > 80; }, 30000))
            << last.VideoEncoder << " " << last.FrameNumber;
        EXPECT_EQ(0, terminates) << ended.ExceptionMsg;
        const int atHandOver = seen;
        EXPECT_GE(atHandOver, c.SeenMin);
        EXPECT_LE(atHandOver, c.SeenMax);
        ASSERT_TRUE(ui.PumpUntil([&] { return last.FrameNumber > 100; }, 30000)) << last.FrameNumber;
        EXPECT_EQ(atHandOver, seen.load()) << "the stand-in is left after its failure";
        EXPECT_EQ(1u, log.Count(std::string("h264_qsv failed mid-push (") + c.Why + "); going on with libx264"))
            << (log.Lines().empty() ? std::string() : log.Lines().back());
        encoder.Stop(true);
        EXPECT_FALSE(ended.Exception) << ended.ExceptionMsg;
        ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();
        // The stream went on well past the failure (the receiver may miss the first pictures).
        const auto probe = Probe(rx.File());
        const auto* video = StreamOf(probe, "video");
        ASSERT_TRUE(video) << probe.dump();
        EXPECT_GE(std::stoi(video->value("nb_read_packets", "0")), 30);
        EXPECT_EQ(320, video->value("width", 0));
    }
}
