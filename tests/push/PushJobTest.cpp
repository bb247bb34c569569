// The push job against a fake encoder and the simulated capture devices. What counts is
// what the encoder is handed: the plan must capture the devices (by their paths), at the
// size and with the encoder, the request asks for. (That such a plan really reaches a
// receiver is FFEncoderE2E's part.)
#include "core/push/PushJob.h"
#include "platform/base/DebugOut.h"
#include "platform/capture/SimCapture.h"
#include "platform/encoder/FFCaptureDevices.h"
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
    // ListCaptureDevices answers from these two lists, so a test has to fill them before
    // InitDevicesAndEncoder asks what can be offered.
    std::vector<TCaptureDeviceInfo> Videos, Audios;
    // AVLibLoaded reports this value and LoadAVLib overwrites it with LoadResult. A successful
    // load is therefore remembered for the next start, while a failed one leaves it false and the
    // job tries again.
    bool Loaded = true;
    bool LoadResult = true;
    // Zero accepts the plan; the tests use -1 for a refusal, with AddError as its reason.
    int AddResult = 0;
    // While this is true ClearTasks throws, which stands for an encoder that still has a push
    // running.
    bool Working = false;

    std::vector<std::string> LoadPaths;
    std::vector<TPushPlan> Plans; // every plan handed to AddTask
    bool Started = false;
    bool Stopped = false;

    void DisableFPUExceptions() override {}
    bool AVLibLoaded() override { return Loaded; }
    // The path is recorded before the outcome is known, so LoadPaths counts failed attempts as
    // well as successful ones.
    bool LoadAVLib(const std::string& APath) override
    {
        LoadPaths.push_back(APath);
        Loaded = LoadResult;
        return LoadResult;
    }
    std::vector<TCaptureDeviceInfo> ListCaptureDevices(TCaptureKind kind) override
    {
        return kind == TCaptureKind::Video ? Videos : Audios;
    }
    // Plans is left alone here. It grows over the life of the fake, so tests that start more than
    // once must count across all their calls.
    void ClearTasks() override
    {
        if (Working)
            throw std::runtime_error("Cannot ClearTasks while working.");
    }
    // A plan is kept even when AddResult refuses it, so a refused start still shows up in Plans.
    // Only Started tells whether the push went on.
    int AddTask(const TPushPlan& plan) override
    {
        Plans.push_back(plan);
        return AddResult;
    }
    void Start(int) override { Started = true; }
    void Stop(bool) override { Stopped = true; }
    std::string LastError() override { return AddError; }
    std::string VideoEncoderInUse() override { return InUse; }
    void SetGpuVendor(const std::string& vendor) override { Vendor = vendor; }

    std::string AddError; // what a refused AddTask says
    // VideoEncoderInUse returns this fixed text whatever the plan asks for, so a test that reads
    // it checks that the job passes the answer on, not which encoder was chosen.
    std::string InUse = "libx264";
    // The starting text differs from "", which is a real answer for an unknown vendor, so a vendor
    // that was never passed on can be told from an empty one.
    std::string Vendor = "(not set)";
};

// Devices as the capture layer lists them, by name ("sim:<n>" paths).
std::vector<TCaptureDeviceInfo> Devices(const std::vector<std::string>& names, TCaptureKind kind)
{
    std::vector<TCaptureDeviceInfo> out;
    // The path is built before push_back runs, so out.size() is still the index of the new entry:
    // the first device gets "sim:0", the second "sim:1".
    for (const auto& n : names)
        out.push_back({n, "sim:" + std::to_string(out.size()), kind});
    return out;
}

std::vector<std::string> Names(const std::vector<TCaptureDeviceInfo>& devices)
{
    std::vector<std::string> out;
    for (const auto& d : devices)
        out.push_back(d.Name);
    return out;
}

