// The push job's steps against a recording encoder and the simulated capture devices.
#include "core/push/PushJob.h"
#include "platform/capture/SimCapture.h"
#include "tests/push/PushTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

using namespace orvel;

namespace {

class TRecordingEncoder final : public IPushEncoder {
public:
    std::vector<std::string> Calls;
    std::vector<std::string> Videos, Audios;
    bool Loaded = false;
    bool LoadResult = true;
    int AddResult = 0;
    bool Working = false;

    void DisableFPUExceptions() override { Calls.push_back("DisableFPUExceptions"); }
    bool AVLibLoaded() override
    {
        Calls.push_back("AVLibLoaded");
        return Loaded;
    }
    bool LoadAVLib(const std::string& APath) override
    {
        Calls.push_back("LoadAVLib " + APath);
        Loaded = LoadResult;
        return LoadResult;
    }
    void ListCaptureDevices(std::vector<std::string>& AList, int ACategory) override
    {
        Calls.push_back("ListCaptureDevices " + std::to_string(ACategory));
        const auto& src = ACategory == 0 ? Videos : Audios;
        AList.insert(AList.end(), src.begin(), src.end());
    }
    void ClearTasks() override
    {
        Calls.push_back("ClearTasks");
        if (Working)
            throw std::runtime_error("Cannot ClearTasks while working.");
    }
    int AddTask(const std::string& AOptions, const std::string& AEventOptions) override
    {
        Calls.push_back("AddTask " + AOptions + (AEventOptions.empty() ? "" : " | " + AEventOptions));
        return AddResult;
    }
    void Start(int ATaskCount) override { Calls.push_back("Start " + std::to_string(ATaskCount)); }
    void Stop(bool AWaitForStop) override { Calls.push_back(std::string("Stop ") + (AWaitForStop ? "true" : "false")); }
};

std::shared_ptr<TSimCaptureBackend> Sim(const std::string& text)
{
    std::string error;
    auto sim = TSimCaptureBackend::FromText(text, error);
    EXPECT_TRUE(sim) << error;
    return sim ? sim : std::make_shared<TSimCaptureBackend>();
}

const std::string KCameraTail =
    "\" -pix_fmt yuv420p -fflags nobuffer -max_delay 1 -profile:v high -preset ultrafast -tune zerolatency -c:v "
    "libx264 -crf 30 -r 30 -c:a libopus -b:a 64k -f rtsp -bf 0 -g 10 -rtsp_transport tcp -y \"rtsp://10.0.0.5/live/1\"";
const std::string KX264 = " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -crf 25 -bf 0 -g 10 "
                          "-fflags nobuffer -c:a libopus -b:a 64k -f rtsp -rtsp_transport tcp -y ";
const std::string KQsv = " -c:v h264_qsv -pix_fmt nv12 -preset veryfast -tune zerolatency -qp 25 -bf 0 -g 10 "
                         "-fflags nobuffer -c:a libopus -b:a 64k -f rtsp -rtsp_transport tcp -y ";

struct TLineCase {
    const char* Name;
    const char* Devices;                      // simulated device file
    int VideoIndex;                           // selected camera (-1 none)
    int AudioIndex;                           // selected microphone
    std::vector<TDisplayController> Gpus;
    std::string PushType;
    std::string PushUrl;
    std::string Expected;                     // the command line; empty: nothing starts
};

const char* KTwoCams = "[camera]\nname = Cam A\nformat = YUY2 640x480 30\n"
                       "[camera]\nname = Cam B\nformat = YUY2 640x480 30\nformat = YUY2 1280x720 30\n"
                       "format = MJPG 1920x1080 30\n[microphone]\nname = Mic 1\n[microphone]\nname = Mic 2\n";

std::string Cam(const std::string& size, const std::string& video, const std::string& audio)
{
    return "-f dshow -rtbufsize 512K -thread_queue_size 256 -framerate 30" + size + " -i \"video=" + video +
           ":audio=" + audio + KCameraTail;
}

const std::vector<TLineCase>& LineCases()
{
    static const std::vector<TLineCase> cases = {
        {"TwoCamerasPushTheLastOne", KTwoCams, 0, 1, {}, "1", "rtsp://10.0.0.5/live/1",
         Cam(" -video_size 1920x1080", "Cam B", "Mic 2")},
        {"Only720pAnd1440p", "[camera]\nname = C\nformat = YUY2 2560x1440 30\nformat = YUY2 1280x720 30\n"
                             "[microphone]\nname = M\n",
         0, 0, {}, "1", "rtsp://10.0.0.5/live/1", Cam(" -video_size 1280x720", "C", "M")},
        {"EqualScoresWiderWinsWhenLater", "[camera]\nname = C\nformat = YUY2 1920x1089 30\nformat = YUY2 1936x1080 30\n",
         0, -1, {}, "1", "rtsp://10.0.0.5/live/1", Cam(" -video_size 1936x1080", "C", "")},
        {"EqualScoresWiderWinsWhenEarlier", "[camera]\nname = C\nformat = YUY2 1936x1080 30\nformat = YUY2 1904x1080 30\n",
         0, -1, {}, "1", "rtsp://10.0.0.5/live/1", Cam(" -video_size 1936x1080", "C", "")},
        {"BottomUpAndRepeatedSizesCountOnce", "[camera]\nname = C\nformat = RGB24 640x-480 30\nformat = YUY2 640x480 15\n",
         0, -1, {}, "1", "rtsp://10.0.0.5/live/1", Cam(" -video_size 640x480", "C", "")},
        {"NoVideoInfoCapabilityNoSize",
         "[camera]\nname = C\nformat = YUY2 1920x1080 30 info=vi2\nformat = YUY2 1280x720 30 info=none\n"
         "format = YUY2 640x480 30 block=80\n",
         0, -1, {}, "1", "rtsp://10.0.0.5/live/1", Cam("", "C", "")},
        {"CameraWithoutStreamConfigNoSize", "[camera]\nname = C\nfault = no-stream-config\n", 0, -1, {}, "1",
         "rtsp://10.0.0.5/live/1", Cam("", "C", "")},
        {"CameraNameMatchedWithoutAsciiCase", "[camera]\nname = cam b\nformat = YUY2 1280x720 30\n", -1, -1, {}, "1",
         "rtsp://10.0.0.5/live/1", Cam("", "", "")},
        {"ScreenWithoutMicrophone", "[camera]\nname = C\n", 0, -1, {}, "", "rtsp://10.0.0.5/live/1",
         "-f gdigrab -r 20 -i \"desktop\"" + KX264 + "\"rtsp://10.0.0.5/live/1\""},
        {"ScreenWithMicrophone", KTwoCams, 0, 0, {}, "2", "rtsp://10.0.0.5/live/1",
         "-f gdigrab -r 20 -i \"desktop\" -thread_queue_size 1024 -f dshow -audio_buffer_size 100 -i \"audio=Mic 1\"" +
             KX264 + "\"rtsp://10.0.0.5/live/1\""},
        {"IntelControllerUsesQuickSync", "", -1, -1, {{"intel(r) uhd graphics 630", true}}, "x",
         "rtsp://10.0.0.5/live/1", "-f gdigrab -r 20 -i \"desktop\"" + KQsv + "\"rtsp://10.0.0.5/live/1\""},
        {"NvidiaBeforeIntelUsesX264", "", -1, -1, {{"NVIDIA GeForce GTX 1650", true}, {"Intel UHD", true}}, "",
         "rtsp://10.0.0.5/live/1", "-f gdigrab -r 20 -i \"desktop\"" + KX264 + "\"rtsp://10.0.0.5/live/1\""},
        {"AtiIsAmdAndUsesX264", "", -1, -1, {{"ATI Radeon HD 5450", true}}, "", "rtsp://10.0.0.5/live/1",
         "-f gdigrab -r 20 -i \"desktop\"" + KX264 + "\"rtsp://10.0.0.5/live/1\""},
        {"CameraPushIgnoresQuickSync", "[camera]\nname = C\nformat = YUY2 640x480 30\n", 0, -1,
         {{"Intel Iris", true}}, "1", "rtsp://10.0.0.5/live/1", Cam(" -video_size 640x480", "C", "")},
        {"PushTypeOtherThanOneIsScreen", "[camera]\nname = C\n", 0, -1, {}, " 1", "rtsp://10.0.0.5/live/1",
         "-f gdigrab -r 20 -i \"desktop\"" + KX264 + "\"rtsp://10.0.0.5/live/1\""},
        {"AddressWithQuoteStartsNothing", KTwoCams, 0, 0, {}, "1", "rtsp://h/live\" -f mp4 \"/tmp/x", ""},
        {"ScreenAddressWithQuoteStartsNothing", KTwoCams, 0, 0, {}, "", "rtsp://h/\"", ""},
        {"MicrophoneNameWithQuoteStartsNothing", "[microphone]\nname = Mic\" -i \"x\n", -1, 0, {}, "",
         "rtsp://10.0.0.5/live/1", ""},
    };
    return cases;
}

void PrintTo(const TLineCase& c, std::ostream* os) { *os << c.Name; }

class PushCommandLine : public ::testing::TestWithParam<TLineCase> {};

} // namespace

