/*
 * Turns V4L2 nodes into capture devices: the backend probes nodes by card name, opens one and
 * reads its formats, and the device object hands a chosen format to the delegate, whose thread
 * moves frames to the sink. The listed formats and the driver's own formats share one index, which
 * is how a choice finds its way back to the driver. Order matters throughout: format before
 * buffers, buffers queued before streaming on, the thread joined before the buffers are unmapped.
 * A frame's bytes stay valid only while the sink call runs, since the buffer then goes back to the
 * driver.
 */
#include "platform/capture/V4l2Capture.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>


namespace orvel {

namespace {

class TV4l2SystemApi final : public IV4l2Api {
public:
    explicit TV4l2SystemApi(std::string dir) : FDir(std::move(dir)) {}
    int Open(const std::string& path, int flags) override { return ::open(path.c_str(), flags); }
    int Close(int fd) override { return ::close(fd); }
    int Ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
    void* Mmap(size_t length, int fd, int64_t offset) override
    {
        // The mapping must be shared: the driver fills these pages, and a private mapping would
        // not be a reliable view of what it writes.
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    }
    int Munmap(void* addr, size_t length) override { return ::munmap(addr, length); }
    int PollReadable(int fd, int timeoutMs) override
    {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeoutMs);
        // poll also returns a positive count for error events that were never asked for, so
        // without this test a vanished device would look like a waiting frame.
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return -1;
        return r;
    }
    std::vector<std::string> ListNodes() override
    {
        std::vector<std::string> paths;
        std::error_code ec;
        // With the error code passed in, a directory that cannot be opened gives an empty list
        // instead of an exception.
        for (auto& entry : std::filesystem::directory_iterator(FDir, ec)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("video", 0) == 0)
                paths.push_back(entry.path().string());
        }
        // Node order: video0, video1, ..., video10.
        std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
            // Shorter paths sort first, so video2 comes before video10; plain string order would
            // put video10 first.
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        return paths;
    }

private:
    std::string FDir;
};

} // namespace

std::shared_ptr<IV4l2Api> V4l2SystemApi(std::string devDir) { return std::make_shared<TV4l2SystemApi>(std::move(devDir)); }

// Codes without a case pass through unchanged, so a layout unknown here still reaches the caller
// under its V4L2 code. BGR24 becomes RGB24 because both hold blue first in memory; only the naming
// differs.
uint32_t V4l2PixelFormat(uint32_t pf)
{
    switch (pf) {
    case V4L2_PIX_FMT_YUYV:
        return PixelYUY2;
    case V4L2_PIX_FMT_MJPEG:
        return PixelMJPG;
    case V4L2_PIX_FMT_BGR24:
        return PixelRGB24;
    case V4L2_PIX_FMT_NV12:
        return PixelNV12;
    case V4L2_PIX_FMT_YUV420:
        return PixelI420;
    case V4L2_PIX_FMT_UYVY:
        return PixelUYVY;
    default:
        return pf;
    }
}

TCaptureFormat V4l2CaptureFormat(const TV4l2Format& f)
{
    TCaptureFormat c;
    c.PixelFormat = V4l2PixelFormat(f.PixelFormat);
    c.Width = static_cast<int32_t>(f.Width);
    c.Height = static_cast<int32_t>(f.Height);
    c.BottomUp = false; // V4L2 rows run top-down
    // A zero in either part means there is no usable interval, and the defaults of TCaptureFormat
    // then stay in place.
    if (f.IntervalNum > 0 && f.IntervalDen > 0) {
        c.IntervalNum = f.IntervalNum;
        c.IntervalDen = f.IntervalDen;
    }
    return c;
}

// --- TV4l2Device --------------------------------------------------------------------

TV4l2Device::TV4l2Device(std::shared_ptr<IV4l2Api> api, std::string path) : FApi(std::move(api)), FPath(std::move(path)) {}

TV4l2Device::~TV4l2Device() { Close(); }