// What a push captures and sends, read from its plan.
struct TSeen {
    bool Screen = false;
    std::string Camera;      // the camera's name ("" none)
    std::string Microphone;  // the microphone's name ("" none)
    std::string VideoSize;   // the camera's capture size ("" none)
    std::string VideoCodec;
    std::string PixelFormat;
    std::string Address;
    // The defaulted comparison takes in each field, so a field added to TSeen is compared at once
    // and has to be filled in by ReadBack, Cam and Screen too.
    friend bool operator==(const TSeen&, const TSeen&) = default;
};

// GoogleTest finds this overload through the argument's namespace, so it must stay in the same
// namespace as TSeen. Without it a failed comparison would print raw bytes.
void PrintTo(const TSeen& s, std::ostream* os)
{
    *os << (s.Screen ? "screen" : "no screen") << ", camera '" << s.Camera << "', microphone '" << s.Microphone
        << "', size '" << s.VideoSize << "', " << s.VideoCodec << " " << s.PixelFormat << " to " << s.Address;
}

// Reduces a plan to the facts the cases compare. The output format and audio codec are the same
// for each push, so they are checked here instead of being repeated in the cases; the audio codec
// is expected even when the plan has no microphone.
TSeen ReadBack(const TPushPlan& plan)
{
    TSeen seen;
    if (plan.Video) {
        // Either screen kind counts as a screen, so the table cases do not depend on the session
        // type. A test that cares which one is used has to check Kind itself.
        seen.Screen = plan.Video->Kind == TVideoSourceKind::X11Screen || plan.Video->Kind == TVideoSourceKind::WaylandScreen;
        seen.Camera = plan.Video->DeviceName;
        // Only a camera's size is recorded. A screen area's width and height are left out on
        // purpose of the comparison, which lets PushScreenArea compare a plan for one monitor with
        // a plan for the whole desktop. A width of 0 means no size was asked for and leaves the
        // text empty.
        if (!seen.Screen && plan.Video->Width > 0)
            seen.VideoSize = std::to_string(plan.Video->Width) + "x" + std::to_string(plan.Video->Height);
    }
    if (plan.Audio)
        seen.Microphone = plan.Audio->DeviceName;
    seen.VideoCodec = plan.Output.VideoCodec;
    seen.PixelFormat = plan.Output.PixelFormat;
    seen.Address = plan.Output.Url;
    EXPECT_EQ(plan.Output.Format, "rtsp");
    EXPECT_EQ(plan.Output.AudioCodec, "libopus");
    return seen;
}

constexpr const char* KUrl = "rtsp://10.0.0.5/live/1";

// One row of the table: the simulated machine, the choices made on it, and what the resulting plan
// must contain. The fields are filled by position, so a new one belongs at the end or every row
// has to change.
struct TLineCase {
    const char* Name;
    const char* Devices;                      // simulated devices file
    int VideoIndex;                           // chosen camera (-1 none)
    int AudioIndex;                           // chosen microphone (-1 none)
    std::vector<TDisplayController> Gpus;
    // PushKindOf turns this text into the push kind. Only the exact text "1" is expected to mean
    // the camera; "", "2", "x" and even " 1" with its leading blank give the screen.
    std::string PushType;                     // as the page sends it
    std::string Address;
    std::optional<TSeen> Expected;            // none: nothing reaches the encoder
};

// Cam B lists its formats from small to large, so taking the first one would give 640x480 and
// fail; 1920x1080 has to be picked by its score.
const char* KTwoCams = "[camera]\nname = Cam A\nformat = YUY2 640x480 30\n"
                       "[camera]\nname = Cam B\nformat = YUY2 640x480 30\nformat = YUY2 1280x720 30\n"
                       "format = MJPG 1920x1080 30\n[microphone]\nname = Mic 1\n[microphone]\nname = Mic 2\n";

