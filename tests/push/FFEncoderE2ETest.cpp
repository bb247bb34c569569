// The encoder component against a real RTSP receiver on 127.0.0.1.
#include "core/push/PushJob.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Paths.h"
#include "platform/base/Dispatcher.h"
#include "platform/capture/SimCapture.h"
#include "platform/encoder/FFEncoder.h"
#include "tests/push/CameraPushRequest.h"
#include "tests/support/PushPlans.h"
#include "tests/support/PushTestUtil.h"
#include "tests/support/SimDevices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <thread>

using namespace orvel;
using namespace orvel::test;

namespace {

const char* const KDevices = "[camera]\nname = Virtual Camera\nformat = YUY2 640x360 30\n"
                            "[microphone]\nname = Virtual Microphone\nformat = 48000 1 16\n";

class FFEncoderE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));
        Encoder.OnPreviewBitmap = [this](const TPreviewInfo& p) {
            ++Previews;
            OffUiThread += std::this_thread::get_id() != UiThread;
            if (p.Bitmap) {
                PreviewWidth = p.Bitmap->Width;
                PreviewHeight = p.Bitmap->Height;
                // The picture must be readable for the whole handler.
                volatile uint8_t last = p.Bitmap->Bits[size_t(p.Bitmap->Stride) * p.Bitmap->Height - 1];
                (void)last;
            }
        };
        Encoder.OnProgress = [this](const TProgressInfo& p) {
            ++Progresses;
            OffUiThread += std::this_thread::get_id() != UiThread;
            LastProgress = p;
        };
        Encoder.OnTerminate = [this](const TTerminateInfo& t) {
            ++Terminates;
            OffUiThread += std::this_thread::get_id() != UiThread;
            LastTerminate = t;
        };
    }

    void TearDown() override { Encoder.Stop(true); }

    // Lets the UI thread run the encoder's events for a while.
    void RunFor(int ms)
    {
        Ui.PumpUntil([] { return false; }, ms);
    }

    TPushPlan ScreenPlan(const std::string& url, bool microphone = true)
    {
        return X11ScreenPlan(microphone ? "Virtual Microphone" : "", ScreenPushOutput(url, "libx264"));
    }

    TPushPlan CameraPlan(const std::string& url, int width = 640, int height = 360)
    {
        return DevicePlan("Virtual Camera", "Virtual Microphone", width, height, {30, 1}, CameraPushOutput(url));
    }

    TManualDispatcher Ui;
    TScopedUiDispatcher UiGuard{Ui};
    TScopedCaptureBackend Devices{test::SimDevices(KDevices)};
    TTempDir Dir;
    TFFEncoder Encoder;
    const std::thread::id UiThread = std::this_thread::get_id();
    int OffUiThread = 0; // events that ran anywhere but on the UI thread
    int Previews = 0, Progresses = 0, Terminates = 0;
    int PreviewWidth = 0, PreviewHeight = 0;
    TProgressInfo LastProgress;
    TTerminateInfo LastTerminate;

    // Waits for the receiver to end by itself and reads what it recorded (into Received,
    // Video and Audio): an H.264 video and an Opus audio stream, or the test fails.
    void ReadH264WithOpus(TRtspReceiver& rx)
    {
        ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();
        Received = Probe(rx.File());
        Video = StreamOf(Received, "video");
        Audio = StreamOf(Received, "audio");
        ASSERT_TRUE(Video && Audio) << Received.dump();
        EXPECT_EQ((*Video)["codec_name"], "h264");
        EXPECT_EQ((*Audio)["codec_name"], "opus");
    }

    nlohmann::json Received;
    const nlohmann::json* Video = nullptr;
    const nlohmann::json* Audio = nullptr;
};

int Packets(const nlohmann::json& s) { return std::stoi(s.value("nb_read_packets", "0")); }

// Every picture sits on the output rate's time grid (a starved machine may drop
// pictures, never move them off the grid). The file keeps milliseconds; the receiver
// shifts the first pictures once when the sender's first clock report arrives.
void ExpectOnRateGrid(const std::string& file, double fps)
{
    auto t = PacketTimes(file, "v:0");
    std::sort(t.begin(), t.end());
    ASSERT_GE(t.size(), 10u);
    for (size_t i = 6; i < t.size(); ++i) {
        const double frames = (t[i] - t[i - 1]) * fps;
        EXPECT_NEAR(frames, std::round(frames), 0.0015 * fps * 2) << "at " << t[i];
        EXPECT_GE(std::round(frames), 1.0) << "at " << t[i];
    }
}

} // namespace

