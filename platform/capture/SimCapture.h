// The simulated capture backend: virtual cameras and microphones described in a small
// text file, for tests and the demo.
//
// Switching it on: set the environment variable ORVEL_SIM_DEVICES to the file's path
// (the word "default" gives the default devices below), or install one in code:
//   auto sim = TSimCaptureBackend::FromText(text, error);   // or FromFile / Defaults()
//   SetCaptureBackend(sim);                                  // or TScopedCaptureBackend
//
// File format: "#" or ";" starts a comment line; a section per device, in enumeration
// order; names may repeat and letter case matters.
//   [camera]                          a video input device
//   name = Orvel Virtual Camera       its FriendlyName (required)
//   format = YUY2 1280x720 30         subtype, width x height (a negative height is
//                                     kept as given), advertised frames per second;
//                                     then optional key=value words:
//        rate=15       frames per second really delivered (default: advertised, or 30
//                      when that is 0); rate=0 delivers nothing
//     Frame rates (advertised and rate=) are 0, or 0.01 to 1000.
//        avg=0         raw AvgTimePerFrame in 100 ns units (overrides the fps)
//        info=vi|vi2|none|wave   format type: VideoInfo (default), VideoInfo2, none,
//                      WaveFormatEx (with a 18-byte block)
//        block=N       format block size in bytes (cut short or padded with zeros)
//        setformat=fail  SetFormat of this format fails (E_FAIL)
//     Subtypes: YUY2, MJPG, RGB24, RGB32, NV12, I420, UYVY or any four-character code
//     (frames of an unknown code cannot be converted, so RenderStream fails for it).
//   fault = <switch>[, <switch>...]   any of:
//        no-output-pin      the filter has a single input pin (with the same types)
//        no-pins            the filter has no pins at all
//        no-stream-config   the output pin has no stream configuration
//        setformat          every SetFormat fails (E_FAIL)
//        render-preview     RenderStream for PIN_CATEGORY_PREVIEW fails
//        render-capture     RenderStream for PIN_CATEGORY_CAPTURE (and none) fails
//        run                Run of a graph holding this device fails
//        no-frames          the streaming thread delivers nothing
//        hidden             the device is missing from enumeration
//        bind               the moniker does not bind to a filter
//        always-fail        the always-failing device: it enumerates, but every
//                           capture operation on it fails
//   grabber-rejects = RGB24, YUY2     a grabber in its graph refuses these subtypes
//                                     ("all": every subtype)
//   frames = manual                   no streaming thread frames; a test pushes them
//   unplug-at = 2000                  ms after the device first streams: frames stop and
//                                     the device leaves enumeration
//   replug-at = 6000                  ms after the same start: the device is back and a
//                                     running graph delivers again
//   prop.<Key> = <value>              an extra property-bag value (e.g. prop.DevicePath)
//   [microphone]                      an audio input device
//   name = Orvel Virtual Microphone
//   format = 48000 2 16               optional: rate, channels, bits (default as shown)
// A camera without a "format" line gets the default formats: YUY2 640x480 30,
// YUY2 1280x720 10, MJPG 1280x720 30, MJPG 1920x1080 30, RGB24 640x480 30.
// Defaults(): "Orvel Virtual Camera" (default formats), "Orvel Failing Camera"
// (always-fail) and "Orvel Virtual Microphone".
//
// Frames: a moving test pattern (a bright bar sweeping right, a frame counter stripe)
// made on the filter's own streaming thread at the delivered rate, in the format's own
// layout (MJPG frames are real JPEG pictures made with libavcodec).
//
// Threads: the backend and its devices may be used from any thread; the control calls
// (Unplug, Replug, SetHidden, PushFrame) are meant for tests.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/Capture.h"

namespace orvel {

struct TSimFormat {
    TGuid SubType;
    int32_t Width = 0;
    int32_t Height = 0;
    int64_t AvgTimePerFrame = 0;
    double DeliveredFps = 30.0;
    TGuid FormatType = FORMAT_VideoInfo;
    int BlockSize = -1; // -1: the header's own size
    bool SetFormatFails = false;

    TMediaType MediaType() const;
};

struct TSimDeviceSpec {
    std::string Name;
    bool Audio = false;
    std::vector<TSimFormat> Formats;
    bool NoOutputPin = false;
    bool NoPins = false;
    bool NoStreamConfig = false;
    bool SetFormatFails = false;
    bool RenderFailsPreview = false;
    bool RenderFailsCapture = false;
    bool RunFails = false;
    bool NoFrames = false;
    bool Hidden = false;
    bool BindFails = false;
    bool AlwaysFail = false;
    bool ManualFrames = false;
    bool GrabberRejectsAll = false;
    std::vector<TGuid> GrabberRejects;
    int64_t UnplugAtMs = -1;
    int64_t ReplugAtMs = -1;
    std::map<std::string, std::string> Properties;
    // Microphone format.
    uint32_t AudioRate = 48000;
    uint16_t AudioChannels = 2;
    uint16_t AudioBits = 16;
};

class TSimDevice;

class TSimCaptureBackend final : public ICaptureBackend, public std::enable_shared_from_this<TSimCaptureBackend> {
public:
    TSimCaptureBackend();
    ~TSimCaptureBackend() override;

    // nullptr and a message naming the line when the text is malformed.
    static std::shared_ptr<TSimCaptureBackend> FromText(const std::string& text, std::string& error);
    static std::shared_ptr<TSimCaptureBackend> FromFile(const std::string& path, std::string& error);
    static std::shared_ptr<TSimCaptureBackend> Defaults();
    static std::vector<TSimFormat> DefaultFormats();
    // Parses one "format" value of a camera.
    static bool ParseFormat(const std::string& text, TSimFormat& out, std::string& error);

    std::shared_ptr<TSimDevice> AddDevice(const TSimDeviceSpec& spec);
    // The n-th device of that name (0 = first), or nullptr.
    std::shared_ptr<TSimDevice> Device(const std::string& name, int occurrence = 0);

    HRESULT CreateClassEnumerator(const TGuid& category, std::shared_ptr<IEnumMoniker>& e) override;
    HRESULT CreateFilterGraph(std::shared_ptr<IGraphBuilder>& graph) override;
    HRESULT CreateCaptureGraphBuilder(std::shared_ptr<ICaptureGraphBuilder2>& builder) override;
    HRESULT CreateSampleGrabber(std::shared_ptr<ISampleGrabber>& grabber) override;
    HRESULT CreateNullRenderer(std::shared_ptr<IBaseFilter>& renderer) override;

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

    // Internal: filters register while streaming.
    class TStreamHost {
    public:
        virtual ~TStreamHost() = default;
        virtual bool Push(const uint8_t* data, size_t len, bool pattern) = 0;
    };
    void Register(TStreamHost* h);
    void Unregister(TStreamHost* h);
    void NoteStreamStart();
    std::atomic<int> FBindCount{0};

private:
    TSimDeviceSpec FSpec;
    std::mutex FLock;
    bool FUnplugged = false;
    bool FPaused = false;
    bool FHiddenNow = false;
    int64_t FFirstStreamMs = -1;
    std::vector<TStreamHost*> FHosts;
    std::mutex FPushLock;
};

} // namespace orvel
