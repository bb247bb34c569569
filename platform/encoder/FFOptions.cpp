/*
 * Parses an ffmpeg-style command line into a plan of inputs and one output, using a static table
 * that says where each option applies and where its value goes. The line is first split into
 * arguments; options are then held back until an "-i" or the end of the line shows whether they
 * belong to an input or to the output. Only then is each looked up again in the right scope and
 * written to the plan. The first problem stops the parse with a text in `error`. Separate helpers
 * split device addresses and parse rates and sizes.
 */
#include "platform/encoder/FFOptions.h"

#include <charconv>
#include <cmath>

namespace orvel {

namespace {

using S = TFFOptionScope;
using T = TFFOptionTarget;

// Scopes are compared as bit sets: one shared bit is enough, so an entry for several scopes
// matches a search for one of them.
bool HasScope(S have, S want) { return (static_cast<uint8_t>(have) & static_cast<uint8_t>(want)) != 0; }

// The whole text must be a decimal number above zero: "30" passes, while "30a", " 30", "+30", "0"
// and a value too big for int fail. `out` may be written even on failure, so use it only after
// true.
bool ParsePositiveInt(const std::string& s, int& out)
{
    if (s.empty())
        return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && out > 0;
}

} // namespace

// The last column is the key under which the value is stored; null means the option's own name. So
// -s 640x480 before an input is stored as video_size, and b:v and b:a both become "b", kept apart
// by their separate maps. The table is built on the first call and lives until the program ends,
// so pointers to its entries stay valid.
const std::vector<TFFOptionDef>& FFOptionTable()
{
    // One entry per option and scope; an option that means different things before and
    // after the inputs (-r) has one entry for each.
    static const std::vector<TFFOptionDef> table = {
        {"f", S::Any, true, T::Format, nullptr},
        {"y", S::Any, false, T::Overwrite, nullptr},
        {"fflags", S::Any, true, T::FormatOption, nullptr},
        {"max_delay", S::Any, true, T::FormatOption, nullptr},

        {"i", S::Input, true, T::Format, nullptr}, // handled by the parser itself
        {"r", S::Input, true, T::InputOption, "framerate"},
        {"framerate", S::Input, true, T::InputOption, nullptr},
        {"video_size", S::Input, true, T::InputOption, nullptr},
        {"s", S::Input, true, T::InputOption, "video_size"},
        {"pixel_format", S::Input, true, T::InputOption, nullptr},
        {"rtbufsize", S::Input, true, T::InputOption, nullptr},
        {"audio_buffer_size", S::Input, true, T::InputOption, nullptr},
        {"sample_rate", S::Input, true, T::InputOption, nullptr},
        {"channels", S::Input, true, T::InputOption, nullptr},
        {"draw_mouse", S::Input, true, T::InputOption, nullptr},
        {"offset_x", S::Input, true, T::InputOption, nullptr},
        {"offset_y", S::Input, true, T::InputOption, nullptr},
        {"window_id", S::Input, true, T::InputOption, nullptr},
        {"thread_queue_size", S::Input, true, T::QueueSize, nullptr},

        {"r", S::Output, true, T::OutputRate, nullptr},
        {"c:v", S::Output, true, T::VideoCodec, nullptr},
        {"vcodec", S::Output, true, T::VideoCodec, nullptr},
        {"c:a", S::Output, true, T::AudioCodec, nullptr},
        {"acodec", S::Output, true, T::AudioCodec, nullptr},
        {"pix_fmt", S::Output, true, T::PixelFormat, nullptr},
        {"preset", S::Output, true, T::VideoOption, nullptr},
        {"tune", S::Output, true, T::VideoOption, nullptr},
        {"crf", S::Output, true, T::VideoOption, nullptr},
        {"qp", S::Output, true, T::VideoOption, nullptr},
        {"profile:v", S::Output, true, T::VideoOption, "profile"},
        {"b:v", S::Output, true, T::VideoOption, "b"},
        {"bf", S::Output, true, T::VideoOption, nullptr},
        {"g", S::Output, true, T::VideoOption, nullptr},
        {"b:a", S::Output, true, T::AudioOption, "b"},
        {"ar", S::Output, true, T::AudioOption, "ar"},
        {"rtsp_transport", S::Output, true, T::MuxerOption, nullptr},
    };
    return table;
}

// Returns the first entry of that name whatever its scope. The parser uses it before the owner is
// known, just to learn whether the option exists and takes a value, so entries sharing a name must
// agree on HasValue.
const TFFOptionDef* FindFFOption(const std::string& name)
{
    for (const auto& d : FFOptionTable())
        if (name == d.Name)
            return &d;
    return nullptr;
}

namespace {

const TFFOptionDef* FindInScope(const std::string& name, S scope)
{
    for (const auto& d : FFOptionTable())
        if (name == d.Name && HasScope(d.Scope, scope))
            return &d;
    return nullptr;
}

} // namespace

// Quotes may open and close inside an argument and are dropped: a"b c"d gives the single argument
// ab cd. There is no escape character, so an argument cannot contain a quote.
bool SplitFFCommandLine(const std::string& line, std::vector<std::string>& args, std::string& error)
{
    args.clear();
    std::string cur;
    bool inArg = false, quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            inArg = true; // "" is an empty argument
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
            if (inArg)
                args.push_back(std::move(cur));
            // A moved-from string has unspecified content, so it is cleared before the next
            // argument starts.
            cur.clear();
            inArg = false;
        } else {
            cur += c;
            inArg = true;
        }
    }
    if (quoted) {
        error = "unterminated quote in the command line";
        return false;
    }
    if (inArg)
        args.push_back(std::move(cur));
    return true;
}

