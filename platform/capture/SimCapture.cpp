/*
 * Plays virtual capture devices from their specs. The backend holds the device list; opening a
 * device yields a TStream, which claims the device at Start and runs a thread that paces pattern
 * frames into the sink and checks the plug state on each tick. Plug state, pause and the
 * one-stream claim sit in the device under its FLock, shared by all streams opened on it, while
 * the sink and the pattern sit in the stream under FSinkLock. A pushed frame takes the path from
 * device to claiming stream to sink. The push lock is taken before the sink lock, and a stream
 * gives up its claim without holding its sink lock.
 */
#include "platform/capture/SimCapture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/capture/SimPattern.h"

namespace orvel {

namespace {

int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t NowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

// One opened device: the device's faults, and the pattern frames at the delivered rate
// on a streaming thread of its own (or pushed by a test). The thread also runs for manual
// and frameless devices, so that an unplug is reported by the loop in every case.
class TSimDevice::TStream final : public ICaptureDevice {
public:
    // The stream owns a share of the device, so the device outlives every stream opened on it.
    TStream(std::shared_ptr<TSimDevice> dev) : FDevice(std::move(dev))
    {
        FInfo = {FDevice->Name(), FDevice->Path(), FDevice->Spec().Audio ? TCaptureKind::Audio : TCaptureKind::Video};
        if (FDevice->Spec().Audio) {
            TCaptureFormat f;
            f.SampleRate = FDevice->Spec().AudioRate;
            f.Channels = FDevice->Spec().AudioChannels;
            f.Bits = FDevice->Spec().AudioBits;
            FFormats.push_back(f);
        } else {
            // Copied in the spec's order, because Start uses the same index to look into the
            // spec's own list.
            for (const TSimFormat& f : FDevice->Spec().Formats)
                FFormats.push_back(f.Format);
        }
    }
    ~TStream() override { Stop(); }

    const TCaptureDeviceInfo& Info() const override { return FInfo; }
    const std::vector<TCaptureFormat>& Formats() const override { return FFormats; }

    // The claim is the last of the checks, so a refusal for a missing device, a format or a start
    // fault never leaves the device held.
    TCaptureError Start(int formatIndex, TCaptureSink sink) override
    {
        const TSimDeviceSpec& spec = FDevice->Spec();
        if (spec.Audio)
            return {TCaptureErrc::Unsupported, "a microphone delivers no frames here"};
        if (formatIndex < 0 || formatIndex >= static_cast<int>(spec.Formats.size()))
            return {TCaptureErrc::FormatRejected, "no format " + std::to_string(formatIndex)};
        // A restart ends the stream this object already runs. The two refusals above leave that
        // stream running; every refusal below finds it stopped.
        Stop();
        if (!FDevice->Present())
            return {TCaptureErrc::NotFound, "the device is gone"};
        const TSimFormat& f = spec.Formats[static_cast<size_t>(formatIndex)];
        // AlwaysFail still lets the device be listed and opened and shows only here, for every
        // format; the format's own switch refuses that format alone.
        if (spec.AlwaysFail || spec.SetFormatFails || f.SetFormatFails)
            return {TCaptureErrc::FormatRejected, "the device refuses the format"};
        if (spec.StartFails)
            return {TCaptureErrc::StartFailed, "streaming did not start"};
        if (!FDevice->Claim(this))
            return {TCaptureErrc::Busy, "device busy: another stream holds it"};
        {
            std::lock_guard<std::mutex> g(FSinkLock);
            FSink = std::move(sink);
            FLost = false;
            if (!FPattern || FPatternIndex != formatIndex) {
                FPattern = std::make_unique<TSimPattern>(f.Format.PixelFormat, f.Format.Width, f.Format.Height,
                                                         f.Format.BottomUp);
                FPatternIndex = formatIndex;
            }
        }
        {
            // Stop leaves FStop set, so it is cleared before the thread starts; otherwise a
            // restarted loop would return at its first wait.
            std::lock_guard<std::mutex> g(FLock);
            FStreaming = true;
            FStop = false;
        }
        FDevice->NoteStreamStart();
        // A format with a delivered rate of 0 starts normally but sends nothing. Its thread then
        // ticks every 0.1 s just to notice an unplug.
        const bool frames = !spec.ManualFrames && !spec.NoFrames && f.DeliveredFps > 0;
        const double period = f.DeliveredFps > 0 ? 1.0 / f.DeliveredFps : 0.1;
        FThread = std::thread([this, frames, period] { StreamLoop(frames, period); });
        return {};
    }

