// The push plan: everything one encoder task captures, encodes and sends, as typed values.
//
// Made once by whoever starts a push (the push job, a test, a benchmark) and handed to
// TFFEncoder::AddTask; no part of the encoder reads text back out of it. Devices are named
// by their path (a V4L2 node, the sound server's source name), sizes and rates are numbers.
// CommandLine() prints the equivalent command of the ffmpeg program on this desk, for the
// debug log: running it reproduces the push (except where a source has no input there: the
// screen of a Wayland session comes through the portal, which the program cannot ask).
//
// Plain values: any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvel {

// A rate as a fraction; Num 0: not given (the source's own).
struct TFFRate {
    int Num = 0;
    int Den = 1;
    bool Known() const { return Num > 0 && Den > 0; }
    double Value() const { return Known() ? double(Num) / Den : 0.0; }
    friend bool operator==(const TFFRate&, const TFFRate&) = default;
};

// Options of a library part (an encoder, a muxer) by the library's own names.
using TFFOptionList = std::map<std::string, std::string>;
// The value of `key`, or empty.
std::string FFOptionValue(const TFFOptionList& options, const std::string& key);

enum class TVideoSourceKind {
    X11Screen,     // the X display's root window, or an area of it
    WaylandScreen, // the screen the ScreenCast portal grants
    Camera,        // a V4L2 camera by its device node (or the running capture of it here)
    TestPicture,   // a libavfilter source graph (virtual cameras, tests)
};

struct TPushVideoSource {
    TVideoSourceKind Kind = TVideoSourceKind::X11Screen;
    // X11Screen: the display (":0.0"; empty: $DISPLAY when opened). Camera: the device
    // node. TestPicture: the filter graph.
    std::string Url;
    // The device as the user knows it (messages) and as the capture layer finds it (the
    // overlay's running capture is joined by it). Cameras, virtual ones included.
    std::string DeviceName;
    std::string DevicePath;
    // X11Screen: the grabbed area (Width 0: the whole screen). Camera: the capture size
    // (0: the driver's).
    int X = 0;
    int Y = 0;
    int Width = 0;
    int Height = 0;
    // X11Screen: a top-level window whose area is followed (0: none).
    uint32_t Window = 0;
    uint32_t PixelFormat = 0; // Camera: the V4L2 fourcc asked for (0: the driver's)
    TFFRate Rate;             // capture rate (not given: the source's)
    bool DrawMouse = true;    // screens
    int ThreadQueueSize = 0;  // pictures queued before the encoder (0: the default)
    bool Paced = false;       // TestPicture: delivered at real time, not as fast as read
};

enum class TAudioSourceKind {
    Pulse,    // a source of the sound server, by its name
    Alsa,     // an ALSA capture device ("hw:1,0")
    TestTone, // a libavfilter source graph (virtual microphones, tests)
};

struct TPushAudioSource {
    TAudioSourceKind Kind = TAudioSourceKind::Pulse;
    std::string Url; // the source's name, the ALSA device or the filter graph
    std::string DeviceName;
    std::string DevicePath;
    int SampleRate = 0;      // 0: the source's
    int Channels = 0;        // 0: the source's
    int BufferMs = 0;        // Pulse: the block the server delivers (0: 20 ms)
    int ThreadQueueSize = 0; // blocks queued before the encoder (0: the default)
    bool Paced = false;      // TestTone: delivered at real time
};

// The encoders and the output.
struct TFFOutputPlan {
    std::string Format; // muxer ("rtsp", "matroska", "null"); empty: from the address
    std::string Url;
    std::string VideoCodec; // empty: the muxer's default
    std::string AudioCodec;
    std::string PixelFormat; // empty: the encoder's first
    TFFRate FrameRate;       // not given: the input's
    TFFOptionList FormatOptions; // of the output context (fflags, max_delay)
    TFFOptionList MuxerOptions;  // of the muxer's header (rtsp_transport)
    TFFOptionList VideoOptions;  // of the video encoder (preset, tune, crf, qp, profile, g, bf, b)
    TFFOptionList AudioOptions;  // of the audio encoder (b)
    bool Overwrite = false;      // a file output may replace an existing file
};

// A copy of what is sent, kept on this computer: the same encoded packets (no second
// encoder) go to a Matroska file written cluster by cluster, so it stays playable when the
// program is killed. It goes on while the network waits to reconnect, gets every picture
// (a slow link has them left out of the network output after encoding), and stops cleanly
// when the disk runs low, while the push goes on.
struct TRecordPlan {
    std::string Path; // the file (made new; its folder must exist)
    // The recording stops when the free space left falls below the smaller of these: a
    // number of bytes and what this many seconds of the stream take at its current rate.
    int64_t FloorBytes = int64_t(500) * 1024 * 1024;
    int FloorSeconds = 300;
    int CheckIntervalMs = 3000; // between two looks at the free space
};

struct TPushPlan {
    std::optional<TPushVideoSource> Video;
    std::optional<TPushAudioSource> Audio;
    TFFOutputPlan Output;
    std::optional<TRecordPlan> Record;

    // The ffmpeg program's arguments for the same push (inputs, encoders, output), each a
    // separate word; CommandLine joins them quoted for a POSIX shell.
    std::vector<std::string> Arguments() const;
    std::string CommandLine() const;
};

// One word for a POSIX shell: as it is when it holds only safe characters, else in single
// quotes (a single quote inside as '\'').
std::string ShellQuote(const std::string& word);

// The V4L2 input's name of a fourcc ("mjpeg", "yuyv422", "nv12", ...); empty when the
// input has none for it.
std::string V4l2InputFormatName(uint32_t fourcc);

} // namespace orvel
