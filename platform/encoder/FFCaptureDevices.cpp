#include "platform/encoder/FFCaptureDevices.h"

#include "platform/capture/Capture.h"
#include "platform/capture/MergedCapture.h"
#include "platform/capture/SimCapture.h"
#include "platform/encoder/FFOptions.h"

#include <algorithm>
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
// by its path, its filter (when it binds) only tells its formats.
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
            if (Failed(m->BindToFilter(filter)))
                filter.reset();
            if (!virtualDevice || filter)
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

double RateOf(const TMediaType& mt)
{
    TBitmapInfoHeader bmi;
    int64_t avg = 0;
    return ReadVideoFormat(mt, bmi, avg) && avg > 0 ? 1e7 / double(avg) : 0.0;
}

// The device's formats (empty when it has no stream configuration).
std::vector<TMediaType> FilterFormats(const std::shared_ptr<IBaseFilter>& filter)
{
    std::vector<TMediaType> out;
    if (!filter)
        return out;
    TPinList pins(filter);
    const int pin = pins.FirstOutput();
    if (pin >= 0) {
        TEnumMediaType types(pins.Items(pin));
        for (int i = 0; i < types.Count(); ++i)
            out.push_back(types.Items(i));
    }
    return out;
}

} // namespace

std::string V4l2InputFormatName(const TGuid& subType)
{
    if (subType == MEDIASUBTYPE_YUY2)
        return "yuyv422";
    if (subType == MEDIASUBTYPE_MJPG)
        return "mjpeg";
    if (subType == MEDIASUBTYPE_NV12)
        return "nv12";
    if (subType == MEDIASUBTYPE_I420)
        return "yuv420p";
    if (subType == MEDIASUBTYPE_UYVY)
        return "uyvy422";
    if (subType == MEDIASUBTYPE_RGB24)
        return "bgr24";
    return {};
}

std::string ChooseV4l2InputFormat(const std::vector<TMediaType>& formats, int width, int height, double fps)
{
    // Per pixel format: the best rate it offers at this size.
    struct TCandidate {
        std::string Name;
        double Rate = 0;
        bool Raw = false;
    };
    std::vector<TCandidate> candidates;
    for (const TMediaType& mt : formats) {
        TBitmapInfoHeader bmi;
        int64_t avg = 0;
        if (!ReadVideoFormat(mt, bmi, avg) || bmi.biWidth != width || std::abs(bmi.biHeight) != height)
            continue;
        const std::string name = V4l2InputFormatName(mt.SubType);
        if (name.empty())
            continue;
        auto it = std::find_if(candidates.begin(), candidates.end(), [&](const TCandidate& c) { return c.Name == name; });
        if (it == candidates.end())
            it = candidates.insert(candidates.end(), {name, 0.0, name != "mjpeg"});
        it->Rate = std::max(it->Rate, RateOf(mt));
    }
    if (candidates.empty())
        return {};
    // Reaching the rate: a raw format first (nothing to decode), then MJPEG. Reaching it
    // with none: the fastest, raw on a tie (also when the device names no rates).
    const double need = fps * 0.99;
    for (bool raw : {true, false})
        for (const auto& c : candidates)
            if (c.Raw == raw && fps > 0 && c.Rate >= need)
                return c.Name;
    const TCandidate* best = &candidates.front();
    for (const auto& c : candidates)
        if (c.Rate > best->Rate || (c.Rate == best->Rate && c.Raw && !best->Raw))
            best = &c;
    return best->Name;
}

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
        auto sim = FindSimulatedBackend(CaptureBackendPtr());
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
        if (w > 0) {
            input.Options["video_size"] = std::to_string(w) + "x" + std::to_string(h);
            // Without a pixel format the input takes the driver's first (raw) one, which
            // most USB cameras deliver at large sizes only at a few frames per second.
            int n = 30, d = 1;
            if (!rate.empty())
                ParseFFRate(rate, n, d);
            const std::string pixel = ChooseV4l2InputFormat(FilterFormats(filter), w, h, double(n) / d);
            if (!pixel.empty())
                input.Options["input_format"] = pixel;
        }
        if (!rate.empty())
            input.Options["framerate"] = rate;
        return true;
    }
    if (kind == TFFDeviceKind::Audio && (path.rfind("pulse:", 0) == 0 || path.rfind("alsa:", 0) == 0)) {
        const bool pulse = path[0] == 'p';
        input.Format = pulse ? "pulse" : "alsa";
        input.Url = path.substr(pulse ? 6 : 5);
        input.Options["sample_rate"] = "48000";
        input.Options["channels"] = "2";
        if (pulse) {
            // Blocks of the size asked for ("audio_buffer_size" in ms; else 20 ms), not the
            // server's default of seconds.
            int ms = 20;
            if (auto it = request.find("audio_buffer_size"); it != request.end()) {
                int n = 0, d = 1;
                if (ParseFFRate(it->second, n, d) && d == 1 && n <= 1000)
                    ms = n;
            }
            input.Options["fragment_size"] = std::to_string(48000 * 2 * 2 * ms / 1000);
        }
        return true;
    }
    error = std::string("The ") + what + " device [" + name + "] cannot be captured here";
    return false;
}

} // namespace orvel
