#include "core/push/PushJob.h"

#include "platform/base/AsciiText.h"
#include "platform/base/DebugOut.h"
#include "platform/encoder/FFEncoder.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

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

std::string TDeviceList::Selected() const
{
    return ItemIndex >= 0 && ItemIndex < static_cast<int>(Items.size()) ? Items[static_cast<size_t>(ItemIndex)]
                                                                         : std::string();
}

bool SameTextAscii(const std::string& a, const std::string& b) { return EqualsNoCaseAscii(a, b); }

// ---------------------------------------------------------------------------------------
// Graphics controllers

std::string PciDisplayControllerName(uint16_t vendorId, uint16_t deviceId)
{
    // Names in the manner of the system's controller names. Deliberately no "Corporation":
    // the vendor rules look for "ATI" anywhere in the name.
    const char* vendor = nullptr;
    switch (vendorId) {
    case 0x10de: vendor = "NVIDIA"; break;
    case 0x1002:
    case 0x1022: vendor = "AMD"; break;
    case 0x8086: vendor = "Intel"; break;
    case 0x1414: vendor = "Microsoft"; break;
    case 0x15ad: vendor = "VMware"; break;
    case 0x1234: vendor = "QEMU"; break;
    case 0x1af4:
    case 0x1b36: vendor = "Red Hat"; break;
    case 0x80ee: vendor = "VirtualBox"; break;
    case 0x102b: vendor = "Matrox"; break;
    case 0x1a03: vendor = "ASPEED"; break;
    default: break;
    }
    char ids[32];
    std::snprintf(ids, sizeof ids, "[%04x:%04x]", vendorId, deviceId);
    return (vendor ? std::string(vendor) : std::string("Unknown")) + " display controller " + ids;
}

std::vector<TDisplayController> SysfsDisplayControllers(const std::string& root)
{
    namespace fs = std::filesystem;
    auto readHex = [](const fs::path& p, unsigned long& v) {
        std::ifstream f(p);
        std::string s;
        if (!(f >> s))
            return false;
        try {
            v = std::stoul(s, nullptr, 16);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    };
    std::vector<fs::path> devices;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec))
        devices.push_back(e.path());
    std::sort(devices.begin(), devices.end());
    std::vector<TDisplayController> out;
    for (const auto& d : devices) {
        unsigned long cls = 0, vendor = 0, device = 0;
        if (!readHex(d / "class", cls) || (cls >> 16) != 0x03)
            continue;
        readHex(d / "vendor", vendor);
        readHex(d / "device", device);
        TDisplayController c;
        c.Name = PciDisplayControllerName(static_cast<uint16_t>(vendor), static_cast<uint16_t>(device));
        c.Available = fs::exists(d / "driver", ec);
        out.push_back(std::move(c));
    }
    return out;
}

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

