// The devices file of the simulated capture backend (SimCapture.h): virtual cameras and
// microphones described in a small text file, and the descriptions it parses into.
//
// File format: "#" or ";" starts a comment line; a section per device, in enumeration
// order; names may repeat and letter case matters. The virtual devices come after the
// system's own (cameras, microphones) in each list; one setting before the first
// section keeps the system's devices out:
//   system-devices = off              only the devices of this file (the tests' setting;
//                                     default on)
//   [camera]                          a video input device
//   name = Orvel Virtual Camera       its FriendlyName (required)
//   format = YUY2 1280x720 30         layout, width x height (RGB: a negative height
//                                     means rows top-down, else bottom-up), advertised
//                                     frames per second; then optional key=value words:
//        rate=15       frames per second really delivered (default: advertised, or 30
//                      when that is 0); rate=0 delivers nothing
//     Frame rates (advertised and rate=) are 0, or 0.01 to 1000.
//        interval=0    the device names no frame interval for it (listed at 30 fps)
//        setformat=fail  the device refuses this format (FormatRejected)
//     Layouts: YUY2, MJPG, RGB24, RGB32, NV12, I420, UYVY or any four-character code
//     (frames of an unknown code cannot be converted, so the camera refuses it).
//   fault = <switch>[, <switch>...]   any of:
//        setformat          the device refuses every format (FormatRejected)
//        start              streaming does not start (StartFailed)
//        no-frames          the streaming thread delivers nothing
//        hidden             the device is missing from the list
//        open               the device is listed but cannot be opened (NotFound)
//        always-fail        the always-failing device: it is listed, but every
//                           capture operation on it fails
//   pattern = testsrc | red | green | blue   what a push of the camera shows (default testsrc)
//   frames = manual                   no streaming thread frames; a test pushes them
//   unplug-at = 2000                  ms after the device first streams: the stream ends
//                                     with DeviceLost and the device leaves the list
//   replug-at = 6000                  ms after the same start: the device is back
//   path = <text>                     the device's path (default "sim:<n>")
//   [microphone]                      an audio input device
//   name = Orvel Virtual Microphone
//   format = 48000 2 16               optional: rate, channels, bits (default as shown)
// A camera without a "format" line gets the default formats (DefaultSimFormats): YUY2
// 640x480 30, YUY2 1280x720 10, MJPG 1280x720 30, MJPG 1920x1080 30, RGB24 640x480 30.
// A device streams to one consumer at a time: a second Start while it streams is refused
// with Busy, as UVC drivers refuse a second stream.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/capture/CaptureTypes.h"

namespace orvel {

struct TSimFormat {
    TCaptureFormat Format;
    double DeliveredFps = 30.0;
    bool SetFormatFails = false;
};

struct TSimDeviceSpec {
    std::string Name;
    bool Audio = false;
    std::vector<TSimFormat> Formats;
    bool SetFormatFails = false;
    bool StartFails = false;
    bool NoFrames = false;
    bool Hidden = false;
    bool OpenFails = false;
    bool AlwaysFail = false;
    bool ManualFrames = false;
    int64_t UnplugAtMs = -1;
    int64_t ReplugAtMs = -1;
    std::string Path; // empty: "sim:<n>"
    // What a push of this camera shows: "testsrc" (moving test picture) or one colour
    // ("red", "green", "blue"), so that two cameras of one name can be told apart.
    std::string Pattern = "testsrc";
    // Microphone format.
    uint32_t AudioRate = 48000;
    uint16_t AudioChannels = 2;
    uint16_t AudioBits = 16;
};

// The devices of a whole file, in order, and whether the system's devices are listed too
// (systemDevices may be null). False and a message naming the line when the text is
// malformed (nothing is returned then).
bool ParseSimDevices(const std::string& text, std::vector<TSimDeviceSpec>& devices, std::string& error,
                     bool* systemDevices = nullptr);
// One "format" value of a camera; false and a message when malformed.
bool ParseSimFormat(const std::string& text, TSimFormat& out, std::string& error);
std::vector<TSimFormat> DefaultSimFormats();

} // namespace orvel
