// A push that loses its server mid-stream, against real RTSP receivers on 127.0.0.1
// behind a relay of the test's own that resets, refuses and stalls: the encoder waits
// (2 s, then 1.5 times longer each time), connects again and the new session starts
// with a key frame and carries pictures and sound; or, with reconnecting off or a server
// that never was, the push ends as before.
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/capture/SimCapture.h"
#include "platform/encoder/FFEncoder.h"
#include "platform/encoder/FFVideoEncoder.h"
#include "tests/push/TcpProxy.h"
#include "tests/support/PushPlans.h"
#include "tests/support/PushTestUtil.h"
#include "tests/support/SimDevices.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace orvel;
using namespace orvel::test;

namespace {

const char* const KDevices = "[camera]\nname = Virtual Camera\nformat = YUY2 320x180 20\n"
                            "[microphone]\nname = Virtual Microphone\nformat = 48000 1 16\n";

// The camera push at 20 pictures a second; `codec` and `pixelFormat` replace libx264's.
TPushPlan CameraPlan(int port, int width = 320, int height = 180, const std::string& codec = "libx264",
                     const std::string& pixelFormat = "yuv420p")
{
    TFFOutputPlan out = CameraPushOutput("rtsp://127.0.0.1:" + std::to_string(port) + "/live");
    out.FrameRate = {20, 1};
    out.VideoCodec = codec;
    out.PixelFormat = pixelFormat;
    out.VideoOptions = {{"bf", "0"}, {"g", "40"}};
    if (codec == "libx264")
        out.VideoOptions.insert({{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"crf", "30"}});
    out.FormatOptions.clear();
    return DevicePlan("Virtual Camera", "Virtual Microphone", width, height, {20, 1}, out);
}

// The flags of the first video packet a file holds ("K__" for a key frame).
std::string FirstVideoFlags(const std::string& file)
{
    return ShellOutput("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 '" + file +
                  "' 2>/dev/null | head -n 1");
}

class Reconnect : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));
        Encoder.Settings.ReconnectSeconds = 60;
        Encoder.OnProgress = [this](const TProgressInfo& p) { LastProgress = p; };
        Encoder.OnTerminate = [this](const TTerminateInfo& t) {
            ++Terminates;
            LastTerminate = t;
        };
        Encoder.OnReconnect = [this](const TReconnectInfo& r) { Events.push_back(r); };
    }
    void TearDown() override { Encoder.Stop(true); }

    bool PumpUntil(const std::function<bool()>& done, int ms) { return Ui.PumpUntil(done, ms); }
    // Waits until the push has sent this many more pictures.
    bool Pictures(int more, int ms = 20000)
    {
        const int64_t target = LastProgress.FrameNumber + more;
        return PumpUntil([&] { return LastProgress.FrameNumber >= target; }, ms);
    }
    bool ConnectedAgain(int ms)
    {
        return PumpUntil([&] { return !Events.empty() && Events.back().Connected; }, ms);
    }
    // The attempts announced, each with the wait it first showed.
    std::vector<std::pair<int, int>> Waits() const
    {
        std::vector<std::pair<int, int>> w;
        for (const auto& e : Events)
            if (!e.Connected && (w.empty() || w.back().first != e.Attempt))
                w.emplace_back(e.Attempt, e.SecondsLeft);
        return w;
    }
    // Stops the push and checks what the receiver of the new session recorded.
    void ExpectNewSessionWithKeyFrame(TRtspReceiver& rx)
    {
        Encoder.Stop(true);
        EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
        ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();
        const auto probe = Probe(rx.File());
        const auto* video = StreamOf(probe, "video");
        const auto* audio = StreamOf(probe, "audio");
        ASSERT_TRUE(video && audio) << probe.dump();
        EXPECT_GE(std::stoi(video->value("nb_read_packets", "0")), 20);
        EXPECT_GE(std::stoi(audio->value("nb_read_packets", "0")), 50);
        EXPECT_EQ('K', FirstVideoFlags(rx.File())[0]) << "the new session must start with a key frame";
        // Sound and pictures stay together: both start within a few frames of each other.
        const auto v = PacketTimes(rx.File(), "v:0");
        const auto a = PacketTimes(rx.File(), "a:0");
        ASSERT_FALSE(v.empty() || a.empty());
        EXPECT_NEAR(*std::min_element(v.begin(), v.end()), *std::min_element(a.begin(), a.end()), 0.3);
    }

    TManualDispatcher Ui;
    TScopedUiDispatcher UiGuard{Ui};
    TScopedCaptureBackend Devices{test::SimDevices(KDevices)};
    TTempDir Dir1, Dir2;
    TFFEncoder Encoder;
    TProgressInfo LastProgress;
    TTerminateInfo LastTerminate;
    int Terminates = 0;
    std::vector<TReconnectInfo> Events;
};

} // namespace