// Does nothing when the node is already open, so the query and set-up methods call it first and
// work in any order. O_NONBLOCK makes a dequeue without a frame fail with EAGAIN instead of
// blocking the streaming thread.
bool TV4l2Device::Open()
{
    if (FFd < 0)
        FFd = FApi->Open(FPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return FFd >= 0;
}

void TV4l2Device::Close()
{
    // Streaming stops first because its ioctls still need the open descriptor.
    StopStreaming();
    if (FFd >= 0)
        FApi->Close(FFd);
    FFd = -1;
}

int TV4l2Device::Xioctl(unsigned long request, void* arg)
{
    int r;
    do {
        r = FApi->Ioctl(FFd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

std::string TV4l2Device::QueryCard()
{
    v4l2_capability cap{};
    if (!Open() || Xioctl(VIDIOC_QUERYCAP, &cap) != 0)
        return std::string();
    // The capabilities field covers the whole physical device, device_caps just this node. A
    // camera's metadata node can report video capture in the first but not in the second, so the
    // node's own set decides when the driver supplies it.
    uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING))
        return std::string();
    // The card field is a fixed array, so the length is bounded by its size in case no terminator
    // is found.
    return std::string(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
}

std::vector<TV4l2Format> TV4l2Device::EnumFormats()
{
    std::vector<TV4l2Format> out;
    if (!Open())
        return out;
    // V4L2 lists are walked by index until the ioctl fails, which is how a driver marks the end.
    // The size and interval loops below work the same way.
    for (uint32_t i = 0;; ++i) {
        v4l2_fmtdesc fd{};
        fd.index = i;
        fd.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Xioctl(VIDIOC_ENUM_FMT, &fd) != 0)
            break;
        std::vector<std::pair<uint32_t, uint32_t>> sizes;
        for (uint32_t j = 0;; ++j) {
            v4l2_frmsizeenum fs{};
            fs.index = j;
            fs.pixel_format = fd.pixelformat;
            if (Xioctl(VIDIOC_ENUM_FRAMESIZES, &fs) != 0)
                break;
            if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                sizes.emplace_back(fs.discrete.width, fs.discrete.height);
            } else {
                // A range (camera modules, converters): its largest size, then the usual
                // capture sizes that lie on its steps, so a size choice finds them.
                const auto& r = fs.stepwise;
                sizes.emplace_back(r.max_width, r.max_height);
                // A step of 0 counts as 1, which keeps the remainders below from dividing by zero.
                const uint32_t sw = std::max(1u, r.step_width), sh = std::max(1u, r.step_height);
                // For a range of 32x32 to 2592x1944 in steps of 16, 1920x1080 is left out because
                // 1080 - 32 = 1048 is no multiple of 16. 1280x720 (1248 and 688) and 640x480 (608
                // and 448) both fit, so the list is 2592x1944, 1280x720, 640x480. A size equal to
                // the maximum is skipped, as it is already in the list.
                for (auto [w, h] : {std::pair{1920u, 1080u}, {1280u, 720u}, {640u, 480u}})
                    if (w >= r.min_width && w <= r.max_width && h >= r.min_height && h <= r.max_height &&
                        (w != r.max_width || h != r.max_height) &&
                        (w - r.min_width) % sw == 0 && (h - r.min_height) % sh == 0)
                        sizes.emplace_back(w, h);
                // A range is described by a single entry at index 0, so there is nothing further
                // to ask for.
                break;
            }
        }
        for (auto [w, h] : sizes) {
            size_t before = out.size();
            for (uint32_t k = 0;; ++k) {
                v4l2_frmivalenum fi{};
                fi.index = k;
                fi.pixel_format = fd.pixelformat;
                fi.width = w;
                fi.height = h;
                if (Xioctl(VIDIOC_ENUM_FRAMEINTERVALS, &fi) != 0)
                    break;
                if (fi.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                    out.push_back({fd.pixelformat, w, h, fi.discrete.numerator, fi.discrete.denominator});
                } else {
                    // The smallest interval is the highest frame rate; a range of intervals is
                    // represented by that one entry.
                    out.push_back({fd.pixelformat, w, h, fi.stepwise.min.numerator, fi.stepwise.min.denominator});
                    break;
                }
            }
            // A size without intervals still gets one entry, with 0/0, so that it can be chosen;
            // SetFormat then leaves the frame rate alone.
            if (out.size() == before)
                out.push_back({fd.pixelformat, w, h, 0, 0});
        }
    }
    return out;
}

bool TV4l2Device::SetFormat(const TV4l2Format& f)
{
    if (!Open())
        return false;
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = f.Width;
    fmt.fmt.pix.height = f.Height;
    fmt.fmt.pix.pixelformat = f.PixelFormat;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (Xioctl(VIDIOC_S_FMT, &fmt) != 0) {
        FLastError = errno;
        return false;
    }
    // VIDIOC_S_FMT may succeed and yet change the request to something the driver prefers. If
    // 1280x720 comes back as 640x480, the frames would not match what the consumer was told, so
    // this counts as a refusal with EINVAL.
    if (fmt.fmt.pix.pixelformat != f.PixelFormat || fmt.fmt.pix.width != f.Width || fmt.fmt.pix.height != f.Height) {
        FLastError = EINVAL;
        return false;
    }
    // Repack depends on this row length, so it is taken from the driver's answer and not computed
    // from the width.
    FBytesPerLine = fmt.fmt.pix.bytesperline;
    if (f.IntervalNum > 0 && f.IntervalDen > 0) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe.numerator = f.IntervalNum;
        parm.parm.capture.timeperframe.denominator = f.IntervalDen;
        Xioctl(VIDIOC_S_PARM, &parm); // a driver that cannot pace keeps its own rate
    }
    return true;
}