    // Not to be called from inside the sink: it joins the streaming thread, and during a pushed
    // frame Release would wait for the very push that is calling. A stream that ended itself on
    // device loss still counts as streaming here, so its thread is joined and its claim given up
    // only now.
    void Stop() override
    {
        {
            std::lock_guard<std::mutex> g(FLock);
            if (!FStreaming)
                return;
            FStop = true;
        }
        FWake.notify_all();
        if (FThread.joinable())
            FThread.join();
        // Comes before FSinkLock is taken: a pusher holds the push lock while it waits for the
        // sink lock, so the opposite order could deadlock. Once this returns, no push can reach
        // the stream any more.
        FDevice->Release(this);
        std::lock_guard<std::mutex> g(FSinkLock);
        FSink = {};
        std::lock_guard<std::mutex> g2(FLock);
        FStreaming = false;
    }

    // A frame pushed by a test: the given bytes, or the next pattern frame when empty.
    bool Push(const uint8_t* data, size_t len, bool pattern)
    {
        std::lock_guard<std::mutex> g(FSinkLock);
        // The sink is still empty between the claim and the moment Start sets it; a push in that
        // gap counts as not taken.
        if (!FSink.Frame || FLost)
            return false;
        if (pattern) {
            size_t n = 0;
            const uint8_t* frame = FPattern->Next(n);
            FSink.Frame(TCaptureFrame{frame, n, NowUs()});
        } else {
            FSink.Frame(TCaptureFrame{data, len, NowUs()});
        }
        return true;
    }

private:
    void StreamLoop(bool frames, double periodSeconds)
    {
        using namespace std::chrono;
        const auto period = duration_cast<steady_clock::duration>(duration<double>(periodSeconds));
        // The first frame comes one period after the start, not at once.
        auto next = steady_clock::now() + period;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(FLock);
                // True means stop; a timeout gives false and means the tick is due. The predicate
                // also catches a stop set before the wait began.
                if (FWake.wait_until(lock, next, [this] { return FStop; }))
                    return;
            }
            auto now = steady_clock::now();
            next += period;
            // With a 100 ms period, a tick due at 1000 that wakes at 1250 first moves next to
            // 1100, which has passed, so the next tick is set to 1350 and the missed ones are
            // skipped.
            if (next < now) // fell behind (a loaded machine): no burst of late frames
                next = now + period;
            if (!FDevice->Present()) {
                // Gone: the loop says so once and delivers nothing more.
                std::lock_guard<std::mutex> g(FSinkLock);
                // From here on pushes are refused as well. The claim stays with this stream until
                // Stop, so another stream gets Busy or NotFound until then.
                FLost = true;
                if (FSink.Lost)
                    FSink.Lost({TCaptureErrc::DeviceLost, "the device was unplugged"});
                return;
            }
            // A pause only skips the tick; the loop keeps its pace and still sees an unplug.
            if (!frames || !FDevice->Delivering())
                continue;
            std::lock_guard<std::mutex> g(FSinkLock);
            if (!FSink.Frame)
                continue;
            size_t n = 0;
            const uint8_t* frame = FPattern->Next(n);
            FSink.Frame(TCaptureFrame{frame, n, NowUs()});
        }
    }

    std::shared_ptr<TSimDevice> FDevice;
    TCaptureDeviceInfo FInfo;
    std::vector<TCaptureFormat> FFormats;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStreaming = false;
    bool FStop = false;
    std::thread FThread;
    // Held through each sink call, so frames from the loop, pushed frames and the loss report
    // never overlap, and the pattern is advanced by one thread at a time.
    std::mutex FSinkLock;
    TCaptureSink FSink;
    bool FLost = false; // under FSinkLock
    std::unique_ptr<TSimPattern> FPattern;
    int FPatternIndex = -1;
};

TSimDevice::TSimDevice(TSimDeviceSpec spec, std::string path) : FSpec(std::move(spec)), FPath(std::move(path)) {}
TSimDevice::~TSimDevice() = default;

