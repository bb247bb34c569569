// The system's microphones: the capture sources of the sound server (PulseAudio, which
// PipeWire desktops also serve), or the ALSA capture devices when no sound server answers.
//
// Sound server: every source but the monitors of outputs, in the server's order, named by
// its description (what the desktop's sound settings show); the encoder captures it with
// FFmpeg's "pulse" input by the source's name (path "pulse:" + name). The
// listing waits at most the backend's bound for the server: a server that does not
// answer in time gives an empty list and one debug line. No server is ever started by
// the listing (no autospawn).
// ALSA: the capture PCMs of /proc/asound, named "<card name>: <device name>" as the
// sound settings of a desktop without a sound server show them; captured with FFmpeg's
// "alsa" input (path "alsa:plughw:CARD=<id>,DEV=<n>", the plug layer converts to whatever
// the encoder asks for).
//
// An opened microphone has one PCM format and delivers nothing (the encoder captures
// microphones itself).
//
// Any thread; the listing blocks the calling thread for at most the bound.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/Capture.h"

namespace orvel {

struct TPulseSource {
    std::string Name;        // the server's name of the source (what the encoder opens)
    std::string Description; // what the user sees
    uint32_t Rate = 48000;
    uint8_t Channels = 2;
};

enum class TPulseListResult {
    Listed,    // the server answered (the list may still be empty)
    NoServer,  // nothing listens, or the connection was refused
    TimedOut,  // a server took the connection but did not answer within the bound
};

// The sound server's capture sources, monitors left out. `server`: an address as the
// library takes it ("unix:/path"); empty: the library's default lookup (PULSE_SERVER,
// the user's runtime folder). `error` says what went wrong when the result is not Listed.
TPulseListResult ListPulseSources(const std::string& server, int timeoutMs, std::vector<TPulseSource>& sources,
                                  std::string& error);

struct TAlsaCaptureDevice {
    std::string Name;   // "<card name>: <device name>"
    std::string Device; // "plughw:CARD=<id>,DEV=<n>"
};

// The capture PCMs listed in an /proc/asound-like folder ("cards" and "pcm"), in card and
// device order. Missing or unreadable files give an empty list.
std::vector<TAlsaCaptureDevice> ListAlsaCaptureDevices(const std::string& asoundDir = "/proc/asound");

class TAudioCaptureBackend final : public ICaptureBackend {
public:
    // pulseServer: see ListPulseSources; timeoutMs: the most the listing waits for it.
    explicit TAudioCaptureBackend(std::string pulseServer = {}, int timeoutMs = 1000,
                                  std::string asoundDir = "/proc/asound");
    // Microphones only; no video devices.
    TCaptureError ListDevices(TCaptureKind kind, std::vector<TCaptureDeviceInfo>& devices) override;
    std::shared_ptr<ICaptureDevice> OpenDevice(const TCaptureDeviceInfo& info, TCaptureError& error) override;

private:
    struct TListed {
        TCaptureDeviceInfo Info;
        uint32_t Rate;
        uint16_t Channels;
    };
    std::vector<TListed> List();

    const std::string FServer;
    const int FTimeoutMs;
    const std::string FAsoundDir;
};

// An opened microphone: one PCM format, no frames.
std::shared_ptr<ICaptureDevice> MakeAudioInput(const TCaptureDeviceInfo& info, uint32_t rate, uint16_t channels,
                                               uint16_t bits);

} // namespace orvel
