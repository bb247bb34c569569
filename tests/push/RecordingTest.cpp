// A push recorded to a local file at the same time, against a real RTSP receiver behind
// the tests' relay: the file holds the same H.264 and Opus as the stream and every
// picture even when a slow link has pictures left out of the stream; a reconnect goes
// into the same file without a gap; a folder that cannot be written, a disk that runs
// low or fills, and a kill of the pushing process leave the push or the file sound.
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/capture/SimCapture.h"
#include "platform/encoder/FFEncoder.h"
#include "tests/push/TcpProxy.h"
#include "tests/support/PushPlans.h"
#include "tests/support/PushTestUtil.h"
#include "tests/support/SimDevices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <sys/mount.h>
#include <unistd.h>

using namespace orvel;
using namespace orvel::test;

namespace {

const char* const KDevices = "[camera]\nname = Virtual Camera\nformat = YUY2 320x180 20\n"
                            "[microphone]\nname = Virtual Microphone\nformat = 48000 1 16\n";

TPushPlan RecordedPlan(int port, const std::string& file, int width = 320, int height = 180)
{
    TFFOutputPlan out = CameraPushOutput("rtsp://127.0.0.1:" + std::to_string(port) + "/live");
    out.FrameRate = {20, 1};
    out.VideoOptions = {{"bf", "0"}, {"g", "40"}, {"preset", "ultrafast"}, {"tune", "zerolatency"}, {"crf", "30"}};
    out.FormatOptions.clear();
    TPushPlan plan = DevicePlan("Virtual Camera", "Virtual Microphone", width, height, {20, 1}, out);
    plan.Record = TRecordPlan{};
    plan.Record->Path = file;
    plan.Record->FloorBytes = 1024 * 1024;
    plan.Record->CheckIntervalMs = 300;
    return plan;
}

int Packets(const nlohmann::json& probe, const std::string& type)
{
    const auto* s = StreamOf(probe, type);
    return s ? std::stoi(s->value("nb_read_packets", "0")) : 0;
}

std::string CodecOf(const nlohmann::json& probe, const std::string& type)
{
    const auto* s = StreamOf(probe, type);
    return s ? s->value("codec_name", "") : "";
}

// The largest step between two successive times (sorted), and the span they cover.
std::pair<double, double> GapAndSpan(std::vector<double> t)
{
    std::sort(t.begin(), t.end());
    double gap = 0;
    for (size_t i = 1; i < t.size(); ++i)
        gap = std::max(gap, t[i] - t[i - 1]);
    return {gap, t.empty() ? 0.0 : t.back() - t.front()};
}

// The errors of decoding the whole file (empty: it decodes to its end).
std::string DecodeErrors(const std::string& file)
{
    return ShellOutput("ffmpeg -nostdin -v error -i '" + file + "' -f null - 2>&1");
}

class Recording : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));
        Encoder.Settings.ReconnectSeconds = 60;
        Encoder.OnProgress = [this](const TProgressInfo& p) {
            LastProgress = p;
            ++Progresses;
        };
        Encoder.OnTerminate = [this](const TTerminateInfo& t) {
            ++Terminates;
            LastTerminate = t;
        };
        Encoder.OnReconnect = [this](const TReconnectInfo& r) { Reconnects.push_back(r); };
    }
    void TearDown() override { Encoder.Stop(true); }

    bool PumpUntil(const std::function<bool()>& done, int ms) { return Ui.PumpUntil(done, ms); }
    bool PushedFor(double seconds, int ms = 30000)
    {
        return PumpUntil([&] { return LastProgress.CurrentDuration >= int64_t(seconds * 1e6); }, ms);
    }
    std::string File(const std::string& name = "lesson.mkv") const { return (Store.Path() / name).string(); }

    TManualDispatcher Ui;
    TScopedUiDispatcher UiGuard{Ui};
    TScopedCaptureBackend Devices{test::SimDevices(KDevices)};
    TTempDir Dir1, Dir2, Store;
    TFFEncoder Encoder;
    TProgressInfo LastProgress;
    TTerminateInfo LastTerminate;
    int Terminates = 0;
    int Progresses = 0;
    std::vector<TReconnectInfo> Reconnects;
};

} // namespace