TEST_F(Reconnect, AfterAResetThePushGoesOnInANewSessionStartingWithAKeyFrame)
{
    TRtspReceiver first(Dir1.Path().string()), second(Dir2.Path().string());
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());
    TTcpProxy proxy(first.Port());
    ASSERT_GT(proxy.Port(), 0);
    TDebugCapture log;
    ASSERT_EQ(Encoder.AddTask(CameraPlan(proxy.Port())), 0) << Encoder.LastError();
    Encoder.Start(1);
    ASSERT_TRUE(Pictures(20));
    // The network drops the connection; the server is back at once (the second one).
    proxy.SetTarget(second.Port());
    proxy.Reset();
    ASSERT_TRUE(ConnectedAgain(20000)) << "no new session";
    EXPECT_EQ(0, Terminates);
    ASSERT_FALSE(Events.empty());
    EXPECT_EQ((std::pair<int, int>{1, 2}), Waits().front()) << "the first attempt after 2 s";
    EXPECT_FALSE(Events.front().Reason.empty());
    EXPECT_EQ(1u, log.Count("reconnect attempt 1: connected"));
    ASSERT_TRUE(Pictures(40));
    ExpectNewSessionWithKeyFrame(second);
}

TEST_F(Reconnect, AfterAFallBackTheNextSessionAnnouncesAndCarriesTheNewEncoder)
{
    // h264_qsv (a stand-in: libx264 at its defaults, High profile) breaks on its 30th
    // picture; libx264 (ultrafast: Constrained Baseline) takes over. Then the network
    // drops the connection: the new session must announce the encoder that sends now.
    SetFFEncoderStandIn("h264_qsv", [](int64_t picture) { return picture == 30 ? AVERROR(EIO) : 0; });
    struct TRemove {
        ~TRemove() { SetFFEncoderStandIn("h264_qsv", {}); }
    } remove;
    TRtspReceiver first(Dir1.Path().string()), second(Dir2.Path().string());
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());
    TTcpProxy proxy(first.Port());
    TDebugCapture log;
    ASSERT_EQ(Encoder.AddTask(CameraPlan(proxy.Port(), 320, 180, "h264_qsv", "nv12")), 0)
        << Encoder.LastError();
    EXPECT_EQ("h264_qsv", Encoder.LastVideoEncoder());
    Encoder.Start(1);
    ASSERT_TRUE(PumpUntil([&] { return LastProgress.VideoEncoder == "libx264" && LastProgress.FrameNumber >= 50; },
                          20000))
        << LastProgress.VideoEncoder << " " << LastProgress.FrameNumber;
    EXPECT_EQ(1u, log.Count("h264_qsv failed mid-push"));
    proxy.SetTarget(second.Port());
    proxy.Reset();
    ASSERT_TRUE(ConnectedAgain(20000)) << "no new session";
    ASSERT_TRUE(Pictures(40));
    ExpectNewSessionWithKeyFrame(second);
    const std::string file = second.File();
    EXPECT_EQ("Constrained Baseline\n", ShellOutput("ffprobe -v error -select_streams v:0 -show_entries stream=profile -of "
                                               "csv=p=0 '" + file + "'"))
        << "the new session announced another encoder than the one that sends";
    // Every picture of it decodes.
    EXPECT_EQ("", ShellOutput("ffmpeg -nostdin -v error -i '" + file + "' -map 0:v:0 -f null - 2>&1"));
    const std::string decoded = ShellOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                       "stream=nb_read_frames -of csv=p=0 '" + file + "'");
    EXPECT_GE(std::atoi(decoded.c_str()), 20) << decoded;
    // The first session announced h264_qsv; its replacement's pictures decode there too
    // (their parameter sets come with each key frame).
    ASSERT_EQ(first.WaitExit(15000), 0) << first.Log();
    EXPECT_EQ("", ShellOutput("ffmpeg -nostdin -v error -i '" + first.File() + "' -map 0:v:0 -f null - 2>&1"));
}