// A camera push is expected to use libx264 with yuv420p whatever the display controllers are, so
// neither is a parameter here.
TSeen Cam(std::string camera, std::string microphone, std::string size)
{
    return {false, std::move(camera), std::move(microphone), std::move(size), "libx264", "yuv420p", KUrl};
}
// The pixel format follows from the codec, so a case names only the codec. The local copy is taken
// before codec is moved into the result.
TSeen Screen(std::string microphone = "", std::string codec = "libx264")
{
    // Quick Sync takes NV12 pictures.
    const std::string pixels = codec == "h264_qsv" ? "nv12" : "yuv420p";
    return {true, "", std::move(microphone), "", std::move(codec), pixels, KUrl};
}

const std::vector<TLineCase>& LineCases()
{
    // In the first row index 0 is chosen yet Cam B is expected: with two cameras the push takes
    // the last in the list. Sizes are judged by their distance from 1920x1080, so 720p (score
    // 4608000) beats 1440p (6451200). For the ties, 1920x1089 and 1936x1080 both hold 2090880
    // pixels, 17280 above the target, and 1904x1080 lies 17280 below it; the wider size must win
    // in either order of listing.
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
        // The virtual camera's picture then comes at its own (default) size.
        {"CameraWhoseFormatsCannotBeReadNoSize", "[camera]\nname = C\nfault = open\n", 0, -1, {}, "1", KUrl,
         Cam("C", "", "640x480")},
        {"OneCameraNotChosenPushesNone", "[camera]\nname = C\nformat = YUY2 1280x720 30\n", -1, -1, {}, "1", KUrl,
         std::nullopt},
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
        // The address is one value of the plan: a quote in it adds nothing; blanks are no
        // part of an address.
        {"AddressWithBlanksStartsNothing", KTwoCams, 0, 0, {}, "1", "rtsp://h/live\" -f mp4 \"/tmp/x", std::nullopt},
        {"AddressThatIsNotRtspStartsNothing", KTwoCams, 0, 0, {}, "", "file:///tmp/x", std::nullopt},
        {"ScreenAddressWithQuoteIsOneValue", KTwoCams, 0, 0, {}, "", "rtsp://h/\"",
         TSeen{true, "", "Mic 1", "", "libx264", "yuv420p", "rtsp://h/\""}},
        {"MicrophoneNameWithQuoteIsOneValue", "[microphone]\nname = Mic\" -i \"x\n", -1, 0, {}, "", KUrl,
         Screen("Mic\" -i \"x")},
        {"CameraNameWithQuoteIsOneValue", "[camera]\nname = Cam\" -i \"x:audio=M\nformat = YUY2 640x480 30\n", 0, -1, {},
         "1", KUrl, Cam("Cam\" -i \"x:audio=M", "", "640x480")},
        // No shell is on the way: shell characters reach the encoder's device lookup as they are.
        {"ShellCharactersInANameArriveUnchanged", "[microphone]\nname = Mic $(id); `id` & 'q' \\ | > x\n", -1, 0, {},
         "", KUrl, Screen("Mic $(id); `id` & 'q' \\ | > x")},
    };
    return cases;
}

// Shows the case's name in test listings and failure messages in place of a byte dump of the
// struct.
void PrintTo(const TLineCase& c, std::ostream* os) { *os << c.Name; }

class PushCommandLine : public ::testing::TestWithParam<TLineCase> {};

// The screen push grabs the X screen: the tests run on an X display whatever session
// started them.
struct TScopedEnvForSession {
    // The screen kind depends on the session, so both variables are set for as long as this object
    // lives; it must exist before the plan is made.
    test::TScopedEnv Session{"XDG_SESSION_TYPE", "x11"};
    test::TScopedEnv Wayland{"WAYLAND_DISPLAY", ""};
};

} // namespace