TEST_F(Recording, TheFileHoldsTheStreamsCodecsEveryPictureAndThePushsDuration)
{
    TRtspReceiver rx(Dir1.Path().string());
    ASSERT_TRUE(rx.Start());
    TDebugCapture log;
    ASSERT_EQ(Encoder.AddTask(RecordedPlan(rx.Port(), File())), 0) << Encoder.LastError();
    Encoder.Start(1);
    ASSERT_TRUE(PushedFor(6));
    EXPECT_EQ(TRecordState::Recording, LastProgress.Record.State) << LastProgress.Record.Message;
    EXPECT_GT(LastProgress.Record.Bytes, 0);
    Encoder.Stop(true);
    ASSERT_EQ(1, Terminates);
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
    EXPECT_EQ(TRecordState::Finished, LastTerminate.Record.State);
    EXPECT_EQ(File(), LastTerminate.Record.Path);
    const double pushed = LastProgress.CurrentDuration / 1e6;

    const auto probe = Probe(File());
    EXPECT_EQ("h264", CodecOf(probe, "video")) << probe.dump();
    EXPECT_EQ("opus", CodecOf(probe, "audio"));
    EXPECT_NEAR(std::stod(probe["format"].value("duration", "0")), pushed, 1.0);
    // Every picture the encoder took is in the file; at the camera's 20 a second.
    EXPECT_EQ(LastProgress.FrameNumber, Packets(probe, "video"));
    EXPECT_GE(Packets(probe, "video"), int(pushed * 20 * 0.9));
    EXPECT_EQ("", DecodeErrors(File()));
    EXPECT_FALSE(log.Contains("packets lost"));
    ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();
    EXPECT_GE(Packets(Probe(rx.File()), "video"), Packets(probe, "video") - 2) << "the network got them too";
    // Whole to its last picture: the stop cut no packet short.
    EXPECT_EQ("", DecodeErrors(rx.File()));
}

// The debug log's line of a recorded push, run by the shell with the ffmpeg program,
// sends the stream and writes the file as the push would.
TEST_F(Recording, TheLoggedLineRecordsAsWellWithTheProgram)
{
    TRtspReceiver rx(Dir1.Path().string());
    ASSERT_TRUE(rx.Start());
    TDebugCapture log;
    ASSERT_EQ(Encoder.AddTask(RecordedPlan(rx.Port(), File("program's [copy].mkv"))), 0) << Encoder.LastError();
    Encoder.ClearTasks();
    std::string logged;
    for (const std::string& l : log.Lines())
        if (const size_t at = l.find("AddTask: ffmpeg "); at != std::string::npos)
            logged = l.substr(at + 9);
    ASSERT_NE(logged.find(" -f tee "), std::string::npos) << logged;
    // Four seconds of output, then the program ends by itself (the kill only stops a hang).
    logged.replace(logged.find(" -f tee "), 0, " -t 4");
    const std::string out = ShellOutput("timeout -s KILL 60 " +
                                        logged.replace(0, 6, "ffmpeg -nostdin -loglevel error") +
                                        " 2>&1; echo \"exit $?\"");
    ASSERT_NE(out.find("exit 0"), std::string::npos) << out;
    ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();
    for (const std::string& file : {rx.File(), File("program's [copy].mkv")}) {
        const auto probe = Probe(file);
        EXPECT_EQ("h264", CodecOf(probe, "video")) << file << ": " << probe.dump();
        EXPECT_EQ("opus", CodecOf(probe, "audio")) << file;
        EXPECT_GE(Packets(probe, "video"), 40) << file;
    }
}

