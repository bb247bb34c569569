// The cameras section over a real webcam's recorded answers (the Logitech C615 behind the
// V4L2 backend's system-call seam): its formats, the overlay's open and the push's input
// for it, and pictures counted; an always-failing virtual camera reported with its reason.
#include "client/check/CheckSections.h"
#include "platform/base/Dispatcher.h"
#include "platform/capture/Capture.h"
#include "platform/capture/V4l2Capture.h"
#include "tests/support/RecordedV4l2.h"
#include "tests/support/SimDevices.h"

#include <gtest/gtest.h>

using namespace orvel;
using namespace orvel::test;

TEST(CameraCheck, ARecordedWebcamIsOpenedAndCountedAndItsPushInputNamed)
{
    auto driver = std::make_shared<TRecordedV4l2>(LoadRecordedListing("logitech-c615.txt"), "HD Webcam C615");
    TScopedCaptureBackend use(std::make_shared<TV4l2CaptureBackend>(driver));
    TManualDispatcher ui;
    TScopedUiDispatcher useUi(ui);
    const TCheckSection s = CheckCameras({});
    ASSERT_EQ(s.Items.size(), 1u);
    const TCheckItem& cam = s.Items[0];
    EXPECT_EQ(cam.Data["name"], "HD Webcam C615");
    EXPECT_GT(cam.Data["formats"].size(), 10u);
    // Raw 1080p comes only at 5 fps: the push asks the camera for MJPEG.
    EXPECT_EQ(cam.Data["push_size"], "1920x1080");
    EXPECT_EQ(cam.Data["push_input"], "v4l2 mjpeg");
    ASSERT_EQ(cam.Data["opened"], true) << cam.Reason;
    // Which 720p format the overlay keeps depends on the rate measured (load decides);
    // either is one of the camera's own at 1280x720.
    const std::string overlay = cam.Data["overlay_format"];
    EXPECT_NE(overlay.find("1280x720"), std::string::npos) << overlay;
    EXPECT_GT(cam.Data["pictures"].get<int>(), 0);
    EXPECT_GE(cam.Data["first_picture_ms"].get<int>(), 0);
}

TEST(CameraCheck, NoCameraWarnsAndAFailingOneSaysWhy)
{
    TManualDispatcher ui;
    TScopedUiDispatcher useUi(ui);
    {
        TScopedCaptureBackend use(SimDevices("system-devices = off\n"));
        const TCheckSection s = CheckCameras({});
        ASSERT_EQ(s.Items.size(), 1u);
        EXPECT_EQ(s.Items[0].Status, TCheckStatus::Warn);
        EXPECT_EQ(s.Items[0].Value, "none found");
        EXPECT_FALSE(s.Items[0].Needed); // a screen push goes without
    }
    TScopedCaptureBackend use(SimDevices("system-devices = off\n[camera]\nname = Dead\nfault = always-fail\n"));
    const TCheckSection s = CheckCameras({});
    ASSERT_EQ(s.Items.size(), 1u);
    EXPECT_EQ(s.Items[0].Status, TCheckStatus::Fail);
    EXPECT_EQ(s.Items[0].Data["opened"], false);
    EXPECT_NE(s.Items[0].Reason.find("Dead"), std::string::npos) << s.Items[0].Reason;
    EXPECT_FALSE(s.Items[0].Action.empty());
}

TEST(CameraCheck, ACameraInUseByAnotherProgramSaysSo)
{
    TManualDispatcher ui;
    TScopedUiDispatcher useUi(ui);
    auto sim = SimDevices("system-devices = off\n[camera]\nname = Held\nformat = YUY2 160x120 30\n");
    TScopedCaptureBackend use(sim);
    // Another program streams it.
    std::vector<TCaptureDeviceInfo> devices;
    sim->ListDevices(TCaptureKind::Video, devices);
    TCaptureError error;
    auto other = sim->OpenDevice(devices.at(0), error);
    ASSERT_TRUE(other);
    ASSERT_FALSE(other->Start(0, {[](const TCaptureFrame&) {}, nullptr}));
    const TCheckSection s = CheckCameras({});
    other->Stop();
    ASSERT_EQ(s.Items.size(), 1u);
    EXPECT_EQ(s.Items[0].Status, TCheckStatus::Fail);
    EXPECT_EQ(s.Items[0].Value, "Held: in use by another program");
    EXPECT_EQ(s.Items[0].Data["open_failure"], "busy");
    EXPECT_EQ(s.Items[0].Reason, "摄像头 Held 正被其他程序占用，无法打开（请关闭正在使用该摄像头的程序）");
    EXPECT_EQ(1, sim->Device("Held")->BusyCount()) << "refused once, not tried again";
}

// Two cameras of one model carry one name: each is checked by its own path and named with
// it, whichever of them fails.
TEST(CameraCheck, TwoCamerasOfOneNameAreEachCheckedByTheirPath)
{
    TManualDispatcher ui;
    TScopedUiDispatcher useUi(ui);
    const std::string working = "[camera]\nname = USB Camera\nformat = YUY2 160x120 30\n";
    const std::string failing = "[camera]\nname = USB Camera\nfault = always-fail\n";
    for (const bool failingFirst : {false, true}) {
        SCOPED_TRACE(failingFirst ? "the first one fails" : "the second one fails");
        auto sim = SimDevices("system-devices = off\n" + (failingFirst ? failing + working : working + failing));
        TScopedCaptureBackend use(sim);
        std::vector<TCaptureDeviceInfo> devices;
        sim->ListDevices(TCaptureKind::Video, devices);
        ASSERT_EQ(devices.size(), 2u);
        const TCheckSection s = CheckCameras({});
        ASSERT_EQ(s.Items.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const TCheckItem& item = s.Items[i];
            const bool fails = (i == 0) == failingFirst;
            EXPECT_EQ(item.Data["name"], "USB Camera");
            EXPECT_EQ(item.Data["path"], devices[i].Path);
            EXPECT_EQ(item.Status, fails ? TCheckStatus::Fail : TCheckStatus::Ok) << i << ": " << item.Value;
            EXPECT_EQ(item.Data["opened"], !fails) << i;
            EXPECT_EQ(item.Value.rfind("USB Camera (" + devices[i].Path + "): ", 0), 0u) << item.Value;
        }
    }
}
