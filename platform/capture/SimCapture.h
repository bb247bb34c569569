// The simulated capture backend: virtual cameras and microphones described in a small
// text file, for tests and the demo.
//
// Switching it on: set the environment variable ORVEL_SIM_DEVICES to the file's path
// (the word "default" gives the default devices below), or install one in code:
//   auto sim = TSimCaptureBackend::FromText(text, error);   // or FromFile / Defaults()
//   SetCaptureBackend(sim);                                  // or TScopedCaptureBackend
//
// The devices file: SimDevicesFile.h. Defaults(): "Orvel Virtual Camera" (default
// formats) and "Orvel Virtual Microphone", both working, so the camera window and both
// pushes work with them; a test that needs a failing device names it in its own file
// (fault = always-fail, as in sim-devices.example).
//
// An opened camera streams the test pattern of SimPattern.h on its own streaming thread
// at the delivered rate, in the format's own layout. Like a UVC camera it streams to one
// consumer at a time (a second Start gives Busy), and its capture loop reports DeviceLost
// within one frame interval of an unplug. A microphone opens but delivers nothing (the
// encoder captures microphones itself).
//
// Threads: the backend and its devices may be used from any thread; the control calls
// (Unplug, Replug, SetHidden, PushFrame) are meant for tests.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/Capture.h"
#include "platform/capture/SimDevicesFile.h"

namespace orvel {

class TSimDevice;

class TSimCaptureBackend final : public ICaptureBackend, public std::enable_shared_from_this<TSimCaptureBackend> {
public:
    TSimCaptureBackend();
    ~TSimCaptureBackend() override;

    // nullptr and a message naming the line when the text is malformed.
    static std::shared_ptr<TSimCaptureBackend> FromText(const std::string& text, std::string& error);
    static std::shared_ptr<TSimCaptureBackend> FromFile(const std::string& path, std::string& error);
    static std::shared_ptr<TSimCaptureBackend> Defaults();

    std::shared_ptr<TSimDevice> AddDevice(const TSimDeviceSpec& spec);
    // The n-th device of that name (0 = first), or nullptr.
    std::shared_ptr<TSimDevice> Device(const std::string& name, int occurrence = 0);
    // The device with that path ("sim:<n>" or the file's path), or nullptr.
    std::shared_ptr<TSimDevice> DeviceAt(const std::string& path);

    TCaptureError ListDevices(TCaptureKind kind, std::vector<TCaptureDeviceInfo>& devices) override;
    std::shared_ptr<ICaptureDevice> OpenDevice(const TCaptureDeviceInfo& info, TCaptureError& error) override;

    // Whether the system's own devices are listed before these (the devices file's
    // "system-devices"; on unless the file turns it off).
    bool SystemDevices = true;

    // Fault switches of the backend itself (false by default): the list cannot be read;
    // no device opens.
    std::atomic<bool> FailListing{false};
    std::atomic<bool> FailOpen{false};

private:
    std::mutex FLock;
    std::vector<std::shared_ptr<TSimDevice>> FDevices;
};

// One virtual device; every opened ICaptureDevice of it shares its plug state and its one
// stream.
class TSimDevice : public std::enable_shared_from_this<TSimDevice> {
public:
    TSimDevice(TSimDeviceSpec spec, std::string path);
    ~TSimDevice();

    const TSimDeviceSpec& Spec() const { return FSpec; }
    const std::string& Name() const { return FSpec.Name; }
    const std::string& Path() const { return FPath; }

    // Unplug: a running stream reports DeviceLost and ends; the device leaves the list.
    void Unplug();
    void Replug();
    void SetHidden(bool hidden);
    // Frames stop (a running stream stays up, delivering nothing) / go on.
    void SetFramesPaused(bool paused);
    // In the list and openable now.
    bool Present();
    // Frames flowing now (plugged, not paused, not no-frames).
    bool Delivering();

    // Pushes one pattern frame (or the given bytes in the device's current layout) into
    // the running stream of this device, on the calling thread. Returns how many streams
    // took it (0 or 1).
    int PushFrame();
    int PushFrame(const std::vector<uint8_t>& native);

    // Streams running now / ICaptureDevices opened so far.
    int StreamingCount();
    int OpenCount() const { return FOpenCount.load(); }
    // Starts refused because the device already streamed.
    int BusyCount() const { return FBusyCount.load(); }

    std::shared_ptr<ICaptureDevice> Open(TCaptureError& error);

private:
    class TStream;
    friend class TStream;
    // The stream's claim on the device: false when another stream holds it.
    bool Claim(TStream* s);
    void Release(TStream* s);
    void NoteStreamStart();

    TSimDeviceSpec FSpec;
    const std::string FPath;
    std::atomic<int> FOpenCount{0};
    std::atomic<int> FBusyCount{0};
    std::mutex FLock;
    bool FUnplugged = false;
    bool FPaused = false;
    bool FHiddenNow = false;
    int64_t FFirstStreamMs = -1;
    TStream* FStreaming = nullptr; // under FLock
    std::mutex FPushLock;
};

} // namespace orvel
