// Cameras' answers for the V4L2 backend's tests: a parser of the capability listings
// real cameras' owners posted (`v4l2-ctl --list-formats-ext` in its older and current
// layout, and `uvcdynctrl -f`), and a fake driver behind the system-call seam (IV4l2Api)
// that answers the backend's ioctls from such a listing, or from nodes a test describes
// itself, and streams frames at the interval set.
// The listings are kept in tests/camera/data/webcams/.
#pragma once

#include <linux/videodev2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/V4l2Capture.h"

namespace orvel::test {

struct TRecordedSize {
    uint32_t Width = 0, Height = 0; // the largest of a stepwise range
    bool Stepwise = false;
    uint32_t MinWidth = 0, MinHeight = 0, StepWidth = 1, StepHeight = 1;
    std::vector<v4l2_fract> Intervals; // empty: the driver names none
};

struct TRecordedFormat {
    uint32_t PixelFormat = 0;
    std::vector<TRecordedSize> Sizes;
};

// One node of a listing (always a capture node), or of a test's own device.
struct TRecordedNode {
    std::string Card; // from "Card type", else empty
    std::vector<TRecordedFormat> Formats;
    uint32_t DeviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
};

// The nodes of a listing in order ("ioctl: VIDIOC_ENUM_FMT" starts one; a listing without
// it is one node). '#' lines are annotations. False with the line at fault when a line
// that looks like a format, size or interval cannot be read.
bool ParseV4l2Listing(const std::string& text, std::vector<TRecordedNode>& nodes, std::string& error);
// A listing file of tests/camera/data/webcams/ (ORVEL_SOURCE_DIR); fails the test when it
// cannot be read or parsed.
std::vector<TRecordedNode> LoadRecordedListing(const std::string& fileName);

// What a driver does beyond the plain answers.
struct TV4l2Quirks {
    // Rows of packed pictures padded to a multiple of 64 bytes and 64 more, with junk (0)
    // in the padding (a 320-pixel YUYV row: 640 bytes of picture in 704).
    bool PaddedRows = false;
    // Raw frames claim 4096 bytes more than their buffer holds.
    bool OverstatedFrames = false;
};

// A driver with one node per given node (/dev/video0, /dev/video1, ...), named `card`
// when the node names none. Raw YUV frames are Y 200 with neutral chroma; BGR24 frames the
// pattern of Bgr24Pixel in rows of 3 x width bytes (V4L2's own layout: no padding unless
// PaddedRows); MJPG frames one JPEG picture of the format's size. Like UVC drivers it gives the buffers to one open
// handle: another handle's S_FMT, REQBUFS or STREAMON fails with EBUSY until the holder
// frees them (REQBUFS 0) or closes.
class TRecordedV4l2 final : public IV4l2Api {
public:
    TRecordedV4l2(std::vector<TRecordedNode> nodes, const std::string& card, TV4l2Quirks quirks = {});

    int Open(const std::string& path, int flags) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;
    void* Mmap(size_t length, int fd, int64_t offset) override;
    int Munmap(void* addr, size_t length) override;
    int PollReadable(int fd, int timeoutMs) override;
    std::vector<std::string> ListNodes() override;

    // B, G, R of pixel (x, y) of a BGR24 frame: every column and row tells apart from its
    // neighbours, so a skewed or shifted row shows.
    static std::array<uint8_t, 3> Bgr24Pixel(uint32_t x, uint32_t y)
    {
        return {uint8_t(x * 3), uint8_t(y * 5), uint8_t(x + y * 7)};
    }

    // What the backend set last.
    v4l2_pix_format Format();
    v4l2_fract Interval();
    int Streaming();
    // Handles open now, buffers mapped now.
    int OpenHandles();
    int MappedBuffers();
    // The device goes away: every wait for a frame fails from now on.
    void Unplug();
    // While held, a stream has no frame ready (a camera slow to deliver its first one).
    void HoldFrames(bool held)
    {
        std::lock_guard<std::mutex> g(FLock);
        FHeld = held;
    }
    // Calls refused with EBUSY so far.
    int BusyRefusals()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FBusyRefusals;
    }
    // Streams started so far.
    int StreamStarts()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FStreamStarts;
    }

private:
    static int Fail(int e);
    const TRecordedNode* NodeOf(int fd) const;

    const std::vector<TRecordedNode> FNodes;
    const TV4l2Quirks FQuirks;
    std::mutex FLock;
    int FOpen = 0, FMapped = 0;
    int FOpenSerial = 0;
    int FOwner = -1; // the handle that holds the buffers
    int FBusyRefusals = 0;
    int FStreamStarts = 0;
    bool FUnplugged = false;
    bool FHeld = false;
    v4l2_pix_format FFormat{};
    v4l2_fract FInterval{1, 30};
    std::vector<std::vector<uint8_t>> FBuffers;
    std::deque<uint32_t> FQueued;
    bool FStreaming = false;
    std::chrono::steady_clock::time_point FNextFrame;
    std::vector<uint8_t> FJpeg; // one JPEG picture of the format's size, for MJPG frames
};

} // namespace orvel::test
