// The push plan's command line for the debug log: device names, addresses and options
// come from outside (the page's address, the system's device names), and the logged line
// is meant to be pasted into a shell. Rule checked: split the way a POSIX shell splits
// words, the line gives back exactly the plan's arguments, after the program's name (no
// word runs together, none splits, nothing is expanded or run).
#include "fuzz/FuzzSupport.h"
#include "platform/encoder/PushPlan.h"

#include <string>
#include <vector>

using namespace orvel;

namespace {

// Words of a line made of plain words and single-quoted parts ('\'' for a quote): what
// ShellQuote writes. Anything a shell would treat specially outside quotes breaks the rule.
bool SplitShellWords(const std::string& line, std::vector<std::string>& words)
{
    std::string cur;
    bool inWord = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ') {
            if (inWord)
                words.push_back(cur);
            cur.clear();
            inWord = false;
        } else if (c == '\'') {
            const size_t end = line.find('\'', i + 1);
            if (end == std::string::npos)
                return false;
            cur += line.substr(i + 1, end - i - 1);
            i = end;
            inWord = true;
        } else if (c == '\\' && i + 1 < line.size() && line[i + 1] == '\'') {
            cur += '\'';
            ++i;
            inWord = true;
        } else if (std::string_view("\"$`\\|&;<>()*?[]#~!{}\t\n").find(c) != std::string_view::npos) {
            return false;
        } else {
            cur += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(cur);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The input's lines fill the plan's outside-made texts in turn.
    std::vector<std::string> parts;
    std::string rest = fuzz::Text(data, size);
    for (int i = 0; i < 6; ++i) {
        auto [first, after] = fuzz::SplitFirstLine(rest);
        parts.push_back(first);
        rest = after;
    }
    TPushPlan plan;
    plan.Video = TPushVideoSource{};
    plan.Video->Kind = size % 2 ? TVideoSourceKind::Camera : TVideoSourceKind::X11Screen;
    plan.Video->Url = parts[0];
    plan.Video->Width = 640;
    plan.Video->Height = 480;
    plan.Video->Rate = {30, 1};
    plan.Audio = TPushAudioSource{};
    plan.Audio->Url = parts[1];
    plan.Output.Format = "rtsp";
    plan.Output.Url = parts[2];
    plan.Output.VideoCodec = "libx264";
    plan.Output.VideoOptions[parts[3]] = parts[4];
    plan.Output.MuxerOptions["rtsp_transport"] = parts[5];

    std::vector<std::string> words;
    ORVEL_FUZZ_CHECK(SplitShellWords(plan.CommandLine(), words));
    ORVEL_FUZZ_CHECK(!words.empty() && words.front() == "ffmpeg");
    words.erase(words.begin());
    ORVEL_FUZZ_CHECK(words == plan.Arguments());
    return 0;
}
