/*
 * Turns a chosen capture device into a plan source, and a plan source into the format name,
 * address and options for an FFmpeg input. The two steps meet only in the source structs: the
 * first settles size, rate, pixel format and block length, the second just spells them out as
 * option text. Simulated devices branch off early into filter graphs, whose text already carries
 * the size and rate. The code keeps no state of its own; the capture backend is asked again on
 * each call, so a device may vanish between listing and opening.
 */
#include "platform/encoder/FFCaptureDevices.h"

#include "platform/base/AsciiText.h"
#include "platform/capture/MergedCapture.h"
#include "platform/capture/SimCapture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvel {

namespace {

// A whole rate prints without its denominator: 30/1 gives "30", while 30000/1001 stays a fraction
// so that nothing is rounded away.
std::string RateText(TFFRate rate)
{
    return rate.Den == 1 ? std::to_string(rate.Num) : std::to_string(rate.Num) + "/" + std::to_string(rate.Den);
}

std::string SizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// Opens the device just to read its formats. Unless the caller takes a share through opened, this
// function's hold on it ends on return, before FFmpeg opens the same device. A failed open yields
// an empty list and the error is dropped, so callers must cope with no formats.
std::vector<TCaptureFormat> FormatsOf(const TCaptureDeviceInfo& device, std::shared_ptr<ICaptureDevice>* opened)
{
    TCaptureError error;
    std::shared_ptr<ICaptureDevice> d = CaptureBackendPtr()->OpenDevice(device, error);
    if (opened)
        *opened = d;
    return d ? d->Formats() : std::vector<TCaptureFormat>{};
}

// The size and rate a device delivers when the push asks for none: its first format.
void FirstVideoFormat(const std::vector<TCaptureFormat>& formats, int& width, int& height, TFFRate& rate)
{
    // Leaves the outputs untouched, so the defaults the caller put there stay in force.
    if (formats.empty() || formats.front().Width <= 0 || formats.front().Height <= 0)
        return;
    width = formats.front().Width;
    height = formats.front().Height;
    // Rounded to a whole rate of at least 1: 29.97 becomes 30/1, and 0.2 becomes 1/1 rather than a
    // zero rate.
    rate = {std::max(1, static_cast<int>(std::lround(formats.front().FrameRate()))), 1};
}

bool IsSimulated(const TCaptureDeviceInfo& d) { return d.Path.rfind("sim:", 0) == 0; }

// A virtual device opens only when its faults let it.
bool SimulatedUsable(const TCaptureDeviceInfo& d)
{
    auto sim = FindSimulatedBackend(CaptureBackendPtr());
    std::shared_ptr<TSimDevice> dev = sim ? sim->DeviceAt(d.Path) : nullptr;
    return dev && !dev->Spec().AlwaysFail && !dev->Spec().StartFails && dev->Present();
}

} // namespace

std::vector<TCaptureDeviceInfo> ListPushDevices(TCaptureKind kind)
{
    std::vector<TCaptureDeviceInfo> devices;
    // A result that tests true means the query failed; whatever it had already listed is dropped,
    // so callers see no devices instead of a partial list.
    if (CaptureBackendPtr()->ListDevices(kind, devices))
        devices.clear();
    return devices;
}

bool FindPushDevice(TCaptureKind kind, const std::string& path, const std::string& name, TCaptureDeviceInfo& device)
{
    const std::vector<TCaptureDeviceInfo> devices = ListPushDevices(kind);
    // The whole list is searched by path before any name is compared. In a single pass, an earlier
    // device with the same name would win over the exact one.
    for (const auto& d : devices)
        if (!path.empty() && d.Path == path) {
            device = d;
            return true;
        }
    for (const auto& d : devices)
        if (d.Name == name || (!name.empty() && EqualsNoCaseAscii(d.Name, name))) {
            device = d;
            return true;
        }
    return false;
}

