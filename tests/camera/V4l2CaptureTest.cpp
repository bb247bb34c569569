// The V4L2 backend driven through its system-call seam by a fake driver: the list,
// formats, streaming into the camera component, BGR24 rows of any length, a second stream
// refused (and the camera's open reporting it), unplug reported by the capture loop, clean
// stop.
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
    // Intervals are seconds per frame as fractions: {1, 30} is 30 fps and {1, 15} is 15.
    const TRecordedSize small{.Width = 320, .Height = 240, .Intervals = {{1, 30}, {1, 15}}};
    const TRecordedSize vga{.Width = 640, .Height = 480, .Intervals = {}}; // no interval named
    // 640x480 lies on this grid: (640 - 160) / 16 = 30 and (480 - 120) / 8 = 45 whole steps. The
    // enumeration test relies on that for its fifth format.
    const TRecordedSize range{.Width = 1280, .Height = 720, .Stepwise = true, .MinWidth = 160, .MinHeight = 120,
                              .StepWidth = 16, .StepHeight = 8, .Intervals = {{1, 30}}};
    // The second node has no formats and only the metadata capability, so a device list that names
    // it is wrong.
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
    EXPECT_EQ(std::vector<std::string>{"Fake Cam"}, EnumDeviceNames(TCaptureKind::Video));
    EXPECT_TRUE(EnumDeviceNames(TCaptureKind::Audio).empty());
    TManualDispatcher ui;
    TScopedUiDispatcher useUi(ui);
    TCamera cam;
    TCameraFormatArray f = cam.EnumFormats("Fake Cam");
    // Two for 320x240 (one per interval), one for 640x480, and two for the stepwise range: its
    // largest size and 640x480.
    ASSERT_EQ(5u, f.size());
    EXPECT_EQ("YUY2", f[0].SubType());
    EXPECT_EQ(320, f[0].Width);
    EXPECT_NEAR(30.0, f[0].FrameRate, 0.01);
    EXPECT_NEAR(15.0, f[1].FrameRate, 0.01);
    EXPECT_EQ(640, f[2].Width);
    EXPECT_NEAR(30.0, f[2].FrameRate, 0.01); // no interval named: counts as 30
    EXPECT_EQ("MJPG", f[3].SubType());
    EXPECT_EQ(1280, f[3].Width);
    EXPECT_EQ(720, f[3].Height);
    // On the range's steps below its largest: 640x480 (1920x1080 lies outside it).
    EXPECT_EQ("MJPG", f[4].SubType());
    EXPECT_EQ(640, f[4].Width);
    EXPECT_EQ(480, f[4].Height);
}

TEST(V4l2Capture, StreamsIntoTheCameraAndStopsCleanly)
{
    auto fake = FakeCam();
    TManualDispatcher ui;
    TScopedUiDispatcher useUi(ui);
    TDebugCapture log;
    {
        TCamera cam({std::make_shared<TV4l2CaptureBackend>(fake)});
        cam.SetVerifyDuration(0);
        // Index 1 is YUYV 320x240 at 15 fps, the second entry of the enumeration, which is why the
        // driver must end up with an interval of 1/15.
        ASSERT_TRUE(cam.StartByFormat("Fake Cam", 1, 15, false));
        EXPECT_EQ(320, cam.Width());
        EXPECT_EQ(V4L2_PIX_FMT_YUYV, fake->Format().pixelformat);
        EXPECT_EQ(15u, fake->Interval().denominator);
        EXPECT_TRUE(log.Contains("SubType=YUY2, 送入画面处理: YUY2"));
        std::vector<uint8_t> buf;
        TYUVFrame frame;
        // A YUYV row of 320 pixels takes 640 bytes, so 64 bytes of each 704-byte row are padding.
        // The loop reads the last pixel of every row, where padding taken for picture would appear
        // first.
        ASSERT_TRUE(ui.PumpUntil([&] { return cam.GetYUVFrame(buf, frame); }, 20000));
        // Rows padded to 704 bytes: the padding never shows.
        for (int y = 0; y < frame.Height; ++y)
            ASSERT_NEAR(200, frame.Y[y * frame.StrideY + frame.Width - 1], 1) << y;
        fake->Unplug(); // frames stop; the stop below must still end cleanly
        cam.Stop();
        EXPECT_FALSE(cam.Connected());
    }
    // Checked after the block because the camera's destructor has to run before buffers and
    // handles can be expected to be gone.
    EXPECT_FALSE(fake->Streaming());
    EXPECT_EQ(0, fake->MappedBuffers());
    EXPECT_EQ(0, fake->OpenHandles());
}

