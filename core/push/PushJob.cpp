#include "core/push/PushJob.h"

#include "platform/base/AsciiText.h"
#include "platform/base/DebugOut.h"
#include "platform/encoder/FFEncoder.h"

#include <algorithm>

namespace orvel {

// ---------------------------------------------------------------------------------------
// The encoder component as the push sees it

void TFFPushEncoder::DisableFPUExceptions() { TFFEncoder::DisableFPUExceptions(); }
bool TFFPushEncoder::AVLibLoaded() { return TFFEncoder::AVLibLoaded(); }
bool TFFPushEncoder::LoadAVLib(const std::string& APath) { return TFFEncoder::LoadAVLib(APath); }
void TFFPushEncoder::ListCaptureDevices(std::vector<std::string>& AList, int ACategory)
{
    TFFEncoder::ListCaptureDevices(AList, ACategory);
}
void TFFPushEncoder::ClearTasks() { FEncoder.ClearTasks(); }
int TFFPushEncoder::AddTask(const std::string& AOptions, const std::string& AEventOptions)
{
    return FEncoder.AddTask(AOptions, AEventOptions);
}
void TFFPushEncoder::Start(int ATaskCount) { FEncoder.Start(ATaskCount); }
void TFFPushEncoder::Stop(bool AWaitForStop) { FEncoder.Stop(AWaitForStop); }
std::string TFFPushEncoder::LastError() { return FEncoder.LastError(); }
std::string TFFPushEncoder::VideoEncoderInUse() { return FEncoder.LastVideoEncoder(); }
void TFFPushEncoder::SetGpuVendor(const std::string& vendor) { FEncoder.Settings.GpuVendor = vendor; }

std::string TDeviceList::Selected() const
{
    return ItemIndex >= 0 && ItemIndex < static_cast<int>(Items.size()) ? Items[static_cast<size_t>(ItemIndex)]
                                                                         : std::string();
}

TPushKind PushKindOf(const std::string& pushType) { return pushType == "1" ? TPushKind::Camera : TPushKind::Screen; }

// ---------------------------------------------------------------------------------------
// Graphics controllers

std::string GpuVendorOf(const std::vector<TDisplayController>& controllers)
{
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
        if (name.find("ATI") != std::string::npos)
            return "AMD";
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// Capture size

int64_t CaptureSizeScore(const TCaptureSize& s, int W, int H)
{
    const int64_t w = s.Width, h = s.Height;
    const int64_t area = w * h - int64_t(W) * H;
    const int64_t aspect = w * H - int64_t(W) * h;
    return 4 * (area < 0 ? -area : area) + (aspect < 0 ? -aspect : aspect);
}

bool ChooseBestCaptureSize(const std::vector<TCaptureSize>& candidates, int W, int H, TCaptureSize& best)
{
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
        if (f.SampleRate == 0 && s.Width > 0 && s.Height > 0 && std::find(out.begin(), out.end(), s) == out.end())
            out.push_back(s);
    }
    return out;
}

std::optional<TCaptureSize> FindBestCaptureSize(const std::string& name, int targetWidth, int targetHeight)
{
    std::shared_ptr<ICaptureBackend> backend = CaptureBackendPtr();
    std::vector<TCaptureDeviceInfo> devices;
    if (backend->ListDevices(TCaptureKind::Video, devices))
        return std::nullopt;
    std::shared_ptr<ICaptureDevice> device;
    for (const auto& d : devices) {
        if (d.Name == name || (!d.Name.empty() && !name.empty() && EqualsNoCaseAscii(d.Name, name))) {
            TCaptureError error;
            device = backend->OpenDevice(d, error);
            break;
        }
    }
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
void SelectSaved(TDeviceList& list, const std::string& saved)
{
    for (size_t i = 0; i < list.Items.size(); ++i) {
        if (EqualsNoCaseAscii(list.Items[i], saved)) {
            list.ItemIndex = static_cast<int>(i);
            return;
        }
    }
    if (!list.Items.empty())
        list.ItemIndex = 0;
}

// With two or more cameras the last one is pushed, whatever is selected.
std::string PushedCamera(const TDeviceList& cameras)
{
    return cameras.Items.size() >= 2 ? cameras.Items.back() : cameras.Selected();
}

} // namespace

TPushDevices TPushJob::InitDevicesAndEncoder(const std::string& savedCamera, const std::string& savedMicrophone)
{
    FEncoder.DisableFPUExceptions();
    TPushDevices devices;
    FEncoder.ListCaptureDevices(devices.Cameras.Items, 0);
    SelectSaved(devices.Cameras, savedCamera);
    FEncoder.ListCaptureDevices(devices.Microphones.Items, 1);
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
    } catch (const std::exception&) {
        return {};
    }
}

