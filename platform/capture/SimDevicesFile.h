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
// A camera without a "format" line gets the default formats (DefaultSimFormats): YUY2
// 640x480 30, YUY2 1280x720 10, MJPG 1280x720 30, MJPG 1920x1080 30, RGB24 640x480 30.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/capture/CaptureTypes.h"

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

// The devices of a whole file, in order, and whether the system's devices are listed too
// (systemDevices may be null). False and a message naming the line when the text is
// malformed (nothing is returned then).
bool ParseSimDevices(const std::string& text, std::vector<TSimDeviceSpec>& devices, std::string& error,
                     bool* systemDevices = nullptr);
// One "format" value of a camera; false and a message when malformed.
bool ParseSimFormat(const std::string& text, TSimFormat& out, std::string& error);
std::vector<TSimFormat> DefaultSimFormats();

} // namespace orvel
