// One open per camera: a camera push while the overlay's camera runs (or still opens)
// takes its pictures from that capture, on a desk whose only camera refuses a second stream (the recorded
// C615 behind the fake V4L2 driver, and a simulated camera). Stopping the push keeps the
// overlay's camera; the overlay letting go keeps the push, an overlay opened again joins
// it, and the last one to let go stops the camera. A camera that another program streams
// ends the push as busy; the push's own open of a camera leaves the UI thread free.
#include "core/push/CameraShare.h"
#include "platform/base/Dispatcher.h"
#include "platform/capture/V4l2Capture.h"
#include "platform/encoder/FFEncoder.h"
#include "tests/support/PushPlans.h"
#include "tests/support/PushTestUtil.h"
#include "tests/support/RecordedV4l2.h"
#include "tests/support/SimDevices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

using namespace orvel;
using namespace orvel::test;

namespace {

struct TDesk {
    const char* Label;
    std::string Camera;
    std::function<std::shared_ptr<ICaptureBackend>()> Backend;
};

TPushPlan CameraPlan(const std::string& camera, const std::string& url)
{
    return DevicePlan(camera, "", 640, 360, {30, 1}, CameraPushOutput(url));
}

int VideoPackets(const std::string& file)
{
    const nlohmann::json probe = Probe(file);
    const nlohmann::json* v = StreamOf(probe, "video");
    if (!v)
        return 0;
    EXPECT_EQ((*v)["width"], 640);
    EXPECT_EQ((*v)["height"], 360);
    return std::stoi(v->value("nb_read_packets", "0"));
}

} // namespace

