#include "core/push/PushJob.h"

#include "platform/base/AsciiText.h"
#include "platform/base/DebugOut.h"
#include "platform/base/DesktopSession.h"
#include "platform/encoder/FFCaptureDevices.h"
#include "platform/encoder/FFEncoder.h"

#include <algorithm>
#include <cstdlib>

namespace orvel {

// ---------------------------------------------------------------------------------------
// The encoder component as the push sees it

void TFFPushEncoder::DisableFPUExceptions() { TFFEncoder::DisableFPUExceptions(); }
bool TFFPushEncoder::AVLibLoaded() { return TFFEncoder::AVLibLoaded(); }
bool TFFPushEncoder::LoadAVLib(const std::string& APath) { return TFFEncoder::LoadAVLib(APath); }
std::vector<TCaptureDeviceInfo> TFFPushEncoder::ListCaptureDevices(TCaptureKind kind) { return ListPushDevices(kind); }
void TFFPushEncoder::ClearTasks() { FEncoder.ClearTasks(); }
int TFFPushEncoder::AddTask(const TPushPlan& plan) { return FEncoder.AddTask(plan); }
void TFFPushEncoder::Start(int ATaskCount) { FEncoder.Start(ATaskCount); }
void TFFPushEncoder::Stop(bool AWaitForStop) { FEncoder.Stop(AWaitForStop); }
std::string TFFPushEncoder::LastError() { return FEncoder.LastError(); }
std::string TFFPushEncoder::VideoEncoderInUse() { return FEncoder.LastVideoEncoder(); }
void TFFPushEncoder::SetGpuVendor(const std::string& vendor) { FEncoder.Settings.GpuVendor = vendor; }

const TCaptureDeviceInfo* TDeviceList::SelectedDevice() const
{
    return ItemIndex >= 0 && ItemIndex < static_cast<int>(Items.size()) ? &Items[static_cast<size_t>(ItemIndex)]
                                                                         : nullptr;
}

std::string TDeviceList::Selected() const
{
    const TCaptureDeviceInfo* d = SelectedDevice();
    return d ? d->Name : std::string();
}

std::string TDeviceList::Label(size_t i) const
{
    const TCaptureDeviceInfo& d = Items.at(i);
    const auto same = std::count_if(Items.begin(), Items.end(), [&](const TCaptureDeviceInfo& o) { return o.Name == d.Name; });
    return same > 1 ? d.Name + " (" + d.Path + ")" : d.Name;
}

TPushKind PushKindOf(const std::string& pushType) { return pushType == "1" ? TPushKind::Camera : TPushKind::Screen; }

// ---------------------------------------------------------------------------------------
// Graphics controllers

std::string GpuVendorOf(const std::vector<TDisplayController>& controllers)
{
    // List order decides between controllers: the first available one with a known vendor wins,
    // and those with unknown names are passed over.
    for (const auto& c : controllers) {
        if (!c.Available)
            continue;
        std::string name = c.Name;
        for (char& ch : name)
            if (ch >= 'a' && ch <= 'z')
                ch = static_cast<char>(ch - 32);
        if (name.find("NVIDIA") != std::string::npos)
            return "NVIDIA";
        if (name.find("AMD") != std::string::npos)
            return "AMD";
        if (name.find("INTEL") != std::string::npos)
            return "INTEL";
        // Tested last because "ATI" also occurs inside "CORPORATION": "Intel Corporation" has to
        // be caught by the INTEL test before it gets here.
        if (name.find("ATI") != std::string::npos)
            return "AMD";
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// Capture size

int64_t CaptureSizeScore(const TCaptureSize& s, int W, int H)
{
    // Widened to 64 bits before multiplying. For a 1920x1080 target, 1280x720 scores 4 x 1152000 +
    // 0 = 4608000, while 1600x1200 scores 4 x 153600 + 576000 = 1190400 and wins despite its
    // different shape.
    const int64_t w = s.Width, h = s.Height;
    const int64_t area = w * h - int64_t(W) * H;
    const int64_t aspect = w * H - int64_t(W) * h;
    return 4 * (area < 0 ? -area : area) + (aspect < 0 ? -aspect : aspect);
}

bool ChooseBestCaptureSize(const std::vector<TCaptureSize>& candidates, int W, int H, TCaptureSize& best)
{
    // On false, `best` is left as the caller passed it.
    if (candidates.empty())
        return false;
    best = candidates.front();
    int64_t bestScore = CaptureSizeScore(best, W, H);
    for (size_t i = 1; i < candidates.size(); ++i) {
        const int64_t score = CaptureSizeScore(candidates[i], W, H);
        if (score < bestScore || (score == bestScore && candidates[i].Width > best.Width)) {
            best = candidates[i];
            bestScore = score;
        }
    }
    return true;
}

std::vector<TCaptureSize> CaptureSizeCandidates(const std::vector<TCaptureFormat>& formats)
{
    std::vector<TCaptureSize> out;
    for (const auto& f : formats) {
        TCaptureSize s{f.Width, f.Height};
        // Formats with a sample rate are sound, not pictures, and are skipped. A size offered in
        // several pixel formats or frame rates is kept at its first position only, which matters
        // because the order breaks full ties later.
        if (f.SampleRate == 0 && s.Width > 0 && s.Height > 0 && std::find(out.begin(), out.end(), s) == out.end())
            out.push_back(s);
    }
    return out;
}

std::optional<TCaptureSize> FindBestCaptureSize(const TCaptureDeviceInfo& camera, int targetWidth, int targetHeight)
{
    TCaptureError error;
    std::shared_ptr<ICaptureDevice> device = CaptureBackendPtr()->OpenDevice(camera, error);
    if (!device || device->Formats().empty())
        return std::nullopt;
    const std::vector<TCaptureFormat> caps = device->Formats();
    TCaptureSize best;
    if (!ChooseBestCaptureSize(CaptureSizeCandidates(caps), targetWidth, targetHeight, best))
        return std::nullopt;
    return best;
}

// ---------------------------------------------------------------------------------------
// The steps

TPushJob::TPushJob(IPushEncoder& encoder, IDisplayControllers& controllers, std::string appDir)
    : FEncoder(encoder), FControllers(controllers), FAppDir(std::move(appDir))
{
}

namespace {
void SelectSaved(TDeviceList& list, const TPushJob::TSavedDevice& saved)
{
    auto select = [&](auto&& matches) {
        for (size_t i = 0; i < list.Items.size(); ++i)
            if (matches(list.Items[i])) {
                list.ItemIndex = static_cast<int>(i);
                return true;
            }
        return false;
    };
    if (!saved.Path.empty() &&
        select([&](const TCaptureDeviceInfo& d) { return d.Path == saved.Path && d.Name == saved.Name; }))
        return;
    if (select([&](const TCaptureDeviceInfo& d) { return EqualsNoCaseAscii(d.Name, saved.Name); }))
        return;
    if (!list.Items.empty())
        list.ItemIndex = 0;
}

// With two or more cameras the last one is pushed, whatever is selected.
const TCaptureDeviceInfo* PushedCamera(const TDeviceList& cameras)
{
    return cameras.Items.size() >= 2 ? &cameras.Items.back() : cameras.SelectedDevice();
}

// rtsp:// or rtsps://, a host, nothing a shell or the muxer's option parser could take for
// something else (blanks, control characters).
bool IsPushAddress(const std::string& address)
{
    const bool scheme = StartsWithNoCaseAscii(address, "rtsp://") || StartsWithNoCaseAscii(address, "rtsps://");
    const size_t host = address.find("://") + 3;
    return scheme && host < address.size() && address[host] != '/' &&
           std::none_of(address.begin(), address.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

} // namespace

namespace {
// Low delay both ways: Opus sound, no buffering, RTSP over TCP.
void AddLowDelayOutput(TFFOutputPlan& out, const std::string& address)
{
    out.AudioCodec = "libopus";
    out.AudioOptions["b"] = "64k";
    out.FormatOptions["fflags"] = "nobuffer";
    out.Format = "rtsp";
    out.MuxerOptions["rtsp_transport"] = "tcp";
    out.Overwrite = true;
    out.Url = address;
}
} // namespace

TFFOutputPlan CameraPushOutput(const std::string& address)
{
    TFFOutputPlan out;
    out.VideoCodec = "libx264";
    out.PixelFormat = "yuv420p";
    out.FrameRate = {30, 1};
    out.VideoOptions = {{"profile", "high"}, {"preset", "ultrafast"}, {"tune", "zerolatency"},
                        {"crf", "30"},       {"bf", "0"},            {"g", "10"}};
    AddLowDelayOutput(out, address);
    out.FormatOptions["max_delay"] = "1";
    return out;
}

TFFOutputPlan ScreenPushOutput(const std::string& address, const std::string& h264Encoder)
{
    TFFOutputPlan out;
    if (h264Encoder != "h264_qsv") {
        out.VideoCodec = "libx264";
        out.PixelFormat = "yuv420p";
        out.VideoOptions = {{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"crf", "25"}, {"bf", "0"}, {"g", "10"}};
    } else {
        out.VideoCodec = "h264_qsv";
        out.PixelFormat = "nv12";
        out.VideoOptions = {{"preset", "veryfast"}, {"tune", "zerolatency"}, {"qp", "25"}, {"bf", "0"}, {"g", "10"}};
    }
    AddLowDelayOutput(out, address);
    return out;
}

TPushDevices TPushJob::InitDevicesAndEncoder(const TSavedDevice& savedCamera, const TSavedDevice& savedMicrophone)
{
    FEncoder.DisableFPUExceptions();
    TPushDevices devices;
    devices.Cameras.Items = FEncoder.ListCaptureDevices(TCaptureKind::Video);
    SelectSaved(devices.Cameras, savedCamera);
    devices.Microphones.Items = FEncoder.ListCaptureDevices(TCaptureKind::Audio);
    SelectSaved(devices.Microphones, savedMicrophone);
    const std::string vendor = GetGpuVendor();
    FH264Encoder = vendor == "INTEL" ? "h264_qsv" : "libx264";
    FEncoder.SetGpuVendor(vendor);
    return devices;
}

std::string TPushJob::GetGpuVendor()
{
    try {
        return GpuVendorOf(FControllers.List());
    } catch (const std::exception& e) {
        OutputDebug(std::string("Graphics controllers not read: ") + e.what());
        return {};
    }
}

bool TPushJob::Refuse(std::string why)
{
    OutputDebug("StartEncoder: " + why + "; the push does not start");
    FRefusal = std::move(why);
    return false;
}

bool TPushJob::AddMicrophone(const TPushRequest& r, int bufferMs, int threadQueueSize, TPushPlan& plan)
{
    if (!r.Microphone)
        return true;
    TPushAudioSource audio;
    std::string error;
    if (!MicrophoneSource(*r.Microphone, bufferMs, audio, error))
        return Refuse(error);
    audio.ThreadQueueSize = threadQueueSize;
    plan.Audio = std::move(audio);
    return true;
}

bool TPushJob::CameraPlan(const TPushRequest& r, TPushPlan& plan)
{
    const TCaptureDeviceInfo* camera = PushedCamera(r.Cameras);
    if (!camera)
        return Refuse("No camera to push");
    TPushVideoSource video;
    const auto best = FindBestCaptureSize(*camera, 1920, 1080);
    std::string error;
    if (!CameraSource(*camera, best ? best->Width : 0, best ? best->Height : 0, {30, 1}, video, error))
        return Refuse(error);
    video.ThreadQueueSize = 256;
    plan.Video = std::move(video);
    // Without a microphone the camera goes out alone, as the screen does.
    if (!AddMicrophone(r, 0, 256, plan))
        return false;
    plan.Output = CameraPushOutput(r.Address);
    return true;
}

void TPushJob::ScreenPlan(const TPushRequest& r, TPushPlan& plan) const
{
    TPushVideoSource video;
    video.Kind = CurrentDesktopSession() == TDesktopSession::Wayland ? TVideoSourceKind::WaylandScreen
                                                                     : TVideoSourceKind::X11Screen;
    video.Rate = {20, 1};
    if (const char* display = std::getenv("DISPLAY"); display && video.Kind == TVideoSourceKind::X11Screen)
        video.Url = display;
    if (r.Window != 0 && video.Kind == TVideoSourceKind::X11Screen)
        video.Window = r.Window;
    else if (const auto& a = r.ScreenArea; a && a->Width > 0 && a->Height > 0 && a->X >= 0 && a->Y >= 0) {
        video.X = a->X;
        video.Y = a->Y;
        video.Width = a->Width;
        video.Height = a->Height;
    }
    plan.Video = std::move(video);
    plan.Output = ScreenPushOutput(r.Address, FH264Encoder);
}

bool TPushJob::MakePlan(const TPushRequest& r, TPushPlan& plan)
{
    plan = {};
    plan.Record = r.Record;
    if (r.Kind == TPushKind::Camera)
        return CameraPlan(r, plan);
    ScreenPlan(r, plan);
    return AddMicrophone(r, 100, 1024, plan);
}

std::optional<TPushPlan> TPushJob::StartEncoder(const TPushRequest& r)
{
    FRefusal.clear();
    FEncoderInUse.clear();
    if (!IsPushAddress(r.Address)) {
        Refuse("The push address is not an rtsp:// or rtsps:// address");
        return std::nullopt;
    }
    if (!FEncoder.AVLibLoaded() && !FEncoder.LoadAVLib(FAppDir + "LibAV")) {
        Refuse("The FFmpeg libraries could not be loaded");
        return std::nullopt;
    }
    FEncoder.ClearTasks();
    TPushPlan plan;
    if (!MakePlan(r, plan))
        return std::nullopt;
    if (FEncoder.AddTask(plan) < 0) {
        FEncoder.Stop(true);
        const std::string why = FEncoder.LastError();
        Refuse(why.empty() ? std::string("The encoder refused the push") : why);
        return std::nullopt;
    }
    FEncoderInUse = FEncoder.VideoEncoderInUse();
    FEncoder.Start(1);
    return plan;
}

} // namespace orvel
