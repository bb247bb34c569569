// The push job: turns the push window's state (its two device lists, the push kind and
// the push address) into one running encoder task. The steps are those of the window,
// kept here without Qt so they can be driven and checked on their own.
//
// Created and called by the push window on the UI thread only. The encoder is reached
// through IPushEncoder (the real component in the program, a recording fake in tests);
// graphics controllers through an injectable source; cameras' stream capabilities
// through the capture platform (CaptureBackend()).
#pragma once

#include "platform/capture/Capture.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvel {

class TFFEncoder;

// What the push relies on of the encoder component.
class IPushEncoder {
public:
    virtual ~IPushEncoder() = default;
    virtual void DisableFPUExceptions() = 0;
    virtual bool AVLibLoaded() = 0;
    virtual bool LoadAVLib(const std::string& APath) = 0;
    virtual void ListCaptureDevices(std::vector<std::string>& AList, int ACategory) = 0;
    virtual void ClearTasks() = 0; // throws while a task runs
    virtual int AddTask(const std::string& AOptions, const std::string& AEventOptions) = 0;
    virtual void Start(int ATaskCount) = 0;
    virtual void Stop(bool AWaitForStop) = 0;
};

// IPushEncoder over our encoder component.
class TFFPushEncoder final : public IPushEncoder {
public:
    explicit TFFPushEncoder(TFFEncoder& encoder) : FEncoder(encoder) {}
    void DisableFPUExceptions() override;
    bool AVLibLoaded() override;
    bool LoadAVLib(const std::string& APath) override;
    void ListCaptureDevices(std::vector<std::string>& AList, int ACategory) override;
    void ClearTasks() override;
    int AddTask(const std::string& AOptions, const std::string& AEventOptions) override;
    void Start(int ATaskCount) override;
    void Stop(bool AWaitForStop) override;

private:
    TFFEncoder& FEncoder;
};

// A drop-down list of the window: its entries and the selected one (-1: none).
struct TDeviceList {
    std::vector<std::string> Items;
    int ItemIndex = -1;
    std::string Selected() const;
};

// A graphics controller as the system reports it.
struct TDisplayController {
    std::string Name;
    bool Available = true; // running (a driver drives it)
};
// May throw; a failing query counts as no controllers.
using TDisplayControllerSource = std::function<std::vector<TDisplayController>()>;

// The PCI display devices (class 0x03) under `root`, in address order, named by their
// vendor; available when a driver is bound.
std::vector<TDisplayController> SysfsDisplayControllers(const std::string& root = "/sys/bus/pci/devices");
std::string PciDisplayControllerName(uint16_t vendorId, uint16_t deviceId);
// "NVIDIA", "AMD", "INTEL" or empty: the first available controller that names a vendor.
std::string GpuVendorOf(const std::vector<TDisplayController>& controllers);

struct TCaptureSize {
    int Width = 0;
    int Height = 0;
    friend bool operator==(const TCaptureSize&, const TCaptureSize&) = default;
};
// 4 x |w*h - W*H| + |w*H - W*h|: area difference first, aspect difference second.
int64_t CaptureSizeScore(const TCaptureSize& size, int targetWidth, int targetHeight);
// The best candidate: smallest score; on equal scores the wider; then the earlier.
bool ChooseBestCaptureSize(const std::vector<TCaptureSize>& candidates, int targetWidth, int targetHeight,
                           TCaptureSize& best);
// Whole VideoInfo capabilities only, each size once, in order.
std::vector<TCaptureSize> CaptureSizeCandidates(const std::vector<TMediaType>& caps);

bool SameTextAscii(const std::string& a, const std::string& b);

class TPushJob {
public:
    explicit TPushJob(IPushEncoder& encoder);

    // State of the window.
    std::string AppDir;          // executable folder with trailing separator
    std::string h264Coder;
    std::string LOptions;
    std::string PushUrl;
    std::string PushType;
    std::string SavedVideoDevice; // the settings' names, set by the window before its first show
    std::string SavedAudioDevice;
    TDeviceList cboVideoDevices;
    TDeviceList cboAudioDevices;
    TDisplayControllerSource DisplayControllers; // default: SysfsDisplayControllers

    void InitDevicesAndEncoder();
    bool FindBestCaptureSize(const std::string& name, int targetWidth, int targetHeight, int& width, int& height);
    std::string GetGpuVendor();
    void BuildCameraOptions();
    void BuildScreenOptions();
    // True when the push started (the window then shows its pause button). A refusal of
    // ClearTasks while a task runs is thrown back to the caller.
    bool StartEncoder();

private:
    std::string CameraName() const;

    IPushEncoder& FEncoder;
};

} // namespace orvel
