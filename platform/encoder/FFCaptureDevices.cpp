#include "platform/encoder/FFCaptureDevices.h"

#include "platform/encoder/FFOptions.h"

#include <atomic>

namespace orvel {

namespace {
std::atomic<IFFCaptureDevices*> GDevices{nullptr};
}

IFFCaptureDevices* FFCaptureDevices() { return GDevices.load(); }
void SetFFCaptureDevices(IFFCaptureDevices* devices) { GDevices.store(devices); }

TScopedFFCaptureDevices::TScopedFFCaptureDevices(IFFCaptureDevices& d) : FPrevious(GDevices.exchange(&d)) {}
TScopedFFCaptureDevices::~TScopedFFCaptureDevices() { GDevices.store(FPrevious); }

void TFFVirtualDevices::List(TFFDeviceKind kind, std::vector<std::string>& names)
{
    if (kind == TFFDeviceKind::Video)
        for (const auto& c : Cameras)
            names.push_back(c.Name);
    else
        for (const auto& m : Microphones)
            names.push_back(m.Name);
}

std::string TFFVirtualDevices::CameraGraph(int width, int height, const std::string& rate)
{
    return "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" + rate;
}

std::string TFFVirtualDevices::MicrophoneGraph(int sampleRate, int channels, int frequency)
{
    std::string g = "sine=frequency=" + std::to_string(frequency) + ":sample_rate=" + std::to_string(sampleRate) +
                    ":samples_per_frame=" + std::to_string(sampleRate / 50);
    if (channels == 2)
        g += ",pan=stereo|c0=c0|c1=c0";
    return g;
}

bool TFFVirtualDevices::Resolve(TFFDeviceKind kind, const std::string& name,
                                const std::map<std::string, std::string>& request, TFFDeviceInput& input,
                                std::string& error)
{
    input = {};
    input.Format = "lavfi";
    input.Paced = true;
    if (kind == TFFDeviceKind::Video) {
        for (const auto& c : Cameras) {
            if (c.Name != name)
                continue;
            int w = c.Width, h = c.Height;
            if (auto it = request.find("video_size"); it != request.end() && !ParseFFSize(it->second, w, h)) {
                error = "invalid video_size \"" + it->second + "\"";
                return false;
            }
            std::string rate = std::to_string(c.FrameRate);
            if (auto it = request.find("framerate"); it != request.end()) {
                int n, d;
                if (!ParseFFRate(it->second, n, d)) {
                    error = "invalid framerate \"" + it->second + "\"";
                    return false;
                }
                rate = std::to_string(n) + "/" + std::to_string(d);
            }
            input.Url = CameraGraph(w, h, rate);
            return true;
        }
        error = "Could not find video device with name [" + name + "]";
        return false;
    }
    for (const auto& m : Microphones) {
        if (m.Name != name)
            continue;
        input.Url = MicrophoneGraph(m.SampleRate, m.Channels, m.Frequency);
        return true;
    }
    error = "Could not find audio device with name [" + name + "]";
    return false;
}

} // namespace orvel
