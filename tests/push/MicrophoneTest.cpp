// Microphones of a real desk: a real PulseAudio server started here (private runtime
// folder, a sine source and a null output), the ALSA fallback over recorded /proc/asound
// answers, a sound server that never answers, the merged device list, and pushes that
// carry the server's sound to a real RTSP receiver (or say why they cannot start). Also
// the fallback from a hardware H.264 encoder that cannot be opened.
#include "core/push/PushJob.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/base/Paths.h"
#include "platform/capture/AudioCapture.h"
#include "platform/capture/MergedCapture.h"
#include "platform/capture/SimCapture.h"
#include "platform/encoder/FFEncoder.h"
#include "tests/push/CameraPushRequest.h"
#include "tests/support/PushPlans.h"
#include "tests/support/PushTestUtil.h"
#include "tests/support/SimDevices.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

using namespace orvel;
using namespace orvel::test;

namespace {

const char* const KSine = "Sine source at 440 Hz";
// A virtual camera only; the microphones come from the sound server.
const char* const KCamera = "system-devices = off\n[camera]\nname = Desk Camera\nformat = YUY2 320x240 30\n";

// The microphones a backend lists, with their paths.
std::vector<std::pair<std::string, std::string>> Microphones(ICaptureBackend& backend)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<TCaptureDeviceInfo> devices;
    if (backend.ListDevices(TCaptureKind::Audio, devices))
        return out;
    for (const auto& d : devices)
        out.emplace_back(d.Name, d.Path);
    return out;
}

// A unix socket that takes connections and never says a word: a sound server that hangs.
class TMuteSocket {
public:
    explicit TMuteSocket(const std::string& path) : FPath(path)
    {
        FFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(FFd, 8);
    }
    ~TMuteSocket()
    {
        ::close(FFd);
        ::unlink(FPath.c_str());
    }

private:
    std::string FPath;
    int FFd = -1;
};

class Microphone : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Server.Start()) << Server.Log();
        ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));
        Encoder.OnProgress = [this](const TProgressInfo&) { ++Progresses; };
        Encoder.OnTerminate = [this](const TTerminateInfo& t) {
            ++Terminates;
            LastTerminate = t;
        };
    }
    void TearDown() override { Encoder.Stop(true); }

    void RunFor(int ms) { Ui.PumpUntil([] { return false; }, ms); }
    bool RunUntil(const std::function<bool()>& p, int ms = 30000) { return Ui.PumpUntil(p, ms); }

    // The desk: a virtual camera beside the server's microphones, as the program merges them.
    std::shared_ptr<ICaptureBackend> Desk()
    {
        auto sim = SimDevices(KCamera);
        return std::make_shared<TMergedCaptureBackend>(
            std::vector<std::shared_ptr<ICaptureBackend>>{std::make_shared<TAudioCaptureBackend>(Server.Address(), 5000),
                                                          sim});
    }

    TTempDir Dir;
    TPulseServer Server{Dir};
    // The encoder's pulse input finds the server the way the library does.
    TScopedEnv PulseServer{"PULSE_SERVER", Server.Address()};
    TManualDispatcher Ui;
    TScopedUiDispatcher UiGuard{Ui};
    TFFEncoder Encoder;
    int Progresses = 0, Terminates = 0;
    TTerminateInfo LastTerminate;
};

} // namespace

TEST_F(Microphone, ServerSourcesAreListedByDescriptionWithoutMonitors)
{
    std::vector<TPulseSource> sources;
    std::string error;
    ASSERT_EQ(TPulseListResult::Listed, ListPulseSources(Server.Address(), 5000, sources, error)) << error;
    ASSERT_EQ(1u, sources.size()) << "the null output's monitor is no microphone";
    EXPECT_EQ("sine", sources[0].Name);
    EXPECT_EQ(KSine, sources[0].Description);

    // Merged: the system's microphones with the virtual camera, each in its own list.
    TScopedCaptureBackend use(Desk());
    EXPECT_EQ(std::vector<std::string>{KSine}, EnumDeviceNames(TCaptureKind::Audio));
    EXPECT_EQ(std::vector<std::string>{"Desk Camera"}, EnumDeviceNames(TCaptureKind::Video));
    auto mics = Microphones(CaptureBackend());
    ASSERT_EQ(1u, mics.size());
    EXPECT_EQ("pulse:sine", mics[0].second);
}