// Opening claims nothing, so several handles may exist at once and compete only at Start. The
// device must be owned by a shared_ptr, as shared_from_this needs one.
std::shared_ptr<ICaptureDevice> TSimDevice::Open(TCaptureError& error)
{
    if (FSpec.OpenFails || !Present()) {
        error = {TCaptureErrc::NotFound, "cannot open " + FSpec.Name};
        return nullptr;
    }
    FOpenCount.fetch_add(1);
    error = {};
    return std::make_shared<TStream>(shared_from_this());
}

bool TSimDevice::Claim(TStream* s)
{
    std::lock_guard<std::mutex> g(FLock);
    if (FStreaming && FStreaming != s) {
        FBusyCount.fetch_add(1);
        return false;
    }
    FStreaming = s;
    return true;
}

void TSimDevice::Release(TStream* s)
{
    // Waits for a push in progress, so a stream never goes away under a pusher.
    std::lock_guard<std::mutex> p(FPushLock);
    std::lock_guard<std::mutex> g(FLock);
    if (FStreaming == s)
        FStreaming = nullptr;
}

// Only sets the flag; a running loop finds it through Present at its next tick.
void TSimDevice::Unplug()
{
    std::lock_guard<std::mutex> g(FLock);
    FUnplugged = true;
}

void TSimDevice::Replug()
{
    std::lock_guard<std::mutex> g(FLock);
    FUnplugged = false;
    // A replug by hand ends any unplug window of the file, too.
    FSpec.UnplugAtMs = -1;
}

void TSimDevice::SetHidden(bool hidden)
{
    std::lock_guard<std::mutex> g(FLock);
    FHiddenNow = hidden;
}

void TSimDevice::SetFramesPaused(bool paused)
{
    std::lock_guard<std::mutex> g(FLock);
    FPaused = paused;
}

// The timed window counts from the first stream start, so before that the device stays present.
// With UnplugAtMs 1000 and ReplugAtMs 3000 it is absent from 1000 up to, but not including, 3000
// ms; a negative ReplugAtMs leaves it gone. A replug time not later than the unplug time gives an
// empty window.
bool TSimDevice::Present()
{
    std::lock_guard<std::mutex> g(FLock);
    if (FSpec.Hidden || FHiddenNow || FUnplugged)
        return false;
    if (FSpec.UnplugAtMs >= 0 && FFirstStreamMs >= 0) {
        int64_t t = NowMs() - FFirstStreamMs;
        if (t >= FSpec.UnplugAtMs && (FSpec.ReplugAtMs < 0 || t < FSpec.ReplugAtMs))
            return false;
    }
    return true;
}

bool TSimDevice::Delivering()
{
    // Present takes FLock itself and the mutex is not recursive, so it is asked before the lock
    // below.
    if (FSpec.NoFrames || !Present())
        return false;
    std::lock_guard<std::mutex> g(FLock);
    return !FPaused;
}

void TSimDevice::NoteStreamStart()
{
    std::lock_guard<std::mutex> g(FLock);
    // Later starts do not move the origin, so the unplug window happens once in the device's life
    // and not once per stream.
    if (FFirstStreamMs < 0)
        FFirstStreamMs = NowMs();
}

// Counts the claim, so a stream that lost its device is still counted until its Stop.
int TSimDevice::StreamingCount()
{
    std::lock_guard<std::mutex> g(FLock);
    return FStreaming ? 1 : 0;
}

int TSimDevice::PushFrame() { return PushFrame(std::vector<uint8_t>()); }

int TSimDevice::PushFrame(const std::vector<uint8_t>& native)
{
    // Held until the sink returns, which keeps the stream alive: its Stop waits for this lock in
    // Release. FLock is let go before the push, so the sink may still query the device.
    std::lock_guard<std::mutex> p(FPushLock);
    TStream* s = nullptr;
    {
        std::lock_guard<std::mutex> g(FLock);
        s = FStreaming;
    }
    // An empty vector asks for the next pattern frame, so a frame of no bytes cannot be pushed.
    return s && s->Push(native.data(), native.size(), native.empty()) ? 1 : 0;
}

TSimCaptureBackend::TSimCaptureBackend() = default;
TSimCaptureBackend::~TSimCaptureBackend() = default;