bool TV4l2Device::StartStreaming(int buffers)
{
    if (!Open() || FStreaming)
        return false;
    v4l2_requestbuffers req{};
    req.count = static_cast<uint32_t>(buffers);
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // The driver may grant a different number of buffers than asked for and writes it back to
    // req.count, which the loop below therefore uses.
    if (Xioctl(VIDIOC_REQBUFS, &req) != 0 || req.count < 1) {
        FLastError = req.count < 1 ? ENOMEM : errno;
        return false;
    }
    FStreaming = true; // from here StopStreaming undoes whatever was done
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (Xioctl(VIDIOC_QUERYBUF, &buf) != 0) {
            StopStreaming();
            return false;
        }
        void* p = FApi->Mmap(buf.length, FFd, buf.m.offset);
        if (p == MAP_FAILED) {
            StopStreaming();
            return false;
        }
        // Recorded before it is queued, so that StopStreaming also unmaps this buffer if queueing
        // fails. Positions in FBuffers equal the driver's buffer indexes, which Dequeue relies on.
        FBuffers.push_back({p, buf.length});
        if (Xioctl(VIDIOC_QBUF, &buf) != 0) {
            StopStreaming();
            return false;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Xioctl(VIDIOC_STREAMON, &type) != 0) {
        FLastError = errno;
        StopStreaming();
        return false;
    }
    return true;
}

// On 1 the caller holds the buffer and must hand index back through Requeue; a buffer that is kept
// is lost to the driver until streaming restarts.
int TV4l2Device::Dequeue(int timeoutMs, const uint8_t*& data, size_t& length, uint32_t& index)
{
    int r = FApi->PollReadable(FFd, timeoutMs);
    if (r == 0)
        return 0;
    // A wait cut short by a signal counts as a time-out, so the caller simply asks again.
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    // EAGAIN means that no filled buffer was there after all, which is no device failure.
    if (Xioctl(VIDIOC_DQBUF, &buf) != 0)
        return errno == EAGAIN ? 0 : -1;
    if (buf.index >= FBuffers.size())
        return -1;
    index = buf.index;
    data = static_cast<const uint8_t*>(FBuffers[buf.index].Start);
    // Never more than the mapping, whatever the driver says.
    length = std::min<size_t>(buf.bytesused, FBuffers[buf.index].Length);
    return 1;
}

bool TV4l2Device::Requeue(uint32_t index)
{
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = index;
    return Xioctl(VIDIOC_QBUF, &buf) == 0;
}

// Also the clean-up path for a half-finished StartStreaming, so it copes with any number of mapped
// buffers, and a second call does nothing. STREAMOFF comes first so that the driver stops writing.
// The mappings go before the request for 0 buffers, which frees them, because a driver may answer
// EBUSY while buffers are still mapped.
void TV4l2Device::StopStreaming()
{
    if (!FStreaming)
        return;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    Xioctl(VIDIOC_STREAMOFF, &type);
    for (auto& b : FBuffers)
        FApi->Munmap(b.Start, b.Length);
    FBuffers.clear();
    v4l2_requestbuffers req{};
    req.count = 0;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    Xioctl(VIDIOC_REQBUFS, &req);
    FStreaming = false;
}

