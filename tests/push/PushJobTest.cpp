// The push job against a fake encoder and the simulated capture devices. What counts is
// what the encoder is handed: the line must be one the encoder's own parser accepts, and
// the parsed plan must capture the devices, at the size and with the encoder, the request
// asks for. (That such a line really reaches a receiver is FFEncoderE2E's part.)
#include "core/push/PushJob.h"
#include "platform/base/DebugOut.h"
#include "platform/capture/SimCapture.h"
#include "platform/encoder/FFOptions.h"
#include "tests/support/PushTestUtil.h"
#include "tests/support/SimDevices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

using namespace orvel;

namespace {

// Lists the devices it was given and keeps what it was handed.
class TFakeEncoder final : public IPushEncoder {
public:
    std::vector<std::string> Videos, Audios;
    bool Loaded = true;
    bool LoadResult = true;
    int AddResult = 0;
    bool Working = false;

    std::vector<std::string> LoadPaths;
    std::vector<std::string> Lines; // every line handed to AddTask
    bool Started = false;
    bool Stopped = false;

    void DisableFPUExceptions() override {}
    bool AVLibLoaded() override { return Loaded; }
    bool LoadAVLib(const std::string& APath) override
    {
        LoadPaths.push_back(APath);
        Loaded = LoadResult;
        return LoadResult;
    }
    void ListCaptureDevices(std::vector<std::string>& AList, int ACategory) override
    {
        const auto& src = ACategory == 0 ? Videos : Audios;
        AList.insert(AList.end(), src.begin(), src.end());
    }
    void ClearTasks() override
    {
        if (Working)
            throw std::runtime_error("Cannot ClearTasks while working.");
    }
    int AddTask(const std::string& AOptions, const std::string&) override
    {
        Lines.push_back(AOptions);
        return AddResult;
    }
    void Start(int) override { Started = true; }
    void Stop(bool) override { Stopped = true; }
    std::string LastError() override { return AddError; }
    std::string VideoEncoderInUse() override { return InUse; }
    void SetGpuVendor(const std::string& vendor) override { Vendor = vendor; }