uint32_t ChooseV4l2PixelFormat(const std::vector<TCaptureFormat>& formats, int width, int height, double fps)
{
    // Per pixel format: the best rate it offers at this size.
    struct TCandidate {
        uint32_t FourCC = 0;
        double Rate = 0;
        bool Raw = false;
    };
    std::vector<TCandidate> candidates;
    for (const TCaptureFormat& f : formats) {
        // Formats without a v4l2 input name are left out here, because FFInputOf passes the choice
        // on by that same name.
        if (f.Width != width || f.Height != height || V4l2InputFormatName(f.PixelFormat).empty())
            continue;
        auto it = std::find_if(candidates.begin(), candidates.end(),
                               [&](const TCandidate& c) { return c.FourCC == f.PixelFormat; });
        // The iterator is taken anew from insert, since growing the vector invalidates the old
        // one.
        if (it == candidates.end())
            it = candidates.insert(candidates.end(), {f.PixelFormat, 0.0, f.PixelFormat != PixelMJPG});
        // A format without a usable interval counts as rate 0: it can't meet a wanted rate, but
        // stays in the list for the fallback below.
        const double rate = f.IntervalNum > 0 && f.IntervalDen > 0 ? f.FrameRate() : 0.0;
        it->Rate = std::max(it->Rate, rate);
    }
    if (candidates.empty())
        return 0;
    // Reaching the rate: a raw format first (nothing to decode), then MJPEG. Reaching it
    // with none: the fastest, raw on a tie (also when the device names no rates).
    const double need = fps * 0.99;
    // The one percent of slack lets 29.97 pass for 30 (need is 29.7). With raw at 10 and MJPEG at
    // 30, the raw round finds nothing and the second returns MJPEG. An fps of 0 skips both rounds.
    for (bool raw : {true, false})
        for (const auto& c : candidates)
            if (c.Raw == raw && fps > 0 && c.Rate >= need)
                return c.FourCC;
    const TCandidate* best = &candidates.front();
    for (const auto& c : candidates)
        if (c.Rate > best->Rate || (c.Rate == best->Rate && c.Raw && !best->Raw))
            best = &c;
    return best->FourCC;
}

std::string TestPictureGraph(int width, int height, TFFRate rate, const std::string& pattern)
{
    // Only these three names give a plain colour; any other pattern, the default included, gets
    // the moving picture.
    if (pattern == "red" || pattern == "green" || pattern == "blue")
        return "color=c=" + pattern + ":size=" + SizeText(width, height) + ":rate=" + RateText(rate);
    return "testsrc2=size=" + SizeText(width, height) + ":rate=" + RateText(rate);
}

std::string TestToneGraph(int sampleRate, int channels, int frequency)
{
    // 20 ms blocks, as a sound card delivers them.
    std::string g = "sine=frequency=" + std::to_string(frequency) + ":sample_rate=" + std::to_string(sampleRate) +
                    ":samples_per_frame=" + std::to_string(std::max(1, sampleRate / 50));
    // The sine source is mono, so its one channel is copied to both sides. More than two channels
    // asked for still gives stereo.
    if (channels >= 2)
        g += ",pan=stereo|c0=c0|c1=c0";
    return g;
}

bool CameraSource(const TCaptureDeviceInfo& camera, int width, int height, TFFRate rate, TPushVideoSource& source,
                  std::string& error)
{
    // Clears what an earlier use left in source. The name and path are filled in even when the
    // call then fails.
    source = {};
    source.DeviceName = camera.Name;
    source.DevicePath = camera.Path;
    if (IsSimulated(camera)) {
        if (!SimulatedUsable(camera)) {
            error = "Could not open video device [" + camera.Name + "]";
            return false;
        }
        int w = 640, h = 480;
        TFFRate r{30, 1};
        FirstVideoFormat(FormatsOf(camera, nullptr), w, h, r);
        // Width alone decides, so size is overridden as a pair; the rate is overridden separately
        // below.
        if (width > 0) {
            w = width;
            h = height;
        }
        if (rate.Known())
            r = rate;
        source.Kind = TVideoSourceKind::TestPicture;
        auto sim = FindSimulatedBackend(CaptureBackendPtr());
        // Looked up again after the check above, so it may be null by now; the graph then falls
        // back to the moving picture.
        std::shared_ptr<TSimDevice> dev = sim ? sim->DeviceAt(camera.Path) : nullptr;
        source.Url = TestPictureGraph(w, h, r, dev ? dev->Spec().Pattern : std::string());
        source.Width = w;
        source.Height = h;
        source.Rate = r;
        source.Paced = true;
        return true;
    }
    if (camera.Path.rfind("/dev/video", 0) != 0) {
        error = "The video device [" + camera.Name + "] cannot be captured here";
        return false;
    }
    source.Kind = TVideoSourceKind::Camera;
    source.Url = camera.Path;
    source.Width = width;
    source.Height = height;
    source.Rate = rate;
    // Without a pixel format the input takes the driver's first (raw) one, which most USB
    // cameras deliver at large sizes only at a few frames per second.
    if (width > 0)
        source.PixelFormat =
            ChooseV4l2PixelFormat(FormatsOf(camera, nullptr), width, height, rate.Known() ? rate.Value() : 30.0);
    return true;
}

