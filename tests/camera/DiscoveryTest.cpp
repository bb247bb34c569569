// Device and format discovery against virtual cameras, and the remembered format.
#include <gtest/gtest.h>

#include "core/camera/DirectShowCamera.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/capture/SimCapture.h"
#include "tests/camera/CameraTestPeer.h"
#include "tests/support/SimDevices.h"

using namespace orvel;
using test::SimDevices;

namespace {

struct TExpect {
    int32_t Index;
    int32_t W, H;
    double Fps;
    const char* SubType;
};

struct TDiscoveryCase {
    const char* Name;
    const char* Devices;
    const char* Ask;
    std::vector<TExpect> Formats;
    bool VideoInfo2Line;
};

class DiscoveryTest : public ::testing::TestWithParam<TDiscoveryCase> {
protected:
    TManualDispatcher FUi;
    TScopedUiDispatcher FUse{FUi};
};

} // namespace

TEST_P(DiscoveryTest, ListsTheFormatsAsDescribed)
{
    const TDiscoveryCase& c = GetParam();
    TScopedCaptureBackend use(SimDevices(c.Devices));
    TDebugCapture log;
    TDirectShowCamera cam;
    TCameraFormatArray formats = cam.EnumFormats(c.Ask);
    ASSERT_EQ(c.Formats.size(), formats.size());
    for (size_t i = 0; i < formats.size(); ++i) {
        EXPECT_EQ(c.Formats[i].Index, formats[i].MediaTypeIndex) << i;
        EXPECT_EQ(c.Formats[i].W, formats[i].Width) << i;
        EXPECT_EQ(c.Formats[i].H, formats[i].Height) << i;
        EXPECT_NEAR(c.Formats[i].Fps, formats[i].FrameRate, 0.01) << i;
        EXPECT_EQ(c.Formats[i].SubType, formats[i].SubType) << i;
        EXPECT_FALSE(formats[i].Description.empty());
    }
    EXPECT_EQ(c.VideoInfo2Line ? 1u : 0u, log.Count("该设备仅提供 VideoInfo2 格式，已按 VideoInfo2 解析"));
    TDirectShowCameraTestPeer peer(cam);
    // Stored whenever the device was found, also with an empty list.
    EXPECT_EQ(std::string(c.Name) == "NoPinsNoFormats" || !c.Formats.empty() ? c.Ask : "", peer.LastDeviceName());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryTest,
    ::testing::Values(
        TDiscoveryCase{"VideoInfoWinsOverVideoInfo2",
                       "[camera]\nname=C\nformat=YUY2 640x480 30\nformat=MJPG 1280x720 30 info=vi2\nformat=RGB24 320x240 15\n",
                       "C",
                       {{0, 640, 480, 30.0, "YUY2"}, {2, 320, 240, 15.0, "RGB24"}},
                       false},
        TDiscoveryCase{"OnlyVideoInfo2",
                       "[camera]\nname=C\nformat=YUY2 640x480 30 info=vi2\nformat=MJPG 1280x720 15 info=vi2\n",
                       "C",
                       {{0, 640, 480, 30.0, "YUY2"}, {1, 1280, 720, 15.0, "MJPG"}},
                       true},
        TDiscoveryCase{"NoFrameTimeMeans30",
                       "[camera]\nname=C\nformat=YUY2 640x480 0\nformat=YUY2 640x480 30 avg=-5\n",
                       "C",
                       {{0, 640, 480, 30.0, "YUY2"}, {1, 640, 480, 30.0, "YUY2"}},
                       false},
        TDiscoveryCase{"NegativeHeight", "[camera]\nname=C\nformat=RGB24 1280x-720 10\n", "C", {{0, 1280, 720, 10.0, "RGB24"}}, false},
        TDiscoveryCase{"LeftOutEntriesStillCount",
                       "[camera]\nname=C\nformat=NV12 640x480 30 info=none\nformat=YUY2 640x480 30 block=87\n"
                       "format=MJPG 640x480 25\nformat=NV12 320x240 10\nformat=YUY2 320x240 5 info=vi2\n",
                       "C",
                       {{2, 640, 480, 25.0, "MJPG"}, {3, 320, 240, 10.0, "OTHER"}},
                       false},
        TDiscoveryCase{"ShortVideoInfo2BlockIsLeftOut",
                       "[camera]\nname=C\nformat=YUY2 640x480 30 info=vi2 block=111\nformat=YUY2 320x240 30 info=vi2\n",
                       "C",
                       {{1, 320, 240, 30.0, "YUY2"}},
                       true},
        TDiscoveryCase{"DuplicatesUseTheFirst",
                       "[camera]\nname=Dup\nformat=YUY2 640x480 30\n[camera]\nname=Dup\nformat=MJPG 1280x720 30\n",
                       "Dup",
                       {{0, 640, 480, 30.0, "YUY2"}},
                       false},
        TDiscoveryCase{"DuplicateThatDoesNotBindIsPassedOver",
                       "[camera]\nname=Dup\nfault=bind\nformat=YUY2 640x480 30\n[camera]\nname=Dup\nformat=MJPG 1280x720 30\n",
                       "Dup",
                       {{0, 1280, 720, 30.0, "MJPG"}},
                       false},
        TDiscoveryCase{"NamesAreCaseSensitive", "[camera]\nname=Cam\nformat=YUY2 640x480 30\n", "CAM", {}, false},
        TDiscoveryCase{"NoPinsNoFormats", "[camera]\nname=C\nfault=no-pins\n", "C", {}, false},
        TDiscoveryCase{"WithoutOutputPinTheFirstPin", "[camera]\nname=C\nfault=no-output-pin\nformat=YUY2 160x120 30\n", "C",
                       {{0, 160, 120, 30.0, "YUY2"}}, false},
        TDiscoveryCase{"HiddenDevice", "[camera]\nname=C\nfault=hidden\n", "C", {}, false}),
    [](const ::testing::TestParamInfo<TDiscoveryCase>& i) { return std::string(i.param.Name); });