namespace {

// Options seen since the last input, as (definition name, value); they belong to the
// next input, or to the output when no "-i" follows.
using TPendingOptions = std::vector<std::pair<std::string, std::string>>;

// Moves the pending options onto an input.
bool ApplyInputOptions(TPendingOptions& pending, TFFInputPlan& in, std::string& error)
{
    for (auto& [name, value] : pending) {
        // The name is known to exist, but perhaps only for the output: "-crf 20 -i x" fails here.
        const TFFOptionDef* d = FindInScope(name, S::Input);
        if (!d) {
            error = "option -" + name + " cannot be applied to an input";
            return false;
        }
        const std::string key = d->Key ? d->Key : d->Name;
        switch (d->Target) {
        case T::Format: in.Format = value; break;
        case T::QueueSize:
            if (!ParsePositiveInt(value, in.ThreadQueueSize)) {
                error = "invalid value \"" + value + "\" for option -" + name;
                return false;
            }
            break;
        case T::Overwrite: break;
        // Format options such as fflags also land here, since an input has one map for them all. A
        // repeated option keeps its last value.
        default: in.Options[key] = value; break;
        }
    }
    // Emptied so that the next input starts without these options: in "-framerate 30 -i a -i b"
    // only a gets the rate.
    pending.clear();
    return true;
}

// Moves the options left after the last input onto the output.
bool ApplyOutputOptions(TPendingOptions& pending, TFFOutputPlan& out, std::string& error)
{
    for (auto& [name, value] : pending) {
        const TFFOptionDef* d = FindInScope(name, S::Output);
        if (!d) {
            error = "option -" + name + " cannot be applied to the output";
            return false;
        }
        const std::string key = d->Key ? d->Key : d->Name;
        switch (d->Target) {
        case T::Format: out.Format = value; break;
        case T::Overwrite: out.Overwrite = true; break;
        case T::FormatOption: out.FormatOptions[key] = value; break;
        case T::MuxerOption: out.MuxerOptions[key] = value; break;
        case T::VideoCodec: out.VideoCodec = value; break;
        case T::AudioCodec: out.AudioCodec = value; break;
        case T::VideoOption: out.VideoOptions[key] = value; break;
        case T::AudioOption: out.AudioOptions[key] = value; break;
        case T::PixelFormat: out.PixelFormat = value; break;
        // The rate is parsed only to refuse a bad one early; the plan keeps the text as given.
        case T::OutputRate: {
            int n, d2;
            if (!ParseFFRate(value, n, d2)) {
                error = "invalid frame rate \"" + value + "\" for option -r";
                return false;
            }
            out.FrameRate = value;
            break;
        }
        default:
            error = "option -" + name + " cannot be applied to the output";
            return false;
        }
    }
    pending.clear();
    return true;
}

// "-i url": an input with the options given since the last one.
bool AddInput(TPendingOptions& pending, const std::string& url, TFFTaskPlan& plan, std::string& error)
{
    if (url.empty()) {
        error = "empty input after -i";
        return false;
    }
    // Filled as a local and added only once its options are accepted, so a refused input never
    // enters the plan.
    TFFInputPlan in;
    if (!ApplyInputOptions(pending, in, error))
        return false;
    in.Url = url;
    plan.Inputs.push_back(std::move(in));
    return true;
}

} // namespace