    std::string AddError; // what a refused AddTask says
    std::string InUse = "libx264";
    std::string Vendor = "(not set)";
};

// What a push captures and sends, read back from the plan of its command line.
struct TSeen {
    bool Screen = false;
    std::string Camera;      // the dshow input's video name ("" none)
    std::string Microphone;  // the dshow input's audio name ("" none)
    std::string VideoSize;   // the camera's -video_size ("" none)
    std::string VideoCodec;
    std::string PixelFormat;
    std::string Address;
    friend bool operator==(const TSeen&, const TSeen&) = default;
};

void PrintTo(const TSeen& s, std::ostream* os)
{
    *os << (s.Screen ? "screen" : "no screen") << ", camera '" << s.Camera << "', microphone '" << s.Microphone
        << "', size '" << s.VideoSize << "', " << s.VideoCodec << " " << s.PixelFormat << " to " << s.Address;
}

TSeen ReadBack(const std::string& line)
{
    TFFTaskPlan plan;
    std::string error;
    EXPECT_TRUE(ParseFFCommandLine(line, plan, error)) << error << "\n" << line;
    TSeen seen;
    for (const auto& in : plan.Inputs) {
        if (in.Format == "gdigrab") {
            seen.Screen = in.Url == "desktop";
            continue;
        }
        EXPECT_EQ(in.Format, "dshow") << line;
        std::string video, audio;
        bool hasVideo = false, hasAudio = false;
        EXPECT_TRUE(SplitFFDeviceUrl(in.Url, video, audio, hasVideo, hasAudio)) << in.Url;
        seen.Camera += video;
        seen.Microphone += audio;
        if (auto it = in.Options.find("video_size"); it != in.Options.end())
            seen.VideoSize = it->second;
    }
    seen.VideoCodec = plan.Output.VideoCodec;
    seen.PixelFormat = plan.Output.PixelFormat;
    seen.Address = plan.Output.Url;
    EXPECT_EQ(plan.Output.Format, "rtsp") << line;
    EXPECT_EQ(plan.Output.AudioCodec, "libopus") << line;
    return seen;
}

constexpr const char* KUrl = "rtsp://10.0.0.5/live/1";

struct TLineCase {
    const char* Name;
    const char* Devices;                      // simulated devices file
    int VideoIndex;                           // chosen camera (-1 none)
    int AudioIndex;                           // chosen microphone (-1 none)
    std::vector<TDisplayController> Gpus;
    std::string PushType;                     // as the page sends it
    std::string Address;
    std::optional<TSeen> Expected;            // none: nothing reaches the encoder
};

const char* KTwoCams = "[camera]\nname = Cam A\nformat = YUY2 640x480 30\n"
                       "[camera]\nname = Cam B\nformat = YUY2 640x480 30\nformat = YUY2 1280x720 30\n"
                       "format = MJPG 1920x1080 30\n[microphone]\nname = Mic 1\n[microphone]\nname = Mic 2\n";

TSeen Cam(std::string camera, std::string microphone, std::string size)
{
    return {false, std::move(camera), std::move(microphone), std::move(size), "libx264", "yuv420p", KUrl};
}
TSeen Screen(std::string microphone = "", std::string codec = "libx264")
{
    // Quick Sync takes NV12 pictures.
    const std::string pixels = codec == "h264_qsv" ? "nv12" : "yuv420p";
    return {true, "", std::move(microphone), "", std::move(codec), pixels, KUrl};
}

const std::vector<TLineCase>& LineCases()
{
    static const std::vector<TLineCase> cases = {
        {"TwoCamerasPushTheLastOne", KTwoCams, 0, 1, {}, "1", KUrl, Cam("Cam B", "Mic 2", "1920x1080")},
        {"Only720pAnd1440p", "[camera]\nname = C\nformat = YUY2 2560x1440 30\nformat = YUY2 1280x720 30\n"
                             "[microphone]\nname = M\n",
         0, 0, {}, "1", KUrl, Cam("C", "M", "1280x720")},
        {"EqualScoresWiderWinsWhenLater", "[camera]\nname = C\nformat = YUY2 1920x1089 30\nformat = YUY2 1936x1080 30\n",
         0, -1, {}, "1", KUrl, Cam("C", "", "1936x1080")},
        {"EqualScoresWiderWinsWhenEarlier", "[camera]\nname = C\nformat = YUY2 1936x1080 30\nformat = YUY2 1904x1080 30\n",
         0, -1, {}, "1", KUrl, Cam("C", "", "1936x1080")},
        {"BottomUpAndRepeatedSizesCountOnce", "[camera]\nname = C\nformat = RGB24 640x-480 30\nformat = YUY2 640x480 15\n",
         0, -1, {}, "1", KUrl, Cam("C", "", "640x480")},
        {"CameraWhoseFormatsCannotBeReadNoSize", "[camera]\nname = C\nfault = open\n", 0, -1, {}, "1", KUrl,
         Cam("C", "", "")},
        {"OneCameraNotChosenPushesNone", "[camera]\nname = C\nformat = YUY2 1280x720 30\n", -1, -1, {}, "1", KUrl,
         Cam("", "", "")},
        {"ScreenWithoutMicrophone", "[camera]\nname = C\n", 0, -1, {}, "", KUrl, Screen()},
        {"ScreenWithMicrophone", KTwoCams, 0, 0, {}, "2", KUrl, Screen("Mic 1")},
        {"IntelControllerUsesQuickSync", "", -1, -1, {{"intel(r) uhd graphics 630", true}}, "x", KUrl,
         Screen("", "h264_qsv")},
        {"NvidiaBeforeIntelUsesX264", "", -1, -1, {{"NVIDIA GeForce GTX 1650", true}, {"Intel UHD", true}}, "", KUrl,
         Screen()},
        {"AtiIsAmdAndUsesX264", "", -1, -1, {{"ATI Radeon HD 5450", true}}, "", KUrl, Screen()},
        {"CameraPushIgnoresQuickSync", "[camera]\nname = C\nformat = YUY2 640x480 30\n", 0, -1, {{"Intel Iris", true}},
         "1", KUrl, Cam("C", "", "640x480")},
        {"PushTypeOtherThanOneIsScreen", "[camera]\nname = C\n", 0, -1, {}, " 1", KUrl, Screen()},
        {"AddressWithQuoteStartsNothing", KTwoCams, 0, 0, {}, "1", "rtsp://h/live\" -f mp4 \"/tmp/x", std::nullopt},
        {"ScreenAddressWithQuoteStartsNothing", KTwoCams, 0, 0, {}, "", "rtsp://h/\"", std::nullopt},
        {"MicrophoneNameWithQuoteStartsNothing", "[microphone]\nname = Mic\" -i \"x\n", -1, 0, {}, "", KUrl,
         std::nullopt},
        {"CameraNameWithQuoteStartsNothing", "[camera]\nname = Cam\" -i \"x\n", 0, -1, {}, "1", KUrl, std::nullopt},
        // No shell is on the way: shell characters reach the encoder's device lookup as they are.
        {"ShellCharactersInANameArriveUnchanged", "[microphone]\nname = Mic $(id); `id` & 'q' \\ | > x\n", -1, 0, {},
         "", KUrl, Screen("Mic $(id); `id` & 'q' \\ | > x")},
    };
    return cases;
}

void PrintTo(const TLineCase& c, std::ostream* os) { *os << c.Name; }

class PushCommandLine : public ::testing::TestWithParam<TLineCase> {};

} // namespace