TEST_P(PushCommandLine, EncoderIsHandedALineThatCapturesWhatWasAskedFor)
{
    const TLineCase& c = GetParam();
    // Has to be in place before ListPushDevices runs and stay until StartEncoder returns, since
    // the job looks at the camera itself before it hands a plan on.
    TScopedCaptureBackend devices(test::SimDevices(c.Devices));
    TFakeEncoder enc;
    // The fake offers the devices the simulated backend really has, so the paths in the request
    // can be opened when the push starts.
    enc.Videos = ListPushDevices(TCaptureKind::Video);
    enc.Audios = ListPushDevices(TCaptureKind::Audio);
    TFixedDisplayControllers gpus(c.Gpus);
    TPushJob job(enc, gpus, "/opt/orvel/");
    // Besides listing the devices, this call settles the H.264 encoder from the display
    // controllers, which the Intel and NVIDIA cases rely on. No saved choices are given, so it
    // preselects the first device and the indexes are replaced below.
    TPushDevices offered = job.InitDevicesAndEncoder({}, {});
    TPushRequest request;
    // The whole camera list goes into the request, not just one device, because which camera is
    // pushed depends on the list as well as on the index.
    request.Cameras = offered.Cameras;
    request.Cameras.ItemIndex = c.VideoIndex;
    offered.Microphones.ItemIndex = c.AudioIndex;
    // With index -1 there is no selected device and the pointer is null, which leaves the request
    // without a microphone.
    if (const TCaptureDeviceInfo* m = offered.Microphones.SelectedDevice())
        request.Microphone = *m;
    request.Kind = PushKindOf(c.PushType);
    request.Address = c.Address;

    const std::optional<TPushPlan> started = job.StartEncoder(request);
    // A refused request must leave no trace: no plan added and no start. The message that calls
    // front() is evaluated only when the check fails, and then Plans is not empty.
    if (!c.Expected) {
        EXPECT_FALSE(started);
        EXPECT_TRUE(enc.Plans.empty()) << enc.Plans.front().CommandLine();
        EXPECT_FALSE(enc.Started);
        return;
    }
    ASSERT_TRUE(started) << job.Refusal();
    // This has to be fatal, because the next check reads front().
    ASSERT_EQ(enc.Plans.size(), 1u);
    // The plan returned to the caller and the one given to the encoder must be the same, so that
    // what is reported or logged is what runs.
    EXPECT_EQ(enc.Plans.front().CommandLine(), started->CommandLine());
    EXPECT_TRUE(enc.Started);
    EXPECT_EQ(ReadBack(*started), *c.Expected) << started->CommandLine();
}