std::shared_ptr<TSimCaptureBackend> TSimCaptureBackend::FromText(const std::string& text, std::string& error)
{
    std::vector<TSimDeviceSpec> specs;
    bool system = true;
    if (!ParseSimDevices(text, specs, error, &system))
        return nullptr;
    auto backend = std::make_shared<TSimCaptureBackend>();
    backend->SystemDevices = system;
    for (const TSimDeviceSpec& s : specs)
        backend->AddDevice(s);
    return backend;
}

// The word "default" is taken before any file is looked for. An empty file is valid and gives a
// backend without devices.
std::shared_ptr<TSimCaptureBackend> TSimCaptureBackend::FromFile(const std::string& path, std::string& error)
{
    if (path == "default")
        return Defaults();
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot read " + path;
        return nullptr;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    return FromText(ss.str(), error);
}

std::shared_ptr<TSimCaptureBackend> TSimCaptureBackend::Defaults()
{
    std::string err;
    // Only devices that work: the camera window opens the first camera and the camera
    // push takes the last one, so a failing device here would break the demo's push.
    return FromText("[camera]\nname = Orvel Virtual Camera\n"
                    "[microphone]\nname = Orvel Virtual Microphone\n",
                    err);
}

std::shared_ptr<TSimDevice> TSimCaptureBackend::AddDevice(const TSimDeviceSpec& spec)
{
    std::lock_guard<std::mutex> g(FLock);
    // Numbers count per kind, and devices with a path of their own count too: camera, microphone,
    // camera become sim:0, sim:mic:0 and sim:1.
    int sameKind = 0;
    for (auto& d : FDevices)
        sameKind += d->Spec().Audio == spec.Audio ? 1 : 0;
    std::string path = spec.Path.empty() ? (spec.Audio ? "sim:mic:" : "sim:") + std::to_string(sameKind) : spec.Path;
    auto d = std::make_shared<TSimDevice>(spec, std::move(path));
    FDevices.push_back(d);
    return d;
}

std::shared_ptr<TSimDevice> TSimCaptureBackend::Device(const std::string& name, int occurrence)
{
    std::lock_guard<std::mutex> g(FLock);
    // The count drops only on a name match: asked for occurrence 1, the first match lowers it to 0
    // and the second is returned.
    for (auto& d : FDevices)
        if (d->Name() == name && occurrence-- == 0)
            return d;
    return nullptr;
}

std::shared_ptr<TSimDevice> TSimCaptureBackend::DeviceAt(const std::string& path)
{
    std::lock_guard<std::mutex> g(FLock);
    for (auto& d : FDevices)
        if (d->Path() == path)
            return d;
    return nullptr;
}

TCaptureError TSimCaptureBackend::ListDevices(TCaptureKind kind, std::vector<TCaptureDeviceInfo>& devices)
{
    devices.clear();
    if (FailListing)
        return {TCaptureErrc::NotFound, "the simulated device list cannot be read"};
    // Works on a copy, so the backend's lock is not held while each device is asked under its own.
    std::vector<std::shared_ptr<TSimDevice>> all;
    {
        std::lock_guard<std::mutex> g(FLock);
        all = FDevices;
    }
    const bool audio = kind == TCaptureKind::Audio;
    for (auto& d : all)
        if (d->Spec().Audio == audio && d->Present())
            devices.push_back({d->Name(), d->Path(), kind});
    return {};
}

std::shared_ptr<ICaptureDevice> TSimCaptureBackend::OpenDevice(const TCaptureDeviceInfo& info, TCaptureError& error)
{
    std::vector<std::shared_ptr<TSimDevice>> all;
    {
        std::lock_guard<std::mutex> g(FLock);
        all = FDevices;
    }
    for (auto& d : all)
        if (d->Path() == info.Path && d->Spec().Audio == (info.Kind == TCaptureKind::Audio)) {
            // Checked after the match, so an unknown path keeps its own message even while
            // FailOpen is set.
            if (FailOpen) {
                error = {TCaptureErrc::NotFound, "cannot open " + info.Name};
                return nullptr;
            }
            return d->Open(error);
        }
    error = {TCaptureErrc::NotFound, "no simulated device at " + info.Path};
    return nullptr;
}

} // namespace orvel