// --- TV4l2CaptureDelegate ------------------------------------------------------------

TV4l2CaptureDelegate::TV4l2CaptureDelegate(std::shared_ptr<TV4l2Device> device) : FDevice(std::move(device)) {}

// The thread must be joined here, since destroying a joinable std::thread ends the program.
TV4l2CaptureDelegate::~TV4l2CaptureDelegate() { Stop(); }

TCaptureError TV4l2CaptureDelegate::Start(const TV4l2Format& format, TCaptureSink sink)
{
    // Ends any earlier stream first: the fields below are read by the loop without a lock, so they
    // may change only while no thread runs.
    Stop();
    if (!FDevice->SetFormat(format)) {
        if (FDevice->LastError() == EBUSY)
            return {TCaptureErrc::Busy, "device busy: another stream holds it"};
        return {TCaptureErrc::FormatRejected, std::string("format refused: ") + std::strerror(FDevice->LastError())};
    }
    if (!FDevice->StartStreaming()) {
        if (FDevice->LastError() == EBUSY)
            return {TCaptureErrc::Busy, "device busy: another stream holds it"};
        return {TCaptureErrc::StartFailed, std::string("streaming did not start: ") + std::strerror(FDevice->LastError())};
    }
    FSink = std::move(sink);
    FFormat = format;
    // Stop left this set; the new loop would otherwise end before its first frame.
    FStop = false;
    FThread = std::thread([this] { Loop(); });
    return {};
}

// The join comes before the unmapping because the loop may still be reading a mapped buffer. It
// waits for at most the current poll of 100 ms plus a running sink call. Must not be called from
// within the sink, as the thread would then be joining itself. After a lost device the thread has
// already ended, but this call is still what joins it and releases the buffers.
void TV4l2CaptureDelegate::Stop()
{
    FStop = true;
    if (FThread.joinable())
        FThread.join();
    FDevice->StopStreaming();
    FSink = {};
}

void TV4l2CaptureDelegate::Loop()
{
    while (!FStop.load()) {
        const uint8_t* data = nullptr;
        size_t len = 0;
        uint32_t index = 0;
        // The time-out bounds how long a Stop can go unnoticed when no frames arrive.
        int r = FDevice->Dequeue(100, data, len, index);
        if (r < 0) {
            // The device went away: say so once, then nothing more comes.
            if (FSink.Lost)
                FSink.Lost({TCaptureErrc::DeviceLost, "the device stopped delivering (unplugged?)"});
            return;
        }
        if (r == 0)
            continue;
        // The stamp is the steady clock in microseconds, taken before the repacking so that the
        // copy does not delay it.
        const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        Repack(data, len);
        if (FSink.Frame)
            FSink.Frame(TCaptureFrame{data, len, now});
        // Only now may the driver overwrite the buffer, as the sink has finished reading it.
        FDevice->Requeue(index);
    }
}

void TV4l2CaptureDelegate::Repack(const uint8_t*& data, size_t& len)
{
    // Packed layouts arrive in rows of the driver's length (BytesPerLine; 0: tight). Every
    // consumer reads YUYV/UYVY in tight rows and RGB24 in rows padded to 4 bytes, so rows
    // of another length are copied into that layout; BGR24 at a width where 3 x width is
    // no multiple of 4 needs this even from a driver that pads nothing.
    const size_t width = FFormat.Width, height = FFormat.Height;
    // Both stay 0 for layouts other than these three, such as MJPEG or NV12, and such frames pass
    // through untouched.
    size_t pixels = 0, target = 0;
    if (FFormat.PixelFormat == V4L2_PIX_FMT_YUYV || FFormat.PixelFormat == V4L2_PIX_FMT_UYVY) {
        pixels = target = width * 2;
    } else if (FFormat.PixelFormat == V4L2_PIX_FMT_BGR24) {
        pixels = width * 3;
        target = size_t(Rgb24Stride(int64_t(width)));
    }
    const size_t stride = FDevice->BytesPerLine() ? FDevice->BytesPerLine() : pixels;
    // BGR24 640 wide has rows of 1920 bytes, already a multiple of 4, so an unpadded frame is
    // passed on without a copy. At 642 the pixels take 1926 bytes and the target is 1928, so the
    // rows are copied. A stride below the pixel bytes cannot hold a row, and the frame is left as
    // it came.
    if (!pixels || stride == target || stride < pixels)
        return;
    // Only whole rows; a short frame stays short (the consumer checks the length).
    const size_t rows = std::min<size_t>(height, len / stride);
    // Sized for the full height even when a frame is short, so the buffer is set up anew only when
    // the size of the layout changes.
    if (FRepacked.size() != target * height)
        FRepacked.assign(target * height, 0); // the padding stays 0: only pixels are copied
    for (size_t y = 0; y < rows; ++y)
        std::memcpy(FRepacked.data() + y * target, data + y * stride, pixels);
    // From here the frame lives in FRepacked, which the next repacked frame overwrites.
    data = FRepacked.data();
    len = rows * target;
}

