// The system camera backend on Linux: V4L2 video capture nodes (/dev/video*), named by
// the driver's card name in node order, streaming through memory-mapped buffers.
//
// Layers: IV4l2Api is the seam over open/close/ioctl/mmap/munmap/poll (tests drive the
// real code with a fake); TV4l2Device is the thin device class (formats, set format,
// buffers, dequeue/requeue); TV4l2CaptureDelegate owns the streaming thread; the node's
// ICaptureDevice (V4l2Capture.cpp) starts and stops it.
//
// Formats: every pixel format x discrete frame size x discrete frame interval becomes one
// format (YUYV as YUY2, MJPEG as MJPG, BGR24 as top-down RGB24, NV12, YU12 as I420, UYVY;
// other codes keep their four-character code). Packed frames reach the sink in the rows
// the capture layer promises (YUYV/UYVY tight, RGB24 padded to 4 bytes), whatever row
// length the driver chose. A stepwise size range contributes its
// largest size, then 1920x1080, 1280x720 and 640x480 where they lie inside it on its steps.
//
// A node that another stream holds refuses a second one (EBUSY): Start gives Busy. A
// node that fails while streaming (unplugged) ends the loop, which reports DeviceLost.
//
// Microphones are not listed by this backend. Any thread; the sink runs on the
// delegate's thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/Capture.h"

namespace orvel {

class IV4l2Api {
public:
    virtual ~IV4l2Api() = default;
    virtual int Open(const std::string& path, int flags) = 0;
    virtual int Close(int fd) = 0;
    // Returns -1 with the error in errno, like ioctl(2); EINTR is retried by the caller.
    virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* Mmap(size_t length, int fd, int64_t offset) = 0; // MAP_FAILED on error
    virtual int Munmap(void* addr, size_t length) = 0;
    // > 0 when fd is readable, 0 on time-out, -1 on error (POLLERR/POLLHUP count as error).
    virtual int PollReadable(int fd, int timeoutMs) = 0;
    // The capture node paths to look at, in node order.
    virtual std::vector<std::string> ListNodes() = 0;
};

std::shared_ptr<IV4l2Api> V4l2SystemApi(std::string devDir = "/dev");

struct TV4l2Format {
    uint32_t PixelFormat = 0;
    uint32_t Width = 0, Height = 0;
    uint32_t IntervalNum = 0, IntervalDen = 0; // 0/0: the driver names no interval
};

// One open capture node.
class TV4l2Device {
public:
    TV4l2Device(std::shared_ptr<IV4l2Api> api, std::string path);
    ~TV4l2Device();

    bool Open();
    void Close();
    bool IsOpen() const { return FFd >= 0; }
    // The card name when the node captures video, else empty.
    std::string QueryCard();
    std::vector<TV4l2Format> EnumFormats();
    bool SetFormat(const TV4l2Format& f);
    // Maps the buffers, queues them and switches streaming on.
    bool StartStreaming(int buffers = 4);
    // errno of the last failed call of SetFormat or StartStreaming.
    int LastError() const { return FLastError; }
    // Waits up to timeoutMs for a frame: 1 with data/length/index, 0 on time-out, -1 when
    // the device failed (unplugged).
    int Dequeue(int timeoutMs, const uint8_t*& data, size_t& length, uint32_t& index);
    bool Requeue(uint32_t index);
    void StopStreaming();
    // Row length the driver chose at SetFormat (0: not said).
    uint32_t BytesPerLine() const { return FBytesPerLine; }

private:
    int Xioctl(unsigned long request, void* arg);
    uint32_t FBytesPerLine = 0;
    int FLastError = 0;

    std::shared_ptr<IV4l2Api> FApi;
    std::string FPath;
    int FFd = -1;
    struct TBuffer {
        void* Start = nullptr;
        size_t Length = 0;
    };
    std::vector<TBuffer> FBuffers;
    bool FStreaming = false;
};

// Owns the streaming thread of one device: dequeue, hand to the sink, requeue.
class TV4l2CaptureDelegate {
public:
    explicit TV4l2CaptureDelegate(std::shared_ptr<TV4l2Device> device);
    ~TV4l2CaptureDelegate();
    TCaptureError Start(const TV4l2Format& format, TCaptureSink sink);
    // Joins the thread; no sink call runs after this returns.
    void Stop();

private:
    void Loop();
    // Rows of the driver's length into the layout the consumers read (see the .cpp).
    void Repack(const uint8_t*& data, size_t& len);
    std::shared_ptr<TV4l2Device> FDevice;
    TCaptureSink FSink;
    TV4l2Format FFormat;
    std::vector<uint8_t> FRepacked; // rows of the driver's length, repacked
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Our format of a V4L2 format, and our pixel format code of a V4L2 one.
TCaptureFormat V4l2CaptureFormat(const TV4l2Format& f);
uint32_t V4l2PixelFormat(uint32_t v4l2PixelFormat);

class TV4l2CaptureBackend final : public ICaptureBackend {
public:
    explicit TV4l2CaptureBackend(std::shared_ptr<IV4l2Api> api = V4l2SystemApi());
    TCaptureError ListDevices(TCaptureKind kind, std::vector<TCaptureDeviceInfo>& devices) override;
    std::shared_ptr<ICaptureDevice> OpenDevice(const TCaptureDeviceInfo& info, TCaptureError& error) override;

private:
    std::shared_ptr<IV4l2Api> FApi;
};

} // namespace orvel
