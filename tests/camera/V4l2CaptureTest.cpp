// The V4L2 backend driven through its system-call seam by a fake driver: the list,
// formats, streaming into the camera component, a second stream refused, unplug reported
// by the capture loop, clean stop.
#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/camera/Camera.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/capture/V4l2Capture.h"
#include "tests/support/RecordedV4l2.h"

using namespace orvel;
using namespace orvel::test;

namespace {

// One capture node (/dev/video0, "Fake Cam": YUYV 320x240 at 30 and 15 fps, YUYV 640x480
// without intervals, MJPEG up to 1280x720 stepwise) and one metadata node. Its rows are
// padded and its frames claim more than their buffers hold.
std::shared_ptr<TRecordedV4l2> FakeCam()
{
    // Intervals are seconds per frame as a fraction, so {1, 30} means 30 fps.
    const TRecordedSize small{.Width = 320, .Height = 240, .Intervals = {{1, 30}, {1, 15}}};
    const TRecordedSize vga{.Width = 640, .Height = 480, .Intervals = {}}; // no interval named
    // Widths run from 160 in steps of 16 and heights from 120 in steps of 8. 640x480 is on the
    // grid: 160 + 30 * 16 and 120 + 45 * 8.
    const TRecordedSize range{.Width = 1280, .Height = 720, .Stepwise = true, .MinWidth = 160, .MinHeight = 120,
                              .StepWidth = 16, .StepHeight = 8, .Intervals = {{1, 30}}};
    std::vector<TRecordedNode> nodes{
        {"Fake Cam", {{V4L2_PIX_FMT_YUYV, {small, vga}}, {V4L2_PIX_FMT_MJPEG, {range}}}},
        {"Fake Cam Meta", {}, V4L2_CAP_META_CAPTURE},
    };
    return std::make_shared<TRecordedV4l2>(std::move(nodes), "", TV4l2Quirks{.PaddedRows = true, .OverstatedFrames = true});
}

} // namespace

TEST(V4l2Capture, EnumeratesCaptureNodesWithTheirFormats)
{
    auto fake = FakeCam();
    TScopedCaptureBackend use(std::make_shared<TV4l2CaptureBackend>(fake));
    // The metadata node has a name too but must not be listed, as it does not capture video.
    EXPECT_EQ(std::vector<std::string>{"Fake Cam"}, EnumDeviceNames(TCaptureKind::Video));
    EXPECT_TRUE(EnumDeviceNames(TCaptureKind::Audio).empty());
    TManualDispatcher ui;
    TScopedUiDispatcher useUi(ui);
    TCamera cam;
    TCameraFormatArray f = cam.EnumFormats("Fake Cam");
    // Two rates of YUYV 320x240, one entry for 640x480, and two sizes from the MJPEG range.
    ASSERT_EQ(5u, f.size());
    EXPECT_EQ("YUY2", f[0].SubType);
    EXPECT_EQ(320, f[0].Width);
    EXPECT_NEAR(30.0, f[0].FrameRate, 0.01);
    EXPECT_NEAR(15.0, f[1].FrameRate, 0.01);
    EXPECT_EQ(640, f[2].Width);
    EXPECT_NEAR(30.0, f[2].FrameRate, 0.01); // no interval named: counts as 30
    EXPECT_EQ("MJPG", f[3].SubType);
    EXPECT_EQ(1280, f[3].Width);
    EXPECT_EQ(720, f[3].Height);
    // On the range's steps below its largest: 640x480 (1920x1080 lies outside it).
    EXPECT_EQ("MJPG", f[4].SubType);
    EXPECT_EQ(640, f[4].Width);
    EXPECT_EQ(480, f[4].Height);
}

TEST(V4l2Capture, StreamsIntoTheCameraAndStopsCleanly)
{
    auto fake = FakeCam();
    TScopedCaptureBackend use(std::make_shared<TV4l2CaptureBackend>(fake));
    TManualDispatcher ui;
    TScopedUiDispatcher useUi(ui);
    TDebugCapture log;
    {
        TCamera cam;
        cam.SetVerifyDuration(0);
        // Format 1 is the second entry of the list, YUYV 320x240 at 15 fps. The checks below look
        // for that size at the camera and that rate at the driver.
        ASSERT_TRUE(cam.StartByFormat("Fake Cam", 1, 15, false));
        EXPECT_EQ(320, cam.Width());
        EXPECT_EQ(V4L2_PIX_FMT_YUYV, fake->Format().pixelformat);
        EXPECT_EQ(15u, fake->Interval().denominator);
        // The log text is matched literally, so rewording that message in the camera code fails
        // this test.
        EXPECT_TRUE(log.Contains("SubType=YUY2, 送入画面处理: YUY2"));
        std::vector<uint8_t> buf;
        TYUVFrame frame;
        // There is no picture right after the start, so the UI queue is pumped until a frame can
        // be read.
        ASSERT_TRUE(ui.PumpUntil([&] { return cam.GetYUVFrame(buf, frame); }, 20000));
        // Rows padded to 704 bytes: the padding never shows.
        for (int y = 0; y < frame.Height; ++y)
            ASSERT_NEAR(200, frame.Y[y * frame.StrideY + frame.Width - 1], 1) << y;
        fake->Unplug(); // frames stop; the stop below must still end cleanly
        cam.Stop();
        EXPECT_FALSE(cam.Connected());
    }
    // Checked after the block has ended, so the camera's destructor has run as well. Buffers and
    // handles must be back at zero even though the device was unplugged while streaming.
    EXPECT_FALSE(fake->Streaming());
    EXPECT_EQ(0, fake->MappedBuffers());
    EXPECT_EQ(0, fake->OpenHandles());
}