TEST_P(PushCommandLine, IsBuiltAndHandedToTheEncoder)
{
    const TLineCase& c = GetParam();
    TScopedCaptureBackend devices(Sim(c.Devices));
    TRecordingEncoder enc;
    enc.Loaded = true;
    enc.Videos = EnumDeviceNames(CLSID_VideoInputDeviceCategory);
    enc.Audios = EnumDeviceNames(CLSID_AudioInputDeviceCategory);
    TPushJob job(enc);
    job.DisplayControllers = [&] { return c.Gpus; };
    job.InitDevicesAndEncoder();
    job.cboVideoDevices.ItemIndex = c.VideoIndex;
    job.cboAudioDevices.ItemIndex = c.AudioIndex;
    if (std::string(c.Name) == "CameraNameMatchedWithoutAsciiCase") {
        // Nothing selected in a one-entry list: an empty camera name, which finds nothing.
        EXPECT_EQ(job.cboVideoDevices.Items, std::vector<std::string>{"cam b"});
        int w, h;
        EXPECT_TRUE(job.FindBestCaptureSize("CAM B", 1920, 1080, w, h));
        EXPECT_EQ(w, 1280);
        EXPECT_FALSE(job.FindBestCaptureSize("", 1920, 1080, w, h));
        EXPECT_EQ(w, 0);
    }
    job.PushType = c.PushType;
    job.PushUrl = c.PushUrl;
    enc.Calls.clear();
    const bool started = job.StartEncoder();
    if (c.Expected.empty()) {
        EXPECT_FALSE(started);
        EXPECT_TRUE(enc.Calls.empty()) << enc.Calls.front();
        return;
    }
    EXPECT_TRUE(started);
    EXPECT_EQ(job.LOptions, c.Expected);
    EXPECT_EQ(enc.Calls, (std::vector<std::string>{"AVLibLoaded", "ClearTasks", "AddTask " + c.Expected, "Start 1"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, PushCommandLine, ::testing::ValuesIn(LineCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(PushCaptureSize, ScoresOfTheExamples)
{
    EXPECT_EQ(CaptureSizeScore({1920, 1080}, 1920, 1080), 0);
    EXPECT_EQ(CaptureSizeScore({1280, 720}, 1920, 1080), 4608000);
    EXPECT_EQ(CaptureSizeScore({2560, 1440}, 1920, 1080), 6451200);
    // 64-bit: sizes whose products overflow 32 bits still order correctly.
    EXPECT_EQ(CaptureSizeScore({65536, 65536}, 1920, 1080), 4 * (int64_t(65536) * 65536 - 1920 * 1080) +
                                                               (int64_t(65536) * 1080 - int64_t(1920) * 65536) * -1);
    TCaptureSize best;
    EXPECT_FALSE(ChooseBestCaptureSize({}, 1920, 1080, best));
    ASSERT_TRUE(ChooseBestCaptureSize({{65536, 65536}, {320, 240}}, 1920, 1080, best));
    EXPECT_EQ(best, (TCaptureSize{320, 240}));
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
    TRecordingEncoder enc;
    TPushJob job(enc);
    for (const auto& c : cases) {
        job.DisplayControllers = [&] { return c.Gpus; };
        EXPECT_EQ(job.GetGpuVendor(), c.Vendor) << (c.Gpus.empty() ? "none" : c.Gpus.front().Name);
    }
    job.DisplayControllers = []() -> std::vector<TDisplayController> { throw std::runtime_error("query failed"); };
    EXPECT_EQ(job.GetGpuVendor(), "");
    job.InitDevicesAndEncoder();
    EXPECT_EQ(job.h264Coder, "libx264");
}

TEST(PushGpuVendor, ReadsPciDisplayDevicesFromSysfs)
{
    test::TTempDir dir;
    namespace fs = std::filesystem;
    auto device = [&](const std::string& addr, const std::string& cls, const std::string& vendor, bool driver) {
        fs::create_directories(fs::path(dir.Path()) / addr);
        std::ofstream(fs::path(dir.Path()) / addr / "class") << cls << "\n";
        std::ofstream(fs::path(dir.Path()) / addr / "vendor") << vendor << "\n";
        std::ofstream(fs::path(dir.Path()) / addr / "device") << "0x1234\n";
        if (driver)
            fs::create_directory_symlink(dir.Path(), fs::path(dir.Path()) / addr / "driver");
    };
    device("0000:01:00.0", "0x030000", "0x10de", false); // no driver: not available
    device("0000:00:1f.0", "0x060100", "0x8086", true);  // a bridge, not a display
    device("0000:00:02.0", "0x030000", "0x8086", true);
    device("0000:02:00.0", "0x038000", "0x1002", true);
    auto list = SysfsDisplayControllers(dir.Path());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Name, "Intel display controller [8086:1234]");
    EXPECT_TRUE(list[0].Available);
    EXPECT_EQ(list[1].Name, "NVIDIA display controller [10de:1234]");
    EXPECT_FALSE(list[1].Available);
    EXPECT_EQ(list[2].Name, "AMD display controller [1002:1234]");
    EXPECT_EQ(GpuVendorOf(list), "INTEL");
    EXPECT_TRUE(SysfsDisplayControllers(dir.File("missing")).empty());
    // Names of other vendors never trip the "ATI" rule.
    for (uint16_t v : {0x1414, 0x15ad, 0x1234, 0x1af4, 0x80ee, 0x102b, 0x1a03, 0x5333})
        EXPECT_EQ(GpuVendorOf({{PciDisplayControllerName(v, 0x0001), true}}), "") << v;
}

TEST(PushInitDevices, SelectsSavedNamesWithoutAsciiCaseElseTheFirst)
{
    TRecordingEncoder enc;
    enc.Videos = {"USB Camera", "HD Webcam"};
    enc.Audios = {"Mic Array", "Headset"};
    TPushJob job(enc);
    job.DisplayControllers = [] { return std::vector<TDisplayController>{{"Intel HD Graphics", true}}; };
    job.SavedVideoDevice = "hd WEBCAM";
    job.SavedAudioDevice = "Speakers";
    job.cboVideoDevices.Items = {"kept"};
    job.InitDevicesAndEncoder();
    EXPECT_EQ(enc.Calls.front(), "DisableFPUExceptions");
    // The list is appended to, not cleared.
    EXPECT_EQ(job.cboVideoDevices.Items, (std::vector<std::string>{"kept", "USB Camera", "HD Webcam"}));
    EXPECT_EQ(job.cboVideoDevices.ItemIndex, 2);
    EXPECT_EQ(job.cboAudioDevices.ItemIndex, 0);
    EXPECT_EQ(job.h264Coder, "h264_qsv");

    TRecordingEncoder none;
    TPushJob empty(none);
    empty.DisplayControllers = [] { return std::vector<TDisplayController>{}; };
    empty.SavedVideoDevice = "x";
    empty.InitDevicesAndEncoder();
    EXPECT_EQ(empty.cboVideoDevices.ItemIndex, -1);
    EXPECT_EQ(empty.cboAudioDevices.Selected(), "");
    EXPECT_EQ(empty.h264Coder, "libx264");
}

TEST(PushStartEncoder, LoadsLibrariesOnceAndStopsOnARejectedLine)
{
    TScopedCaptureBackend devices(Sim(""));
    TRecordingEncoder enc;
    TPushJob job(enc);
    job.AppDir = "/opt/orvel/";
    job.PushUrl = "rtsp://a/b";
    job.h264Coder = "libx264";

    enc.LoadResult = false;
    EXPECT_FALSE(job.StartEncoder());
    EXPECT_EQ(enc.Calls, (std::vector<std::string>{"AVLibLoaded", "LoadAVLib /opt/orvel/LibAV"}));

    enc.Calls.clear();
    enc.LoadResult = true;
    enc.AddResult = -1;
    EXPECT_FALSE(job.StartEncoder());
    ASSERT_EQ(enc.Calls.size(), 5u);
    EXPECT_EQ(enc.Calls[1], "LoadAVLib /opt/orvel/LibAV");
    EXPECT_EQ(enc.Calls[2], "ClearTasks");
    EXPECT_EQ(enc.Calls[4], "Stop true");

    enc.Calls.clear();
    enc.Working = true;
    EXPECT_THROW(job.StartEncoder(), std::runtime_error);
    EXPECT_EQ(enc.Calls, (std::vector<std::string>{"AVLibLoaded", "ClearTasks"}));
}