TEST_F(FFEncoderE2E, ScreenPushWithMicrophoneArrivesAsH264AndOpus)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no X display (DISPLAY is not set): the screen push needs one";
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    ASSERT_EQ(Encoder.AddTask(ScreenPlan(rx.Url())), 0) << Encoder.LastError();
    Encoder.Start(1);
    EXPECT_TRUE(Encoder.Working());
    RunFor(3000);
    Encoder.Stop(true);
    EXPECT_FALSE(Encoder.Working());
    EXPECT_EQ(Terminates, 1);
    EXPECT_TRUE(LastTerminate.Finished);
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
    ASSERT_NO_FATAL_FAILURE(ReadH264WithOpus(rx));
    EXPECT_EQ((*Audio)["sample_rate"], "48000");
    // The whole screen at its own size; the preview shows the same picture.
    EXPECT_EQ((*Video)["width"], PreviewWidth);
    EXPECT_EQ((*Video)["height"], PreviewHeight);
    EXPECT_GT(PreviewWidth, 0);
    // About 3 s at 20 fps; a loaded machine may lose pictures, never gain any.
    ExpectOnRateGrid(rx.File(), 20);
    EXPECT_LE(Packets(*Video), 75);
    EXPECT_GE(Packets(*Audio), 80); // 20 ms Opus packets
    // Every 100 ms and every 500 ms over about 3 s (bounds that only catch a wrong interval).
    EXPECT_GE(Previews, 3);
    EXPECT_LE(Previews, 40);
    EXPECT_GE(Progresses, 3);
    EXPECT_LE(Progresses, 9);
    EXPECT_EQ(OffUiThread, 0);
    EXPECT_GT(LastProgress.FrameNumber, 0);
    EXPECT_GT(LastProgress.CurrentSize, 0);
    EXPECT_GT(LastProgress.CurrentDuration, 1000000);
}

TEST_F(FFEncoderE2E, CameraPushArrivesAndStopEndsTheReceiversRecording)
{
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    // The preview is made at the size it is shown at: 640x360 into 200x100 is 177x100.
    Encoder.Settings.PreviewMaxWidth = 200;
    Encoder.Settings.PreviewMaxHeight = 100;
    ASSERT_EQ(Encoder.AddTask(CameraPlan(rx.Url())), 0) << Encoder.LastError();
    Encoder.Start(1);
    RunFor(2300);
    EXPECT_EQ(PreviewWidth, 177);
    EXPECT_EQ(PreviewHeight, 100);
    // Handlers detached on the UI thread are not called any more (the window does this
    // before it closes).
    Encoder.OnProgress = nullptr;
    const int progresses = Progresses;
    RunFor(700);
    EXPECT_EQ(Progresses, progresses);
    // Other work waiting for the UI thread (a window's close, a page message) does not
    // run inside the stop's wait; only the encoder's own last events do.
    bool foreign = false;
    std::thread([&] { Ui.Queue([&] { foreign = true; }); }).join();
    Encoder.Stop(true);
    EXPECT_EQ(Terminates, 1);
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
    EXPECT_FALSE(foreign);
    Ui.Pump();
    EXPECT_TRUE(foreign);
    // The receiver ends by itself only after our TEARDOWN, with a complete file.
    ASSERT_NO_FATAL_FAILURE(ReadH264WithOpus(rx));
    EXPECT_EQ((*Video)["width"], 640);
    EXPECT_EQ((*Video)["height"], 360);
    ExpectOnRateGrid(rx.File(), 30); // about 90 pictures
    EXPECT_GE(Packets(*Video), 20);
    EXPECT_LE(Packets(*Video), 100);
    EXPECT_GT(std::stod(Received["format"].value("duration", "0")), 2.0);
}