bool MicrophoneSource(const TCaptureDeviceInfo& microphone, int bufferMs, TPushAudioSource& source,
                      std::string& error)
{
    source = {};
    source.DeviceName = microphone.Name;
    source.DevicePath = microphone.Path;
    const std::string& path = microphone.Path;
    if (IsSimulated(microphone)) {
        auto sim = FindSimulatedBackend(CaptureBackendPtr());
        std::shared_ptr<TSimDevice> dev = sim ? sim->DeviceAt(path) : nullptr;
        if (!dev || !SimulatedUsable(microphone)) {
            error = "Could not open audio device [" + microphone.Name + "]";
            return false;
        }
        source.Kind = TAudioSourceKind::TestTone;
        source.Url = TestToneGraph(int(dev->Spec().AudioRate), dev->Spec().AudioChannels, 440);
        source.Paced = true;
        return true;
    }
    const bool pulse = path.rfind("pulse:", 0) == 0;
    if (!pulse && path.rfind("alsa:", 0) != 0) {
        error = "The audio device [" + microphone.Name + "] cannot be captured here";
        return false;
    }
    source.Kind = pulse ? TAudioSourceKind::Pulse : TAudioSourceKind::Alsa;
    // Cuts off the prefix, 6 characters for "pulse:" and 5 for "alsa:", so "alsa:hw:0" becomes
    // "hw:0".
    source.Url = path.substr(pulse ? 6 : 5);
    source.SampleRate = 48000;
    source.Channels = 2;
    // Blocks of the size asked for, not the server's default of seconds.
    if (pulse)
        source.BufferMs = bufferMs > 0 && bufferMs <= 1000 ? bufferMs : 20;
    return true;
}

TFFDeviceInput FFInputOf(const TPushVideoSource& s)
{
    TFFDeviceInput in;
    in.Url = s.Url;
    switch (s.Kind) {
    case TVideoSourceKind::X11Screen:
    case TVideoSourceKind::WaylandScreen:
        in.Format = "x11grab";
        // A window takes precedence over the screen region. The region's offset is appended to the
        // display address, as in "+100,200", and only together with a size.
        if (s.Window != 0) {
            char id[16];
            std::snprintf(id, sizeof id, "0x%x", unsigned(s.Window));
            in.Options["window_id"] = id;
        } else if (s.Width > 0 && s.Height > 0) {
            in.Url += "+" + std::to_string(s.X) + "," + std::to_string(s.Y);
            in.Options["video_size"] = SizeText(s.Width, s.Height);
        }
        if (!s.DrawMouse)
            in.Options["draw_mouse"] = "0";
        break;
    case TVideoSourceKind::Camera:
        in.Format = "v4l2";
        if (s.Width > 0 && s.Height > 0)
            in.Options["video_size"] = SizeText(s.Width, s.Height);
        if (const std::string name = V4l2InputFormatName(s.PixelFormat); !name.empty())
            in.Options["input_format"] = name;
        break;
    case TVideoSourceKind::TestPicture:
        in.Format = "lavfi";
        in.Paced = s.Paced;
        break;
    }
    // A test picture is left out because its rate is already part of the graph.
    if (s.Rate.Known() && s.Kind != TVideoSourceKind::TestPicture)
        in.Options["framerate"] = RateText(s.Rate);
    return in;
}

TFFDeviceInput FFInputOf(const TPushAudioSource& s)
{
    TFFDeviceInput in;
    in.Url = s.Url;
    switch (s.Kind) {
    case TAudioSourceKind::Pulse:
        in.Format = "pulse";
        break;
    case TAudioSourceKind::Alsa:
        in.Format = "alsa";
        break;
    // Returns before the options below, as the graph text already fixes sample rate and channels.
    case TAudioSourceKind::TestTone:
        in.Format = "lavfi";
        in.Paced = s.Paced;
        return in;
    }
    if (s.SampleRate > 0)
        in.Options["sample_rate"] = std::to_string(s.SampleRate);
    if (s.Channels > 0)
        in.Options["channels"] = std::to_string(s.Channels);
    if (s.Kind == TAudioSourceKind::Pulse) {
        const int ms = s.BufferMs > 0 ? s.BufferMs : 20;
        const int rate = s.SampleRate > 0 ? s.SampleRate : 48000, channels = s.Channels > 0 ? s.Channels : 2;
        // Bytes per block, at 2 bytes a sample: 48000 * 2 * 2 * 20 / 1000 = 3840 for 20 ms.
        // Dividing last avoids losing a fraction early.
        in.Options["fragment_size"] = std::to_string(rate * channels * 2 * ms / 1000);
    }
    return in;
}

} // namespace orvel