TEST_F(Recording, ASlowLinkLeavesPicturesOutOfTheStreamButNotOutOfTheFile)
{
    TRtspReceiver rx(Dir1.Path().string());
    ASSERT_TRUE(rx.Start());
    TTcpProxy proxy(rx.Port());
    // About a third of what this stream needs.
    proxy.SetRateLimit(400);
    TDebugCapture log;
    ASSERT_EQ(Encoder.AddTask(RecordedPlan(proxy.Port(), File(), 640, 360)), 0) << Encoder.LastError();
    Encoder.Start(1);
    ASSERT_TRUE(PumpUntil([&] { return LastProgress.DroppedFrames > 20 && LastProgress.CurrentDuration > 8000000; },
                          60000))
        << LastProgress.DroppedFrames << " " << LastProgress.CurrentDuration;
    EXPECT_EQ(1u, log.Count("leaving pictures out"));
    proxy.SetRateLimit(0);
    Encoder.Stop(true);
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
    ASSERT_EQ(rx.WaitExit(30000), 0) << rx.Log();

    const auto file = Probe(File());
    const auto received = Probe(rx.File());
    EXPECT_EQ(LastProgress.FrameNumber, Packets(file, "video")) << "the file lost pictures";
    EXPECT_LT(Packets(received, "video"), Packets(file, "video") - 20);
    EXPECT_FALSE(log.Contains("packets lost")) << "the encoder fell behind the camera";
    // Pictures in the file at an even pace, sound whole in both.
    EXPECT_LT(GapAndSpan(PacketTimes(File(), "v:0")).first, 0.2);
    EXPECT_LT(GapAndSpan(PacketTimes(rx.File(), "a:0")).first, 0.1) << "a hole in the network's sound";
    EXPECT_EQ("", DecodeErrors(File()));
    // What reached the receiver decodes: the pictures left out went up to a key frame.
    EXPECT_EQ("", ShellOutput("ffmpeg -nostdin -v error -i '" + rx.File() + "' -map 0:v:0 -f null - 2>&1"));
}

TEST_F(Recording, AReconnectGoesIntoTheSameFileWithoutAGap)
{
    TRtspReceiver first(Dir1.Path().string()), second(Dir2.Path().string());
    ASSERT_TRUE(first.Start());
    TTcpProxy proxy(first.Port());
    ASSERT_EQ(Encoder.AddTask(RecordedPlan(proxy.Port(), File())), 0) << Encoder.LastError();
    Encoder.Start(1);
    ASSERT_TRUE(PushedFor(3));
    // The network goes away for a few seconds (attempts refused), then the second
    // receiver takes the stream.
    proxy.SetRefusing(true);
    proxy.Reset();
    const auto lost = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntil([&] { return !Reconnects.empty() && Reconnects.back().Attempt >= 2; }, 20000));
    // The server is back, on another port.
    ASSERT_TRUE(second.Start());
    proxy.SetTarget(second.Port());
    proxy.SetRefusing(false);
    ASSERT_TRUE(PumpUntil([&] { return !Reconnects.empty() && Reconnects.back().Connected; }, 30000));
    const double outage = std::chrono::duration<double>(std::chrono::steady_clock::now() - lost).count();
    // No progress comes while it waits: the first one after it counts from there.
    const int reports = Progresses;
    ASSERT_TRUE(PumpUntil([&] { return Progresses > reports; }, 5000));
    const int64_t before = LastProgress.FrameNumber;
    ASSERT_TRUE(PumpUntil([&] { return LastProgress.FrameNumber > before + 40; }, 20000));
    Encoder.Stop(true);
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
    EXPECT_EQ(TRecordState::Finished, LastTerminate.Record.State);
    ASSERT_EQ(second.WaitExit(15000), 0) << second.Log();

    // One file through the outage: its pictures go on at their pace, none missing.
    const auto [gap, span] = GapAndSpan(PacketTimes(File(), "v:0"));
    EXPECT_LT(gap, 0.2) << "the recording stopped while the network was away";
    EXPECT_GT(span, outage + 3.0);
    EXPECT_EQ(LastProgress.FrameNumber, Packets(Probe(File()), "video"));
    EXPECT_EQ("", DecodeErrors(File()));
    // The new session starts with a key frame and decodes.
    EXPECT_EQ("", ShellOutput("ffmpeg -nostdin -v error -i '" + second.File() + "' -map 0:v:0 -f null - 2>&1"));
    EXPECT_GE(Packets(Probe(second.File()), "video"), 30);
}