// `plan` is reset first and filled as the line is read, so after a failure it may already hold
// some inputs.
bool ParseFFCommandLine(const std::string& line, TFFTaskPlan& plan, std::string& error)
{
    plan = {};
    std::vector<std::string> args;
    if (!SplitFFCommandLine(line, args, error))
        return false;

    // Options are kept as (definition, value) until their owner is known.
    TPendingOptions pending;
    std::string outputUrl;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" is not an option but counts as a plain argument, that is, as the output
        // address.
        if (a.size() > 1 && a[0] == '-') {
            const std::string name = a.substr(1);
            const TFFOptionDef* d = FindFFOption(name);
            if (!d) {
                error = "unknown option \"" + a + "\"";
                return false;
            }
            std::string value;
            if (d->HasValue) {
                if (i + 1 >= args.size()) {
                    error = "missing value for option " + a;
                    return false;
                }
                // The next argument is taken as the value even if it starts with a dash, and the
                // index moves past it.
                value = args[++i];
            }
            if (name == "i") {
                if (!AddInput(pending, value, plan, error))
                    return false;
                continue;
            }
            // Only the name is kept, not the entry found: for "r" the right entry depends on
            // whether an "-i" still follows.
            pending.emplace_back(name, value);
            continue;
        }
        // A plain argument is the output address; it must be the last one.
        if (i + 1 != args.size()) {
            error = "unexpected argument \"" + a + "\"";
            return false;
        }
        outputUrl = a;
    }

    if (plan.Inputs.empty()) {
        error = "no input given";
        return false;
    }
    if (outputUrl.empty()) {
        // An empty quoted last argument also ends here, as its address is empty.
        error = pending.empty() ? "no output given" : "options after the last input without an output";
        return false;
    }
    if (!ApplyOutputOptions(pending, plan.Output, error))
        return false;
    plan.Output.Url = outputUrl;
    return true;
}

// For "video=Cam:audio=Mic" the separator is at 9, so video is "Cam" and the rest "audio=Mic"
// gives "Mic". Either part may stand alone, but video must come first. A string whose flag is
// false is left untouched, and an address starting with neither prefix returns false.
bool SplitFFDeviceUrl(const std::string& url, std::string& video, std::string& audio, bool& hasVideo,
                      bool& hasAudio)
{
    hasVideo = hasAudio = false;
    std::string rest = url;
    if (rest.rfind("video=", 0) == 0) {
        hasVideo = true;
        auto sep = rest.find(":audio=");
        if (sep == std::string::npos) {
            video = rest.substr(6);
            return true;
        }
        video = rest.substr(6, sep - 6);
        // Skips only the colon, so the rest begins with "audio=" as the next test expects.
        rest = rest.substr(sep + 1);
    }
    if (rest.rfind("audio=", 0) == 0) {
        hasAudio = true;
        audio = rest.substr(6);
        return true;
    }
    return hasVideo && rest.empty();
}

// Accepts a fraction ("30000/1001"), a whole number ("25" gives 25/1) or a decimal ("29.97" gives
// 29970/1000). Both results count only when true is returned.
bool ParseFFRate(const std::string& text, int& num, int& den)
{
    auto slash = text.find('/');
    if (slash != std::string::npos) {
        return ParsePositiveInt(text.substr(0, slash), num) && ParsePositiveInt(text.substr(slash + 1), den);
    }
    if (ParsePositiveInt(text, num)) {
        den = 1;
        return true;
    }
    double v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // Written as !(v > 0) so that NaN is refused too. The upper bound keeps v * 1000 within int.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !(v > 0) || v > 1000)
        return false;
    den = 1000;
    num = static_cast<int>(std::lround(v * 1000));
    // A tiny rate such as 0.0004 rounds to 0 thousandths and is refused.
    return num > 0;
}

// Splits at the first lowercase x, so "1920x1080" gives 1920 and 1080, while "1920x1080x2" fails
// because "1080x2" is not a number.
bool ParseFFSize(const std::string& text, int& width, int& height)
{
    auto x = text.find('x');
    if (x == std::string::npos)
        return false;
    return ParsePositiveInt(text.substr(0, x), width) && ParsePositiveInt(text.substr(x + 1), height);
}

} // namespace orvel
