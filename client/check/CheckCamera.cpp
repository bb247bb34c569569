// The cameras section, in one place so it can follow the camera component's interface:
// each camera with its formats, the format the overlay's strategy opens (1280x720 at 15
// frames per second, its own open path) and the size the push asks for, then 2 seconds
// of pictures from the open camera (its rate check shortened to 1 s to keep the check
// quick): how many, the measured rate and the time to the
// first one. The camera's events arrive on the UI thread: this thread, which pumps the
// installed dispatcher while it waits.
#include "client/check/CheckSections.h"
#include "core/camera/Camera.h"
#include "core/push/PushJob.h"
#include "platform/base/Dispatcher.h"
#include "platform/encoder/FFCaptureDevices.h"

#include <chrono>
#include <cmath>

namespace orvel {

namespace {

using TClock = std::chrono::steady_clock;
constexpr int KOverlayWidth = 1280, KOverlayHeight = 720, KOverlayFps = 15;
constexpr int KCaptureMs = 2000, KOpenWaitMs = 8000;


std::string FormatText(const TCameraFormat& f)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s %dx%d %.0f fps", f.SubType().c_str(), f.Width, f.Height, f.FrameRate);
    return buf;
}

// The JSON word of an open's failure.
const char* FailureName(TCameraErrc reason)
{
    switch (reason) {
    case TCameraErrc::DeviceBusy:
        return "busy";
    case TCameraErrc::Cancelled:
        return "cancelled";
    case TCameraErrc::LowFrameRate:
        return "low-frame-rate";
    case TCameraErrc::None:
    case TCameraErrc::Failed:
        break;
    }
    return "failed";
}

// Pumps the UI dispatcher until done() or the time is up.
bool PumpUntil(const std::function<bool()>& done, int ms)
{
    const auto end = TClock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (TClock::now() >= end)
            return false;
        UiDispatcher().ProcessPending(20);
    }
    return true;
}

// One camera's item, filled step by step: its formats, what the push would ask, the
// overlay's open and the pictures that follow it. The camera is opened by its path (two
// cameras of one model share their name); the texts name it as the lists show it.
class TCameraCheck {
public:
    TCameraCheck(const TCaptureDeviceInfo& device, const std::string& label)
        : FDevice(device), FName(label),
          FItem{"camera", TCheckStatus::Ok, false, label, "", "", {{"name", device.Name}, {"path", device.Path}}}
    {
    }

    void ListFormats()
    {
        FFormats = FCamera.EnumFormats(FDevice.Path);
        nlohmann::json list = nlohmann::json::array();
        for (const auto& f : FFormats)
            list.push_back(FormatText(f));
        FItem.Data["formats"] = list;
    }

    // The camera push asks for the size nearest 1080p at 30 frames per second; the input
    // says which of the camera's own formats that becomes.
    void DescribePush()
    {
        FPushText = "no size for the push";
        const auto best = FindBestCaptureSize(FDevice, 1920, 1080);
        if (!best)
            return;
        const std::string size = std::to_string(best->Width) + "x" + std::to_string(best->Height);
        FItem.Data["push_size"] = size;
        FPushText = "the push asks " + size;
        TPushVideoSource source;
        std::string why;
        if (CameraSource(FDevice, best->Width, best->Height, {30, 1}, source, why)) {
            const TFFDeviceInput input = FFInputOf(source);
            const auto pixel = input.Options.find("input_format");
            FItem.Data["push_input"] = input.Format + (pixel != input.Options.end() ? " " + pixel->second : "");
            FPushText += " (" + FItem.Data["push_input"].get<std::string>() + ")";
        }
    }

    // The overlay's open, as the camera window does it, without its patient retries.
    bool OpenLikeTheOverlay()
    {
        FCamera.SetReconnectEnabled(false);
        FCamera.SetOpenRetryRounds(1);
        FCamera.SetVerifyDuration(1000);
        FStart = TClock::now();
        FCamera.SetOnOpened([this](TCamera*, const std::string&, const TCameraOpenResult& r) {
            FFinished = true;
            FOpened = r.Ok();
            FFailure = r;
        });
        FCamera.SetOnFrame([this](TCamera* sender, TBitmap* bitmap) {
            if (FFrames++ == 0)
                FFirstMs = MsSince(FStart);
            sender->ReleaseFrame(bitmap);
        });
        if (!FCamera.Start(FDevice.Path, KOverlayWidth, KOverlayHeight, KOverlayFps))
            FFailure = {TCameraErrc::Failed, "another open is under way"};
        else if (!PumpUntil([this] { return FFinished; }, KOpenWaitMs))
            FFailure = {TCameraErrc::Failed, "the open did not end within " + std::to_string(KOpenWaitMs / 1000) + " s"};
        return FOpened;
    }