TEST_F(Recording, APauseLeavesNoHoleInTheFilesTime)
{
    TRtspReceiver rx(Dir1.Path().string());
    ASSERT_TRUE(rx.Start());
    ASSERT_EQ(Encoder.AddTask(RecordedPlan(rx.Port(), File())), 0) << Encoder.LastError();
    Encoder.Start(1);
    ASSERT_TRUE(PushedFor(2));
    Encoder.Pause();
    const auto paused = std::chrono::steady_clock::now();
    Ui.PumpUntil([] { return false; }, 2000);
    const double pause = std::chrono::duration<double>(std::chrono::steady_clock::now() - paused).count();
    Encoder.Resume();
    const int64_t at = LastProgress.CurrentDuration;
    ASSERT_TRUE(PumpUntil([&] { return LastProgress.CurrentDuration > at + 2000000; }, 20000));
    Encoder.Stop(true);
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
    EXPECT_EQ(TRecordState::Finished, LastTerminate.Record.State);
    // The file's time goes on where the pause began, as the stream's does: no hole of the
    // pause's length, and no picture of it.
    const auto [gap, span] = GapAndSpan(PacketTimes(File(), "v:0"));
    EXPECT_LT(gap, 0.2);
    EXPECT_NEAR(span, LastProgress.CurrentDuration / 1e6, 0.5);
    EXPECT_GT(pause, 1.5);
    EXPECT_EQ(LastProgress.FrameNumber, Packets(Probe(File()), "video"));
    EXPECT_EQ("", DecodeErrors(File()));
}

TEST_F(Recording, AFolderThatCannotBeWrittenLeavesThePushRunningWithTheReason)
{
    TRtspReceiver rx(Dir1.Path().string());
    ASSERT_TRUE(rx.Start());
    const std::string path = (Store.Path() / "no such folder" / "lesson.mkv").string();
    ASSERT_EQ(Encoder.AddTask(RecordedPlan(rx.Port(), path)), 0) << Encoder.LastError();
    Encoder.Start(1);
    ASSERT_TRUE(PushedFor(3));
    EXPECT_EQ(TRecordState::Failed, LastProgress.Record.State);
    EXPECT_EQ(TRecordEnd::CannotCreate, LastProgress.Record.End);
    EXPECT_NE(std::string::npos, LastProgress.Record.Message.find("no such folder")) << LastProgress.Record.Message;
    Encoder.Stop(true);
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
    EXPECT_EQ(TRecordState::Failed, LastTerminate.Record.State);
    ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();
    EXPECT_GE(Packets(Probe(rx.File()), "video"), 40);
}

// A disk of 20 MB of which a ballast file takes most: the recording ends cleanly, at the
// floor or when the disk is full, and the push goes on.
TEST_F(Recording, ALowOrFullDiskEndsTheRecordingCleanlyAndThePushGoesOn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small disk needs root";
    struct TCase {
        const char* Name;
        int64_t FloorBytes;
        TRecordEnd End;
    };
    for (const TCase& c : {TCase{"at the floor", 2 * 1024 * 1024, TRecordEnd::LowSpace},
                           TCase{"disk full", 0, TRecordEnd::WriteFailed}}) {
        SCOPED_TRACE(c.Name);
        TTempDir disk;
        if (::mount("tmpfs", disk.Path().c_str(), "tmpfs", 0, "size=20m") != 0) {
            if (errno == EPERM)
                GTEST_SKIP() << "no mounts allowed here: " << std::strerror(errno);
            FAIL() << "mount: " << std::strerror(errno);
        }
        struct TUnmount {
            std::string Path;
            ~TUnmount() { ::umount2(Path.c_str(), MNT_DETACH); }
        } unmount{disk.Path().string()};
        {
            std::ofstream ballast(disk.Path() / "ballast", std::ios::binary);
            const std::string mb(1024 * 1024, 'x');
            for (int i = 0; i < 17; ++i)
                ballast << mb;
        }
        TRtspReceiver rx(Dir1.Path().string() + "/" + std::to_string(int(c.End)));
        std::filesystem::create_directories(Dir1.Path() / std::to_string(int(c.End)));
        ASSERT_TRUE(rx.Start());
        TPushPlan plan = RecordedPlan(rx.Port(), (disk.Path() / "lesson.mkv").string(), 640, 360);
        plan.Output.VideoOptions["crf"] = "12"; // a few Mbit/s: the disk fills in seconds
        plan.Record->FloorBytes = c.FloorBytes;
        LastProgress = {};
        Encoder.ClearTasks();
        ASSERT_GE(Encoder.AddTask(plan), 0) << Encoder.LastError();
        Encoder.Start(1);
        ASSERT_TRUE(PumpUntil([&] { return LastProgress.Record.State == TRecordState::Stopped; }, 60000))
            << int(LastProgress.Record.State) << " " << LastProgress.Record.Bytes;
        EXPECT_EQ(c.End, LastProgress.Record.End) << LastProgress.Record.Message;
        EXPECT_FALSE(LastProgress.Record.Message.empty());
        const int64_t at = LastProgress.FrameNumber;
        ASSERT_TRUE(PumpUntil([&] { return LastProgress.FrameNumber > at + 40; }, 20000)) << "the push stopped too";
        Encoder.Stop(true);
        EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
        EXPECT_EQ(TRecordState::Stopped, LastTerminate.Record.State);
        // What was written plays; a full disk's last cluster may be cut.
        const auto probe = Probe((disk.Path() / "lesson.mkv").string());
        EXPECT_GT(Packets(probe, "video"), 20) << probe.dump();
        if (c.End == TRecordEnd::LowSpace) {
            EXPECT_EQ("", DecodeErrors((disk.Path() / "lesson.mkv").string()));
        }
        ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();
    }
}