std::vector<TCaptureSize> CaptureSizeCandidates(const std::vector<TMediaType>& caps)
{
    std::vector<TCaptureSize> out;
    for (const auto& mt : caps) {
        TVideoInfoHeader vih;
        if (!ReadVideoInfo(mt, vih)) // FORMAT_VideoInfo with a whole 88-byte header only
            continue;
        TCaptureSize s{vih.bmiHeader.biWidth, vih.bmiHeader.biHeight < 0 ? -vih.bmiHeader.biHeight : vih.bmiHeader.biHeight};
        if (s.Width > 0 && s.Height > 0 && std::find(out.begin(), out.end(), s) == out.end())
            out.push_back(s);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// The steps

TPushJob::TPushJob(IPushEncoder& encoder) : DisplayControllers([] { return SysfsDisplayControllers(); }), FEncoder(encoder) {}

namespace {
void SelectSaved(TDeviceList& list, const std::string& saved)
{
    for (size_t i = 0; i < list.Items.size(); ++i) {
        if (SameTextAscii(list.Items[i], saved)) {
            list.ItemIndex = static_cast<int>(i);
            return;
        }
    }
    if (!list.Items.empty())
        list.ItemIndex = 0;
}
} // namespace

void TPushJob::InitDevicesAndEncoder()
{
    FEncoder.DisableFPUExceptions();
    FEncoder.ListCaptureDevices(cboVideoDevices.Items, 0);
    SelectSaved(cboVideoDevices, SavedVideoDevice);
    FEncoder.ListCaptureDevices(cboAudioDevices.Items, 1);
    SelectSaved(cboAudioDevices, SavedAudioDevice);
    h264Coder = "libx264";
    if (GetGpuVendor() == "INTEL")
        h264Coder = "h264_qsv";
}

std::string TPushJob::GetGpuVendor()
{
    try {
        return DisplayControllers ? GpuVendorOf(DisplayControllers()) : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

bool TPushJob::FindBestCaptureSize(const std::string& name, int targetWidth, int targetHeight, int& width, int& height)
{
    width = 0;
    height = 0;
    std::shared_ptr<IEnumMoniker> e;
    if (CaptureBackend().CreateClassEnumerator(CLSID_VideoInputDeviceCategory, e) != S_OK || !e)
        return false;
    std::shared_ptr<IBaseFilter> filter;
    bool named = false;
    for (std::shared_ptr<IMoniker> m; !named && e->Next(m) == S_OK && m;) {
        std::shared_ptr<IPropertyBag> bag;
        std::string friendly;
        if (Failed(m->BindToStorage(bag)) || !bag || Failed(bag->Read("FriendlyName", friendly)))
            continue;
        if (friendly == name || (!friendly.empty() && !name.empty() && SameTextAscii(friendly, name))) {
            named = true;
            if (Failed(m->BindToFilter(filter)))
                filter.reset();
        }
    }
    if (!filter)
        return false;

    std::shared_ptr<IAMStreamConfig> config;
    TPinList pins(filter);
    for (int i = 0; i < pins.Count() && !config; ++i)
        if (pins.Direction(i) == TPinDirection::Output && Failed(pins.Items(i)->QueryStreamConfig(config)))
            config.reset();
    if (!config)
        return false;

    int count = 0;
    if (Failed(config->GetNumberOfCapabilities(count)) || count <= 0)
        return false;
    std::vector<TMediaType> caps;
    for (int i = 0; i < count; ++i) {
        TMediaType mt;
        if (Succeeded(config->GetStreamCaps(i, mt)))
            caps.push_back(std::move(mt));
    }
    TCaptureSize best;
    if (!ChooseBestCaptureSize(CaptureSizeCandidates(caps), targetWidth, targetHeight, best))
        return false;
    width = best.Width;
    height = best.Height;
    return true;
}

std::string TPushJob::CameraName() const
{
    // With two or more cameras the last one is pushed, whatever is selected.
    return cboVideoDevices.Items.size() >= 2 ? cboVideoDevices.Items.back() : cboVideoDevices.Selected();
}

void TPushJob::BuildCameraOptions()
{
    const std::string camera = CameraName();
    std::string sizePart;
    int w = 0, h = 0;
    if (FindBestCaptureSize(camera, 1920, 1080, w, h))
        sizePart = Format(" -video_size %dx%d", w, h);
    const std::string microphone = cboAudioDevices.Selected();
    LOptions = "-f dshow -rtbufsize 512K -thread_queue_size 256 -framerate 30" + sizePart + " -i " + "\"video=" + camera +
               ":audio=" + microphone +
               "\" -pix_fmt yuv420p -fflags nobuffer -max_delay 1 -profile:v high -preset ultrafast -tune zerolatency "
               "-c:v libx264 -crf 30 -r 30 -c:a libopus -b:a 64k -f rtsp -bf 0 -g 10 -rtsp_transport tcp -y " +
               "\"" + PushUrl + "\"";
}

void TPushJob::BuildScreenOptions()
{
    const std::string microphone = cboAudioDevices.Selected();
    LOptions = "-f gdigrab -r 20 -i \"desktop\"";
    if (!microphone.empty())
        LOptions += " -thread_queue_size 1024 -f dshow -audio_buffer_size 100 -i \"audio=" + microphone + "\"";
    if (h264Coder != "h264_qsv")
        LOptions += " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -crf 25 -bf 0 -g 10 -fflags "
                    "nobuffer -c:a libopus -b:a 64k -f rtsp -rtsp_transport tcp -y ";
    else
        LOptions += " -c:v h264_qsv -pix_fmt nv12 -preset veryfast -tune zerolatency -qp 25 -bf 0 -g 10 -fflags "
                    "nobuffer -c:a libopus -b:a 64k -f rtsp -rtsp_transport tcp -y ";
    LOptions += "\"" + PushUrl + "\"";
}

bool TPushJob::StartEncoder()
{
    // The address and the device names sit between double quotes on the command line;
    // one that holds a double quote could add options of its own, so it never gets there.
    if (PushUrl.find('"') != std::string::npos)
        return false;
    const std::string camera = PushType == "1" ? CameraName() : std::string();
    if (camera.find('"') != std::string::npos || cboAudioDevices.Selected().find('"') != std::string::npos) {
        OutputDebug("StartEncoder: a device name holds a double quote; the push does not start");
        return false;
    }
    if (!FEncoder.AVLibLoaded() && !FEncoder.LoadAVLib(AppDir + "LibAV"))
        return false;
    FEncoder.ClearTasks();
    if (PushType == "1")
        BuildCameraOptions();
    else
        BuildScreenOptions();
    if (FEncoder.AddTask(LOptions, "") < 0) {
        FEncoder.Stop(true);
        return false;
    }
    FEncoder.Start(1);
    return true;
}

} // namespace orvel
