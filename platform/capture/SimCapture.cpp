#include "platform/capture/SimCapture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/capture/AudioCapture.h"
#include "platform/capture/SimPattern.h"

namespace orvel {

namespace {

int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TCapturePins PinsOf(const TSimDeviceSpec& s)
{
    if (s.NoPins)
        return TCapturePins::None;
    if (s.NoOutputPin)
        return TCapturePins::InputOnly;
    return s.NoStreamConfig ? TCapturePins::OutputNoConfig : TCapturePins::Output;
}

} // namespace

// A bound camera: the device's faults, and the pattern frames at the delivered rate on
// a streaming thread of its own (or pushed by a test).
class TSimDevice::TSource final : public ICaptureSource {
public:
    explicit TSource(std::shared_ptr<TSimDevice> dev) : FDevice(std::move(dev)) {}
    ~TSource() override { StopStreaming(); }

    const TSimDeviceSpec& Spec() const { return FDevice->Spec(); }

    HRESULT SelectFormat(int index) override
    {
        if (Spec().AlwaysFail || Spec().SetFormatFails || Spec().Formats[static_cast<size_t>(index)].SetFormatFails)
            return E_FAIL;
        std::lock_guard<std::mutex> g(FLock);
        return FStreaming ? E_UNEXPECTED : S_OK;
    }

    HRESULT CheckRender(const TGuid* category) override
    {
        if (Spec().AlwaysFail)
            return E_FAIL;
        if (!FDevice->Present())
            return VFW_E_DEVICE_GONE;
        bool preview = category && *category == PIN_CATEGORY_PREVIEW;
        if (preview && Spec().RenderFailsPreview)
            return VFW_E_CANNOT_CONNECT;
        if (!preview && Spec().RenderFailsCapture)
            return VFW_E_CANNOT_CONNECT;
        return S_OK;
    }

    HRESULT CheckGrabberType(const TMediaType& requested) override
    {
        if (Spec().AlwaysFail || Spec().GrabberRejectsAll)
            return VFW_E_TYPE_NOT_ACCEPTED;
        for (auto& s : Spec().GrabberRejects)
            if (s == requested.SubType)
                return VFW_E_TYPE_NOT_ACCEPTED;
        return S_OK;
    }

    HRESULT StartStreaming(int formatIndex, TFrameSink sink) override
    {
        if (Spec().AlwaysFail || Spec().RunFails)
            return E_FAIL;
        if (!FDevice->Present())
            return VFW_E_DEVICE_GONE;
        StopStreaming();
        const TSimFormat& f = Spec().Formats[static_cast<size_t>(formatIndex)];
        {
            std::lock_guard<std::mutex> g(FSinkLock);
            FSink = std::move(sink);
            if (!FPattern || FPatternIndex != formatIndex) {
                FPattern = std::make_unique<TSimPattern>(f.SubType, f.Width, f.Height);
                FPatternIndex = formatIndex;
            }
        }
        {
            std::lock_guard<std::mutex> g(FLock);
            FStreaming = true;
            FStop = false;
        }
        FDevice->NoteStreamStart();
        FDevice->Register(this);
        if (!Spec().ManualFrames && !Spec().NoFrames && f.DeliveredFps > 0)
            FThread = std::thread([this, fps = f.DeliveredFps] { StreamLoop(fps); });
        return S_OK;
    }

    void StopStreaming() override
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
        FDevice->Unregister(this);
        std::lock_guard<std::mutex> g(FSinkLock);
        FSink = nullptr;
        std::lock_guard<std::mutex> g2(FLock);
        FStreaming = false;
    }

    // A frame pushed by a test: the given bytes, or the next pattern frame when empty.
    bool Push(const uint8_t* data, size_t len, bool pattern)
    {
        std::lock_guard<std::mutex> g(FSinkLock);
        if (!FSink)
            return false;
        if (pattern) {
            size_t n = 0;
            const uint8_t* frame = FPattern->Next(n);
            FSink(frame, n, 0.0);
        } else {
            FSink(data, len, 0.0);
        }
        return true;
    }

private:
    void StreamLoop(double fps)
    {
        using namespace std::chrono;
        const auto period = duration_cast<steady_clock::duration>(duration<double>(1.0 / fps));
        auto next = steady_clock::now() + period;
        auto start = steady_clock::now();
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(FLock);
                if (FWake.wait_until(lock, next, [this] { return FStop; }))
                    return;
            }
            auto now = steady_clock::now();
            next += period;
            if (next < now) // fell behind (a loaded machine): no burst of late frames
                next = now + period;
            if (!FDevice->Delivering())
                continue;
            std::lock_guard<std::mutex> g(FSinkLock);
            if (!FSink)
                continue;
            size_t n = 0;
            const uint8_t* frame = FPattern->Next(n);
            FSink(frame, n, duration<double>(now - start).count());
        }
    }

    std::shared_ptr<TSimDevice> FDevice;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FStreaming = false;
    bool FStop = false;
    std::thread FThread;
    std::mutex FSinkLock;
    TFrameSink FSink;
    std::unique_ptr<TSimPattern> FPattern;
    int FPatternIndex = -1;
};