// The pushing process killed mid-lesson: what it recorded plays up to within two seconds
// of the kill. The push runs in a child (this test program again, its hidden case).
TEST_F(Recording, AKilledPushLeavesAFileThatPlaysNearlyToTheKill)
{
    TRtspReceiver rx(Dir1.Path().string());
    ASSERT_TRUE(rx.Start());
    const std::string log = (Store.Path() / "child.log").string();
    TChild child;
    TScopedEnv url("ORVEL_TEST_RECORD_URL", rx.Url());
    TScopedEnv file("ORVEL_TEST_RECORD_FILE", File());
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    ASSERT_TRUE(child.Spawn({self, "--gtest_also_run_disabled_tests",
                             "--gtest_filter=RecordingChild.DISABLED_PushesUntilKilled"},
                            log));
    // Its progress lines: "pushed <microseconds>".
    auto pushedUs = [&] {
        std::ifstream in(log);
        std::string line;
        int64_t us = 0;
        while (std::getline(in, line))
            if (line.rfind("pushed ", 0) == 0)
                us = std::atoll(line.c_str() + 7);
        return us;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pushedUs() < 8000000 && std::chrono::steady_clock::now() < until && child.Running())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double atKill = pushedUs() / 1e6;
    ASSERT_GE(atKill, 8.0) << child.Ended();
    child.Kill(9);
    child.Wait(5000);

    const auto v = PacketTimes(File(), "v:0");
    ASSERT_FALSE(v.empty()) << "nothing readable was left";
    const double last = *std::max_element(v.begin(), v.end());
    EXPECT_GT(last, atKill - 2.0) << "the file ends too long before the kill";
    EXPECT_LT(GapAndSpan(v).first, 0.2);
    EXPECT_EQ("", DecodeErrors(File()));
    EXPECT_NEAR(double(v.size()), last * 20, last * 2) << "pictures missing before the kill";
    rx.Kill();
}

// The child of the test above; runs only when asked for by name.
TEST(RecordingChild, DISABLED_PushesUntilKilled)
{
    const char* url = std::getenv("ORVEL_TEST_RECORD_URL");
    const char* file = std::getenv("ORVEL_TEST_RECORD_FILE");
    ASSERT_TRUE(url && file);
    TManualDispatcher ui;
    TScopedUiDispatcher uiGuard{ui};
    TScopedCaptureBackend devices{test::SimDevices(KDevices)};
    ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));
    TFFEncoder encoder;
    encoder.Settings.ProgressInterval = 100;
    encoder.OnProgress = [](const TProgressInfo& p) {
        std::printf("pushed %lld\n", static_cast<long long>(p.Record.DurationUs));
        std::fflush(stdout);
    };
    const std::string address(url);
    TPushPlan plan = RecordedPlan(0, file);
    plan.Output.Url = address;
    ASSERT_EQ(encoder.AddTask(plan), 0) << encoder.LastError();
    encoder.Start(1);
    ui.PumpUntil([] { return false; }, 120000);
}