TEST(CameraShare, PushAndOverlayShareTheOneStreamOfTheDesksOnlyCamera)
{
    ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));
    std::shared_ptr<TRecordedV4l2> driver;
    const TDesk desks[] = {
        {"recorded C615 behind the fake V4L2 driver", "HD Webcam C615",
         [&] {
             driver = std::make_shared<TRecordedV4l2>(LoadRecordedListing("logitech-c615.txt"), "HD Webcam C615");
             return std::make_shared<TV4l2CaptureBackend>(driver);
         }},
        {"simulated camera", "Virtual Camera",
         [] { return SimDevices("[camera]\nname = Virtual Camera\nformat = YUY2 1280x720 30\n"); }},
    };
    for (const TDesk& desk : desks) {
        SCOPED_TRACE(desk.Label);
        TManualDispatcher ui;
        TScopedUiDispatcher uiGuard(ui);
        TScopedCaptureBackend devices(desk.Backend());
        TTempDir dir;
        auto runFor = [&](int ms) { ui.PumpUntil([] { return false; }, ms); };
        auto startPush = [&](TRtspReceiver& rx, TFFEncoder& encoder) {
            ASSERT_TRUE(rx.Start());
            ASSERT_EQ(encoder.AddTask(CameraPlan(desk.Camera, rx.Url())), 0) << encoder.LastError();
            encoder.Start(1);
        };

        // The overlay: its camera as the window opens it, previews counted.
        std::shared_ptr<TCamera> camera = TCameraShare::MakeCamera();
        camera->SetMirrorPreview(true);
        camera->SetYUVOutputEnabled(false); // as the window has it: the preview only
        std::atomic<int> previews{0};
        int opened = -1;
        camera->SetOnFrame([&](TCamera* s, TBitmap* b) {
            ++previews;
            s->ReleaseFrame(b);
        });
        camera->SetOnOpened([&](TCamera*, const std::string&, const TCameraOpenResult& r) { opened = r.Ok(); });
        ASSERT_TRUE(camera->Start(desk.Camera, 1280, 720, 15));
        ASSERT_TRUE(ui.PumpUntil([&] { return opened >= 0; }, 20000));
        ASSERT_EQ(opened, 1);
        // The push gets the pictures the capture delivers: at the rate the overlay's open
        // chose (the C615 gives 1280x720 as YUYV at 10 fps).
        const double rate = camera->CurrentFormat().FrameRate();
        auto share = std::make_shared<TCameraShare>(camera);
        TCameraShare::Publish(share, CameraDevice(desk.Camera));

        // Push while the overlay shows the camera; then stop the push.
        {
            TRtspReceiver rx(dir.Path());
            TFFEncoder encoder;
            ASSERT_NO_FATAL_FAILURE(startPush(rx, encoder));
            runFor(800);
            const int before = previews;
            runFor(1700);
            EXPECT_EQ(share->Subscribers(), 1);
            EXPECT_GE(previews - before, 5) << "the overlay went dark during the push";
            encoder.Stop(true);
            EXPECT_EQ(share->Subscribers(), 0);
            ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();
            EXPECT_GE(VideoPackets(rx.File()), 2.5 * rate * 0.6);
        }
        EXPECT_TRUE(camera->Connected()) << "stopping the push stopped the overlay's camera";
        const int afterPush = previews;
        runFor(700);
        EXPECT_GE(previews - afterPush, 3);

        // Push again and close the overlay meanwhile: the push goes on, and its end stops
        // the camera.
        {
            TRtspReceiver rx(dir.Path());
            TFFEncoder encoder;
            ASSERT_NO_FATAL_FAILURE(startPush(rx, encoder));
            runFor(1000);
            share->Release();
            EXPECT_TRUE(camera->Connected()) << "closing the overlay stopped the push's camera";
            EXPECT_EQ(FindRunningCamera(CameraDevice(desk.Camera).Path), share);
            // An overlay opened again joins the push's capture; one owner at a time.
            EXPECT_EQ(TCameraShare::Reclaim(CameraDevice(desk.Camera).Path), share);
            EXPECT_EQ(TCameraShare::Reclaim(CameraDevice(desk.Camera).Path), nullptr);
            runFor(1000);
            share->Release();
            EXPECT_TRUE(camera->Connected());
            runFor(1000);
            encoder.Stop(true);
            EXPECT_FALSE(camera->Connected()) << "the camera outlived both its users";
            EXPECT_EQ(FindRunningCamera(CameraDevice(desk.Camera).Path), nullptr);
            EXPECT_EQ(TCameraShare::Reclaim(CameraDevice(desk.Camera).Path), nullptr);
            ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();
            EXPECT_GT(std::stod(Probe(rx.File())["format"].value("duration", "0")), 2.2);
            EXPECT_GE(VideoPackets(rx.File()), 3 * rate * 0.6);
        }
        if (driver) {
            EXPECT_EQ(driver->BusyRefusals(), 0) << "the device was opened a second time";
        }
        share.reset();
        camera.reset();
        ui.Pump();
        driver.reset();
    }
}

