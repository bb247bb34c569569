// The V4L2 backend driven through its system-call seam by a fake driver: enumeration,
// formats as media types, streaming into the camera component, unplug, clean stop.
#include <gtest/gtest.h>

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/camera/DirectShowCamera.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/capture/V4l2Capture.h"

using namespace orvel;

namespace {

// One capture node (/dev/video0, "Fake Cam": YUYV 320x240 at 30 and 15 fps, YUYV 640x480
// without intervals, MJPEG up to 1280x720 stepwise) and one metadata node.
class TFakeV4l2 final : public IV4l2Api {
public:
    std::vector<std::string> ListNodes() override { return {"/dev/video0", "/dev/video1"}; }
    int Open(const std::string& path, int) override
    {
        std::lock_guard<std::mutex> g(FLock);
        if (path == "/dev/video0") {
            ++OpenCount;
            return 10;
        }
        return path == "/dev/video1" ? 11 : (errno = ENOENT, -1);
    }
    int Close(int fd) override
    {
        std::lock_guard<std::mutex> g(FLock);
        if (fd == 10)
            --OpenCount;
        return 0;
    }
    void* Mmap(size_t length, int, int64_t offset) override
    {
        std::lock_guard<std::mutex> g(FLock);
        size_t i = size_t(offset / 0x100000);
        if (i >= FBuffers.size() || length != FBuffers[i].size())
            return MAP_FAILED;
        ++Mapped;
        return FBuffers[i].data();
    }
    int Munmap(void*, size_t) override
    {
        std::lock_guard<std::mutex> g(FLock);
        --Mapped;
        return 0;
    }
    int PollReadable(int, int timeoutMs) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 10)));
        std::lock_guard<std::mutex> g(FLock);
        if (Unplugged)
            return -1;
        return FStreaming && !FQueued.empty() ? 1 : 0;
    }
    int Ioctl(int fd, unsigned long request, void* arg) override
    {
        std::lock_guard<std::mutex> g(FLock);
        switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* c = static_cast<v4l2_capability*>(arg);
            std::memset(c, 0, sizeof *c);
            std::strcpy(reinterpret_cast<char*>(c->card), fd == 10 ? "Fake Cam" : "Fake Cam Meta");
            c->device_caps = fd == 10 ? (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING) : V4L2_CAP_META_CAPTURE;
            c->capabilities = c->device_caps | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* f = static_cast<v4l2_fmtdesc*>(arg);
            const uint32_t fmts[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG};
            if (f->index >= 2)
                return Fail(EINVAL);
            f->pixelformat = fmts[f->index];
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* s = static_cast<v4l2_frmsizeenum*>(arg);
            if (s->pixel_format == V4L2_PIX_FMT_YUYV && s->index < 2) {
                s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                s->discrete.width = s->index == 0 ? 320 : 640;
                s->discrete.height = s->index == 0 ? 240 : 480;
                return 0;
            }
            if (s->pixel_format == V4L2_PIX_FMT_MJPEG && s->index == 0) {
                s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
                s->stepwise = {160, 1280, 16, 120, 720, 8};
                return 0;
            }
            return Fail(EINVAL);
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto* i = static_cast<v4l2_frmivalenum*>(arg);
            if (i->width == 640 || i->index >= (i->pixel_format == V4L2_PIX_FMT_YUYV ? 2u : 1u))
                return Fail(EINVAL);
            i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
            i->discrete = {1, i->index == 0 ? 30u : 15u};
            return 0;
        }
        case VIDIOC_S_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            Format = f->fmt.pix;
            // Rows padded (640 bytes of picture in 704), as some drivers do.
            f->fmt.pix.bytesperline = Format.bytesperline = ((Format.width * 2 + 63) & ~63u) + 64;
            return 0;
        }
        case VIDIOC_S_PARM:
            Interval = static_cast<v4l2_streamparm*>(arg)->parm.capture.timeperframe;
            return 0;
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            r->count = std::min(r->count, 3u);
            FBuffers.assign(r->count, std::vector<uint8_t>(size_t(Format.bytesperline) * Format.height, 0));
            FQueued.clear();
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= FBuffers.size())
                return Fail(EINVAL);
            b->length = uint32_t(FBuffers[b->index].size());
            b->m.offset = b->index * 0x100000u;
            return 0;
        }
        case VIDIOC_QBUF:
            FQueued.push_back(static_cast<v4l2_buffer*>(arg)->index);
            return 0;
        case VIDIOC_DQBUF: {
            if (FQueued.empty())
                return Fail(EAGAIN);
            auto* b = static_cast<v4l2_buffer*>(arg);
            b->index = FQueued.front();
            FQueued.pop_front();
            auto& buf = FBuffers[b->index];
            // Y 200 and neutral chroma in the picture, junk in the row padding.
            ++Frames;
            for (size_t i = 0; i < buf.size(); ++i) {
                const size_t x = i % Format.bytesperline;
                buf[i] = x >= Format.width * 2 ? 0 : (x % 2 == 0 ? 200 : 128);
            }
            // A driver that claims more than it mapped must not make anyone read past it.
            b->bytesused = uint32_t(buf.size()) + (Oversize ? 4096u : 0u);
            return 0;
        }
        case VIDIOC_STREAMON:
            FStreaming = true;
            return 0;
        case VIDIOC_STREAMOFF:
            FStreaming = false;
            return 0;
        default:
            return Fail(ENOTTY);
        }
    }

    static int Fail(int e)
    {
        errno = e;
        return -1;
    }

    std::mutex FLock;
    std::vector<std::vector<uint8_t>> FBuffers;
    std::deque<uint32_t> FQueued;
    bool FStreaming = false;
    v4l2_pix_format Format{};
    v4l2_fract Interval{};
    int OpenCount = 0;
    int Mapped = 0;
    int Frames = 0;
    bool Unplugged = false;
    bool Oversize = true;
};

} // namespace

