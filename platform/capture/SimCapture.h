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
// A bound camera is the generic capture filter (CaptureSource.h) over the device's
// source, which makes the test pattern of SimPattern.h on its own streaming thread at the
// delivered rate, in the format's own layout. A microphone binds too but delivers nothing.
//
// Threads: the backend and its devices may be used from any thread; the control calls
// (Unplug, Replug, SetHidden, PushFrame) are meant for tests.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/CaptureSource.h"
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

    HRESULT CreateClassEnumerator(const TGuid& category, std::shared_ptr<IEnumMoniker>& e) override;
    HRESULT CreateFilterGraph(std::shared_ptr<IGraphBuilder>& graph) override;
    HRESULT CreateCaptureGraphBuilder(std::shared_ptr<ICaptureGraphBuilder2>& builder) override;
    HRESULT CreateSampleGrabber(std::shared_ptr<ISampleGrabber>& grabber) override;
    HRESULT CreateNullRenderer(std::shared_ptr<IBaseFilter>& renderer) override;

    // Whether the system's own devices are listed before these (the devices file's
    // "system-devices"; on unless the file turns it off).
    bool SystemDevices = true;

    // Fault switches of the backend's own objects (all false by default).
    std::atomic<bool> FailFilterGraph{false};
    std::atomic<bool> FailCaptureGraphBuilder{false};
    std::atomic<bool> FailSampleGrabber{false};
    std::atomic<bool> FailNullRenderer{false};
    std::atomic<bool> FailEnumerator{false};

private:
    std::mutex FLock;
    std::vector<std::shared_ptr<TSimDevice>> FDevices;
};

// One virtual device; every filter bound from it shares its plug state.
class TSimDevice : public std::enable_shared_from_this<TSimDevice> {
public:
    explicit TSimDevice(TSimDeviceSpec spec);
    ~TSimDevice();

    const TSimDeviceSpec& Spec() const { return FSpec; }
    const std::string& Name() const { return FSpec.Name; }

    void Unplug();
    void Replug();
    void SetHidden(bool hidden);
    // Frames stop (running graphs stay running, delivering nothing) / go on.
    void SetFramesPaused(bool paused);
    // Present in enumeration and bindable now.
    bool Present();
    // Frames flowing now (plugged, not paused, not no-frames).
    bool Delivering();

    // Pushes one pattern frame (or the given bytes in the device's current layout) into
    // every running graph of this device, on the calling thread. Returns how many
    // graphs took it.
    int PushFrame();
    int PushFrame(const std::vector<uint8_t>& native);

    // Number of filters streaming now / bound so far.
    int StreamingCount();
    int BindCount() const { return FBindCount.load(); }

    // The moniker's bind: E_FAIL when the device is gone or its binds fail.
    HRESULT Bind(TCaptureBinding& binding);

private:
    class TSource;
    void Register(TSource* s);
    void Unregister(TSource* s);
    void NoteStreamStart();

    TSimDeviceSpec FSpec;
    std::atomic<int> FBindCount{0};
    std::mutex FLock;
    bool FUnplugged = false;
    bool FPaused = false;
    bool FHiddenNow = false;
    int64_t FFirstStreamMs = -1;
    std::vector<TSource*> FSources;
    std::mutex FPushLock;
};

} // namespace orvel
