// Device and format discovery against virtual cameras, and the remembered format.
#include <gtest/gtest.h>

#include "core/camera/Camera.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/capture/SimCapture.h"
#include "core/camera/CameraSession.h"
#include "core/camera/FramePipeline.h"
#include "platform/base/UiPoster.h"
#include "tests/support/SimDevices.h"

using namespace orvel;
using test::SimDevices;

namespace {

// One row of the format list a case expects. Index is compared with MediaTypeIndex, and the rate
// is matched within 0.01 while the other fields must be equal.
struct TExpect {
    int32_t Index;
    int32_t W, H;
    double Fps;
    const char* SubType;
};

// Devices is the description from which SimDevices builds the virtual cameras, and Ask is the name
// then passed to EnumFormats. An empty Formats means that the lookup must find nothing.
struct TDiscoveryCase {
    // Becomes the last part of the generated test's name, so googletest needs it to be unique in
    // the list and made of letters and digits.
    const char* Name;
    const char* Devices;
    const char* Ask;
    std::vector<TExpect> Formats;
};

// The camera's session on its own (discovery and its format store), with a frame path
// and an owner that want nothing.
struct TSessionRig : IFrameReceiver, ISessionHost {
    explicit TSessionRig(std::shared_ptr<ICaptureBackend> backend) : Session{Frames, *this, Stopping, std::move(backend)} {}
    TUiPoster Poster;
    std::atomic<bool> Stopping{false};
    TFramePipeline Frames{Poster, *this, Stopping};
    TCameraSession Session;

    ~TSessionRig() override { Poster.Revoke(); }
    bool WantsFrames() override { return false; }
    bool DeliverFrame(TBitmap*) override { return false; }
    void CancelDelayedStop() override {}
    void FormatOpened(const std::string&, int32_t, int32_t, int32_t) override {}
    void OpenFinished(const std::string&, const TCameraOpenResult&, bool) override {}
    void CaptureLost(const std::string&) override {}
};

class DiscoveryTest : public ::testing::TestWithParam<TDiscoveryCase> {
protected:
    // Declared before FUse, which is built from it and so has to be destroyed first.
    TManualDispatcher FUi;
    TScopedUiDispatcher FUse{FUi};
};

} // namespace

TEST_P(DiscoveryTest, ListsTheFormatsAsDescribed)
{
    const TDiscoveryCase& c = GetParam();
    TDebugCapture log;
    TSessionRig rig(SimDevices(c.Devices));
    TCameraFormatArray formats = rig.Session.EnumFormats(c.Ask);
    ASSERT_EQ(c.Formats.size(), formats.size());
    for (size_t i = 0; i < formats.size(); ++i) {
        EXPECT_EQ(c.Formats[i].Index, formats[i].FormatIndex) << i;
        EXPECT_EQ(c.Formats[i].W, formats[i].Width) << i;
        EXPECT_EQ(c.Formats[i].H, formats[i].Height) << i;
        EXPECT_NEAR(c.Formats[i].Fps, formats[i].FrameRate, 0.01) << i;
        EXPECT_EQ(c.Formats[i].SubType, formats[i].SubType()) << i;
        EXPECT_FALSE(formats[i].Description.empty());
    }
    // The format store keeps the list of a device that was found.
    EXPECT_EQ(!c.Formats.empty() ? c.Ask : "", rig.Session.StoredFormatsDevice());
}