TEST_F(FFEncoderE2E, PauseThenResumeKeepsOneContinuousStream)
{
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    ASSERT_EQ(Encoder.AddTask(CameraPlan(rx.Url())), 0) << Encoder.LastError();
    Encoder.Start(1);
    RunFor(1500);
    Encoder.Pause();
    EXPECT_TRUE(Encoder.Paused());
    RunFor(300);
    const int64_t framesAtPause = LastProgress.FrameNumber;
    RunFor(1000);
    EXPECT_LE(LastProgress.FrameNumber - framesAtPause, 2) << "frames went on while paused";
    Encoder.Resume();
    EXPECT_FALSE(Encoder.Paused());
    RunFor(1500);
    // Stopped while paused: the stream still ends properly.
    Encoder.Pause();
    RunFor(200);
    Encoder.Stop(true);
    EXPECT_FALSE(Encoder.Paused());
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
    ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();

    for (const char* stream : {"v:0", "a:0"}) {
        auto t = PacketTimes(rx.File(), stream);
        ASSERT_GT(t.size(), 20u) << stream;
        std::sort(t.begin(), t.end());
        double maxGap = 0;
        for (size_t i = 1; i < t.size(); ++i)
            maxGap = std::max(maxGap, t[i] - t[i - 1]);
        // No hole where the pause was, and about 3 s of stream, not 4.
        EXPECT_LT(maxGap, 0.6) << stream; // the pause lasted 1.3 s
        EXPECT_LT(t.back() - t.front(), 3.6) << stream;
        EXPECT_GT(t.back() - t.front(), 2.2) << stream;
    }
}

TEST_F(FFEncoderE2E, UnreachableServerEndsTheTaskWithAnException)
{
    const int port = FreePort(); // nothing listens there
    ASSERT_EQ(Encoder.AddTask(CameraPlan("rtsp://127.0.0.1:" + std::to_string(port) + "/live")), 0)
        << Encoder.LastError();
    Encoder.Start(1);
    ASSERT_TRUE(Ui.PumpUntil([&] { return Terminates > 0; }, 30000));
    EXPECT_TRUE(LastTerminate.Exception);
    EXPECT_FALSE(LastTerminate.Finished);
    EXPECT_NE(LastTerminate.ExceptionMsg.find("Could not connect"), std::string::npos) << LastTerminate.ExceptionMsg;
    EXPECT_EQ(LastTerminate.Reason, TPushEnd::ServerUnreachable);
    EXPECT_TRUE(Ui.PumpUntil([&] { return !Encoder.Working(); }, 5000));
    Encoder.ClearTasks(); // no longer working: allowed
}

TEST_F(FFEncoderE2E, StopDuringAHangingConnectReturnsPromptly)
{
    TSilentServer server;
    ASSERT_GT(server.Port(), 0);
    Encoder.Settings.ConnectTimeout = 120000; // only the stop may end it
    ASSERT_EQ(Encoder.AddTask(CameraPlan("rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/live")), 0);
    Encoder.Start(1);
    RunFor(500);
    ASSERT_TRUE(Encoder.Working());
    // A second start while it runs is refused and changes nothing.
    EXPECT_THROW(Encoder.ClearTasks(), EFFEncoderError);
    try {
        Encoder.ClearTasks();
    } catch (const EFFEncoderError& e) {
        EXPECT_STREQ(e.what(), "Cannot ClearTasks while working.");
    }
    EXPECT_TRUE(Encoder.Working());
    const auto t0 = std::chrono::steady_clock::now();
    Encoder.Stop(true);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(10)); // only catches a hang
    EXPECT_FALSE(Encoder.Working());
    EXPECT_EQ(Terminates, 1);
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
}

TEST_F(FFEncoderE2E, ServerThatNeverAnswersTimesOut)
{
    TSilentServer server;
    Encoder.Settings.ConnectTimeout = 500;
    ASSERT_EQ(Encoder.AddTask(CameraPlan("rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/live")), 0);
    Encoder.Start(1);
    ASSERT_TRUE(Ui.PumpUntil([&] { return Terminates > 0; }, 30000));
    EXPECT_TRUE(LastTerminate.Exception);
    EXPECT_EQ(LastTerminate.ExceptionMsg, "Connection to the server timed out");
}