TEST(V4l2Capture, ASecondStreamIsRefusedAsBusyAndTheHolderKeepsStreaming)
{
    auto fake = FakeCam();
    TV4l2CaptureBackend backend(fake);
    std::vector<TCaptureDeviceInfo> cams;
    // A TCaptureError tests true when it holds an error, so ASSERT_FALSE here means success.
    ASSERT_FALSE(backend.ListDevices(TCaptureKind::Video, cams));
    ASSERT_EQ(1u, cams.size());
    EXPECT_EQ("/dev/video0", cams[0].Path);
    TCaptureError error;
    // Both opens of the same node succeed; the conflict shows up only when the second handle
    // starts to stream.
    auto first = backend.OpenDevice(cams[0], error);
    auto second = backend.OpenDevice(cams[0], error);
    ASSERT_TRUE(first && second);
    // Atomic because the count is raised from the frame callback while this thread polls it.
    std::atomic<int> frames{0};
    ASSERT_FALSE(first->Start(0, {[&](const TCaptureFrame&) { ++frames; }, nullptr}));
    const TCaptureError refused = second->Start(0, {[](const TCaptureFrame&) {}, nullptr});
    EXPECT_EQ(TCaptureErrc::Busy, refused.Code) << refused.Text;
    EXPECT_GE(fake->BusyRefusals(), 1);
    // Read after the refusal, so the frames awaited below were counted later. Two are asked for
    // because one may already have been on its way.
    const int before = frames.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (frames.load() < before + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(frames.load(), before + 2) << "the holder's stream goes on";
    // Also ends the callback's use of frames, which is declared after first and so is destroyed
    // before it.
    first->Stop();
    // Freed: the other handle may stream now.
    EXPECT_FALSE(second->Start(0, {[](const TCaptureFrame&) {}, nullptr}));
    second->Stop();
}

TEST(V4l2Capture, TheCaptureLoopReportsAnUnplugOnce)
{
    auto fake = FakeCam();
    TV4l2CaptureBackend backend(fake);
    std::vector<TCaptureDeviceInfo> cams;
    backend.ListDevices(TCaptureKind::Video, cams);
    TCaptureError error;
    auto dev = backend.OpenDevice(cams.at(0), error);
    ASSERT_TRUE(dev);
    // Guards lost, which the callback fills while this thread reads it.
    std::mutex lock;
    std::condition_variable wake;
    std::vector<TCaptureError> lost;
    std::atomic<int> frames{0};
    ASSERT_FALSE(dev->Start(0, {[&](const TCaptureFrame&) { ++frames; },
                                [&](const TCaptureError& e) {
                                    std::lock_guard<std::mutex> g(lock);
                                    lost.push_back(e);
                                    wake.notify_all();
                                }}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for a first frame, so that the unplug hits a stream that is really running.
    while (frames.load() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fake->Unplug();
    {
        std::unique_lock<std::mutex> l(lock);
        // The predicate is checked before waiting, so a report that arrived before this line is
        // not missed.
        ASSERT_TRUE(wake.wait_for(l, std::chrono::seconds(20), [&] { return !lost.empty(); }));
    }
    // Leaves time for a repeated report to arrive. The mutex is free meanwhile, since holding it
    // would block the very callback being looked for.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    {
        std::lock_guard<std::mutex> g(lock);
        // An assertion, because the next line reads lost[0].
        ASSERT_EQ(1u, lost.size());
        EXPECT_EQ(TCaptureErrc::DeviceLost, lost[0].Code);
    }
    // Must come before the test returns: the callbacks refer to lock, wake, lost and frames, which
    // are declared after dev and so are destroyed before it.
    dev->Stop();
    EXPECT_FALSE(fake->Streaming());
}
