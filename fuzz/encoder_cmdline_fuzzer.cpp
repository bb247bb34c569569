// The encoder's command line as AddTask parses it, and the plan it builds: inputs with
// their device options, the output with its encoders and options. Parsing only: no
// device, file or network is opened.
//
// Rules checked besides the sanitizers: a refused line names its fault; the arguments,
// each written again between quotes, split into the same arguments; an accepted plan
// has inputs, each with an address, and an output address; the values the devices and
// the encoder later read (sizes, rates, device names) parse to positive numbers.
#include "fuzz/FuzzSupport.h"
#include "platform/encoder/FFOptions.h"

#include <string>
#include <vector>

using namespace orvel;

namespace {

void CheckSplitRoundTrip(const std::string& line)
{
    std::vector<std::string> args;
    std::string error;
    if (!SplitFFCommandLine(line, args, error)) {
        ORVEL_FUZZ_CHECK(!error.empty());
        return;
    }
    std::string again;
    for (const std::string& a : args) {
        ORVEL_FUZZ_CHECK(a.find('"') == std::string::npos);
        again += (again.empty() ? "\"" : " \"") + a + "\"";
    }
    std::vector<std::string> reread;
    ORVEL_FUZZ_CHECK(SplitFFCommandLine(again, reread, error));
    ORVEL_FUZZ_CHECK(reread == args);
}

void CheckRate(const std::string& text)
{
    int num = 0, den = 0;
    if (ParseFFRate(text, num, den))
        ORVEL_FUZZ_CHECK(num > 0 && den > 0);
}

void CheckSize(const std::string& text)
{
    int w = 0, h = 0;
    if (ParseFFSize(text, w, h))
        ORVEL_FUZZ_CHECK(w > 0 && h > 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line = fuzz::Text(data, size);
    CheckSplitRoundTrip(line);

    TFFTaskPlan plan;
    std::string error;
    if (!ParseFFCommandLine(line, plan, error)) {
        ORVEL_FUZZ_CHECK(!error.empty());
        return 0;
    }
    ORVEL_FUZZ_CHECK(!plan.Inputs.empty());
    ORVEL_FUZZ_CHECK(!plan.Output.Url.empty());
    for (const TFFInputPlan& in : plan.Inputs) {
        ORVEL_FUZZ_CHECK(!in.Url.empty());
        ORVEL_FUZZ_CHECK(in.ThreadQueueSize >= 0);
        for (const auto& [key, value] : in.Options) {
            if (key == "framerate")
                CheckRate(value);
            else if (key == "video_size")
                CheckSize(value);
        }
        if (in.Format == "dshow") {
            std::string video, audio;
            bool hasVideo = false, hasAudio = false;
            if (SplitFFDeviceUrl(in.Url, video, audio, hasVideo, hasAudio))
                ORVEL_FUZZ_CHECK(hasVideo || hasAudio);
        }
    }
    if (!plan.Output.FrameRate.empty()) {
        int num = 0, den = 0;
        ORVEL_FUZZ_CHECK(ParseFFRate(plan.Output.FrameRate, num, den) && num > 0 && den > 0);
    }
    return 0;
}