TEST_F(FFEncoderE2E, ReceiverGoingAwayEndsTheTaskAndNotTheProcess)
{
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    ASSERT_EQ(Encoder.AddTask(CameraPlan(rx.Url())), 0) << Encoder.LastError();
    Encoder.Start(1);
    ASSERT_TRUE(Ui.PumpUntil([&] { return LastProgress.FrameNumber > 10; }, 20000));
    rx.Kill();
    rx.WaitExit(5000);
    // Writes to the closed connection fail (EPIPE) instead of killing us with SIGPIPE.
    ASSERT_TRUE(Ui.PumpUntil([&] { return Terminates > 0; }, 30000));
    EXPECT_TRUE(LastTerminate.Exception);
    EXPECT_FALSE(LastTerminate.ExceptionMsg.empty());
}

TEST_F(FFEncoderE2E, StopFromTheTerminateHandlerDoesNotDeadlock)
{
    const int port = FreePort();
    Encoder.OnTerminate = [&](const TTerminateInfo&) {
        ++Terminates;
        Encoder.Stop(true);
    };
    ASSERT_EQ(Encoder.AddTask(CameraPlan("rtsp://127.0.0.1:" + std::to_string(port) + "/live")), 0);
    Encoder.Start(1);
    ASSERT_TRUE(Ui.PumpUntil([&] { return Terminates > 0; }, 30000));
    EXPECT_TRUE(Ui.PumpUntil([&] { return !Encoder.Working(); }, 5000));
}

// The push job's own steps drive the real component to a real receiver.
TEST_F(FFEncoderE2E, CameraPushStartedByThePushJobReachesTheReceiver)
{
    TScopedCaptureBackend cams(SimDevices("[camera]\nname = Front Camera\nformat = YUY2 640x480 30\n"
                                          "[camera]\nname = Desk Camera\nformat = YUY2 640x480 30\nformat = MJPG 1280x720 30\n"
                                          "[microphone]\nname = Desk Microphone\nformat = 48000 2 16\n"));
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    TFFPushEncoder adapter(Encoder);
    TFixedDisplayControllers noGpu;
    TPushJob job(adapter, noGpu, ExecutableDir());
    const TPushDevices devices = job.InitDevicesAndEncoder({"front camera", ""}, {});
    EXPECT_EQ(devices.Cameras.Selected(), "Front Camera");
    const TPushRequest request = CameraPushRequest(devices, rx.Url());
    const auto line = job.StartEncoder(request);
    ASSERT_TRUE(line) << Encoder.LastError();
    EXPECT_EQ(line->Video->DeviceName, "Desk Camera");
    EXPECT_EQ(line->Audio->DeviceName, "Desk Microphone");
    RunFor(2500);
    // A second start while pushing is refused; the push goes on.
    EXPECT_THROW(job.StartEncoder(request), EFFEncoderError);
    EXPECT_TRUE(Encoder.Working());
    Encoder.Stop(true);
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
    ASSERT_NO_FATAL_FAILURE(ReadH264WithOpus(rx));
    EXPECT_EQ((*Video)["width"], 1280); // the best size of the last camera for 1920x1080
    EXPECT_EQ((*Video)["height"], 720);
    ExpectOnRateGrid(rx.File(), 30);
}

TEST_F(FFEncoderE2E, StopDuringABlockedWriteReturnsPromptly)
{
    TStallingRtspServer server;
    ASSERT_GT(server.Port(), 0);
    Encoder.Settings.StopTimeout = 1000;
    ASSERT_EQ(Encoder.AddTask(CameraPlan("rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/live",
                                         1280, 720)),
              0);
    Encoder.Start(1);
    ASSERT_TRUE(Ui.PumpUntil([&] { return server.Recording(); }, 20000));
    // Wait until the writes are blocked: the worker reports progress between pictures
    // only, every 500 ms, so none for 700 ms says it is stuck in a write. (The connection
    // keeps little unsent: that may be before the first report.)
    int last = -1;
    bool stalled = false;
    for (int i = 0; i < 60 && !stalled; ++i) {
        RunFor(700);
        stalled = Progresses == last;
        last = Progresses;
    }
    ASSERT_TRUE(stalled) << "the writes never blocked";
    ASSERT_TRUE(Encoder.Working());
    const auto t0 = std::chrono::steady_clock::now();
    Encoder.Stop(true);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)); // only catches a hang
    EXPECT_EQ(Terminates, 1);
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
}