TEST(V4l2Capture, ASecondStreamIsRefusedAsBusyAndTheHolderKeepsStreaming)
{
    auto fake = FakeCam();
    TV4l2CaptureBackend backend(fake);
    std::vector<TCaptureDeviceInfo> cams;
    // A TCaptureError converts to true when it holds an error, so ASSERT_FALSE means that the call
    // succeeded. The same goes for Start below.
    ASSERT_FALSE(backend.ListDevices(TCaptureKind::Video, cams));
    ASSERT_EQ(1u, cams.size());
    EXPECT_EQ("/dev/video0", cams[0].Path);
    TCaptureError error;
    // Opening does not claim the stream: both handles open, and only the second Start is refused.
    auto first = backend.OpenDevice(cams[0], error);
    auto second = backend.OpenDevice(cams[0], error);
    ASSERT_TRUE(first && second);
    // Atomic because the frame callback counts while this thread polls the value.
    std::atomic<int> frames{0};
    ASSERT_FALSE(first->Start(0, {[&](const TCaptureFrame&) { ++frames; }, nullptr}));
    const TCaptureError refused = second->Start(0, {[](const TCaptureFrame&) {}, nullptr});
    EXPECT_EQ(TCaptureErrc::Busy, refused.Code) << refused.Text;
    EXPECT_GE(fake->BusyRefusals(), 1);
    // Read after the refusal, so that only later frames count. Two more are asked for since a
    // single one could have been under way already when the second Start was refused.
    const int before = frames.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (frames.load() < before + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(frames.load(), before + 2) << "the holder's stream goes on";
    first->Stop();
    // Freed: the other handle may stream now.
    EXPECT_FALSE(second->Start(0, {[](const TCaptureFrame&) {}, nullptr}));
    // Both streams end before the frame counter, which the first callback uses by reference, goes
    // out of scope.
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
    std::mutex lock;
    std::condition_variable wake;
    std::vector<TCaptureError> lost;
    std::atomic<int> frames{0};
    ASSERT_FALSE(dev->Start(0, {[&](const TCaptureFrame&) { ++frames; },
                                [&](const TCaptureError& e) {
                                    // The report is written under the lock because the test's
                                    // thread reads the list while the stream is still running.
                                    std::lock_guard<std::mutex> g(lock);
                                    lost.push_back(e);
                                    wake.notify_all();
                                }}));
    // Waits for a first frame, so that the unplug hits a stream that is really running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (frames.load() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fake->Unplug();
    {
        std::unique_lock<std::mutex> l(lock);
        // The predicate also covers a report that came before the wait began; without it that
        // wake-up would be missed and the wait would run into its limit.
        ASSERT_TRUE(wake.wait_for(l, std::chrono::seconds(20), [&] { return !lost.empty(); }));
    }
    // Leaves time for a second report. Checked at once, a count of 1 would only show that the
    // first had arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    {
        std::lock_guard<std::mutex> g(lock);
        ASSERT_EQ(1u, lost.size());
        EXPECT_EQ(TCaptureErrc::DeviceLost, lost[0].Code);
    }
    // dev was declared before lock, wake and lost and so is destroyed after them, while its
    // callbacks use them by reference. The stream is therefore ended here, while they still exist.
    dev->Stop();
    EXPECT_FALSE(fake->Streaming());
}

