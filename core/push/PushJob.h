// The push job: turns one push request (the chosen devices, the push kind and the push
// address) into one typed push plan and one running encoder task with it.
//
// Created and called by the push window on the UI thread only. The encoder is reached
// through IPushEncoder (the real component in the program, a fake in tests); the
// graphics controllers through IDisplayControllers (platform/encoder); cameras' stream
// formats through the capture device layer (CaptureBackend()).
#pragma once

#include "platform/capture/Capture.h"
#include "platform/encoder/DisplayControllers.h"
#include "platform/encoder/PushPlan.h"

#include <cstdint>
#include <optional>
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
    // The capture devices of a kind, in the system's order (names may repeat).
    virtual std::vector<TCaptureDeviceInfo> ListCaptureDevices(TCaptureKind kind) = 0;
    virtual void ClearTasks() = 0; // throws while a task runs
    virtual int AddTask(const TPushPlan& plan) = 0;
    virtual void Start(int ATaskCount) = 0;
    virtual void Stop(bool AWaitForStop) = 0;
    // Why the last AddTask failed (empty when it did not or the encoder does not say).
    virtual std::string LastError() { return {}; }
    // The video encoder the last task added opened ("libx264", "h264_vaapi", ...; empty
    // when unknown or the task carries no video).
    virtual std::string VideoEncoderInUse() { return {}; }
    // The graphics vendor ("NVIDIA", "AMD", "INTEL" or empty) the encoder's fallback
    // from a hardware encoder goes by.
    virtual void SetGpuVendor(const std::string&) {}
};

// IPushEncoder over our encoder component.
class TFFPushEncoder final : public IPushEncoder {
public:
    explicit TFFPushEncoder(TFFEncoder& encoder) : FEncoder(encoder) {}
    void DisableFPUExceptions() override;
    bool AVLibLoaded() override;
    bool LoadAVLib(const std::string& APath) override;
    std::vector<TCaptureDeviceInfo> ListCaptureDevices(TCaptureKind kind) override;
    void ClearTasks() override;
    int AddTask(const TPushPlan& plan) override;
    void Start(int ATaskCount) override;
    void Stop(bool AWaitForStop) override;
    std::string LastError() override;
    std::string VideoEncoderInUse() override;
    void SetGpuVendor(const std::string& vendor) override;

private:
    TFFEncoder& FEncoder;
};

// A list of devices and the chosen one (-1: none).
struct TDeviceList {
    std::vector<TCaptureDeviceInfo> Items;
    int ItemIndex = -1;
    // The chosen device's name (empty when none).
    std::string Selected() const;
    const TCaptureDeviceInfo* SelectedDevice() const;
    // What a list shows for entry i: the name, with the path beside it when another entry
    // has the same name.
    std::string Label(size_t i) const;
};

// The capture devices on offer, each list with the saved choice selected.
struct TPushDevices {
    TDeviceList Cameras;
    TDeviceList Microphones;
};

enum class TPushKind { Screen, Camera };
// The page's push type: "1" is a camera push, anything else a screen push.
TPushKind PushKindOf(const std::string& pushType);

// A part of the X desktop (one monitor) a screen push grabs instead of the whole of it.
struct TScreenArea {
    int X = 0;
    int Y = 0;
    int Width = 0;
    int Height = 0;
};

struct TPushRequest {
    TDeviceList Cameras;     // the whole list: with two or more the last one is pushed
    std::optional<TCaptureDeviceInfo> Microphone; // none: the push carries no sound
    TPushKind Kind = TPushKind::Screen;
    std::string Address;     // the RTSP address pushed to
    // A screen push on X11: one monitor's area; none (or an empty area) grabs the whole
    // desktop. A Wayland desktop ignores it: the portal's choice stands.
    std::optional<TScreenArea> ScreenArea;
    // A screen push on X11: the top-level window (an X11 window id) whose area is pushed,
    // followed as it moves; 0: none. Takes the place of ScreenArea. Wayland ignores it.
    uint32_t Window = 0;
    // A copy of the push kept in a local file (the same packets); none: no recording.
    std::optional<TRecordPlan> Record = std::nullopt;
};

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
// The picture sizes of a device's formats, each once, in order.
std::vector<TCaptureSize> CaptureSizeCandidates(const std::vector<TCaptureFormat>& formats);
// The best size of the camera for the target; none when it cannot be opened or lists no
// picture format.
std::optional<TCaptureSize> FindBestCaptureSize(const TCaptureDeviceInfo& camera, int targetWidth, int targetHeight);

// The encoders and the output of the two pushes: H.264 (the camera's with libx264 always,
// the screen's with the chosen encoder), Opus sound, low delay, RTSP over TCP to `address`.
TFFOutputPlan CameraPushOutput(const std::string& address);
TFFOutputPlan ScreenPushOutput(const std::string& address, const std::string& h264Encoder);

class TPushJob {
public:
    // appDir: the executable folder with a trailing separator (the libraries' LibAV
    // folder is looked for there).
    TPushJob(IPushEncoder& encoder, IDisplayControllers& controllers, std::string appDir);

    // A saved device choice: the path tells same-named devices apart; a choice saved by
    // name only (an older Win.ini) selects the first of that name, ASCII case aside.
    struct TSavedDevice {
        std::string Name;
        std::string Path;
    };
    // Readies the encoder library's floating-point state, lists the capture devices with
    // the saved ones selected (else the first) and picks the H.264 encoder by the
    // graphics controller.
    TPushDevices InitDevicesAndEncoder(const TSavedDevice& savedCamera, const TSavedDevice& savedMicrophone);
    std::string GetGpuVendor();
    // "libx264", or "h264_qsv" on an Intel controller (screen pushes only).
    const std::string& H264Encoder() const { return FH264Encoder; }

    // The plan of a request; false with Refusal() set when a device cannot be captured.
    bool MakePlan(const TPushRequest& request, TPushPlan& plan);
    // Starts the request's push: the plan it started, or nothing when it did not start
    // (an address that is not rtsp:// or rtsps://, a device that cannot be captured, no
    // libraries, a plan the encoder refused); then Refusal() says why, and one debug line.
    // A refusal of ClearTasks while a task runs is thrown back to the caller.
    std::optional<TPushPlan> StartEncoder(const TPushRequest& request);
    // Why the last StartEncoder did not start (empty after a start).
    const std::string& Refusal() const { return FRefusal; }
    // The video encoder of the push started last, as the encoder opened it (it may have
    // fallen back from the chosen one).
    const std::string& EncoderInUse() const { return FEncoderInUse; }

private:
    bool CameraPlan(const TPushRequest& request, TPushPlan& plan);
    void ScreenPlan(const TPushRequest& request, TPushPlan& plan) const;
    bool AddMicrophone(const TPushRequest& request, int bufferMs, int threadQueueSize, TPushPlan& plan);
    bool Refuse(std::string why);

    IPushEncoder& FEncoder;
    IDisplayControllers& FControllers;
    std::string FAppDir;
    std::string FH264Encoder = "libx264";
    std::string FRefusal;
    std::string FEncoderInUse;
};

} // namespace orvel