std::string TPushJob::CameraCommandLine(const TPushRequest& r) const
{
    const std::string camera = PushedCamera(r.Cameras);
    std::string sizePart;
    if (const auto best = FindBestCaptureSize(camera, 1920, 1080))
        sizePart = Format(" -video_size %dx%d", best->Width, best->Height);
    // Without a microphone the camera goes out alone, as the screen does.
    const std::string audioPart = r.Microphone.empty() ? std::string() : ":audio=" + r.Microphone;
    return "-f dshow -rtbufsize 512K -thread_queue_size 256 -framerate 30" + sizePart + " -i " + "\"video=" + camera +
           audioPart +
           "\" -pix_fmt yuv420p -fflags nobuffer -max_delay 1 -profile:v high -preset ultrafast -tune zerolatency "
           "-c:v libx264 -crf 30 -r 30 -c:a libopus -b:a 64k -f rtsp -bf 0 -g 10 -rtsp_transport tcp -y " +
           "\"" + r.Address + "\"";
}

std::string TPushJob::ScreenCommandLine(const TPushRequest& r) const
{
    std::string line = "-f gdigrab -r 20";
    if (r.Window != 0)
        line += Format(" -window_id 0x%x", unsigned(r.Window));
    else if (const auto& a = r.ScreenArea; a && a->Width > 0 && a->Height > 0 && a->X >= 0 && a->Y >= 0)
        line += Format(" -offset_x %d -offset_y %d -video_size %dx%d", a->X, a->Y, a->Width, a->Height);
    line += " -i \"desktop\"";
    if (!r.Microphone.empty())
        line += " -thread_queue_size 1024 -f dshow -audio_buffer_size 100 -i \"audio=" + r.Microphone + "\"";
    if (FH264Encoder != "h264_qsv")
        line += " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -crf 25 -bf 0 -g 10 -fflags "
                "nobuffer -c:a libopus -b:a 64k -f rtsp -rtsp_transport tcp -y ";
    else
        line += " -c:v h264_qsv -pix_fmt nv12 -preset veryfast -tune zerolatency -qp 25 -bf 0 -g 10 -fflags "
                "nobuffer -c:a libopus -b:a 64k -f rtsp -rtsp_transport tcp -y ";
    return line + "\"" + r.Address + "\"";
}

std::string TPushJob::CommandLine(const TPushRequest& r) const
{
    return r.Kind == TPushKind::Camera ? CameraCommandLine(r) : ScreenCommandLine(r);
}

std::optional<std::string> TPushJob::StartEncoder(const TPushRequest& r)
{
    FRefusal.clear();
    FEncoderInUse.clear();
    auto refuse = [this](std::string why) -> std::optional<std::string> {
        OutputDebug("StartEncoder: " + why + "; the push does not start");
        FRefusal = std::move(why);
        return std::nullopt;
    };
    // The address and the device names sit between double quotes on the command line;
    // one that holds a double quote could add options of its own, so it never gets there.
    if (r.Address.find('"') != std::string::npos)
        return refuse("The push address holds a double quote");
    const std::string camera = r.Kind == TPushKind::Camera ? PushedCamera(r.Cameras) : std::string();
    // ":audio=" in a camera's name would end the name early on the device input.
    if (camera.find('"') != std::string::npos || camera.find(":audio=") != std::string::npos)
        return refuse("The camera's name [" + camera + "] cannot be passed to the encoder");
    if (r.Microphone.find('"') != std::string::npos)
        return refuse("The microphone's name [" + r.Microphone + "] cannot be passed to the encoder");
    if (!FEncoder.AVLibLoaded() && !FEncoder.LoadAVLib(FAppDir + "LibAV"))
        return refuse("The FFmpeg libraries could not be loaded");
    FEncoder.ClearTasks();
    std::string line = CommandLine(r);
    if (FEncoder.AddTask(line, "") < 0) {
        FEncoder.Stop(true);
        const std::string why = FEncoder.LastError();
        return refuse(why.empty() ? std::string("The encoder refused the push") : why);
    }
    FEncoderInUse = FEncoder.VideoEncoderInUse();
    FEncoder.Start(1);
    return line;
}

} // namespace orvel