TEST_F(Microphone, CameraPushCarriesTheServersSound)
{
    TScopedCaptureBackend use(Desk());
    TRtspReceiver rx(Dir.Path().string());
    ASSERT_TRUE(rx.Start());
    TFFPushEncoder adapter(Encoder);
    TFixedDisplayControllers noGpu;
    TPushJob job(adapter, noGpu, ExecutableDir());
    const TPushDevices devices = job.InitDevicesAndEncoder({}, {});
    ASSERT_EQ(KSine, devices.Microphones.Selected());
    const auto line = job.StartEncoder(CameraPushRequest(devices, rx.Url()));
    ASSERT_TRUE(line) << job.Refusal();
    EXPECT_EQ("libx264", job.EncoderInUse());
    ASSERT_TRUE(RunUntil([&] { return Progresses >= 4; })) << LastTerminate.ExceptionMsg;
    Encoder.Stop(true);
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
    ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();
    const double volume = MeanVolumeDb(rx.File());
    // The sine at full scale arrives at about -9 dB; silence would be -91 dB.
    EXPECT_GT(volume, -30.0) << rx.File();
}

// The debug log's command line is the push as the ffmpeg program runs it on this desk:
// pasted into a shell, it sends the same screen and the same sound server's source.
TEST_F(Microphone, TheLoggedCommandLineReproducesTheScreenPushWithTheProgram)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X display";
    TScopedEnv x11("XDG_SESSION_TYPE", "x11");
    TScopedEnv noWayland("WAYLAND_DISPLAY", "");
    TScopedCaptureBackend use(Desk());
    TFFPushEncoder adapter(Encoder);
    TFixedDisplayControllers noGpu;
    TPushJob job(adapter, noGpu, ExecutableDir());
    const TPushDevices devices = job.InitDevicesAndEncoder({}, {});
    ASSERT_EQ(KSine, devices.Microphones.Selected());
    TPushRequest request{devices.Cameras, *devices.Microphones.SelectedDevice(), TPushKind::Screen,
                         "rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/live", {}, 0, {}};
    TDebugCapture log;
    ASSERT_TRUE(job.StartEncoder(request)) << job.Refusal();
    Encoder.Stop(true);
    std::string logged;
    for (const std::string& l : log.Lines())
        if (const size_t at = l.find("AddTask: ffmpeg "); at != std::string::npos)
            logged = l.substr(at + 9);
    ASSERT_FALSE(logged.empty()) << "no command line in the debug log";
    EXPECT_NE(logged.find(" -f pulse "), std::string::npos) << logged;

    // The same line, to a receiver of the test's own, for four seconds of output: the
    // program's general options go before everything else (after the output they would be
    // options of no output at all), the duration is an option of the output.
    std::filesystem::create_directories(Dir.Path() / "program");
    TRtspReceiver rx((Dir.Path() / "program").string());
    ASSERT_TRUE(rx.Start());
    const std::string address = request.Address;
    const size_t at = logged.rfind(address);
    ASSERT_NE(at, std::string::npos) << logged;
    ASSERT_EQ(logged.rfind("ffmpeg ", 0), 0u) << logged;
    const std::string line = "ffmpeg -loglevel error -nostdin " + logged.substr(7, at - 7) + "-t 4 " + rx.Url() +
                             logged.substr(at + address.size());
    // timeout only guards against a hang: a program it has to stop fails the test.
    const std::string command = "timeout -s KILL 60 " + line + " >" + Dir.Path().string() + "/program.log 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << ": " << command << "\n" << ReadFile(Dir.Path().string() + "/program.log");
    ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log() << "\n" << ReadFile(Dir.Path().string() + "/program.log");
    const nlohmann::json probe = Probe(rx.File());
    ASSERT_TRUE(StreamOf(probe, "video") && StreamOf(probe, "audio")) << probe.dump();
    EXPECT_EQ((*StreamOf(probe, "video"))["codec_name"], "h264");
    EXPECT_EQ((*StreamOf(probe, "audio"))["codec_name"], "opus");
    // The sine at full scale arrives at about -9 dB; silence would be -91 dB.
    EXPECT_GT(MeanVolumeDb(rx.File()), -30.0) << rx.File();
}

TEST_F(Microphone, ServerDyingMidPushEndsThePushWithItsReason)
{
    TScopedCaptureBackend use(Desk());
    TRtspReceiver rx(Dir.Path().string());
    ASSERT_TRUE(rx.Start());
    // The sound alone, so nothing but the sound server can end the push.
    TFFOutputPlan sound = ScreenPushOutput(rx.Url(), "libx264");
    sound.VideoCodec.clear();
    ASSERT_GE(Encoder.AddTask(DevicePlan("", KSine, 0, 0, {}, sound)), 0)
        << Encoder.LastError();
    Encoder.Start(1);
    ASSERT_TRUE(RunUntil([&] { return Progresses >= 2; }));
    Server.Kill();
    ASSERT_TRUE(RunUntil([&] { return Terminates > 0; })) << "the push must end, not hang";
    EXPECT_TRUE(LastTerminate.Exception);
    EXPECT_EQ(LastTerminate.Reason, TPushEnd::InputFailed);
    EXPECT_EQ(LastTerminate.ExceptionMsg.rfind("Error reading input the microphone [" + std::string(KSine) + "]: ", 0),
              0u)
        << LastTerminate.ExceptionMsg;
}

