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

TCaptureKind KindOf(TFFDeviceKind kind) { return kind == TFFDeviceKind::Video ? TCaptureKind::Video : TCaptureKind::Audio; }

// The first device of that name that opens, with its path and formats. A virtual device
// must open (its faults say whether it can be); a system device is captured by its path,
// its formats (when it opens) only help to choose the input's pixel format.
bool FindDevice(TFFDeviceKind kind, const std::string& name, std::string& path, std::vector<TCaptureFormat>& formats)
{
    std::shared_ptr<ICaptureBackend> backend = CaptureBackendPtr();
    std::vector<TCaptureDeviceInfo> devices;
    if (backend->ListDevices(KindOf(kind), devices))
        return false;
    for (const auto& d : devices) {
        if (d.Name != name)
            continue;
        path = d.Path;
        TCaptureError error;
        std::shared_ptr<ICaptureDevice> device = backend->OpenDevice(d, error);
        formats = device ? device->Formats() : std::vector<TCaptureFormat>{};
        if (path.rfind("sim:", 0) != 0 || device)
            return true;
    }
    return false;
}

// The size and rate a device delivers when the command line asks for none: its first
// format.
bool FirstVideoFormat(const std::vector<TCaptureFormat>& formats, int& width, int& height, double& fps)
{
    if (formats.empty() || formats.front().Width <= 0 || formats.front().Height <= 0)
        return false;
    width = formats.front().Width;
    height = formats.front().Height;
    fps = formats.front().FrameRate();
    return true;
}

} // namespace

std::string V4l2InputFormatName(uint32_t pixelFormat)
{
    if (pixelFormat == PixelYUY2)
        return "yuyv422";
    if (pixelFormat == PixelMJPG)
        return "mjpeg";
    if (pixelFormat == PixelNV12)
        return "nv12";
    if (pixelFormat == PixelI420)
        return "yuv420p";
    if (pixelFormat == PixelUYVY)
        return "uyvy422";
    if (pixelFormat == PixelRGB24)
        return "bgr24";
    return {};
}