// The rows also fix how odd input is reported: a format given as 25 with interval=0 counts as 30,
// a height of -720 comes back as 720, and NV12 stays in the list as OTHER with index 3, so the
// indexes still follow the device's own order.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryTest,
    ::testing::Values(
        TDiscoveryCase{"EveryFormatInTheDevicesOrder",
                       "[camera]\nname=C\nformat=YUY2 640x480 30\nformat=MJPG 1280x720 30\nformat=RGB24 320x240 15\n"
                       "format=NV12 320x240 10\n",
                       "C",
                       {{0, 640, 480, 30.0, "YUY2"}, {1, 1280, 720, 30.0, "MJPG"}, {2, 320, 240, 15.0, "RGB24"},
                        {3, 320, 240, 10.0, "OTHER"}}},
        TDiscoveryCase{"NoFrameIntervalMeans30",
                       "[camera]\nname=C\nformat=YUY2 640x480 0\nformat=YUY2 640x480 25 interval=0\n",
                       "C",
                       {{0, 640, 480, 30.0, "YUY2"}, {1, 640, 480, 30.0, "YUY2"}}},
        TDiscoveryCase{"TopDownRows", "[camera]\nname=C\nformat=RGB24 1280x-720 10\n", "C", {{0, 1280, 720, 10.0, "RGB24"}}},
        TDiscoveryCase{"DuplicatesUseTheFirst",
                       "[camera]\nname=Dup\nformat=YUY2 640x480 30\n[camera]\nname=Dup\nformat=MJPG 1280x720 30\n",
                       "Dup",
                       {{0, 640, 480, 30.0, "YUY2"}}},
        TDiscoveryCase{"DuplicateThatDoesNotOpenIsPassedOver",
                       "[camera]\nname=Dup\nfault=open\nformat=YUY2 640x480 30\n[camera]\nname=Dup\nformat=MJPG 1280x720 30\n",
                       "Dup",
                       {{0, 1280, 720, 30.0, "MJPG"}}},
        TDiscoveryCase{"NamesAreCaseSensitive", "[camera]\nname=Cam\nformat=YUY2 640x480 30\n", "CAM", {}},
        TDiscoveryCase{"HiddenDevice", "[camera]\nname=C\nfault=hidden\n", "C", {}}),
    [](const ::testing::TestParamInfo<TDiscoveryCase>& i) { return std::string(i.param.Name); });

TEST(Discovery, StoreIsReusedForTheSameNameEvenAfterUnplug)
{
    TManualDispatcher ui;
    TScopedUiDispatcher use(ui);
    auto sim = SimDevices("[camera]\nname=A\nformat=YUY2 640x480 30\n[camera]\nname=B\nformat=MJPG 320x240 30\n");
    TCamera cam({sim});
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), cam.EnumDevices());
    ASSERT_EQ(1u, cam.EnumFormats("A").size());
    const int opens = sim->Device("A")->OpenCount();
    sim->Device("A")->Unplug();
    EXPECT_EQ(1u, cam.EnumFormats("A").size()); // from the store, device untouched
    EXPECT_EQ(opens, sim->Device("A")->OpenCount());
    EXPECT_EQ(1u, cam.EnumFormats("B").size()); // another name replaces the store
    EXPECT_TRUE(cam.EnumFormats("A").empty());  // and A is gone now
    sim->Device("A")->Replug();
    EXPECT_EQ(1u, cam.EnumFormats("A").size()); // an empty store is never reused
}

TEST(Discovery, EnumDevicesIsEmptyWhenTheListCannotBeRead)
{
    auto sim = SimDevices("[camera]\nname=A\n");
    sim->FailListing = true;
    TManualDispatcher ui;
    TScopedUiDispatcher useUi(ui);
    TCamera cam({sim});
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
    EXPECT_TRUE(log.Contains("格式缓存已记录: A, 格式索引=3, SubType=MJPG"));
    ASSERT_TRUE(remembered.Get("A", index, sub));
    EXPECT_EQ(3, index);
    EXPECT_EQ("MJPG", sub);
    // The record for A is still valid here; the lookup misses because names are compared with
    // their case.
    EXPECT_FALSE(remembered.Get("a", index, sub));
    remembered.Save("B", 1, "YUY2"); // one device only
    EXPECT_FALSE(remembered.Get("A", index, sub));
    remembered.Clear();
    EXPECT_FALSE(remembered.Get("B", index, sub));
    // A cleared record has -1 as its index, since 0 is a real format index.
    EXPECT_EQ(-1, remembered.Record().FormatIndex);
    EXPECT_EQ("", remembered.Record().DeviceName);
}

TEST(RememberedFormat, PlainCallsShareTheProcessRecord)
{
    // The process record outlives a single test, so it is cleared at both ends: at the start
    // against what earlier tests left, at the end so that later opens do not see these made-up
    // entries.
    ClearCachedFormat();
    SaveCachedFormat("A", 2, "RGB24");
    EXPECT_EQ(2, TRememberedFormat::Process().Record().FormatIndex);
    int32_t index = -1;
    std::string sub;
    // The other direction: saved through the object and read back through the plain function.
    TRememberedFormat::Process().Save("B", 4, "YUY2");
    ASSERT_TRUE(GetCachedFormat("B", index, sub));
    EXPECT_EQ(4, index);
    ClearCachedFormat();
    EXPECT_FALSE(TRememberedFormat::Process().Record().Valid);
}