TEST_F(Microphone, DeviceGoneBetweenListingAndStartIsRefusedWithItsReason)
{
    TScopedCaptureBackend use(Desk());
    TFFPushEncoder adapter(Encoder);
    TFixedDisplayControllers noGpu;
    TPushJob job(adapter, noGpu, ExecutableDir());
    const TPushDevices devices = job.InitDevicesAndEncoder({}, {});
    ASSERT_EQ(KSine, devices.Microphones.Selected());
    Server.Kill();
    TDebugCapture log;
    EXPECT_FALSE(job.StartEncoder(CameraPushRequest(devices, "rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/live")));
    EXPECT_NE(job.Refusal().find(KSine), std::string::npos) << job.Refusal();
    EXPECT_EQ(1u, log.Count("StartEncoder: " + job.Refusal()));
    EXPECT_FALSE(Encoder.Working());
}

TEST(MicrophoneWithoutServer, AlsaCaptureDevicesWhenNoServerAnswers)
{
    TTempDir dir;
    // /proc/asound of a laptop with a USB headset: the HDMI outputs capture nothing.
    WriteFile(dir.File("asound/cards"),
              " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
              "                      HDA Intel PCH at 0xf7f18000 irq 33\n"
              " 1 [Headset        ]: USB-Audio - Jabra EVOLVE 20\n"
              "                      GN Netcom A/S Jabra EVOLVE 20 at usb-0000:00:14.0-2, full speed\n");
    WriteFile(dir.File("asound/pcm"), "00-00: ALC3246 Analog : ALC3246 Analog : playback 1 : capture 1\n"
                                      "00-03: HDMI 0 : HDMI 0 : playback 1\n"
                                      "01-00: USB Audio : USB Audio : playback 1 : capture 1\n");
    TDebugCapture log;
    TAudioCaptureBackend backend("unix:" + dir.File("nobody-listens"), 5000, dir.File("asound"));
    const std::vector<std::pair<std::string, std::string>> expected{
        {"HDA Intel PCH: ALC3246 Analog", "alsa:plughw:CARD=PCH,DEV=0"},
        {"Jabra EVOLVE 20: USB Audio", "alsa:plughw:CARD=Headset,DEV=0"},
    };
    EXPECT_EQ(expected, Microphones(backend));
    EXPECT_EQ(1u, log.Count("Microphones: no sound server"));

    // Nothing readable: no microphones, no error.
    TAudioCaptureBackend none("unix:" + dir.File("nobody-listens"), 5000, dir.File("missing"));
    EXPECT_TRUE(Microphones(none).empty());
}

TEST(MicrophoneWithoutServer, ServerThatNeverAnswersGivesAnEmptyListAndOneDebugLine)
{
    TTempDir dir;
    WriteFile(dir.File("asound/cards"), " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n");
    WriteFile(dir.File("asound/pcm"), "00-00: ALC3246 Analog : ALC3246 Analog : playback 1 : capture 1\n");
    TMuteSocket mute(dir.File("mute"));
    TDebugCapture log;
    // A server that owns the devices but hangs: ALSA's devices are not offered instead.
    TAudioCaptureBackend backend("unix:" + dir.File("mute"), 300, dir.File("asound"));
    EXPECT_TRUE(Microphones(backend).empty());
    EXPECT_EQ(1u, log.Count("Microphones: the sound server did not answer"));
}