std::string ChooseV4l2InputFormat(const std::vector<TCaptureFormat>& formats, int width, int height, double fps)
{
    // Per pixel format: the best rate it offers at this size.
    struct TCandidate {
        std::string Name;
        double Rate = 0;
        bool Raw = false;
    };
    std::vector<TCandidate> candidates;
    for (const TCaptureFormat& f : formats) {
        if (f.Width != width || f.Height != height)
            continue;
        const std::string name = V4l2InputFormatName(f.PixelFormat);
        if (name.empty())
            continue;
        auto it = std::find_if(candidates.begin(), candidates.end(), [&](const TCandidate& c) { return c.Name == name; });
        if (it == candidates.end())
            it = candidates.insert(candidates.end(), {name, 0.0, name != "mjpeg"});
        const double rate = f.IntervalNum > 0 && f.IntervalDen > 0 ? f.FrameRate() : 0.0;
        it->Rate = std::max(it->Rate, rate);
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
    for (auto& n : EnumDeviceNames(KindOf(kind)))
        names.push_back(std::move(n));
}

namespace {

// A device asked for on the command line, found, with the size and rate asked for.
struct TDeviceRequest {
    TFFDeviceKind Kind = TFFDeviceKind::Video;
    std::string Name;
    const char* What = "video"; // or "audio", for the error texts
    std::string Path;
    std::vector<TCaptureFormat> Formats;
    int Width = 0, Height = 0; // 0 when no size is asked for
    std::string Rate;          // "num/den", empty when no rate is asked for
};

bool ReadSizeAndRate(const std::map<std::string, std::string>& options, TDeviceRequest& r, std::string& error)
{
    if (auto it = options.find("video_size"); it != options.end() && !ParseFFSize(it->second, r.Width, r.Height)) {
        error = "Invalid video_size \"" + it->second + "\"";
        return false;
    }
    if (auto it = options.find("framerate"); it != options.end()) {
        int n, d;
        if (!ParseFFRate(it->second, n, d)) {
            error = "Invalid framerate \"" + it->second + "\"";
            return false;
        }
        r.Rate = std::to_string(n) + "/" + std::to_string(d);
    }
    return true;
}

// A virtual device becomes a lavfi graph of its size and rate (a tone for a microphone).
bool ResolveSimulated(TDeviceRequest& r, TFFDeviceInput& input, std::string& error)
{
    auto sim = FindSimulatedBackend(CaptureBackendPtr());
    std::shared_ptr<TSimDevice> dev = sim ? sim->Device(r.Name) : nullptr;
    if (!dev || dev->Spec().AlwaysFail || dev->Spec().StartFails || !dev->Present()) {
        error = std::string("Could not open ") + r.What + " device [" + r.Name + "]";
        return false;
    }
    input.Format = "lavfi";
    input.Paced = true;
    if (r.Kind == TFFDeviceKind::Audio) {
        input.Url = TFFPlatformDevices::MicrophoneGraph(int(dev->Spec().AudioRate), dev->Spec().AudioChannels, 440);
        return true;
    }
    double fps = 30;
    int cw = 640, ch = 480;
    FirstVideoFormat(r.Formats, cw, ch, fps);
    if (r.Width == 0) {
        r.Width = cw;
        r.Height = ch;
    }
    if (r.Rate.empty())
        r.Rate = std::to_string(std::max(1L, std::lround(fps)));
    input.Url = TFFPlatformDevices::CameraGraph(r.Width, r.Height, r.Rate);
    return true;
}

void ResolveV4l2Camera(const TDeviceRequest& r, TFFDeviceInput& input)
{
    input.Format = "v4l2";
    input.Url = r.Path;
    if (r.Width > 0) {
        input.Options["video_size"] = std::to_string(r.Width) + "x" + std::to_string(r.Height);
        // Without a pixel format the input takes the driver's first (raw) one, which
        // most USB cameras deliver at large sizes only at a few frames per second.
        int n = 30, d = 1;
        if (!r.Rate.empty())
            ParseFFRate(r.Rate, n, d);
        const std::string pixel = ChooseV4l2InputFormat(r.Formats, r.Width, r.Height, double(n) / d);
        if (!pixel.empty())
            input.Options["input_format"] = pixel;
    }
    if (!r.Rate.empty())
        input.Options["framerate"] = r.Rate;
}

void ResolveSoundSource(const TDeviceRequest& r, const std::map<std::string, std::string>& options,
                        TFFDeviceInput& input)
{
    const bool pulse = r.Path[0] == 'p';
    input.Format = pulse ? "pulse" : "alsa";
    input.Url = r.Path.substr(pulse ? 6 : 5);
    input.Options["sample_rate"] = "48000";
    input.Options["channels"] = "2";
    if (pulse) {
        // Blocks of the size asked for ("audio_buffer_size" in ms; else 20 ms), not the
        // server's default of seconds.
        int ms = 20;
        if (auto it = options.find("audio_buffer_size"); it != options.end()) {
            int n = 0, d = 1;
            if (ParseFFRate(it->second, n, d) && d == 1 && n <= 1000)
                ms = n;
        }
        input.Options["fragment_size"] = std::to_string(48000 * 2 * 2 * ms / 1000);
    }
}

} // namespace

bool TFFPlatformDevices::Resolve(TFFDeviceKind kind, const std::string& name,
                                 const std::map<std::string, std::string>& request, TFFDeviceInput& input,
                                 std::string& error)
{
    TDeviceRequest r;
    r.Kind = kind;
    r.Name = name;
    r.What = kind == TFFDeviceKind::Video ? "video" : "audio";
    input = {};
    if (!FindDevice(kind, name, r.Path, r.Formats)) {
        error = std::string("Could not find ") + r.What + " device with name [" + name + "]";
        return false;
    }
    if (!ReadSizeAndRate(request, r, error))
        return false;

    if (r.Path.rfind("sim:", 0) == 0)
        return ResolveSimulated(r, input, error);
    if (kind == TFFDeviceKind::Video && r.Path.rfind("/dev/video", 0) == 0) {
        ResolveV4l2Camera(r, input);
        return true;
    }
    if (kind == TFFDeviceKind::Audio && (r.Path.rfind("pulse:", 0) == 0 || r.Path.rfind("alsa:", 0) == 0)) {
        ResolveSoundSource(r, request, input);
        return true;
    }
    error = std::string("The ") + r.What + " device [" + name + "] cannot be captured here";
    return false;
}

} // namespace orvel