// --- the device -----------------------------------------------------------------------

namespace {

// One node, its formats read at open; streams through the delegate.
class TV4l2CaptureDevice final : public ICaptureDevice {
public:
    TV4l2CaptureDevice(TCaptureDeviceInfo info, std::shared_ptr<TV4l2Device> device, std::vector<TV4l2Format> formats)
        : FInfo(std::move(info)), FV4l2Formats(std::move(formats)), FDelegate(std::move(device))
    {
        // Converted one to one and in order, so an index into Formats() picks the matching driver
        // format in Start.
        for (auto& f : FV4l2Formats)
            FFormats.push_back(V4l2CaptureFormat(f));
    }
    const TCaptureDeviceInfo& Info() const override { return FInfo; }
    const std::vector<TCaptureFormat>& Formats() const override { return FFormats; }
    TCaptureError Start(int formatIndex, TCaptureSink sink) override
    {
        if (formatIndex < 0 || formatIndex >= static_cast<int>(FV4l2Formats.size()))
            return {TCaptureErrc::FormatRejected, "no format " + std::to_string(formatIndex)};
        return FDelegate.Start(FV4l2Formats[size_t(formatIndex)], std::move(sink));
    }
    void Stop() override { FDelegate.Stop(); }

private:
    const TCaptureDeviceInfo FInfo;
    const std::vector<TV4l2Format> FV4l2Formats;
    std::vector<TCaptureFormat> FFormats;
    TV4l2CaptureDelegate FDelegate;
};

} // namespace

TV4l2CaptureBackend::TV4l2CaptureBackend(std::shared_ptr<IV4l2Api> api) : FApi(std::move(api)) {}

TCaptureError TV4l2CaptureBackend::ListDevices(TCaptureKind kind, std::vector<TCaptureDeviceInfo>& devices)
{
    devices.clear();
    // Asking for another kind is not an error; it gives an empty list.
    if (kind != TCaptureKind::Video)
        return {};
    for (auto& path : FApi->ListNodes()) {
        // The temporary device closes its node at the end of this statement, so listing keeps no
        // node open. Nodes that cannot be opened or do not stream video give an empty name and are
        // left out.
        std::string card = TV4l2Device(FApi, path).QueryCard();
        if (!card.empty())
            devices.push_back({card, path, TCaptureKind::Video});
    }
    return {};
}

std::shared_ptr<ICaptureDevice> TV4l2CaptureBackend::OpenDevice(const TCaptureDeviceInfo& info, TCaptureError& error)
{
    error = {};
    // Paths of this backend are absolute; one such as "sim:0" belongs to another backend and is
    // turned down before any node is touched.
    if (info.Kind != TCaptureKind::Video || info.Path.rfind("/", 0) != 0) {
        error = {TCaptureErrc::NotFound, "not a V4L2 node: " + info.Path};
        return nullptr;
    }
    auto device = std::make_shared<TV4l2Device>(FApi, info.Path);
    if (device->QueryCard().empty()) {
        error = {TCaptureErrc::NotFound, "cannot open " + info.Path};
        return nullptr;
    }
    std::vector<TV4l2Format> formats = device->EnumFormats();
    // The same device object moves on into the result, so the node opened by QueryCard stays open
    // for as long as the capture device lives. An empty format list still yields a device, whose
    // Start then refuses every index.
    return std::make_shared<TV4l2CaptureDevice>(info, device, std::move(formats));
}

} // namespace orvel
