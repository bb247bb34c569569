// The ffmpeg-style command line of an encoder task, parsed into what the task opens.
//
// Pure functions: no library state, any thread. Used by TFFEncoder::AddTask and by tests.
//
// Rules (those of the ffmpeg program, restricted to what our pushes use):
//  - arguments are separated by blanks; a double-quoted part may hold blanks and is taken
//    without its quotes; there are no escapes (Windows-style device names and paths pass
//    unchanged);
//  - options before each "-i" apply to that input; options after the last input apply to
//    the output, whose address is the last argument;
//  - every option is declared once in one table with its scope; an unknown option, an
//    option in the wrong place or a missing value is an error with its own message.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvel {

enum class TFFOptionScope : uint8_t {
    Input = 1,
    Output = 2,
    Any = 3,
};

// Where the value of an option goes.
enum class TFFOptionTarget : uint8_t {
    Format,        // -f: the input device or the output muxer
    InputOption,   // a device option (framerate, video_size, ...)
    FormatOption,  // an AVFormatContext option (fflags, max_delay)
    MuxerOption,   // an option of the muxer's write_header (rtsp_transport)
    VideoCodec,    // -c:v
    AudioCodec,    // -c:a
    VideoOption,   // an option of the video encoder (preset, crf, g, bf, profile, ...)
    AudioOption,   // an option of the audio encoder (b)
    PixelFormat,   // -pix_fmt
    OutputRate,    // -r after the inputs
    Overwrite,     // -y
    QueueSize,     // -thread_queue_size
};

struct TFFOptionDef {
    const char* Name;        // without the leading '-'
    TFFOptionScope Scope;
    bool HasValue;
    TFFOptionTarget Target;
    const char* Key;         // the library's name for it; nullptr: same as Name
};

// The one table of options the encoder knows.
const std::vector<TFFOptionDef>& FFOptionTable();
const TFFOptionDef* FindFFOption(const std::string& name);

struct TFFInputPlan {
    std::string Format;                            // as written after -f ("gdigrab", "dshow", ...)
    std::string Url;                               // the argument of -i
    std::map<std::string, std::string> Options;    // device options by library name
    int ThreadQueueSize = 0;                       // 0: the default
};

struct TFFOutputPlan {
    std::string Format;
    std::string Url;
    std::string VideoCodec;
    std::string AudioCodec;
    std::string PixelFormat;
    std::string FrameRate;                         // text of -r, empty: the input's rate
    std::map<std::string, std::string> FormatOptions;
    std::map<std::string, std::string> MuxerOptions;
    std::map<std::string, std::string> VideoOptions;
    std::map<std::string, std::string> AudioOptions;
    bool Overwrite = false;
};

struct TFFTaskPlan {
    std::vector<TFFInputPlan> Inputs;
    TFFOutputPlan Output;
};

// Splits a command line into arguments. False (with a message) on an unterminated quote.
bool SplitFFCommandLine(const std::string& line, std::vector<std::string>& args, std::string& error);

// Parses a whole command line. False with a one-line message naming the fault.
bool ParseFFCommandLine(const std::string& line, TFFTaskPlan& plan, std::string& error);

// Splits the address of a "dshow" input, "video=NAME:audio=NAME" (either part may be
// missing), the way the capture device syntax reads it. False when it is neither form.
bool SplitFFDeviceUrl(const std::string& url, std::string& video, std::string& audio, bool& hasVideo,
                      bool& hasAudio);

// "30", "30000/1001", "29.97" -> numerator/denominator; false when not a positive rate.
bool ParseFFRate(const std::string& text, int& num, int& den);
// "1280x720" -> 1280, 720; false when not two positive numbers.
bool ParseFFSize(const std::string& text, int& width, int& height);

} // namespace orvel
