// The capture layer's devices as sources of a push plan, and a source as the FFmpeg
// libraries open it.
//
// The devices are those of the capture platform layer (CaptureBackend()): virtual devices
// of the simulated backend become paced filter graphs (a moving test picture, a tone), V4L2
// cameras the v4l2 input by their device node with the pixel format for the size and rate
// asked for, sound-server sources the pulse input by their name and ALSA devices the alsa
// input. Devices are told apart by their path: two cameras may carry the same name.
//
// Called on the thread that makes the plan (the UI thread) or opens it (the encoder's).
#pragma once

#include "platform/capture/Capture.h"
#include "platform/encoder/PushPlan.h"

#include <map>
#include <string>
#include <vector>

namespace orvel {

// A source as the libraries open it: avformat_open_input's format, address and options.
struct TFFDeviceInput {
    std::string Format;                         // "lavfi", "v4l2", "x11grab", "pulse", "alsa"
    std::string Url;
    std::map<std::string, std::string> Options; // given to avformat_open_input
    // True for sources that deliver as fast as they are read (lavfi): the reader then
    // paces them to real time by their timestamps.
    bool Paced = false;
};

// The devices of a kind, in the capture layer's order (names may repeat).
std::vector<TCaptureDeviceInfo> ListPushDevices(TCaptureKind kind);
// The device with that path; else the first with that name (ASCII case aside), as a
// choice saved by name only finds it. False when there is neither.
bool FindPushDevice(TCaptureKind kind, const std::string& path, const std::string& name, TCaptureDeviceInfo& device);

// A camera's source at width x height and rate (0 / not known: the device's own). False
// with a message naming the camera when it cannot be captured.
bool CameraSource(const TCaptureDeviceInfo& camera, int width, int height, TFFRate rate, TPushVideoSource& source,
                  std::string& error);
// A microphone's source in blocks of bufferMs (0: 20 ms).
bool MicrophoneSource(const TCaptureDeviceInfo& microphone, int bufferMs, TPushAudioSource& source,
                      std::string& error);

// A source as the libraries open it (a Wayland screen has none: the portal gives it).
TFFDeviceInput FFInputOf(const TPushVideoSource& source);
TFFDeviceInput FFInputOf(const TPushAudioSource& source);

// The filter graphs of virtual devices.
std::string TestPictureGraph(int width, int height, TFFRate rate, const std::string& pattern = "testsrc");
std::string TestToneGraph(int sampleRate, int channels, int frequency);

// The fourcc to capture a V4L2 camera in at width x height and fps, from its formats: a
// raw one that reaches the rate, else MJPEG when it does (as on most USB webcams at
// 1280x720 and above), else the fastest at that size. 0 when the camera offers nothing
// the v4l2 input takes at that size.
uint32_t ChooseV4l2PixelFormat(const std::vector<TCaptureFormat>& formats, int width, int height, double fps);

} // namespace orvel
