// Real cameras' answers for the V4L2 backend's tests: a parser of the capability listings
// their owners posted (`v4l2-ctl --list-formats-ext` in its older and current layout, and
// `uvcdynctrl -f`), and a fake driver behind the system-call seam (IV4l2Api) that answers
// the backend's ioctls from such a listing and streams frames at the interval set.
// The listings are kept in tests/camera/data/webcams/.
#pragma once

#include <linux/videodev2.h>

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

// One capture node of a listing.
struct TRecordedNode {
    std::string Card; // from "Card type", else empty
    std::vector<TRecordedFormat> Formats;
};

// The nodes of a listing in order ("ioctl: VIDIOC_ENUM_FMT" starts one; a listing without
// it is one node). '#' lines are annotations. False with the line at fault when a line
// that looks like a format, size or interval cannot be read.
bool ParseV4l2Listing(const std::string& text, std::vector<TRecordedNode>& nodes, std::string& error);
// A listing file of tests/camera/data/webcams/ (ORVEL_SOURCE_DIR); fails the test when it
// cannot be read or parsed.
std::vector<TRecordedNode> LoadRecordedListing(const std::string& fileName);

// A driver with one capture node per recorded node (/dev/video0, /dev/video1, ...),
// named `card` when the listing names none.
class TRecordedV4l2 final : public IV4l2Api {
public:
    TRecordedV4l2(std::vector<TRecordedNode> nodes, const std::string& card);

    int Open(const std::string& path, int flags) override;
    int Close(int fd) override;
    int Ioctl(int fd, unsigned long request, void* arg) override;
    void* Mmap(size_t length, int fd, int64_t offset) override;
    int Munmap(void* addr, size_t length) override;
    int PollReadable(int fd, int timeoutMs) override;
    std::vector<std::string> ListNodes() override;

    // What the backend set last.
    v4l2_pix_format Format();
    v4l2_fract Interval();
    int Streaming();

private:
    static int Fail(int e);
    const TRecordedNode* NodeOf(int fd) const;

    const std::vector<TRecordedNode> FNodes;
    std::mutex FLock;
    v4l2_pix_format FFormat{};
    v4l2_fract FInterval{1, 30};
    std::vector<std::vector<uint8_t>> FBuffers;
    std::deque<uint32_t> FQueued;
    bool FStreaming = false;
    std::chrono::steady_clock::time_point FNextFrame;
    std::vector<uint8_t> FJpeg; // one JPEG picture of the format's size, for MJPG frames
};

} // namespace orvel::test