// GoogleTest requires these names to be unique and made of letters, digits and underscores, so the
// Name of a new case must be written that way.
INSTANTIATE_TEST_SUITE_P(Cases, PushCommandLine, ::testing::ValuesIn(LineCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(PushCaptureSize, ScoresAndChoice)
{
    // The expected scores equal four times the difference in pixel count. For 1280x720 that is 4 *
    // (2073600 - 921600) = 4608000, and for 2560x1440 it is 4 * (3686400 - 2073600) = 6451200.
    // Zero is an exact match and lower is better.
    EXPECT_EQ(CaptureSizeScore({1920, 1080}, 1920, 1080), 0);
    EXPECT_EQ(CaptureSizeScore({1280, 720}, 1920, 1080), 4608000);
    EXPECT_EQ(CaptureSizeScore({2560, 1440}, 1920, 1080), 6451200);
    // 64-bit: sizes whose products overflow 32 bits still order correctly.
    TCaptureSize best;
    // An empty list has no best size, which is reported by the return value.
    EXPECT_FALSE(ChooseBestCaptureSize({}, 1920, 1080, best));
    // 65536 * 65536 is 2^32, which becomes 0 when cut to 32 bits. With full products 320x240 is
    // about 2 million pixels from the target and the other size about 4.3 billion, so the small
    // one must win.
    ASSERT_TRUE(ChooseBestCaptureSize({{65536, 65536}, {320, 240}}, 1920, 1080, best));
    EXPECT_EQ(best, (TCaptureSize{320, 240}));
}

TEST(PushCaptureSize, CameraIsFoundByNameWithoutAsciiCase)
{
    TScopedCaptureBackend devices(test::SimDevices("[camera]\nname = cam b\nformat = YUY2 1280x720 30\n"));
    // The wanted size is a target and not a demand: the camera has only 1280x720, and that is
    // returned.
    EXPECT_EQ(FindBestCaptureSize({"cam b", "sim:0"}, 1920, 1080), (TCaptureSize{1280, 720}));
    // The name fits but no device has this path, so there is no answer. A path that was given is
    // not replaced by a search for the name.
    EXPECT_EQ(FindBestCaptureSize({"cam b", "sim:9"}, 1920, 1080), std::nullopt);
}

TEST(PushGpuVendor, NameRulesOverAvailableControllers)
{
    struct TCase {
        std::vector<TDisplayController> Gpus;
        std::string Vendor;
    };
    // The first available controller whose name gives a known vendor decides. Unknown names are
    // passed over, as with the basic adapter before "intel hd", and so are unavailable ones, as
    // with the Intel entry before the Quadro. With both available, the order in the list settles
    // it.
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
    // The list holds an Intel controller on purpose: if the failure were ignored, the vendor would
    // be INTEL and the encoder h264_qsv, and both checks below would fail.
    TFixedDisplayControllers failing({{"Intel HD", true}}, /*fails=*/true);
    TPushJob job(enc, failing, "");
    EXPECT_EQ(job.GetGpuVendor(), "");
    job.InitDevicesAndEncoder({}, {});
    EXPECT_EQ(job.H264Encoder(), "libx264");
}

TEST(PushGpuVendor, ReadsPciDisplayDevicesFromSysfs)
{
    test::TTempDir dir;
    namespace fs = std::filesystem;
    // Builds one device directory laid out as sysfs does it: an ID per file, each ended by a
    // newline that the reader has to cope with.
    auto device = [&](const std::string& addr, const std::string& cls, const std::string& vendor, bool driver) {
        fs::create_directories(dir.Path() / addr);
        std::ofstream(dir.Path() / addr / "class") << cls << "\n";
        std::ofstream(dir.Path() / addr / "vendor") << vendor << "\n";
        std::ofstream(dir.Path() / addr / "device") << "0x1234\n";
        // A device is available when it has a driver link. Only the presence of the link is
        // tested, so it simply points back to the temporary directory.
        if (driver)
            fs::create_directory_symlink(dir.Path(), dir.Path() / addr / "driver");
    };
    device("0000:01:00.0", "0x030000", "0x10de", false); // no driver: not available
    device("0000:00:1f.0", "0x060100", "0x8086", true);  // a bridge, not a display
    device("0000:00:02.0", "0x030000", "0x8086", true);
    device("0000:02:00.0", "0x038000", "0x1002", true);
    auto list = TSysfsDisplayControllers(dir.Path()).List();
    // Four devices were made and the bridge drops out by its class. Both 0x0300 and 0x0380 stay,
    // as they share the display base class 03.
    ASSERT_EQ(list.size(), 3u);
    // The directories were created in another order, so these positions also check that the list
    // is sorted by PCI address: 00:02.0, then 01:00.0, then 02:00.0. The order matters because the
    // vendor is taken from the first available entry.
    EXPECT_EQ(list[0].Name, "Intel display controller [8086:1234]");
    EXPECT_TRUE(list[0].Available);
    EXPECT_EQ(list[1].Name, "NVIDIA display controller [10de:1234]");
    // A controller without a driver is still listed, only marked, and it is left to GpuVendorOf to
    // skip it.
    EXPECT_FALSE(list[1].Available);
    EXPECT_EQ(list[2].Name, "AMD display controller [1002:1234]");
    EXPECT_EQ(GpuVendorOf(list), "INTEL");
    // A machine without this directory gives an empty list and no exception.
    EXPECT_TRUE(TSysfsDisplayControllers(dir.File("missing")).List().empty());
    // Names of other vendors never trip the "ATI" rule.
    for (uint16_t v : {0x1414, 0x15ad, 0x1234, 0x1af4, 0x80ee, 0x102b, 0x1a03, 0x5333})
        EXPECT_EQ(GpuVendorOf({{PciDisplayControllerName(v, 0x0001), true}}), "") << v;
}

TEST(PushInitDevices, SelectsSavedNamesWithoutAsciiCaseElseTheFirst)
{
    TFakeEncoder enc;
    enc.Videos = Devices({"USB Camera", "HD Webcam"}, TCaptureKind::Video);
    enc.Audios = Devices({"Mic Array", "Headset"}, TCaptureKind::Audio);
    TFixedDisplayControllers intel({{"Intel HD Graphics", true}});
    TPushJob job(enc, intel, "");
    // The saved camera differs from "HD Webcam" only in case and is found at index 1. "Speakers"
    // is not among the microphones, so the first one, "Mic Array", is selected.
    const TPushDevices d = job.InitDevicesAndEncoder({"hd WEBCAM", ""}, {"Speakers", ""});
    EXPECT_EQ(Names(d.Cameras.Items), (std::vector<std::string>{"USB Camera", "HD Webcam"}));
    EXPECT_EQ(d.Cameras.Selected(), "HD Webcam");
    EXPECT_EQ(d.Microphones.Selected(), "Mic Array");
    EXPECT_EQ(job.H264Encoder(), "h264_qsv");

    // With no devices there is no first one to fall back to: even with a saved name the index
    // stays -1 and the selected name is empty.
    TFakeEncoder none;
    TFixedDisplayControllers noGpu;
    TPushJob empty(none, noGpu, "");
    const TPushDevices e = empty.InitDevicesAndEncoder({"x", ""}, {});
    EXPECT_EQ(e.Cameras.ItemIndex, -1);
    EXPECT_EQ(e.Microphones.Selected(), "");
    EXPECT_EQ(empty.H264Encoder(), "libx264");
}

// Two cameras of one model carry one name: the saved path tells them apart; a choice saved
// by name only (an older Win.ini) still finds the first of that name.
TEST(PushInitDevices, SameNamedDevicesAreToldApartByTheSavedPath)
{
    TFakeEncoder enc;
    enc.Videos = {{"USB Camera", "/dev/video0"}, {"USB Camera", "/dev/video2"}, {"HD Webcam", "/dev/video4"}};
    TFixedDisplayControllers noGpu;
    TPushJob job(enc, noGpu, "");
    // The expected indexes show three steps: a device with both the saved name and path, else the
    // first with the name, else the first of all. The path alone is not enough: "/dev/video2"
    // saved for "HD Webcam" now belongs to a USB Camera, so the name leads to index 2.
    struct {
        TPushJob::TSavedDevice Saved;
        int Expected;
    } const cases[] = {
        {{"USB Camera", "/dev/video2"}, 1},
        {{"USB Camera", "/dev/video0"}, 0},
        {{"usb camera", ""}, 0},             // an older Win.ini: by name
        {{"USB Camera", "/dev/video9"}, 0},  // the saved one is gone: the first of its name
        {{"HD Webcam", "/dev/video2"}, 2},   // the path now holds another camera: by name
        {{"Gone", "/dev/video7"}, 0},
    };
    for (const auto& c : cases) {
        // The same job serves each case, so a selection must come from the saved device passed in
        // and not from the call before.
        const TPushDevices d = job.InitDevicesAndEncoder(c.Saved, {});
        EXPECT_EQ(d.Cameras.ItemIndex, c.Expected) << c.Saved.Name << " " << c.Saved.Path;
    }
    const TPushDevices d = job.InitDevicesAndEncoder({}, {});
    // The path is added only where a name occurs more than once, so "HD Webcam" keeps its plain
    // label.
    EXPECT_EQ(d.Cameras.Label(0), "USB Camera (/dev/video0)");
    EXPECT_EQ(d.Cameras.Label(1), "USB Camera (/dev/video2)");
    EXPECT_EQ(d.Cameras.Label(2), "HD Webcam");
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
    // Both flags are needed: Loaded makes the job try to load, and LoadResult makes that attempt
    // fail.
    enc.LoadResult = false;
    EXPECT_FALSE(job.StartEncoder(request));
    EXPECT_EQ(enc.LoadPaths, std::vector<std::string>{"/opt/orvel/LibAV"});
    EXPECT_TRUE(enc.Plans.empty());

    // A line the encoder refuses: the encoder is stopped and not started.
    enc.LoadResult = true;
    // The libraries load this time, so the start gets as far as AddTask and is turned down there.
    enc.AddResult = -1;
    EXPECT_FALSE(job.StartEncoder(request));
    // The one plan is the refused one; the first start ended before anything was added.
    EXPECT_EQ(enc.Plans.size(), 1u);
    EXPECT_TRUE(enc.Stopped);
    EXPECT_FALSE(enc.Started);

    // Loaded once: not loaded again. A start while a push runs is refused by the encoder,
    // and the refusal reaches the caller.
    enc.Working = true;
    enc.AddResult = 0;
    // A refusal comes back as an empty result, but this exception from ClearTasks must pass
    // through StartEncoder, so callers have to be ready for both.
    EXPECT_THROW(job.StartEncoder(request), std::runtime_error);
    // One path comes from the failed load and one from the successful second. The third start
    // found the libraries loaded and added none.
    EXPECT_EQ(enc.LoadPaths.size(), 2u);
    EXPECT_FALSE(enc.Started);
}

TEST(PushStartEncoder, EveryRefusalSaysWhyInOneDebugLine)
{
    TScopedCaptureBackend devices(test::SimDevices("[camera]\nname = C\n[camera]\nname = Broken\nfault = start\n"
                                                   "[microphone]\nname = M\n"));
    // An empty AddError already means that AddTask succeeds, so "-" marks a refusal that gives no
    // reason; the loop turns it back into an empty text. Each failing row has a single fault, so
    // the rows do not settle which refusal wins when several apply.
    struct {
        const char* What;
        std::string Camera;
        std::string Microphone;
        std::string Address;
        bool Libraries;
        std::string AddError; // empty: AddTask succeeds
        std::string Refusal;  // empty: the push starts
    } cases[] = {
        {"address that is not rtsp", "C", "", "file:///tmp/x", true, "",
         "The push address is not an rtsp:// or rtsps:// address"},
        {"address without a host", "C", "", "rtsps:///live", true, "",
         "The push address is not an rtsp:// or rtsps:// address"},
        {"camera that cannot be captured", "Broken", "", KUrl, true, "", "Could not open video device [Broken]"},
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
        job.InitDevicesAndEncoder({}, {});
        EXPECT_EQ("INTEL", enc.Vendor) << "the encoder's fallback goes by the vendor";
        TPushRequest request;
        TCaptureDeviceInfo device;
        // "Broken" is found like any other device, since its fault shows only when capture starts.
        // That lets its row get through to StartEncoder.
        ASSERT_TRUE(FindPushDevice(TCaptureKind::Video, "", c.Camera, device));
        // The list takes its own copy, so device can be used again for the microphone below.
        request.Cameras.Items = {device};
        request.Cameras.ItemIndex = 0;
        if (!c.Microphone.empty() && FindPushDevice(TCaptureKind::Audio, "", c.Microphone, device))
            request.Microphone = device;
        request.Kind = TPushKind::Camera;
        request.Address = c.Address;
        // Created after the set-up, so only lines written during StartEncoder are counted.
        TDebugCapture log;
        const auto line = job.StartEncoder(request);
        EXPECT_EQ(c.Refusal, job.Refusal());
        EXPECT_EQ(c.Refusal.empty(), line.has_value());
        if (c.Refusal.empty()) {
            // This is the fake's InUse text. The job passes it on only for a push that has
            // started; after a refusal it must be empty even though the fake would still answer.
            EXPECT_EQ("libx264", job.EncoderInUse());
            EXPECT_EQ(0u, log.Count("StartEncoder"));
        } else {
            // The count must be exactly one: a refusal logged both where it is found and by its
            // caller would fail here.
            EXPECT_EQ(1u, log.Count("StartEncoder: " + c.Refusal + "; the push does not start"));
            EXPECT_EQ("", job.EncoderInUse());
        }
    }
}

TEST(PushScreenArea, OneMonitorsAreaReachesTheScreenInputAndNothingElseChanges)
{
    TScopedCaptureBackend devices(test::SimDevices("[microphone]\nname = Mic 1\n"));
    // Needed because this test demands X11Screen itself, where ReadBack would accept a Wayland
    // screen as well.
    TScopedEnvForSession x11;
    struct TCase {
        const char* Name;
        std::optional<TScreenArea> Area;
        TScreenArea Grabbed; // Width 0: the whole screen
        uint32_t Window = 0;
    } const cases[] = {
        {"whole desktop", std::nullopt, {}},
        {"right monitor", TScreenArea{1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}},
        {"monitor below", TScreenArea{0, 1080, 1280, 1024}, {0, 1080, 1280, 1024}},
        // An area no monitor can have grabs the whole desktop rather than failing.
        {"empty area", TScreenArea{100, 0, 0, 1080}, {}},
        {"negative offset", TScreenArea{-1920, 0, 1920, 1080}, {}},
        // One window, followed: it takes the place of any area.
        {"one window", std::nullopt, {}, 0x3a00007},
        // A shared window is followed, whatever area was saved beside it.
        {"one window over an area", TScreenArea{1920, 0, 1920, 1080}, {}, 1},
    };
    TFakeEncoder enc;
    TFixedDisplayControllers gpus(std::vector<TDisplayController>{});
    TPushJob job(enc, gpus, "/opt/orvel/");
    TCaptureDeviceInfo mic;
    ASSERT_TRUE(FindPushDevice(TCaptureKind::Audio, "", "Mic 1", mic));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each area is tried with and without a microphone, to show that the sound input neither
        // disturbs the area nor is disturbed by it.
        for (const bool microphone : {false, true}) {
            TPushRequest request;
            request.Kind = TPushKind::Screen;
            request.Address = KUrl;
            if (microphone)
                request.Microphone = mic;
            request.ScreenArea = c.Area;
            request.Window = c.Window;
            TPushPlan plan;
            // MakePlan only builds the plan, so nothing reaches the fake encoder and one job can
            // serve all the cases.
            ASSERT_TRUE(job.MakePlan(request, plan)) << job.Refusal();
            ASSERT_TRUE(plan.Video);
            EXPECT_EQ(plan.Video->Kind, TVideoSourceKind::X11Screen);
            EXPECT_EQ(plan.Video->Rate, (TFFRate{20, 1}));
            // Width tells whether an area is in force. For the empty area, the negative offset and
            // the window cases it must be 0, and the offsets and height are then not looked at.
            EXPECT_EQ(plan.Video->Width, c.Grabbed.Width);
            EXPECT_EQ(plan.Video->Window, c.Window);
            if (c.Grabbed.Width > 0) {
                EXPECT_EQ(plan.Video->X, c.Grabbed.X);
                EXPECT_EQ(plan.Video->Y, c.Grabbed.Y);
                EXPECT_EQ(plan.Video->Height, c.Grabbed.Height);
            }
            EXPECT_EQ(plan.Audio.has_value(), microphone);
            // The same request without area and window serves as the yardstick. ReadBack leaves
            // out both, so equal results mean that microphone, codec, pixel format and address
            // were not affected by them.
            TPushRequest whole = request;
            whole.ScreenArea.reset();
            whole.Window = 0;
            TPushPlan wholePlan;
            ASSERT_TRUE(job.MakePlan(whole, wholePlan));
            EXPECT_EQ(ReadBack(plan), ReadBack(wholePlan));
        }
    }
}