TEST_P(PushCommandLine, EncoderIsHandedALineThatCapturesWhatWasAskedFor)
{
    const TLineCase& c = GetParam();
    TScopedCaptureBackend devices(test::SimDevices(c.Devices));
    TFakeEncoder enc;
    enc.Videos = EnumDeviceNames(TCaptureKind::Video);
    enc.Audios = EnumDeviceNames(TCaptureKind::Audio);
    TFixedDisplayControllers gpus(c.Gpus);
    TPushJob job(enc, gpus, "/opt/orvel/");
    TPushDevices offered = job.InitDevicesAndEncoder("", "");
    TPushRequest request;
    request.Cameras = offered.Cameras;
    request.Cameras.ItemIndex = c.VideoIndex;
    offered.Microphones.ItemIndex = c.AudioIndex;
    request.Microphone = offered.Microphones.Selected();
    request.Kind = PushKindOf(c.PushType);
    request.Address = c.Address;

    const std::optional<std::string> started = job.StartEncoder(request);
    if (!c.Expected) {
        EXPECT_FALSE(started);
        EXPECT_TRUE(enc.Lines.empty()) << enc.Lines.front();
        EXPECT_FALSE(enc.Started);
        return;
    }
    ASSERT_TRUE(started);
    ASSERT_EQ(enc.Lines, std::vector<std::string>{*started});
    EXPECT_TRUE(enc.Started);
    EXPECT_EQ(ReadBack(*started), *c.Expected) << *started;
}