TEST(CameraShare, AnOverlayOpenedDuringACameraPushJoinsThePushsCapture)
{
    ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));
    const std::string name = "HD Webcam C615";
    auto driver = std::make_shared<TRecordedV4l2>(LoadRecordedListing("logitech-c615.txt"), name);
    TManualDispatcher ui;
    TScopedUiDispatcher uiGuard(ui);
    TScopedCaptureBackend devices(std::make_shared<TV4l2CaptureBackend>(driver));
    SetRunningCameraOpener(&TCameraShare::OpenForPush);
    struct TUninstall {
        ~TUninstall() { SetRunningCameraOpener(nullptr); }
    } uninstall;
    TTempDir dir;
    auto runFor = [&](int ms) { ui.PumpUntil([] { return false; }, ms); };

    TRtspReceiver rx(dir.Path());
    ASSERT_TRUE(rx.Start());
    TFFEncoder encoder;
    ASSERT_EQ(encoder.AddTask(CameraPlan(name, rx.Url())), 0) << encoder.LastError();
    // The camera opens on the push's worker, once started.
    encoder.Start(1);
    runFor(1000);
    // The push's own format rule: a raw layout that reaches 30 fps at 640x360 (YUYV on the
    // C615), opened by the camera component.
    EXPECT_EQ(FourCCText(driver->Format().pixelformat), "YUYV");
    EXPECT_EQ(driver->Format().width, 640u);
    EXPECT_EQ(driver->Format().height, 360u);

    // The overlay opens: it joins instead of a second open.
    std::shared_ptr<TCameraShare> share = TCameraShare::Reclaim(CameraDevice(name).Path);
    ASSERT_TRUE(share);
    std::atomic<int> previews{0};
    share->Camera()->SetOnFrame([&](TCamera* s, TBitmap* b) {
        ++previews;
        s->ReleaseFrame(b);
    });
    runFor(1500);
    EXPECT_GE(previews, 5);
    encoder.Stop(true);
    ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();
    EXPECT_GE(VideoPackets(rx.File()), 40);

    // The push has ended; the overlay still shows the camera until it closes.
    EXPECT_TRUE(share->Camera()->Connected());
    const int afterPush = previews;
    runFor(700);
    EXPECT_GE(previews - afterPush, 5);
    share->Release();
    EXPECT_FALSE(share->Camera()->Connected());
    EXPECT_EQ(FindRunningCamera(CameraDevice(name).Path), nullptr);
    EXPECT_EQ(driver->BusyRefusals(), 0);
    share.reset();
    ui.Pump();
}

TEST(CameraShare, APushStartedWhileTheOverlayStillOpensWaitsForThatOpen)
{
    ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));
    std::shared_ptr<TRecordedV4l2> driver;
    struct TCase {
        const char* Label;
        std::string Camera;
        std::function<std::shared_ptr<ICaptureBackend>()> Backend;
        bool Opens;
    };
    const TCase cases[] = {
        {"the open succeeds: the push joins it", "HD Webcam C615",
         [&] {
             driver = std::make_shared<TRecordedV4l2>(LoadRecordedListing("logitech-c615.txt"), "HD Webcam C615");
             return std::make_shared<TV4l2CaptureBackend>(driver);
         },
         true},
        {"the open fails: the push fails with its reason", "Silent Camera",
         [] { return SimDevices("[camera]\nname = Silent Camera\nformat = YUY2 1280x720 30 rate=0\n"); }, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        driver.reset();
        TManualDispatcher ui;
        TScopedUiDispatcher uiGuard(ui);
        TScopedCaptureBackend devices(c.Backend());
        // As the program has it: a push of a camera nobody runs opens it through the camera
        // component, which would find the device busy here.
        SetRunningCameraOpener(&TCameraShare::OpenForPush);
        struct TUninstall {
            ~TUninstall() { SetRunningCameraOpener(nullptr); }
        } uninstall;
        TTempDir dir;

        // The overlay offers its camera as it starts opening it. Its open takes a while:
        // the frame rate is measured (nothing remembered), a silent camera is given a second.
        ClearCachedFormat();
        std::shared_ptr<TCamera> camera = TCameraShare::MakeCamera();
        camera->SetYUVOutputEnabled(false);
        camera->SetOpenRetryRounds(1);
        camera->SetOpenFrameTimeout(1000);
        std::atomic<int> previews{0};
        int opened = -1;
        std::string openError;
        camera->SetOnFrame([&](TCamera* s, TBitmap* b) {
            ++previews;
            s->ReleaseFrame(b);
        });
        camera->SetOnOpened([&](TCamera*, const std::string&, const TCameraOpenResult& r) {
            opened = r.Ok();
            openError = r.Message;
        });
        auto share = std::make_shared<TCameraShare>(camera);
        TCameraShare::Publish(share, CameraDevice(c.Camera));
        ASSERT_TRUE(camera->Start(c.Camera, 1280, 720, 15));
        ASSERT_TRUE(camera->Opening());

        TRtspReceiver rx(dir.Path());
        ASSERT_TRUE(rx.Start());
        TFFEncoder encoder;
        TTerminateInfo ended;
        encoder.OnTerminate = [&](const TTerminateInfo& t) { ended = t; };
        // The push waits for the overlay's open on its worker: added at once.
        ASSERT_EQ(encoder.AddTask(CameraPlan(c.Camera, rx.Url())), 0) << encoder.LastError();
        encoder.Start(1);
        ASSERT_TRUE(ui.PumpUntil([&] { return opened >= 0; }, 20000));
        ASSERT_EQ(opened, c.Opens ? 1 : 0) << openError;
        if (c.Opens) {
            ui.PumpUntil([] { return false; }, 2500);
            EXPECT_EQ(share->Subscribers(), 1);
            EXPECT_GE(previews, 5) << "the overlay went dark during the push";
            encoder.Stop(true);
            ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();
            EXPECT_GE(VideoPackets(rx.File()), 2.5 * camera->CurrentFormat().FrameRate() * 0.6);
            EXPECT_EQ(driver->BusyRefusals(), 0) << "the push opened the device a second time";
            EXPECT_EQ(driver->StreamStarts(), 1);
        } else {
            // The overlay's own reason, not a second open of the device by the push.
            ASSERT_TRUE(ui.PumpUntil([&] { return ended.Exception; }, 20000));
            EXPECT_EQ(ended.ExceptionMsg, "Could not start the camera [" + c.Camera + "]: " + openError);
            encoder.Stop(true);
        }
        share->Release();
        EXPECT_FALSE(camera->Connected());
        share.reset();
        camera.reset();
        ui.Pump();
    }
}

