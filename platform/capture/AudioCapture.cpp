/*
 * Finds the machine's microphones and hands them out as capture devices that carry a format but no
 * sound. A listing first asks the sound server, through a PulseAudio main loop run on the calling
 * thread under a deadline; when that yields NoServer, it reads ALSA's text files instead. Either
 * way the entries get paths starting with "pulse:" or "alsa:", and opening a device makes the list
 * anew and looks the path up in it. No list is kept between calls.
 */
#include "platform/capture/AudioCapture.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/base/AsciiText.h"
#include "platform/base/DebugOut.h"

namespace orvel {

// ---------------------------------------------------------------------------------------
// The sound server

namespace {

// Lives on the stack of ListPulseSources and is reached through userdata, so no callback may come
// after that function returns.
struct TListState {
    std::vector<TPulseSource>* Out = nullptr;
    bool Done = false;
};

// Runs inside pa_mainloop_dispatch, once for each source and then with a non-zero eol. That last
// call carries no source; it sets Done, which the loop in ListPulseSources looks at on its next
// turn.
void OnSource(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* st = static_cast<TListState*>(userdata);
    if (eol != 0 || !info) {
        st->Done = true;
        return;
    }
    // The monitor of an output plays back what the computer plays: not a microphone.
    if (info->monitor_of_sink != PA_INVALID_INDEX)
        return;
    TPulseSource s;
    s.Name = info->name ? info->name : "";
    s.Description = info->description && *info->description ? info->description : s.Name;
    s.Rate = info->sample_spec.rate;
    s.Channels = info->sample_spec.channels;
    // The device path is built from the name, so a source without one could not be found again.
    if (!s.Name.empty())
        st->Out->push_back(std::move(s));
}

} // namespace

// Connecting, asking and waiting share one loop: each turn looks at the context state, sends the
// request once the context is ready, then waits for events within the time left. The result starts
// as NoServer, so a failure that does not set it, such as a failing event loop, reports that.
TPulseListResult ListPulseSources(const std::string& server, int timeoutMs, std::vector<TPulseSource>& sources,
                                  std::string& error)
{
    sources.clear();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) {
        error = "out of memory";
        return TPulseListResult::NoServer;
    }
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "OrvelTeacher");
    TListState state;
    state.Out = &sources;
    pa_operation* op = nullptr;
    TPulseListResult result = TPulseListResult::NoServer;
    if (!ctx) {
        error = "out of memory";
    } else if (pa_context_connect(ctx, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) <
               0) {
        error = pa_strerror(pa_context_errno(ctx));
    } else {
        for (;;) {
            const pa_context_state_t cs = pa_context_get_state(ctx);
            if (cs == PA_CONTEXT_FAILED || cs == PA_CONTEXT_TERMINATED) {
                // Nothing listens, the connection was refused, or the server turned
                // this client away: no sound server to list from.
                error = pa_strerror(pa_context_errno(ctx));
                result = TPulseListResult::NoServer;
                break;
            }
            // The context stays ready on later turns; the test on op keeps the request from being
            // sent again.
            if (cs == PA_CONTEXT_READY && !op) {
                op = pa_context_get_source_info_list(ctx, &OnSource, &state);
                if (!op) {
                    error = pa_strerror(pa_context_errno(ctx));
                    break;
                }
            }
            // Looked at before the deadline, so an answer that came with the last dispatch counts
            // even if the time has run out since.
            if (state.Done) {
                result = TPulseListResult::Listed;
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                error = "no answer within " + std::to_string(timeoutMs) + " ms";
                result = TPulseListResult::TimedOut;
                // Sources that came in before the deadline are dropped, so a timeout hands out no
                // partial list.
                sources.clear();
                break;
            }
            // The wait is in microseconds and at most one second a turn, which also keeps it
            // within int: 250 ms left gives 250000, 3 s left gives 1000000 and another turn.
            if (pa_mainloop_prepare(loop, static_cast<int>(std::min<int64_t>(left, 1000000))) < 0 ||
                pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
                error = "the event loop failed";
                break;
            }
        }
    }
    // After a timeout the request may still be pending; cancelling it keeps OnSource from writing
    // to a state that is gone. The main loop is freed last because the context works through its
    // API.
    if (op) {
        pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    if (ctx) {
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
    }
    pa_mainloop_free(loop);
    return result;
}