TEST(Discovery, StoreIsReusedForTheSameNameEvenAfterUnplug)
{
    TManualDispatcher ui;
    TScopedUiDispatcher use(ui);
    auto sim = SimDevices("[camera]\nname=A\nformat=YUY2 640x480 30\n[camera]\nname=B\nformat=MJPG 320x240 30\n");
    TScopedCaptureBackend useSim(sim);
    TDirectShowCamera cam;
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), cam.EnumDevices());
    ASSERT_EQ(1u, cam.EnumFormats("A").size());
    const int binds = sim->Device("A")->BindCount();
    sim->Device("A")->Unplug();
    EXPECT_EQ(1u, cam.EnumFormats("A").size()); // from the store, device untouched
    EXPECT_EQ(binds, sim->Device("A")->BindCount());
    EXPECT_EQ(1u, cam.EnumFormats("B").size()); // another name replaces the store
    EXPECT_TRUE(cam.EnumFormats("A").empty());  // and A is gone now
    sim->Device("A")->Replug();
    EXPECT_EQ(1u, cam.EnumFormats("A").size()); // an empty store is never reused
}

TEST(Discovery, EnumDevicesIsEmptyWhenTheEnumeratorFails)
{
    auto sim = SimDevices("[camera]\nname=A\n");
    TScopedCaptureBackend use(sim);
    sim->FailEnumerator = true;
    TManualDispatcher ui;
    TScopedUiDispatcher useUi(ui);
    TDirectShowCamera cam;
    EXPECT_TRUE(cam.EnumDevices().empty());
    EXPECT_TRUE(cam.EnumFormats("A").empty());
}

TEST(RememberedFormat, RemembersOneDevice)
{
    TRememberedFormat remembered;
    TDebugCapture log;
    int32_t index = 7;
    std::string sub = "x";
    EXPECT_FALSE(remembered.Get("A", index, sub));
    remembered.Save("A", 3, "MJPG");
    EXPECT_TRUE(log.Contains("格式缓存已记录: A, Pin索引=3, SubType=MJPG"));
    ASSERT_TRUE(remembered.Get("A", index, sub));
    EXPECT_EQ(3, index);
    EXPECT_EQ("MJPG", sub);
    EXPECT_FALSE(remembered.Get("a", index, sub));
    remembered.Save("B", 1, "YUY2"); // one device only
    EXPECT_FALSE(remembered.Get("A", index, sub));
    remembered.Clear();
    EXPECT_FALSE(remembered.Get("B", index, sub));
    EXPECT_EQ(-1, remembered.Record().FormatIndex);
    EXPECT_EQ("", remembered.Record().DeviceName);
}

TEST(RememberedFormat, PlainCallsShareTheProcessRecord)
{
    ClearCachedFormat();
    SaveCachedFormat("A", 2, "RGB24");
    EXPECT_EQ(2, TRememberedFormat::Process().Record().FormatIndex);
    int32_t index = -1;
    std::string sub;
    TRememberedFormat::Process().Save("B", 4, "YUY2");
    ASSERT_TRUE(GetCachedFormat("B", index, sub));
    EXPECT_EQ(4, index);
    ClearCachedFormat();
    EXPECT_FALSE(TRememberedFormat::Process().Record().Valid);
}