TEST_F(Reconnect, WaitsGrowWhileTheServerIsAwayAndRetryNowSkipsTheWait)
{
    TRtspReceiver first(Dir1.Path().string()), second(Dir2.Path().string());
    ASSERT_TRUE(first.Start());
    TTcpProxy proxy(first.Port());
    TDebugCapture log;
    ASSERT_EQ(Encoder.AddTask(CameraPlan(proxy.Port())), 0) << Encoder.LastError();
    Encoder.Start(1);
    ASSERT_TRUE(Pictures(10));
    // The server restarts: gone (connections refused), then back on another port.
    proxy.SetRefusing(true);
    proxy.Reset();
    ASSERT_TRUE(PumpUntil([&] { return Waits().size() >= 3; }, 30000));
    const auto waits = Waits();
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 2}, {2, 3}, {3, 5}}), waits) << "2 s, 3 s, 4.5 s";
    EXPECT_EQ(1u, log.Count("reconnect attempt 1 failed"));
    EXPECT_EQ(1u, log.Count("reconnect attempt 2 failed"));
    EXPECT_EQ(0, Terminates);
    // The preview stays live while it waits... and "Retry now" does not wait the 4.5 s.
    ASSERT_TRUE(second.Start());
    proxy.SetTarget(second.Port());
    proxy.SetRefusing(false);
    const auto asked = std::chrono::steady_clock::now();
    Encoder.RetryNow();
    ASSERT_TRUE(ConnectedAgain(20000));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(4000));
    EXPECT_EQ(1u, log.Count("reconnect attempt 3: connected"));
    ASSERT_TRUE(Pictures(40));
    ExpectNewSessionWithKeyFrame(second);
}

TEST_F(Reconnect, PreviewStaysLiveAndAStopDuringTheWaitEndsAtOnce)
{
    TRtspReceiver first(Dir1.Path().string());
    ASSERT_TRUE(first.Start());
    TTcpProxy proxy(first.Port());
    int previews = 0;
    Encoder.OnPreviewBitmap = [&](const TPreviewInfo&) { ++previews; };
    ASSERT_EQ(Encoder.AddTask(CameraPlan(proxy.Port())), 0) << Encoder.LastError();
    Encoder.Start(1);
    ASSERT_TRUE(Pictures(10));
    proxy.SetRefusing(true);
    proxy.Reset();
    ASSERT_TRUE(PumpUntil([&] { return !Events.empty(); }, 20000));
    const int before = previews;
    ASSERT_TRUE(PumpUntil([&] { return previews >= before + 5; }, 10000)) << "the capture stopped with the server";
    const auto t0 = std::chrono::steady_clock::now();
    Encoder.Stop(true);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)); // only catches waiting out the wait
    EXPECT_EQ(1, Terminates);
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
}