// ---------------------------------------------------------------------------------------
// ALSA

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    if (f)
        ss << f.rdbuf();
    return ss.str();
}

// Takes one to three digits with optional blanks around them, so the value is at most 999 and
// cannot overflow. On failure `out` may hold part of a number ("12a" leaves 12), so it counts only
// after true.
bool ParseIndex(std::string_view s, int& out)
{
    s = TrimAscii(s);
    if (s.empty() || s.size() > 3)
        return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

} // namespace

std::vector<TAlsaCaptureDevice> ListAlsaCaptureDevices(const std::string& asoundDir)
{
    // cards: " 0 [PCH            ]: HDA-Intel - HDA Intel PCH" (then a line of details)
    struct TCard {
        std::string Id, Name;
    };
    std::map<int, TCard> cards;
    {
        std::istringstream in(ReadAll(asoundDir + "/cards"));
        for (std::string line; std::getline(in, line);) {
            // The sample line gives index 0, id "PCH" and name "HDA Intel PCH"; the dash in
            // "HDA-Intel" has no blanks around it and does not split. A line without an index
            // before a bracket is skipped.
            const size_t open = line.find('['), close = line.find("]:");
            int index = 0;
            if (open == std::string::npos || close == std::string::npos || close < open ||
                !ParseIndex(std::string_view(line).substr(0, open), index))
                continue;
            TCard c;
            c.Id = std::string(TrimAscii(std::string_view(line).substr(open + 1, close - open - 1)));
            const std::string rest(TrimAscii(std::string_view(line).substr(close + 2)));
            const size_t dash = rest.find(" - ");
            c.Name = dash == std::string::npos ? rest : std::string(TrimAscii(std::string_view(rest).substr(dash + 3)));
            if (c.Name.empty())
                c.Name = c.Id;
            cards[index] = std::move(c);
        }
    }
    // pcm: "00-00: ALC3246 Analog : ALC3246 Analog : playback 1 : capture 1"
    std::vector<TAlsaCaptureDevice> out;
    std::istringstream in(ReadAll(asoundDir + "/pcm"));
    for (std::string line; std::getline(in, line);) {
        const size_t dash = line.find('-'), colon = line.find(':');
        int card = 0, device = 0;
        if (dash == std::string::npos || colon == std::string::npos || dash > colon ||
            !ParseIndex(std::string_view(line).substr(0, dash), card) ||
            !ParseIndex(std::string_view(line).substr(dash + 1, colon - dash - 1), device))
            continue;
        // The sample line splits into four fields, the last being "capture 1". With the sample
        // card it becomes "HDA Intel PCH: ALC3246 Analog" on "plughw:CARD=PCH,DEV=0".
        std::vector<std::string> fields;
        std::string_view rest = std::string_view(line).substr(colon + 1);
        for (size_t p; (p = rest.find(" : ")) != std::string_view::npos; rest = rest.substr(p + 3))
            fields.emplace_back(TrimAscii(rest.substr(0, p)));
        fields.emplace_back(TrimAscii(rest));
        bool capture = false;
        for (const auto& f : fields)
            capture = capture || f.rfind("capture ", 0) == 0;
        auto c = cards.find(card);
        // A PCM that only plays is left out, and so is one whose card has no id from the first
        // file, since the device string needs it.
        if (!capture || c == cards.end() || c->second.Id.empty())
            continue;
        const std::string deviceName = fields.empty() || fields[0].empty() ? "device " + std::to_string(device) : fields[0];
        out.push_back({c->second.Name + ": " + deviceName,
                       "plughw:CARD=" + c->second.Id + ",DEV=" + std::to_string(device)});
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// The backend

namespace {

// Describes a microphone to code that works with ICaptureDevice. Start refuses whatever the index,
// so the sink is dropped without a call and Stop has nothing to end.
class TSilentMicrophone final : public ICaptureDevice {
public:
    TSilentMicrophone(TCaptureDeviceInfo info, TCaptureFormat format) : FInfo(std::move(info)), FFormats{format} {}
    const TCaptureDeviceInfo& Info() const override { return FInfo; }
    const std::vector<TCaptureFormat>& Formats() const override { return FFormats; }
    TCaptureError Start(int, TCaptureSink) override
    {
        return {TCaptureErrc::Unsupported, "microphones are captured by the encoder"};
    }
    void Stop() override {}

private:
    const TCaptureDeviceInfo FInfo;
    const std::vector<TCaptureFormat> FFormats;
};

} // namespace

std::shared_ptr<ICaptureDevice> MakeAudioInput(const TCaptureDeviceInfo& info, uint32_t rate, uint16_t channels,
                                               uint16_t bits)
{
    TCaptureFormat f;
    f.SampleRate = rate;
    f.Channels = channels;
    f.Bits = bits;
    return std::make_shared<TSilentMicrophone>(info, f);
}

TAudioCaptureBackend::TAudioCaptureBackend(std::string pulseServer, int timeoutMs, std::string asoundDir)
    : FServer(std::move(pulseServer)), FTimeoutMs(timeoutMs), FAsoundDir(std::move(asoundDir))
{
}

TCaptureError TAudioCaptureBackend::ListDevices(TCaptureKind kind, std::vector<TCaptureDeviceInfo>& devices)
{
    devices.clear();
    if (kind != TCaptureKind::Audio)
        return {};
    std::vector<TListed> listed = List();
    for (auto& l : listed)
        devices.push_back(l.Info);
    return {};
}

// The prefix test spares paths of other backends, such as "sim:0", the listing and its wait. A
// fresh listing shows whether the device is still there and supplies its current rate and
// channels; the returned device holds copies.
std::shared_ptr<ICaptureDevice> TAudioCaptureBackend::OpenDevice(const TCaptureDeviceInfo& info, TCaptureError& error)
{
    error = {};
    if (info.Kind == TCaptureKind::Audio && (info.Path.rfind("pulse:", 0) == 0 || info.Path.rfind("alsa:", 0) == 0))
        for (auto& l : List())
            if (l.Info.Path == info.Path)
                return MakeAudioInput(l.Info, l.Rate, l.Channels, 16);
    error = {TCaptureErrc::NotFound, "no microphone at " + info.Path};
    return nullptr;
}

std::vector<TAudioCaptureBackend::TListed> TAudioCaptureBackend::List()
{
    std::vector<TListed> devices;
    std::vector<TPulseSource> sources;
    std::string error;
    switch (ListPulseSources(FServer, FTimeoutMs, sources, error)) {
    case TPulseListResult::Listed:
        for (const auto& s : sources)
            devices.push_back({{s.Description, "pulse:" + s.Name, TCaptureKind::Audio}, s.Rate, s.Channels});
        break;
    // A server that is there but slow gives an empty list rather than ALSA entries; only NoServer
    // leads to those.
    case TPulseListResult::TimedOut:
        OutputDebug("Microphones: the sound server did not answer (" + error + "); none listed");
        break;
    case TPulseListResult::NoServer: {
        auto alsa = ListAlsaCaptureDevices(FAsoundDir);
        OutputDebug("Microphones: no sound server (" + error + "); " + std::to_string(alsa.size()) +
                    " ALSA capture device(s)");
        // These files give no rate or channel count here, so each ALSA entry gets 48000 Hz stereo.
        for (const auto& d : alsa)
            devices.push_back({{d.Name, "alsa:" + d.Device, TCaptureKind::Audio}, 48000, 2});
        break;
    }
    }
    return devices;
}

} // namespace orvel
