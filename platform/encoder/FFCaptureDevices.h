// How the encoder finds capture devices by their friendly names and turns them into
// inputs that the FFmpeg libraries open.
//
// The encoder asks this interface for the device lists (ListCaptureDevices) and for the
// input behind a "video=NAME" or "audio=NAME" of a "-f dshow" command line. The backend
// is chosen in one place: SetFFCaptureDevices at program start (tests install their own);
// without one, the lists are empty and every named device is missing.
//
// Called on the thread that calls AddTask / ListCaptureDevices (the UI thread).
#pragma once

#include <map>
#include <string>
#include <vector>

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

// Virtual devices that stand for a camera and a microphone: a moving test picture and a
// tone, both from lavfi. Used by tests, benchmarks and demos.
class TFFVirtualDevices final : public IFFCaptureDevices {
public:
    struct TCamera {
        std::string Name;
        int Width = 1280;   // the size used when the command line asks for none
        int Height = 720;
        int FrameRate = 30;
    };
    struct TMicrophone {
        std::string Name;
        int SampleRate = 48000;
        int Channels = 1;
        int Frequency = 440;
    };
    std::vector<TCamera> Cameras;
    std::vector<TMicrophone> Microphones;

    void List(TFFDeviceKind kind, std::vector<std::string>& names) override;
    bool Resolve(TFFDeviceKind kind, const std::string& name, const std::map<std::string, std::string>& request,
                 TFFDeviceInput& input, std::string& error) override;

    // The lavfi graph texts, for those who map their own virtual devices.
    static std::string CameraGraph(int width, int height, const std::string& rate);
    static std::string MicrophoneGraph(int sampleRate, int channels, int frequency);
};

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