TEST_F(Reconnect, WithoutReconnectingOrWithoutAServerAtTheStartTheErrorEndsThePush)
{
    struct TCase {
        const char* Name;
        int Seconds;
        bool RefuseFromTheStart;
        const char* Message;
    } const cases[] = {
        {"reconnecting off: a reset ends the push", 0, false, "Error sending the stream"},
        {"no server when the push starts: fails at once", 60, true, "Could not connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        TRtspReceiver rx(dir.Path().string());
        ASSERT_TRUE(rx.Start());
        TTcpProxy proxy(rx.Port());
        proxy.SetRefusing(c.RefuseFromTheStart);
        Encoder.Settings.ReconnectSeconds = c.Seconds;
        Terminates = 0;
        Events.clear();
        LastProgress = {};
        ASSERT_EQ(Encoder.AddTask(CameraPlan(proxy.Port())), 0) << Encoder.LastError();
        Encoder.Start(1);
        if (!c.RefuseFromTheStart) {
            ASSERT_TRUE(Pictures(10));
            proxy.Reset();
        }
        ASSERT_TRUE(PumpUntil([&] { return Terminates > 0; }, 20000));
        EXPECT_TRUE(LastTerminate.Exception);
        EXPECT_NE(std::string::npos, LastTerminate.ExceptionMsg.find(c.Message)) << LastTerminate.ExceptionMsg;
        EXPECT_TRUE(Events.empty());
        Encoder.Stop(true);
        Encoder.ClearTasks();
    }
}

TEST_F(Reconnect, AStalledServerCountsAsLostAfterTheWriteTimeout)
{
    TRtspReceiver first(Dir1.Path().string()), second(Dir2.Path().string());
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());
    TTcpProxy proxy(first.Port());
    Encoder.Settings.WriteTimeout = 1500;
    // A big picture, so the loopback buffers fill soon.
    ASSERT_EQ(Encoder.AddTask(CameraPlan(proxy.Port(), 1280, 720)), 0) << Encoder.LastError();
    Encoder.Start(1);
    ASSERT_TRUE(Pictures(10));
    proxy.SetTarget(second.Port());
    proxy.SetStalled(true);
    ASSERT_TRUE(PumpUntil([&] { return !Events.empty(); }, 60000)) << "the stall was never noticed";
    EXPECT_NE(std::string::npos, Events.front().Reason.find("took nothing")) << Events.front().Reason;
    proxy.SetStalled(false);
    proxy.Reset();
    ASSERT_TRUE(ConnectedAgain(20000));
    ASSERT_TRUE(Pictures(40));
    ExpectNewSessionWithKeyFrame(second);
}

TEST_F(Reconnect, ALinkSlowerThanTheStreamLeavesPicturesOutAndKeepsTheSoundWhole)
{
    TRtspReceiver rx(Dir1.Path().string());
    ASSERT_TRUE(rx.Start());
    TTcpProxy proxy(rx.Port());
    // About a third of what this stream needs: without leaving pictures out it would fall
    // further behind with every second.
    proxy.SetRateLimit(400);
    TDebugCapture log;
    ASSERT_EQ(Encoder.AddTask(CameraPlan(proxy.Port(), 640, 360)), 0) << Encoder.LastError();
    Encoder.Start(1);
    ASSERT_TRUE(PumpUntil([&] { return LastProgress.DroppedFrames > 20 && LastProgress.CurrentDuration > 8000000; },
                          60000))
        << LastProgress.DroppedFrames << " " << LastProgress.CurrentDuration;
    EXPECT_GT(LastProgress.BitrateKbps, 0);
    EXPECT_LT(LastProgress.BitrateKbps, 1000);
    EXPECT_EQ(1u, log.Count("leaving pictures out")) << "once, when it first began";
    const double pushed = LastProgress.CurrentDuration / 1e6;
    // The link opens up for the closing handshake only.
    proxy.SetRateLimit(0);
    Encoder.Stop(true);
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
    ASSERT_EQ(rx.WaitExit(30000), 0) << rx.Log();
    // Sound in one piece (Opus blocks of 20 ms, a few may be late), the pictures not far
    // behind what was sent.
    auto a = PacketTimes(rx.File(), "a:0");
    auto v = PacketTimes(rx.File(), "v:0");
    ASSERT_GT(a.size(), 100u);
    ASSERT_GT(v.size(), 10u);
    std::sort(a.begin(), a.end());
    std::sort(v.begin(), v.end());
    double gap = 0;
    for (size_t i = 1; i < a.size(); ++i)
        gap = std::max(gap, a[i] - a[i - 1]);
    EXPECT_LT(gap, 0.1) << "a hole in the sound";
    EXPECT_GT(v.back() - v.front(), pushed - 3.0) << "the pictures fell behind";
}