TEST(V4l2Capture, Bgr24RowsOfAnyLengthArriveStraightInFourByteRows)
{
    // 3 x width is no multiple of 4 at these widths: V4L2's rows of 3 x width bytes (or a
    // driver's longer ones) must become the capture layer's rows padded to 4 bytes.
    struct TCase {
        const char* Name;
        uint32_t Width, Height;
        // When set, the driver's rows are longer than 3 x width, so the extra bytes must be
        // dropped and not merely copied along.
        bool PaddedRows;
    } cases[] = {
        {"321 wide, tight rows", 321, 7, false},
        {"322 wide, tight rows", 322, 6, false},
        {"322 wide, the driver's padded rows", 322, 6, true},
    };
    TManualDispatcher ui;
    TScopedUiDispatcher useUi(ui);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TRecordedSize size{.Width = c.Width, .Height = c.Height, .Intervals = {{1, 30}}};
        auto fake = std::make_shared<TRecordedV4l2>(std::vector<TRecordedNode>{{"Odd Cam", {{V4L2_PIX_FMT_BGR24, {size}}}}},
                                                    "", TV4l2Quirks{.PaddedRows = c.PaddedRows});
        auto backend = std::make_shared<TV4l2CaptureBackend>(fake);
        // 321 pixels take 963 bytes and are padded to 964; 322 take 966 and are padded to 968. The
        // first case thus expects a frame of 964 x 7 = 6748 bytes.
        const size_t stride = size_t(Rgb24Stride(c.Width));
        // pixelAt returns the address of a pixel's first three bytes, so one check serves both the
        // 3-byte device rows and the 4-byte preview. Wrong pixels are counted and reported once,
        // since a shifted picture would otherwise fail up to 2247 times at 321 x 7.
        auto expectPattern = [&](auto pixelAt) {
            int wrong = 0;
            for (uint32_t y = 0; y < c.Height; ++y)
                for (uint32_t x = 0; x < c.Width; ++x) {
                    const auto want = TRecordedV4l2::Bgr24Pixel(x, y);
                    const uint8_t* got = pixelAt(x, y);
                    if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2])
                        ++wrong;
                }
            EXPECT_EQ(0, wrong) << "pixels off the pattern";
        };

        // The device: top-down RGB24 in rows padded to 4 bytes.
        std::vector<TCaptureDeviceInfo> cams;
        ASSERT_FALSE(backend->ListDevices(TCaptureKind::Video, cams));
        TCaptureError error;
        auto dev = backend->OpenDevice(cams.at(0), error);
        ASSERT_TRUE(dev);
        EXPECT_EQ(PixelRGB24, dev->Formats().at(0).PixelFormat);
        EXPECT_FALSE(dev->Formats().at(0).BottomUp);
        std::mutex lock;
        std::vector<uint8_t> frame;
        ASSERT_FALSE(dev->Start(0, {[&](const TCaptureFrame& f) {
                                        std::lock_guard<std::mutex> g(lock);
                                        // Only the first frame is kept, so the buffer does not
                                        // change any more once got() has returned true.
                                        if (frame.empty())
                                            frame.assign(f.Data, f.Data + f.Length);
                                    },
                                    nullptr}));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Takes the lock because the frame callback may be filling the vector at the same moment.
        auto got = [&] {
            std::lock_guard<std::mutex> g(lock);
            return !frame.empty();
        };
        while (!got() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The stream must end here for two reasons: the frame is read below without the lock, and
        // the camera opens the same device afterwards, which the driver would refuse as busy.
        dev->Stop();
        ASSERT_EQ(stride * c.Height, frame.size());
        // Rows start at multiples of the padded stride. At 321 wide the second row begins at byte
        // 964; stepping by 963 would shift every row after the first.
        expectPattern([&](uint32_t x, uint32_t y) { return frame.data() + y * stride + x * 3; });

        // The camera's preview shows the same picture, unmirrored.
        TCamera cam({backend});
        cam.SetVerifyDuration(0);
        // A mirrored preview would reverse x and fail the comparison with the pattern.
        cam.SetMirrorPreview(false);
        cam.SetYUVOutputEnabled(false);
        std::vector<uint8_t> preview;
        int32_t previewWidth = 0;
        cam.SetOnFrame([&](TCamera* sender, TBitmap* b) {
            // The pixels are copied before the bitmap is given back, and every bitmap is released,
            // including those that arrive after the first has been kept.
            if (preview.empty()) {
                preview = b->Pixels();
                previewWidth = b->Width();
            }
            sender->ReleaseFrame(b);
        });
        ASSERT_TRUE(cam.StartByFormat("Odd Cam", 0, 30, false));
        ASSERT_TRUE(ui.PumpUntil([&] { return !preview.empty(); }, 20000));
        cam.Stop();
        ASSERT_EQ(int32_t(c.Width), previewWidth);
        // The preview has 4 bytes per pixel and no row padding: 321 x 7 x 4 = 8988 bytes. The
        // pattern check compares the first three bytes of each pixel and leaves the fourth alone.
        ASSERT_EQ(size_t(c.Width) * c.Height * 4, preview.size());
        expectPattern([&](uint32_t x, uint32_t y) { return preview.data() + (size_t(y) * c.Width + x) * 4; });
    }
}

TEST(V4l2Capture, ACameraThatAnotherHandleStreamsOpensAsBusyAtOnce)
{
    auto fake = FakeCam();
    auto backend = std::make_shared<TV4l2CaptureBackend>(fake);
    // Another program's stream.
    std::vector<TCaptureDeviceInfo> cams;
    backend->ListDevices(TCaptureKind::Video, cams);
    TCaptureError error;
    // This handle goes to the same fake driver as the camera's, so its running stream is what
    // makes the camera's attempt fail.
    auto other = backend->OpenDevice(cams.at(0), error);
    ASSERT_TRUE(other);
    ASSERT_FALSE(other->Start(0, {[](const TCaptureFrame&) {}, nullptr}));

    TManualDispatcher ui;
    TScopedUiDispatcher useUi(ui);
    TDebugCapture log;
    // Drops a format remembered from an earlier test, which could otherwise change what this open
    // tries.
    ClearCachedFormat();
    std::vector<TCameraOpenResult> results;
    {
        TCamera cam({backend});
        // Three rounds are allowed and two formats fit the request (320x240 at 15 and at 30 fps),
        // so the single attempt counted below shows that a busy device ends the search early.
        cam.SetOpenRetryRounds(3);
        cam.SetOnOpened([&](TCamera*, const std::string&, const TCameraOpenResult& r) { results.push_back(r); });
        // Start returns true even though the device is busy: it only begins the open, and the
        // outcome comes later through the OnOpened callback.
        ASSERT_TRUE(cam.Start("Fake Cam", 320, 240, 15));
        ASSERT_TRUE(ui.PumpUntil([&] { return !results.empty(); }, 20000));
    }
    other->Stop();
    // One result for the whole open, whatever number of rounds was allowed.
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(TCameraErrc::DeviceBusy, results[0].Reason) << results[0].Message;
    EXPECT_EQ(1u, log.Count("尝试候选格式")) << "no further candidates or rounds";
    // The driver's own count agrees with the log: streaming was tried once and not again.
    EXPECT_EQ(1, fake->BusyRefusals());
}