TEST(MergedDevices, VirtualDevicesJoinTheSystemsUnlessTheFileSaysOtherwise)
{
    struct {
        const char* What;
        std::string File;
        bool SystemDevices;
    } cases[] = {
        {"default: joined", "[microphone]\nname = Virtual Microphone\n", true},
        {"simulated only", "system-devices = off\n[microphone]\nname = Virtual Microphone\n", false},
        {"on, written out", "system-devices = on\n[camera]\nname = C\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        std::string error;
        auto sim = TSimCaptureBackend::FromText(c.File, error);
        ASSERT_TRUE(sim) << error;
        EXPECT_EQ(c.SystemDevices, sim->SystemDevices);
    }
    std::string error;
    EXPECT_FALSE(TSimCaptureBackend::FromText("system-devices = maybe\n", error));
    EXPECT_NE(error.find("line 1"), std::string::npos) << error;
    EXPECT_FALSE(TSimCaptureBackend::FromText("[camera]\nname = C\nsystem-devices = off\n", error))
        << "the setting belongs before the first device";

    // Real microphones first, then the virtual ones; a part that lists nothing or fails
    // leaves the others standing.
    auto system = SimDevices("[microphone]\nname = Built-in Microphone\n[camera]\nname = USB Camera\n");
    auto virt = SimDevices("[microphone]\nname = Virtual Microphone\n");
    auto broken = SimDevices("[camera]\nname = X\n");
    broken->FailListing = true;
    TScopedCaptureBackend use(std::make_shared<TMergedCaptureBackend>(
        std::vector<std::shared_ptr<ICaptureBackend>>{system, broken, virt}));
    EXPECT_EQ((std::vector<std::string>{"Built-in Microphone", "Virtual Microphone"}),
              EnumDeviceNames(TCaptureKind::Audio));
    EXPECT_EQ(std::vector<std::string>{"USB Camera"}, EnumDeviceNames(TCaptureKind::Video));
    EXPECT_EQ(virt, FindSimulatedBackend(CaptureBackendPtr()));
}

TEST(EncoderFallback, IntelWithoutItsMediaDriverGoesOutWithLibx264)
{
    ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));
    TManualDispatcher ui;
    TScopedUiDispatcher useUi(ui);
    TTempDir dir;
    TRtspReceiver rx(dir.Path().string());
    ASSERT_TRUE(rx.Start());
    TFFEncoder encoder;
    encoder.Settings.GpuVendor = "INTEL";
    int progresses = 0;
    // Only reports after pictures went out count (they come at every interval).
    encoder.OnProgress = [&](const TProgressInfo& p) { progresses += p.CurrentSize > 0; };
    TDebugCapture log;
    // The screen push's Intel line over a test picture (no media driver, no render node
    // on the test machines).
    TFFOutputPlan intel = ScreenPushOutput(rx.Url(), "h264_qsv");
    intel.AudioCodec.clear();
    intel.AudioOptions.clear();
    ASSERT_GE(encoder.AddTask(TestPicturePlan(320, 240, 20, intel)), 0)
        << encoder.LastError();
    EXPECT_EQ("libx264", encoder.LastVideoEncoder());
    EXPECT_EQ(1u, log.Count("trying h264_vaapi"));
    EXPECT_EQ(1u, log.Count("trying libx264"));
    encoder.Start(1);
    ASSERT_TRUE(ui.PumpUntil([&] { return progresses >= 3; }, 30000));
    encoder.Stop(true);
    ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();
    const auto probe = Probe(rx.File());
    ASSERT_TRUE(probe.contains("streams") && !probe["streams"].empty()) << probe.dump();
    EXPECT_EQ("h264", probe["streams"][0]["codec_name"]);

    // Another vendor: no VAAPI step; and a software encoder that cannot be opened has no
    // fallback.
    encoder.Settings.GpuVendor = "NVIDIA";
    log.Clear();
    EXPECT_GE(encoder.AddTask(TestPicturePlan(320, 240, 20, NullOutput("h264_qsv"))), 0);
    EXPECT_EQ(0u, log.Count("trying h264_vaapi"));
    EXPECT_EQ("libx264", encoder.LastVideoEncoder());
    encoder.ClearTasks();
    log.Clear();
    EXPECT_LT(encoder.AddTask(TestPicturePlan(320, 240, 20, NullOutput("libx264", "rgb48le"))), 0);
    EXPECT_EQ(0u, log.Count("trying libx264"));
}

TEST_F(Microphone, TheProgramsChoiceAddsTheDevicesFileToTheSystemsDevices)
{
    struct {
        const char* What;
        std::string File;
        std::vector<std::string> Microphones;
    } cases[] = {
        {"joined, after the system's", "[microphone]\nname = Virtual Microphone\n", {KSine, "Virtual Microphone"}},
        {"simulated only", "system-devices = off\n[microphone]\nname = Virtual Microphone\n", {"Virtual Microphone"}},
        {"a broken file: nothing, never the real devices", "[speaker]\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        WriteFile(Dir.File("devices"), c.File);
        TScopedEnv file("ORVEL_SIM_DEVICES", Dir.File("devices"));
        SetCaptureBackend(nullptr); // chosen again from the environment
        EXPECT_EQ(c.Microphones, EnumDeviceNames(TCaptureKind::Audio));
        SetCaptureBackend(nullptr);
    }
}