    void CountPictures()
    {
        const int index = FCamera.SelectedFormatIndex();
        for (const auto& f : FFormats)
            if (f.FormatIndex == index)
                FItem.Data["overlay_format"] = FormatText(f);
        // The 2 seconds count from the first picture.
        PumpUntil([this] { return FFrames > 0; }, KCaptureMs);
        const int before = FFrames;
        const auto from = TClock::now();
        PumpUntil([] { return false; }, KCaptureMs);
        const double seconds = std::chrono::duration<double>(TClock::now() - from).count();
        const int counted = FFrames - (before > 0 ? before : 0);
        const double fps = seconds > 0 ? counted / seconds : 0;
        FItem.Data["pictures"] = counted;
        FItem.Data["fps"] = std::round(fps * 10) / 10;
        FItem.Data["first_picture_ms"] = FFirstMs;
        char buf[256];
        std::snprintf(buf, sizeof buf, "%s: overlay opens %s; %d pictures in 2 s (%.1f fps), first after %d ms; ",
                      FName.c_str(), FItem.Data.value("overlay_format", std::string("?")).c_str(), counted, fps,
                      FFirstMs);
        FItem.Value = buf + FPushText;
        if (counted == 0) {
            FItem.Status = TCheckStatus::Fail;
            FItem.Reason = "the camera opened but delivered no picture";
            FItem.Action = "close other programs that use the camera, or plug it into another USB port";
        } else if (fps < 5) {
            FItem.Status = TCheckStatus::Warn;
            FItem.Reason = "fewer than 5 pictures per second";
            FItem.Action = "more light helps many webcams; a USB 2 hub may limit the rate";
        }
    }

    void DescribeNotOpened()
    {
        FItem.Status = TCheckStatus::Fail;
        FItem.Data["open_failure"] = FailureName(FFailure.Reason);
        if (FFailure.Reason == TCameraErrc::DeviceBusy) {
            FItem.Value = FName + ": " + KCameraInUse;
            FItem.Reason = FFailure.Message;
            FItem.Action = KCameraInUseAction;
            return;
        }
        FItem.Value = FName + ": does not open";
        FItem.Reason = FFailure.Message.empty() ? "the camera refused every format" : FFailure.Message;
        FItem.Action = "check that no other program uses it and that this user may open /dev/video* (group video)";
    }

    // Closes the camera; the item is complete.
    TCheckItem Finish()
    {
        FItem.Data["opened"] = FOpened;
        FCamera.SetOnFrame(nullptr);
        FCamera.Stop();
        UiDispatcher().ProcessPending(0);
        return std::move(FItem);
    }

private:
    const TCaptureDeviceInfo FDevice;
    const std::string FName;
    TCheckItem FItem;
    TCamera FCamera;
    TCameraFormatArray FFormats;
    std::string FPushText;
    // What the camera's events tell.
    bool FOpened = false, FFinished = false;
    TCameraOpenResult FFailure;
    int FFrames = 0, FFirstMs = -1;
    TClock::time_point FStart;
};

void CheckOneCamera(TCheckSection& s, const TCaptureDeviceInfo& device, const std::string& label)
{
    TCameraCheck check(device, label);
    check.ListFormats();
    check.DescribePush();
    if (check.OpenLikeTheOverlay())
        check.CountPictures();
    else
        check.DescribeNotOpened();
    s.Add(check.Finish());
}

} // namespace

TCheckSection CheckCameras(const TCheckContext& context)
{
    const auto start = TClock::now();
    TCheckSection s{"cameras", "Cameras", {}, 0};
    const TDeviceList cameras{ListPushDevices(TCaptureKind::Video), -1};
    if (cameras.Items.empty())
        s.Add({"cameras", TCheckStatus::Warn, false, "none found", "a camera push and the camera overlay need one",
               "plug in a camera; check that /dev/video* exists and this user is in group video", {{"count", 0}}});
    for (size_t i = 0; i < cameras.Items.size(); ++i)
        CheckOneCamera(s, cameras.Items[i], cameras.Label(i));
    s.DurationMs = MsSince(start);
    return s;
}

} // namespace orvel