TSimDevice::TSimDevice(TSimDeviceSpec spec) : FSpec(std::move(spec)) {}
TSimDevice::~TSimDevice() = default;

HRESULT TSimDevice::Bind(TCaptureBinding& binding)
{
    if (FSpec.BindFails || !Present())
        return E_FAIL;
    FBindCount.fetch_add(1);
    if (FSpec.Audio) {
        // It binds and shows its PCM format, but never streams.
        return BindAudioInput(binding, FSpec.AudioRate, FSpec.AudioChannels, FSpec.AudioBits);
    }
    for (const TSimFormat& f : FSpec.Formats)
        binding.Formats.push_back(f.MediaType());
    binding.Pins = PinsOf(FSpec);
    binding.Source = std::make_shared<TSource>(shared_from_this());
    return S_OK;
}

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
    if (FSpec.NoFrames || !Present())
        return false;
    std::lock_guard<std::mutex> g(FLock);
    return !FPaused;
}

void TSimDevice::NoteStreamStart()
{
    std::lock_guard<std::mutex> g(FLock);
    if (FFirstStreamMs < 0)
        FFirstStreamMs = NowMs();
}

void TSimDevice::Register(TSource* s)
{
    std::lock_guard<std::mutex> g(FLock);
    FSources.push_back(s);
}

void TSimDevice::Unregister(TSource* s)
{
    // Waits for a push in progress, so a source never goes away under a pusher.
    std::lock_guard<std::mutex> p(FPushLock);
    std::lock_guard<std::mutex> g(FLock);
    FSources.erase(std::remove(FSources.begin(), FSources.end(), s), FSources.end());
}

int TSimDevice::StreamingCount()
{
    std::lock_guard<std::mutex> g(FLock);
    return static_cast<int>(FSources.size());
}

int TSimDevice::PushFrame() { return PushFrame(std::vector<uint8_t>()); }

int TSimDevice::PushFrame(const std::vector<uint8_t>& native)
{
    std::lock_guard<std::mutex> p(FPushLock);
    std::vector<TSource*> sources;
    {
        std::lock_guard<std::mutex> g(FLock);
        sources = FSources;
    }
    int n = 0;
    for (TSource* s : sources)
        n += s->Push(native.data(), native.size(), native.empty()) ? 1 : 0;
    return n;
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
    auto d = std::make_shared<TSimDevice>(spec);
    std::lock_guard<std::mutex> g(FLock);
    FDevices.push_back(d);
    return d;
}

std::shared_ptr<TSimDevice> TSimCaptureBackend::Device(const std::string& name, int occurrence)
{
    std::lock_guard<std::mutex> g(FLock);
    for (auto& d : FDevices)
        if (d->Name() == name && occurrence-- == 0)
            return d;
    return nullptr;
}

HRESULT TSimCaptureBackend::CreateClassEnumerator(const TGuid& category, std::shared_ptr<IEnumMoniker>& e)
{
    e.reset();
    if (FailEnumerator)
        return E_FAIL;
    bool audio = category == CLSID_AudioInputDeviceCategory;
    if (!audio && !(category == CLSID_VideoInputDeviceCategory))
        return E_INVALIDARG;
    std::vector<std::shared_ptr<TSimDevice>> devices;
    {
        std::lock_guard<std::mutex> g(FLock);
        devices = FDevices;
    }
    std::vector<TCaptureDeviceEntry> entries;
    int index = 0;
    for (auto& d : devices) {
        if (d->Spec().Audio != audio)
            continue;
        // The device's own path, unless the file gives one; then its extra values; the
        // name always wins.
        std::map<std::string, std::string> bag{{"DevicePath", "sim:" + std::to_string(index++)}};
        for (const auto& [key, value] : d->Spec().Properties)
            bag[key] = value;
        bag["FriendlyName"] = d->Name();
        if (d->Present())
            entries.push_back({std::move(bag), [d](TCaptureBinding& b) { return d->Bind(b); }});
    }
    return MakeDeviceEnumerator(std::move(entries), e);
}

HRESULT TSimCaptureBackend::CreateFilterGraph(std::shared_ptr<IGraphBuilder>& graph)
{
    return FailFilterGraph ? E_FAIL : ICaptureBackend::CreateFilterGraph(graph);
}
HRESULT TSimCaptureBackend::CreateCaptureGraphBuilder(std::shared_ptr<ICaptureGraphBuilder2>& builder)
{
    return FailCaptureGraphBuilder ? E_FAIL : ICaptureBackend::CreateCaptureGraphBuilder(builder);
}
HRESULT TSimCaptureBackend::CreateSampleGrabber(std::shared_ptr<ISampleGrabber>& grabber)
{
    return FailSampleGrabber ? E_FAIL : ICaptureBackend::CreateSampleGrabber(grabber);
}
HRESULT TSimCaptureBackend::CreateNullRenderer(std::shared_ptr<IBaseFilter>& renderer)
{
    return FailNullRenderer ? E_FAIL : ICaptureBackend::CreateNullRenderer(renderer);
}

} // namespace orvel
