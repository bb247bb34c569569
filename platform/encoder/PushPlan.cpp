#include "platform/encoder/PushPlan.h"

#include "platform/capture/CaptureTypes.h"
#include "platform/encoder/FFCaptureDevices.h"

namespace orvel {

std::string FFOptionValue(const TFFOptionList& options, const std::string& key)
{
    for (const auto& [k, v] : options)
        if (k == key)
            return v;
    return {};
}

std::string ShellQuote(const std::string& word)
{
    if (word.empty())
        return "''";
    bool safe = true;
    for (unsigned char c : word) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("_-+=.,:/@%").find(static_cast<char>(c)) != std::string_view::npos;
        safe = safe && plain;
    }
    if (safe)
        return word;
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string V4l2InputFormatName(uint32_t fourcc)
{
    if (fourcc == PixelYUY2)
        return "yuyv422";
    if (fourcc == PixelMJPG)
        return "mjpeg";
    if (fourcc == PixelNV12)
        return "nv12";
    if (fourcc == PixelI420)
        return "yuv420p";
    if (fourcc == PixelUYVY)
        return "uyvy422";
    if (fourcc == PixelRGB24)
        return "bgr24";
    return {};
}

namespace {

void AddInput(std::vector<std::string>& args, const TFFDeviceInput& in, int threadQueueSize)
{
    if (in.Paced)
        args.push_back("-re");
    args.insert(args.end(), {"-f", in.Format});
    if (threadQueueSize > 0)
        args.insert(args.end(), {"-thread_queue_size", std::to_string(threadQueueSize)});
    for (const auto& [key, value] : in.Options)
        args.insert(args.end(), {"-" + key, value});
    args.insert(args.end(), {"-i", in.Url});
}

// The program's name of an encoder option: those that exist for both streams carry the
// stream's letter.
std::string StreamOption(const std::string& key, char stream)
{
    if (key == "b" || key == "profile")
        return "-" + key + ":" + stream;
    return "-" + key;
}

// A character the tee muxer's lists take as syntax goes behind a backslash: `special`
// for the place (an option's value, an output's address).
std::string TeeEscaped(const std::string& text, std::string_view special)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '\'' || special.find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// A recorded push is one encoding for two outputs: the tee muxer's list of the network
// output (its muxer and options) and the Matroska file.
std::string TeeOutputs(const TFFOutputPlan& out, const TRecordPlan& record)
{
    std::string network = "[f=" + (out.Format.empty() ? std::string("rtsp") : out.Format);
    for (const auto& [key, value] : out.MuxerOptions)
        network += ":" + key + "=" + TeeEscaped(value, ":=[]|");
    network += "]" + TeeEscaped(out.Url, "|[]");
    return network + "|[f=matroska:cluster_time_limit=1000]" + TeeEscaped(record.Path, "|[]");
}

void AddOutput(std::vector<std::string>& args, const TFFOutputPlan& out, bool video, bool audio,
               const std::optional<TRecordPlan>& record)
{
    if (video) {
        if (!out.VideoCodec.empty())
            args.insert(args.end(), {"-c:v", out.VideoCodec});
        if (!out.PixelFormat.empty())
            args.insert(args.end(), {"-pix_fmt", out.PixelFormat});
        for (const auto& [key, value] : out.VideoOptions)
            args.insert(args.end(), {StreamOption(key, 'v'), value});
        if (out.FrameRate.Known())
            args.insert(args.end(), {"-r", out.FrameRate.Den == 1 ? std::to_string(out.FrameRate.Num)
                                                                   : std::to_string(out.FrameRate.Num) + "/" +
                                                                         std::to_string(out.FrameRate.Den)});
    }
    if (audio) {
        if (!out.AudioCodec.empty())
            args.insert(args.end(), {"-c:a", out.AudioCodec});
        for (const auto& [key, value] : out.AudioOptions)
            args.insert(args.end(), {StreamOption(key, 'a'), value});
    }
    for (const auto& [key, value] : out.FormatOptions)
        args.insert(args.end(), {"-" + key, value});
    if (record) {
        // The muxers in the list need the parameter sets apart from the packets, as the
        // encoders are opened here.
        args.insert(args.end(), {"-flags", "+global_header"});
        if (video)
            args.insert(args.end(), {"-map", "0:v"});
        if (audio)
            args.insert(args.end(), {"-map", video ? "1:a" : "0:a"});
        args.insert(args.end(), {"-f", "tee", TeeOutputs(out, *record)});
        return;
    }
    if (!out.Format.empty())
        args.insert(args.end(), {"-f", out.Format});
    for (const auto& [key, value] : out.MuxerOptions)
        args.insert(args.end(), {"-" + key, value});
    if (out.Overwrite)
        args.push_back("-y");
    args.push_back(out.Url);
}

} // namespace

std::vector<std::string> TPushPlan::Arguments() const
{
    std::vector<std::string> args;
    if (Video) {
        if (Video->Kind == TVideoSourceKind::WaylandScreen) {
            // No input of the program reaches the portal's stream; named for the reader.
            TFFDeviceInput portal;
            portal.Format = "pipewire";
            portal.Url = "screencast-portal";
            if (Video->Rate.Known())
                portal.Options["framerate"] = std::to_string(Video->Rate.Num) + "/" + std::to_string(Video->Rate.Den);
            AddInput(args, portal, Video->ThreadQueueSize);
        } else {
            AddInput(args, FFInputOf(*Video), Video->ThreadQueueSize);
        }
    }
    if (Audio)
        AddInput(args, FFInputOf(*Audio), Audio->ThreadQueueSize);
    AddOutput(args, Output, Video.has_value(), Audio.has_value(), Record);
    return args;
}

std::string TPushPlan::CommandLine() const
{
    std::string line = "ffmpeg";
    for (const std::string& a : Arguments())
        line += " " + ShellQuote(a);
    return line;
}

} // namespace orvel