INSTANTIATE_TEST_SUITE_P(Cases, PushCommandLine, ::testing::ValuesIn(LineCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(PushCaptureSize, ScoresAndChoice)
{
    EXPECT_EQ(CaptureSizeScore({1920, 1080}, 1920, 1080), 0);
    EXPECT_EQ(CaptureSizeScore({1280, 720}, 1920, 1080), 4608000);
    EXPECT_EQ(CaptureSizeScore({2560, 1440}, 1920, 1080), 6451200);
    // 64-bit: sizes whose products overflow 32 bits still order correctly.
    TCaptureSize best;
    EXPECT_FALSE(ChooseBestCaptureSize({}, 1920, 1080, best));
    ASSERT_TRUE(ChooseBestCaptureSize({{65536, 65536}, {320, 240}}, 1920, 1080, best));
    EXPECT_EQ(best, (TCaptureSize{320, 240}));
}

TEST(PushCaptureSize, CameraIsFoundByNameWithoutAsciiCase)
{
    TScopedCaptureBackend devices(test::SimDevices("[camera]\nname = cam b\nformat = YUY2 1280x720 30\n"));
    EXPECT_EQ(FindBestCaptureSize("CAM B", 1920, 1080), (TCaptureSize{1280, 720}));
    EXPECT_EQ(FindBestCaptureSize("", 1920, 1080), std::nullopt);
    EXPECT_EQ(FindBestCaptureSize("cam c", 1920, 1080), std::nullopt);
}

TEST(PushGpuVendor, NameRulesOverAvailableControllers)
{
    struct TCase {
        std::vector<TDisplayController> Gpus;
        std::string Vendor;
    };
    const std::vector<TCase> cases = {
        {{}, ""},
        {{{"NVIDIA GeForce RTX 3060", true}}, "NVIDIA"},
        {{{"AMD Radeon RX 6600", true}}, "AMD"},
        {{{"Intel(R) UHD Graphics 620", true}}, "INTEL"},
        {{{"ati radeon", true}}, "AMD"},
        {{{"Microsoft Basic Display Adapter", true}, {"intel hd", true}}, "INTEL"},
        {{{"Intel UHD", false}, {"NVIDIA Quadro", true}}, "NVIDIA"},
        {{{"Intel HD", true}, {"NVIDIA Quadro", true}}, "INTEL"},
        {{{"Red Hat display controller [1af4:1050]", true}}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GpuVendorOf(c.Gpus), c.Vendor) << (c.Gpus.empty() ? "none" : c.Gpus.front().Name);

    // A failing query counts as no controller: the software encoder.
    TFakeEncoder enc;
    TFixedDisplayControllers failing({{"Intel HD", true}}, /*fails=*/true);
    TPushJob job(enc, failing, "");
    EXPECT_EQ(job.GetGpuVendor(), "");
    job.InitDevicesAndEncoder("", "");
    EXPECT_EQ(job.H264Encoder(), "libx264");
}

TEST(PushGpuVendor, ReadsPciDisplayDevicesFromSysfs)
{
    test::TTempDir dir;
    namespace fs = std::filesystem;
    auto device = [&](const std::string& addr, const std::string& cls, const std::string& vendor, bool driver) {
        fs::create_directories(dir.Path() / addr);
        std::ofstream(dir.Path() / addr / "class") << cls << "\n";
        std::ofstream(dir.Path() / addr / "vendor") << vendor << "\n";
        std::ofstream(dir.Path() / addr / "device") << "0x1234\n";
        if (driver)
            fs::create_directory_symlink(dir.Path(), dir.Path() / addr / "driver");
    };
    device("0000:01:00.0", "0x030000", "0x10de", false); // no driver: not available
    device("0000:00:1f.0", "0x060100", "0x8086", true);  // a bridge, not a display
    device("0000:00:02.0", "0x030000", "0x8086", true);
    device("0000:02:00.0", "0x038000", "0x1002", true);
    auto list = TSysfsDisplayControllers(dir.Path()).List();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Name, "Intel display controller [8086:1234]");
    EXPECT_TRUE(list[0].Available);
    EXPECT_EQ(list[1].Name, "NVIDIA display controller [10de:1234]");
    EXPECT_FALSE(list[1].Available);
    EXPECT_EQ(list[2].Name, "AMD display controller [1002:1234]");
    EXPECT_EQ(GpuVendorOf(list), "INTEL");
    EXPECT_TRUE(TSysfsDisplayControllers(dir.File("missing")).List().empty());
    // Names of other vendors never trip the "ATI" rule.
    for (uint16_t v : {0x1414, 0x15ad, 0x1234, 0x1af4, 0x80ee, 0x102b, 0x1a03, 0x5333})
        EXPECT_EQ(GpuVendorOf({{PciDisplayControllerName(v, 0x0001), true}}), "") << v;
}

TEST(PushInitDevices, SelectsSavedNamesWithoutAsciiCaseElseTheFirst)
{
    TFakeEncoder enc;
    enc.Videos = {"USB Camera", "HD Webcam"};
    enc.Audios = {"Mic Array", "Headset"};
    TFixedDisplayControllers intel({{"Intel HD Graphics", true}});
    TPushJob job(enc, intel, "");
    const TPushDevices d = job.InitDevicesAndEncoder("hd WEBCAM", "Speakers");
    EXPECT_EQ(d.Cameras.Items, (std::vector<std::string>{"USB Camera", "HD Webcam"}));
    EXPECT_EQ(d.Cameras.Selected(), "HD Webcam");
    EXPECT_EQ(d.Microphones.Selected(), "Mic Array");
    EXPECT_EQ(job.H264Encoder(), "h264_qsv");

    TFakeEncoder none;
    TFixedDisplayControllers noGpu;
    TPushJob empty(none, noGpu, "");
    const TPushDevices e = empty.InitDevicesAndEncoder("x", "");
    EXPECT_EQ(e.Cameras.ItemIndex, -1);
    EXPECT_EQ(e.Microphones.Selected(), "");
    EXPECT_EQ(empty.H264Encoder(), "libx264");
}

TEST(PushStartEncoder, LibrariesMissingOrLineRefusedStartsNothing)
{
    TScopedCaptureBackend devices(test::SimDevices(""));
    TFakeEncoder enc;
    TFixedDisplayControllers noGpu;
    TPushJob job(enc, noGpu, "/opt/orvel/");
    TPushRequest request;
    request.Address = "rtsp://a/b";

    // The libraries are looked for beside the program; without them nothing is handed on.
    enc.Loaded = false;
    enc.LoadResult = false;
    EXPECT_FALSE(job.StartEncoder(request));
    EXPECT_EQ(enc.LoadPaths, std::vector<std::string>{"/opt/orvel/LibAV"});
    EXPECT_TRUE(enc.Lines.empty());

    // A line the encoder refuses: the encoder is stopped and not started.
    enc.LoadResult = true;
    enc.AddResult = -1;
    EXPECT_FALSE(job.StartEncoder(request));
    EXPECT_EQ(enc.Lines.size(), 1u);
    EXPECT_TRUE(enc.Stopped);
    EXPECT_FALSE(enc.Started);

    // Loaded once: not loaded again. A start while a push runs is refused by the encoder,
    // and the refusal reaches the caller.
    enc.Working = true;
    enc.AddResult = 0;
    EXPECT_THROW(job.StartEncoder(request), std::runtime_error);
    EXPECT_EQ(enc.LoadPaths.size(), 2u);
    EXPECT_FALSE(enc.Started);
}

TEST(PushStartEncoder, EveryRefusalSaysWhyInOneDebugLine)
{
    TScopedCaptureBackend devices(test::SimDevices(""));
    struct {
        const char* What;
        std::string Camera;
        std::string Microphone;
        std::string Address;
        bool Libraries;
        std::string AddError; // empty: AddTask succeeds
        std::string Refusal;  // empty: the push starts
    } cases[] = {
        {"address with a quote", "C", "", "rtsp://h/\"", true, "", "The push address holds a double quote"},
        {"camera name with a quote", "Cam \" x", "", KUrl, true, "", "The camera's name [Cam \" x] cannot be passed to the encoder"},
        {"camera name that would split the input", "A:audio=B", "", KUrl, true, "",
         "The camera's name [A:audio=B] cannot be passed to the encoder"},
        {"microphone name with a quote", "C", "M\"", KUrl, true, "", "The microphone's name [M\"] cannot be passed to the encoder"},
        {"no libraries", "C", "", KUrl, false, "", "The FFmpeg libraries could not be loaded"},
        {"the encoder's own reason", "C", "", KUrl, true, "Could not open video device [C]", "Could not open video device [C]"},
        {"a refusal without a reason", "C", "", KUrl, true, "-", "The encoder refused the push"},
        {"started", "C", "M", KUrl, true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TFakeEncoder enc;
        enc.Loaded = false;
        enc.LoadResult = c.Libraries;
        if (!c.AddError.empty()) {
            enc.AddResult = -1;
            enc.AddError = c.AddError == "-" ? "" : c.AddError;
        }
        TFixedDisplayControllers intel({{"Intel UHD Graphics", true}});
        TPushJob job(enc, intel, "/opt/orvel/");
        job.InitDevicesAndEncoder("", "");
        EXPECT_EQ("INTEL", enc.Vendor) << "the encoder's fallback goes by the vendor";
        TPushRequest request;
        request.Cameras.Items = {c.Camera};
        request.Cameras.ItemIndex = 0;
        request.Microphone = c.Microphone;
        request.Kind = TPushKind::Camera;
        request.Address = c.Address;
        TDebugCapture log;
        const auto line = job.StartEncoder(request);
        EXPECT_EQ(c.Refusal, job.Refusal());
        EXPECT_EQ(c.Refusal.empty(), line.has_value());
        if (c.Refusal.empty()) {
            EXPECT_EQ("libx264", job.EncoderInUse());
            EXPECT_EQ(0u, log.Count("StartEncoder"));
        } else {
            EXPECT_EQ(1u, log.Count("StartEncoder: " + c.Refusal + "; the push does not start"));
            EXPECT_EQ("", job.EncoderInUse());
        }
    }
}

TEST(PushScreenArea, OneMonitorsAreaReachesTheDesktopInputAndNothingElseChanges)
{
    struct TCase {
        const char* Name;
        std::optional<TScreenArea> Area;
        std::map<std::string, std::string> Options; // of the desktop input, besides its rate
        uint32_t Window = 0;
    } const cases[] = {
        {"whole desktop", std::nullopt, {}},
        {"right monitor", TScreenArea{1920, 0, 1920, 1080},
         {{"offset_x", "1920"}, {"offset_y", "0"}, {"video_size", "1920x1080"}}},
        {"monitor below", TScreenArea{0, 1080, 1280, 1024},
         {{"offset_x", "0"}, {"offset_y", "1080"}, {"video_size", "1280x1024"}}},
        // An area no monitor can have grabs the whole desktop rather than failing.
        {"empty area", TScreenArea{100, 0, 0, 1080}, {}},
        {"negative offset", TScreenArea{-1920, 0, 1920, 1080}, {}},
        // One window, followed: it takes the place of any area.
        {"one window", std::nullopt, {{"window_id", "0x3a00007"}}, 0x3a00007},
        {"one window over an area", TScreenArea{1920, 0, 1920, 1080}, {{"window_id", "0x1"}}, 1},
    };
    TFakeEncoder enc;
    TFixedDisplayControllers gpus(std::vector<TDisplayController>{});
    TPushJob job(enc, gpus, "/opt/orvel/");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const bool microphone : {false, true}) {
            TPushRequest request;
            request.Kind = TPushKind::Screen;
            request.Address = KUrl;
            request.Microphone = microphone ? "Mic 1" : "";
            request.ScreenArea = c.Area;
            request.Window = c.Window;
            const std::string line = job.CommandLine(request);
            TFFTaskPlan plan;
            std::string error;
            ASSERT_TRUE(ParseFFCommandLine(line, plan, error)) << error << "\n" << line;
            ASSERT_EQ(plan.Inputs.size(), microphone ? 2u : 1u) << line;
            auto options = plan.Inputs[0].Options;
            EXPECT_EQ(options["framerate"], "20");
            options.erase("framerate");
            EXPECT_EQ(options, c.Options) << line;
            if (microphone) {
                EXPECT_EQ(plan.Inputs[1].Options.count("offset_x"), 0u) << line;
            }
            TPushRequest whole = request;
            whole.ScreenArea.reset();
            TSeen seen = ReadBack(line), wholeSeen = ReadBack(job.CommandLine(whole));
            EXPECT_EQ(seen, wholeSeen);
        }
    }
}
