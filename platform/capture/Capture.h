// Capture devices: what the camera component and the push need of cameras and microphones.
//
// How to use it
//   ICaptureBackend& backend = CaptureBackend();          // chosen in one place, see below
//   std::vector<TCaptureDeviceInfo> cams;
//   backend.ListDevices(TCaptureKind::Video, cams);       // names may repeat
//   TCaptureError err;
//   std::shared_ptr<ICaptureDevice> dev = backend.OpenDevice(cams[0], err);
//   dev->Formats();                                       // position = format index
//   err = dev->Start(index, {[](const TCaptureFrame& f) { ... },      // device's thread
//                            [](const TCaptureError& lost) { ... }});  // device's thread
//   dev->Stop();                                          // no sink call after it returns
//
// A device delivers frames in its own layout (the format's pixel format); converting is
// the consumer's job. One device streams to one sink; a second Start of a device that
// streams (through this or another ICaptureDevice of the same node) fails with Busy, as
// UVC drivers refuse a second stream. When the device goes away while streaming, the
// capture loop calls the sink's Lost once and delivers nothing more.
//
// Backend choice (CaptureBackend): a backend installed with SetCaptureBackend wins;
// otherwise, when the environment variable ORVEL_SIM_DEVICES names a file, the simulated
// backend described by that file (format in platform/capture/SimDevicesFile.h);
// otherwise the system backend (V4L2 cameras and the sound server's microphones,
// MergedCapture.h).
//
// Threads: listing and opening run on the caller's thread; a device is driven (Start,
// Stop) by one thread at a time; the sink runs on the device's streaming thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/CaptureTypes.h"

namespace orvel {

struct TCaptureDeviceInfo {
    std::string Name; // what the user sees (the driver's card name, the source's description)
    std::string Path; // how the backend finds it again ("/dev/video0", "pulse:<source>", "sim:0")
    TCaptureKind Kind = TCaptureKind::Video;
};

struct TCaptureSink {
    std::function<void(const TCaptureFrame&)> Frame;
    std::function<void(const TCaptureError&)> Lost;
};

class ICaptureDevice {
public:
    virtual ~ICaptureDevice() = default;
    virtual const TCaptureDeviceInfo& Info() const = 0;
    virtual const std::vector<TCaptureFormat>& Formats() const = 0;
    // Starts streaming format `formatIndex` to the sink; a typed error when it cannot.
    virtual TCaptureError Start(int formatIndex, TCaptureSink sink) = 0;
    // Ends the stream and joins its thread. Also fine when nothing streams.
    virtual void Stop() = 0;
};

class ICaptureBackend {
public:
    virtual ~ICaptureBackend() = default;
    // The devices of a kind in the backend's order; an error (and an empty list) when the
    // backend cannot list at all. No devices is no error.
    virtual TCaptureError ListDevices(TCaptureKind kind, std::vector<TCaptureDeviceInfo>& devices) = 0;
    // The device with that path, with its formats read; nullptr and NotFound when the
    // backend does not have it (any more).
    virtual std::shared_ptr<ICaptureDevice> OpenDevice(const TCaptureDeviceInfo& info, TCaptureError& error) = 0;
};

ICaptureBackend& CaptureBackend();
// Installs a backend for the whole process (nullptr: choose again from the setting).
void SetCaptureBackend(std::shared_ptr<ICaptureBackend> backend);
std::shared_ptr<ICaptureBackend> CaptureBackendPtr();

class TScopedCaptureBackend {
public:
    explicit TScopedCaptureBackend(std::shared_ptr<ICaptureBackend> b);
    ~TScopedCaptureBackend();
    TScopedCaptureBackend(const TScopedCaptureBackend&) = delete;
    TScopedCaptureBackend& operator=(const TScopedCaptureBackend&) = delete;

private:
    std::shared_ptr<ICaptureBackend> FPrevious;
};

// The names of a kind's devices, in the backend's order (duplicates kept).
std::vector<std::string> EnumDeviceNames(TCaptureKind kind);
// The first device of that exact name that opens, or nullptr (error: NotFound when no
// device has the name, else why the last one failed).
std::shared_ptr<ICaptureDevice> OpenDeviceByName(TCaptureKind kind, const std::string& name, TCaptureError& error);

} // namespace orvel
