// How the encoder finds capture devices by their friendly names and turns them into
// inputs that the FFmpeg libraries open.
//
// The encoder asks this interface for the device lists (ListCaptureDevices) and for the
// input behind a "video=NAME" or "audio=NAME" of a "-f dshow" command line. The backend
// is the capture platform's (TFFPlatformDevices); SetFFCaptureDevices replaces it.
//
// Called on the thread that calls AddTask / ListCaptureDevices (the UI thread).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/capture/CaptureTypes.h"

namespace orvel {

enum class TFFDeviceKind : int {
    Video = 0,
    Audio = 1,
};

// A capture input as the libraries open it.
struct TFFDeviceInput {
    std::string Format;                         // "lavfi", "v4l2", "pulse", "alsa", ...
    std::string Url;
    std::map<std::string, std::string> Options; // given to avformat_open_input
    // True for sources that deliver as fast as they are read (lavfi): the reader then
    // paces them to real time by their timestamps.
    bool Paced = false;
};

class IFFCaptureDevices {
public:
    virtual ~IFFCaptureDevices() = default;
    // Appends the friendly names of one kind, in enumeration order, unchanged.
    virtual void List(TFFDeviceKind kind, std::vector<std::string>& names) = 0;
    // The input behind a friendly name. `request` holds the command line's device
    // options (framerate, video_size, ...). False with a message when there is no such
    // device or it cannot be captured.
    virtual bool Resolve(TFFDeviceKind kind, const std::string& name,
                         const std::map<std::string, std::string>& request, TFFDeviceInput& input,
                         std::string& error) = 0;
};

IFFCaptureDevices* FFCaptureDevices();
void SetFFCaptureDevices(IFFCaptureDevices* devices);

// The devices of the capture platform layer (CaptureBackend()): virtual devices of the
// simulated backend map to paced lavfi sources (a moving test picture, a tone), V4L2
// cameras to the v4l2 input by their device path (with the pixel format for the size
// and rate asked for), sound-server sources to the pulse input by their name and ALSA
// devices to the alsa input. The default when none is installed.
class TFFPlatformDevices final : public IFFCaptureDevices {
public:
    void List(TFFDeviceKind kind, std::vector<std::string>& names) override;
    bool Resolve(TFFDeviceKind kind, const std::string& name, const std::map<std::string, std::string>& request,
                 TFFDeviceInput& input, std::string& error) override;

    // The lavfi graph texts of virtual devices.
    static std::string CameraGraph(int width, int height, const std::string& rate);
    static std::string MicrophoneGraph(int sampleRate, int channels, int frequency);
};

// FFmpeg's V4L2 input format ("yuyv422", "mjpeg", ...) of a pixel format; empty when the
// input has none for it.
std::string V4l2InputFormatName(uint32_t pixelFormat);
// The pixel format to capture a V4L2 camera in at width x height and fps, from its
// formats: a raw one that reaches the rate, else MJPEG when it does (as on most USB
// webcams at 1280x720 and above), else the fastest at that size. Empty when the camera
// offers nothing at that size.
std::string ChooseV4l2InputFormat(const std::vector<TCaptureFormat>& formats, int width, int height, double fps);

class TScopedFFCaptureDevices {
public:
    explicit TScopedFFCaptureDevices(IFFCaptureDevices& d);
    ~TScopedFFCaptureDevices();
    TScopedFFCaptureDevices(const TScopedFFCaptureDevices&) = delete;
    TScopedFFCaptureDevices& operator=(const TScopedFFCaptureDevices&) = delete;

private:
    IFFCaptureDevices* FPrevious;
};

} // namespace orvel
