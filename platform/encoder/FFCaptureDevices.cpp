#include "platform/encoder/FFCaptureDevices.h"

#include "platform/capture/Capture.h"
#include "platform/capture/SimCapture.h"
#include "platform/encoder/FFOptions.h"

#include <atomic>
#include <cmath>

namespace orvel {

namespace {
std::atomic<IFFCaptureDevices*> GDevices{nullptr};

const TGuid& CategoryOf(TFFDeviceKind kind)
{
    return kind == TFFDeviceKind::Video ? CLSID_VideoInputDeviceCategory : CLSID_AudioInputDeviceCategory;
}

// The first device of that name, with its path. A virtual device must also bind to a
// capture filter (its faults say whether it can be opened); a system device is opened
// by its path and needs no filter of ours.
bool FindDevice(TFFDeviceKind kind, const std::string& name, std::string& path, std::shared_ptr<IBaseFilter>& filter)
{
    std::shared_ptr<IEnumMoniker> e;
    if (CaptureBackend().CreateClassEnumerator(CategoryOf(kind), e) != S_OK || !e)
        return false;
    std::shared_ptr<IMoniker> m;
    while (e->Next(m) == S_OK && m) {
        std::shared_ptr<IPropertyBag> bag;
        std::string friendly;
        if (Succeeded(m->BindToStorage(bag)) && bag && Succeeded(bag->Read("FriendlyName", friendly)) &&
            friendly == name) {
            if (Failed(bag->Read("DevicePath", path)))
                path.clear();
            const bool virtualDevice = path.rfind("sim:", 0) == 0;
            if (!virtualDevice || (Succeeded(m->BindToFilter(filter)) && filter))
                return true;
        }
        m.reset();
    }
    return false;
}

// The size and rate a device delivers when the command line asks for none: its current
// format (the first one unless set otherwise).
bool CurrentVideoFormat(const std::shared_ptr<IBaseFilter>& filter, int& width, int& height, double& fps)
{
    TPinList pins(filter);
    const int out = pins.FirstOutput();
    if (out < 0)
        return false;
    std::shared_ptr<IAMStreamConfig> cfg;
    TMediaType mt;
    if (Failed(pins.Items(out)->QueryStreamConfig(cfg)) || !cfg || Failed(cfg->GetFormat(mt)))
        return false;
    TBitmapInfoHeader bmi;
    int64_t avg = 0;
    if (!ReadVideoFormat(mt, bmi, avg) || bmi.biWidth <= 0 || bmi.biHeight == 0)
        return false;
    width = bmi.biWidth;
    height = std::abs(bmi.biHeight);
    fps = avg > 0 ? 1e7 / double(avg) : 30.0;
    return true;
}

} // namespace

IFFCaptureDevices* FFCaptureDevices()
{
    static TFFPlatformDevices platform;
    IFFCaptureDevices* d = GDevices.load();
    return d ? d : &platform;
}

void SetFFCaptureDevices(IFFCaptureDevices* devices) { GDevices.store(devices); }

TScopedFFCaptureDevices::TScopedFFCaptureDevices(IFFCaptureDevices& d) : FPrevious(GDevices.exchange(&d)) {}
TScopedFFCaptureDevices::~TScopedFFCaptureDevices() { GDevices.store(FPrevious); }

std::string TFFPlatformDevices::CameraGraph(int width, int height, const std::string& rate)
{
    return "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" + rate;
}

std::string TFFPlatformDevices::MicrophoneGraph(int sampleRate, int channels, int frequency)
{
    // 20 ms blocks, as a sound card delivers them.
    std::string g = "sine=frequency=" + std::to_string(frequency) + ":sample_rate=" + std::to_string(sampleRate) +
                    ":samples_per_frame=" + std::to_string(std::max(1, sampleRate / 50));
    if (channels >= 2)
        g += ",pan=stereo|c0=c0|c1=c0";
    return g;
}

void TFFPlatformDevices::List(TFFDeviceKind kind, std::vector<std::string>& names)
{
    for (auto& n : EnumDeviceNames(CategoryOf(kind)))
        names.push_back(std::move(n));
}

bool TFFPlatformDevices::Resolve(TFFDeviceKind kind, const std::string& name,
                                 const std::map<std::string, std::string>& request, TFFDeviceInput& input,
                                 std::string& error)
{
    const char* what = kind == TFFDeviceKind::Video ? "video" : "audio";
    input = {};
    std::string path;
    std::shared_ptr<IBaseFilter> filter;
    if (!FindDevice(kind, name, path, filter)) {
        error = std::string("Could not find ") + what + " device with name [" + name + "]";
        return false;
    }
    int w = 0, h = 0;
    if (auto it = request.find("video_size"); it != request.end() && !ParseFFSize(it->second, w, h)) {
        error = "Invalid video_size \"" + it->second + "\"";
        return false;
    }
    std::string rate;
    if (auto it = request.find("framerate"); it != request.end()) {
        int n, d;
        if (!ParseFFRate(it->second, n, d)) {
            error = "Invalid framerate \"" + it->second + "\"";
            return false;
        }
        rate = std::to_string(n) + "/" + std::to_string(d);
    }

    if (path.rfind("sim:", 0) == 0) {
        auto sim = std::dynamic_pointer_cast<TSimCaptureBackend>(CaptureBackendPtr());
        std::shared_ptr<TSimDevice> dev = sim ? sim->Device(name) : nullptr;
        if (!dev || dev->Spec().AlwaysFail || dev->Spec().RunFails || !dev->Present()) {
            error = std::string("Could not open ") + what + " device [" + name + "]";
            return false;
        }
        input.Format = "lavfi";
        input.Paced = true;
        if (kind == TFFDeviceKind::Audio) {
            input.Url = MicrophoneGraph(int(dev->Spec().AudioRate), dev->Spec().AudioChannels, 440);
            return true;
        }
        double fps = 30;
        int cw = 640, ch = 480;
        if (filter)
            CurrentVideoFormat(filter, cw, ch, fps);
        if (w == 0) {
            w = cw;
            h = ch;
        }
        if (rate.empty())
            rate = std::to_string(std::max(1L, std::lround(fps)));
        input.Url = CameraGraph(w, h, rate);
        return true;
    }

    if (kind == TFFDeviceKind::Video && path.rfind("/dev/video", 0) == 0) {
        input.Format = "v4l2";
        input.Url = path;
        if (w > 0)
            input.Options["video_size"] = std::to_string(w) + "x" + std::to_string(h);
        if (!rate.empty())
            input.Options["framerate"] = rate;
        return true;
    }
    error = std::string("The ") + what + " device [" + name + "] cannot be captured here";
    return false;
}

} // namespace orvel
