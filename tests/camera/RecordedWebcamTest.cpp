// The V4L2 backend against real cameras' recorded answers (tests/camera/data/webcams/:
// capability listings their owners posted): the listings' parser, discovery, the camera's
// open strategy, and the push's capture size and input pixel format over them.
#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include "core/camera/CameraFormats.h"
#include "core/camera/Camera.h"
#include "core/push/PushJob.h"
#include "platform/base/Dispatcher.h"
#include "platform/capture/V4l2Capture.h"
#include "platform/encoder/FFCaptureDevices.h"
#include "tests/support/RecordedV4l2.h"

using namespace orvel;
using namespace orvel::test;

namespace {

// The best rate a node offers for a format at a size (0: none listed, -1: no such size).
double BestFps(const TRecordedNode& node, const char* fourcc, uint32_t w, uint32_t h)
{
    const uint32_t pf = v4l2_fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
    double best = -1;
    for (const auto& f : node.Formats)
        if (f.PixelFormat == pf)
            for (const auto& s : f.Sizes)
                if (s.Width == w && s.Height == h) {
                    best = std::max(best, 0.0);
                    for (const auto& i : s.Intervals)
                        best = std::max(best, double(i.denominator) / i.numerator);
                }
    return best;
}

struct TWebcam {
    const char* File;
    const char* Card; // the card name the listing gives, or ours
};

const TWebcam KC615{"logitech-c615.txt", "HD Webcam C615"};
const TWebcam KSuyin{"suyin-064e-a219_notebook-webcam.txt", "Notebook Webcam"};
const TWebcam KPi{"raspberry-pi-camera-v1_bcm2835-v4l2.txt", "mmal service 16.1"};
const TWebcam KArducam{"arducam-1080p_0c45-6366.txt", "unused: the listing names it"};

std::shared_ptr<TRecordedV4l2> Driver(const TWebcam& c)
{
    return std::make_shared<TRecordedV4l2>(LoadRecordedListing(c.File), c.Card);
}

} // namespace

TEST(RecordedWebcams, ListingsParseInEveryLayout)
{
    struct {
        TWebcam Camera;
        size_t Nodes;
        std::vector<std::string> Formats; // of the first node
        // A size and its best YUYV / MJPG rate in the first node (-1: not offered).
        uint32_t W, H;
        double Yuyv, Mjpg;
    } cases[] = {
        // Older v4l2-ctl layout: 1080p raw only at 5 fps, MJPEG at 30.
        {KC615, 1, {"YUYV", "MJPG"}, 1920, 1080, 5, 30},
        // uvcdynctrl layout, YUYV only, "Frame intervals: 2/15" = 7.5 fps.
        {KSuyin, 1, {"YUYV"}, 1280, 1024, 7.5, -1},
        // Current layout, two capture nodes (MJPG + YUYV, then H264), duplicated sizes.
        {KArducam, 2, {"MJPG", "YUYV"}, 1920, 1080, -1, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Camera.File);
        const auto nodes = LoadRecordedListing(c.Camera.File);
        ASSERT_EQ(c.Nodes, nodes.size());
        std::vector<std::string> formats;
        for (const auto& f : nodes[0].Formats)
            formats.push_back(std::string(reinterpret_cast<const char*>(&f.PixelFormat), 4));
        EXPECT_EQ(c.Formats, formats);
        EXPECT_EQ(c.Yuyv, BestFps(nodes[0], "YUYV", c.W, c.H));
        EXPECT_EQ(c.Mjpg, BestFps(nodes[0], "MJPG", c.W, c.H));
    }
    const auto arducam = LoadRecordedListing(KArducam.File);
    EXPECT_EQ("USB 2.0 Camera: USB Camera", arducam[0].Card);
    EXPECT_EQ("H264", std::string(reinterpret_cast<const char*>(&arducam[1].Formats[0].PixelFormat), 4));
    // Stepwise sizes and no rates at all.
    const auto pi = LoadRecordedListing(KPi.File);
    ASSERT_EQ(1u, pi.size());
    EXPECT_EQ(14u, pi[0].Formats.size());
    const TRecordedSize& s = pi[0].Formats[0].Sizes.at(0);
    EXPECT_TRUE(s.Stepwise);
    EXPECT_EQ(2592u, s.Width);
    EXPECT_EQ(1944u, s.Height);
    EXPECT_EQ(32u, s.MinWidth);
    EXPECT_EQ(2u, s.StepHeight);
    EXPECT_TRUE(s.Intervals.empty());

    // A listing line that cannot be read is named, not skipped.
    std::vector<TRecordedNode> nodes;
    std::string error;
    EXPECT_FALSE(ParseV4l2Listing("Pixel Format: 'YUYV'\n\tSize: Discrete 640x\n", nodes, error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

TEST(RecordedWebcams, DiscoveryListsTheCardsAndTheirFormats)
{
    struct {
        TWebcam Camera;
        std::vector<std::string> Names;
        // A format the camera component must show: subtype, size, rate.
        std::string SubType;
        int W, H;
        double Fps;
    } cases[] = {
        {KC615, {"HD Webcam C615"}, "YUY2", 1920, 1080, 5},
        {KC615, {"HD Webcam C615"}, "MJPG", 1920, 1080, 30},
        {KSuyin, {"Notebook Webcam"}, "YUY2", 1280, 1024, 7.5},
        // Both capture nodes of the one camera, under its card name.
        {KArducam, {"USB 2.0 Camera: USB Camera", "USB 2.0 Camera: USB Camera"}, "MJPG", 1280, 720, 30},
        // A stepwise range offers its largest size and the usual ones on its steps; no
        // rate named counts as 30.
        {KPi, {"mmal service 16.1"}, "YUY2", 2592, 1944, 30},
        {KPi, {"mmal service 16.1"}, "YUY2", 1920, 1080, 30},
        {KPi, {"mmal service 16.1"}, "MJPG", 1280, 720, 30},
    };
    TManualDispatcher ui;
    TScopedUiDispatcher useUi(ui);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Camera.File) + " " + c.SubType + " " + std::to_string(c.W));
        TScopedCaptureBackend use(std::make_shared<TV4l2CaptureBackend>(Driver(c.Camera)));
        EXPECT_EQ(c.Names, EnumDeviceNames(TCaptureKind::Video));
        TCamera cam;
        const TCameraFormatArray formats = cam.EnumFormats(c.Names[0]);
        bool found = false;
        for (const auto& f : formats)
            found = found || (f.SubType() == c.SubType && f.Width == c.W && f.Height == c.H &&
                              std::abs(f.FrameRate - c.Fps) < 0.01);
        EXPECT_TRUE(found);
    }
}