namespace {

// Another program's stream of the backend's first camera.
std::shared_ptr<ICaptureDevice> StreamElsewhere(ICaptureBackend& backend)
{
    std::vector<TCaptureDeviceInfo> cameras;
    backend.ListDevices(TCaptureKind::Video, cameras);
    TCaptureError error;
    std::shared_ptr<ICaptureDevice> other = cameras.empty() ? nullptr : backend.OpenDevice(cameras[0], error);
    EXPECT_TRUE(other) << error.Text;
    if (other && other->Start(0, {[](const TCaptureFrame&) {}, nullptr})) {
        ADD_FAILURE() << "the other program's stream did not start";
        return nullptr;
    }
    return other;
}

} // namespace

// A camera that another program streams: the push's open is refused once, no other format
// or round is tried, and the task ends with the kind that says so, whether the push opens
// the camera itself or waits for the overlay's open.
TEST(CameraShare, APushOfACameraThatAnotherProgramStreamsEndsAsBusyAtOnce)
{
    ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));
    std::shared_ptr<TRecordedV4l2> driver;
    std::shared_ptr<TSimCaptureBackend> sim;
    struct TCase {
        const char* Label;
        std::string Camera;
        std::function<std::shared_ptr<ICaptureBackend>()> Backend;
        bool OverlayOpens;
        std::function<int()> Refusals;
    };
    const TCase cases[] = {
        {"the push opens the recorded C615 itself", "HD Webcam C615",
         [&] {
             driver = std::make_shared<TRecordedV4l2>(LoadRecordedListing("logitech-c615.txt"), "HD Webcam C615");
             return std::make_shared<TV4l2CaptureBackend>(driver);
         },
         false, [&] { return driver->BusyRefusals(); }},
        {"the push waits for the overlay's open of a simulated camera", "Held Camera",
         [&] { return sim = SimDevices("[camera]\nname = Held Camera\nformat = YUY2 640x360 30\n"); }, true,
         [&] { return sim->Device("Held Camera")->BusyCount(); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        TManualDispatcher ui;
        TScopedUiDispatcher uiGuard(ui);
        const std::shared_ptr<ICaptureBackend> backend = c.Backend();
        TScopedCaptureBackend devices(backend);
        SetRunningCameraOpener(&TCameraShare::OpenForPush);
        struct TUninstall {
            ~TUninstall() { SetRunningCameraOpener(nullptr); }
        } uninstall;
        const std::shared_ptr<ICaptureDevice> other = StreamElsewhere(*backend);
        ASSERT_TRUE(other);
        ClearCachedFormat();

        // The overlay, patient as the window is: several rounds, which a busy camera skips.
        std::shared_ptr<TCameraShare> share;
        if (c.OverlayOpens) {
            std::shared_ptr<TCamera> camera = TCameraShare::MakeCamera();
            camera->SetOpenRetryRounds(3);
            share = std::make_shared<TCameraShare>(camera);
            TCameraShare::Publish(share, CameraDevice(c.Camera));
            ASSERT_TRUE(camera->Start(c.Camera, 640, 360, 30));
        }
        TFFEncoder encoder;
        std::optional<TTerminateInfo> ended;
        encoder.OnTerminate = [&](const TTerminateInfo& t) { ended = t; };
        ASSERT_EQ(encoder.AddTask(CameraPlan(c.Camera, "rtsp://127.0.0.1:1/never")), 0) << encoder.LastError();
        encoder.Start(1);
        ASSERT_TRUE(ui.PumpUntil([&] { return ended.has_value(); }, 20000));
        EXPECT_TRUE(ended->Exception);
        EXPECT_EQ(ended->Reason, TPushEnd::DeviceBusy) << ended->ExceptionMsg;
        EXPECT_NE(ended->ExceptionMsg.find("正被其他程序占用"), std::string::npos) << ended->ExceptionMsg;
        EXPECT_EQ(c.Refusals(), 1) << "tried again after the device was refused as busy";
        encoder.Stop(true);
        if (share)
            share->Release();
        other->Stop();
        ui.Pump();
    }
}

// The camera push's own open runs on its worker: AddTask returns before the camera has
// delivered anything, and the UI thread takes queued calls while the open still waits
// for the camera's first picture (held back by the driver); then the pictures go out.
TEST(CameraShare, ACameraPushsOwnOpenLeavesTheUiThreadFree)
{
    ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));
    const std::string name = "HD Webcam C615";
    auto driver = std::make_shared<TRecordedV4l2>(LoadRecordedListing("logitech-c615.txt"), name);
    TManualDispatcher ui;
    TScopedUiDispatcher uiGuard(ui);
    TScopedCaptureBackend devices(std::make_shared<TV4l2CaptureBackend>(driver));
    SetRunningCameraOpener(&TCameraShare::OpenForPush);
    struct TUninstall {
        ~TUninstall() { SetRunningCameraOpener(nullptr); }
    } uninstall;
    TTempDir dir;
    TRtspReceiver rx(dir.Path());
    ASSERT_TRUE(rx.Start());

    driver->HoldFrames(true);
    TFFEncoder encoder;
    ASSERT_EQ(encoder.AddTask(CameraPlan(name, rx.Url())), 0) << encoder.LastError();
    EXPECT_EQ(driver->StreamStarts(), 0) << "AddTask opened the camera on the UI thread";
    auto share = std::dynamic_pointer_cast<TCameraShare>(FindRunningCamera(CameraDevice(name).Path));
    ASSERT_TRUE(share);
    encoder.Start(1);
    // The worker's open has the stream on and waits for its first picture.
    ASSERT_TRUE(ui.PumpUntil([&] { return driver->Streaming() != 0; }, 20000));
    int pumped = 0;
    std::thread other([&] {
        for (int i = 0; i < 10; ++i)
            UiDispatcher().Queue([&] { ++pumped; });
    });
    other.join();
    ASSERT_TRUE(ui.PumpUntil([&] { return pumped == 10; }, 20000));
    EXPECT_FALSE(share->Camera()->Connected()) << "the open ended before the calls ran";

    driver->HoldFrames(false);
    ASSERT_TRUE(ui.PumpUntil([&] { return share->Camera()->Connected(); }, 20000));
    ui.PumpUntil([] { return false; }, 1500);
    encoder.Stop(true);
    ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();
    EXPECT_GE(VideoPackets(rx.File()), 20);
    share.reset();
    ui.Pump();
}