TEST(V4l2Capture, EnumeratesCaptureNodesWithTheirFormats)
{
    auto fake = std::make_shared<TFakeV4l2>();
    TScopedCaptureBackend use(std::make_shared<TV4l2CaptureBackend>(fake));
    EXPECT_EQ(std::vector<std::string>{"Fake Cam"}, EnumDeviceNames(CLSID_VideoInputDeviceCategory));
    EXPECT_TRUE(EnumDeviceNames(CLSID_AudioInputDeviceCategory).empty());
    TManualDispatcher ui;
    TScopedUiDispatcher useUi(ui);
    TDirectShowCamera cam;
    TCameraFormatArray f = cam.EnumFormats("Fake Cam");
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
    auto fake = std::make_shared<TFakeV4l2>();
    TScopedCaptureBackend use(std::make_shared<TV4l2CaptureBackend>(fake));
    TManualDispatcher ui;
    TScopedUiDispatcher useUi(ui);
    TDebugCapture log;
    {
        TDirectShowCamera cam;
        cam.SetVerifyDuration(0);
        ASSERT_TRUE(cam.StartByFormat("Fake Cam", 1, 15, false));
        EXPECT_EQ(320, cam.Width());
        EXPECT_EQ(V4L2_PIX_FMT_YUYV, fake->Format.pixelformat);
        EXPECT_EQ(15u, fake->Interval.denominator);
        EXPECT_TRUE(log.Contains("SampleGrabber 实际连接: 320x240, SubType=YUY2（摄像头格式: YUY2）"));
        std::vector<uint8_t> buf;
        TYUVFrame frame;
        ASSERT_TRUE(ui.PumpUntil([&] { return cam.GetYUVFrame(buf, frame); }, 20000));
        // Rows padded to 704 bytes: the padding never shows.
        for (int y = 0; y < frame.Height; ++y)
            ASSERT_NEAR(200, frame.Y[y * frame.StrideY + frame.Width - 1], 1) << y;
        {
            std::lock_guard<std::mutex> g(fake->FLock);
            fake->Unplugged = true; // frames stop; the stop below must still end cleanly
        }
        cam.Stop();
        EXPECT_FALSE(cam.Connected());
    }
    std::lock_guard<std::mutex> g(fake->FLock);
    EXPECT_FALSE(fake->FStreaming);
    EXPECT_EQ(0, fake->Mapped);
    EXPECT_EQ(0, fake->OpenCount);
}