TEST(RecordedWebcams, PushTakesTheBestSizeInTheFormatThatReachesItsRate)
{
    struct {
        TWebcam Camera;
        TCaptureSize Size;      // the push's size for 1920x1080
        std::string InputFormat; // the V4L2 input's pixel format for it at 30 fps
    } cases[] = {
        {KC615, {1920, 1080}, "mjpeg"},   // raw 1080p only at 5 fps
        {KArducam, {1920, 1080}, "mjpeg"},
        {KSuyin, {1280, 1024}, "yuyv422"}, // raw only: the fastest it has (7.5 fps)
        {KPi, {1920, 1080}, "yuv420p"},    // no rates named: the first raw format
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Camera.File);
        TScopedCaptureBackend use(std::make_shared<TV4l2CaptureBackend>(Driver(c.Camera)));
        const TCaptureDeviceInfo camera = ListPushDevices(TCaptureKind::Video).at(0);
        const auto size = FindBestCaptureSize(camera, 1920, 1080);
        ASSERT_TRUE(size);
        EXPECT_EQ(c.Size, *size);
        TPushVideoSource source;
        std::string error;
        ASSERT_TRUE(CameraSource(camera, size->Width, size->Height, {30, 1}, source, error)) << error;
        TFFDeviceInput input = FFInputOf(source);
        EXPECT_EQ("v4l2", input.Format);
        EXPECT_EQ("/dev/video0", input.Url);
        EXPECT_EQ(c.InputFormat, input.Options["input_format"]);
        EXPECT_EQ("30", input.Options["framerate"]);
    }

    // Where raw reaches the rate it is taken (nothing to decode): the C615 at 640x480.
    TScopedCaptureBackend use(std::make_shared<TV4l2CaptureBackend>(Driver(KC615)));
    const TCaptureDeviceInfo c615 = ListPushDevices(TCaptureKind::Video).at(0);
    TPushVideoSource source;
    std::string error;
    ASSERT_TRUE(CameraSource(c615, 640, 480, {30, 1}, source, error));
    EXPECT_EQ("yuyv422", FFInputOf(source).Options["input_format"]);
    // A size the camera does not have: no pixel format forced.
    ASSERT_TRUE(CameraSource(c615, 1000, 1000, {30, 1}, source, error));
    EXPECT_EQ(0u, FFInputOf(source).Options.count("input_format"));
}

TEST(RecordedWebcams, OpenStrategyOverRealCameras)
{
    // The camera window asks for 1280x720 at 15 fps. The strategy tries raw YUY2 first and
    // takes it at half the rate asked for or more, so it does not reach for MJPEG here.
    struct {
        TWebcam Camera;
        uint32_t PixelFormat, W, H;
        double Fps; // the rate the driver was asked for
    } cases[] = {
        // Raw 1280x720 at 10 fps (MJPEG would give 30).
        {KC615, V4L2_PIX_FMT_YUYV, 1280, 720, 10},
        // No 1280x720: the nearest size, 1280x800, at its 7.5 fps.
        {KSuyin, V4L2_PIX_FMT_YUYV, 1280, 800, 7.5},
        // No raw format at 1280x720 (YUYV stops at 640x480): MJPEG.
        {KArducam, V4L2_PIX_FMT_MJPEG, 1280, 720, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Camera.File);
        auto driver = Driver(c.Camera);
        TScopedCaptureBackend use(std::make_shared<TV4l2CaptureBackend>(driver));
        TManualDispatcher ui;
        TScopedUiDispatcher useUi(ui);
        ClearCachedFormat();
        const std::string name = EnumDeviceNames(TCaptureKind::Video).at(0);
        std::vector<bool> opened;
        {
            TCamera cam;
            // The choice of format is under test, not the rate measurement (which a
            // machine under load or a sanitizer's slowdown would decide).
            cam.SetVerifyDuration(0);
            cam.SetOnOpened([&](TCamera*, const std::string&, const TCameraOpenResult& r) {
                opened.push_back(r.Ok());
                EXPECT_TRUE(r.Ok()) << r.Message;
            });
            ASSERT_TRUE(cam.Start(name, 1280, 720, 15));
            ASSERT_TRUE(ui.PumpUntil([&] { return !opened.empty(); }, 60000));
            const v4l2_pix_format f = driver->Format();
            EXPECT_EQ(c.PixelFormat, f.pixelformat);
            EXPECT_EQ(c.W, f.width);
            EXPECT_EQ(c.H, f.height);
            const v4l2_fract i = driver->Interval();
            EXPECT_NEAR(c.Fps, double(i.denominator) / i.numerator, 0.01);
            cam.Stop();
        }
        EXPECT_FALSE(driver->Streaming());
        ClearCachedFormat();
    }
}
