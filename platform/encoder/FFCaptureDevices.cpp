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

bool TFFPlatformDevices::Resolve(TFFDeviceKind kind, const std::string& name,
                                 const std::map<std::string, std::string>& request, TFFDeviceInput& input,
                                 std::string& error)
{
    const char* what = kind == TFFDeviceKind::Video ? "video" : "audio";
    input = {};
    std::string path;
    std::vector<TCaptureFormat> formats;
    if (!FindDevice(kind, name, path, formats)) {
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
        if (!dev || dev->Spec().AlwaysFail || dev->Spec().StartFails || !dev->Present()) {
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
        FirstVideoFormat(formats, cw, ch, fps);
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
            const std::string pixel = ChooseV4l2InputFormat(formats, w, h, double(n) / d);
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
