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
    std::snprintf(buf, sizeof buf, "%s %dx%d %.0f fps", f.SubType.c_str(), f.Width, f.Height, f.FrameRate);
    return buf;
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

void CheckOneCamera(TCheckSection& s, const std::string& name)
{
    TCheckItem item{"camera", TCheckStatus::Ok, false, name, "", "", {{"name", name}}};
    TCamera camera;
    const TCameraFormatArray formats = camera.EnumFormats(name);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : formats)
        list.push_back(FormatText(f));
    item.Data["formats"] = list;
    // The camera push asks for the size nearest 1080p at 30 frames per second; the input
    // says which of the camera's own formats that becomes.
    std::string pushText = "no size for the push";
    if (const auto best = FindBestCaptureSize(name, 1920, 1080)) {
        const std::string size = std::to_string(best->Width) + "x" + std::to_string(best->Height);
        item.Data["push_size"] = size;
        pushText = "the push asks " + size;
        TFFDeviceInput input;
        std::string why;
        if (IFFCaptureDevices* devices = FFCaptureDevices();
            devices && devices->Resolve(TFFDeviceKind::Video, name, {{"video_size", size}, {"framerate", "30"}}, input, why)) {
            const auto pixel = input.Options.find("input_format");
            item.Data["push_input"] = input.Format + (pixel != input.Options.end() ? " " + pixel->second : "");
            pushText += " (" + item.Data["push_input"].get<std::string>() + ")";
        }
    }

    // The overlay's open, as the camera window does it, without its patient retries.
    camera.SetReconnectEnabled(false);
    camera.SetOpenRetryRounds(1);
    camera.SetVerifyDuration(1000);
    bool opened = false, finished = false;
    std::string error;
    int frames = 0, firstMs = -1;
    TClock::time_point firstAt;
    const auto start = TClock::now();
    camera.SetOnOpened([&](TCamera*, const std::string&, bool ok, const std::string& msg) {
        finished = true;
        opened = ok;
        error = msg;
    });
    camera.SetOnFrame([&](TCamera* sender, TBitmap* bitmap) {
        if (frames++ == 0) {
            firstMs = MsSince(start);
            firstAt = TClock::now();
        }
        sender->ReleaseFrame(bitmap);
    });
    if (!camera.Start(name, KOverlayWidth, KOverlayHeight, KOverlayFps))
        error = "another open is under way";
    else if (!PumpUntil([&] { return finished; }, KOpenWaitMs))
        error = "the open did not end within " + std::to_string(KOpenWaitMs / 1000) + " s";

    if (opened) {
        const int index = camera.SelectedFormatIndex();
        for (const auto& f : formats)
            if (f.MediaTypeIndex == index)
                item.Data["overlay_format"] = FormatText(f);
        // The 2 seconds count from the first picture.
        PumpUntil([&] { return frames > 0; }, KCaptureMs);
        const int before = frames;
        const auto from = TClock::now();
        PumpUntil([] { return false; }, KCaptureMs);
        const double seconds = std::chrono::duration<double>(TClock::now() - from).count();
        const int counted = frames - (before > 0 ? before : 0);
        const double fps = seconds > 0 ? counted / seconds : 0;
        item.Data["pictures"] = counted;
        item.Data["fps"] = std::round(fps * 10) / 10;
        item.Data["first_picture_ms"] = firstMs;
        char buf[256];
        std::snprintf(buf, sizeof buf, "%s: overlay opens %s; %d pictures in 2 s (%.1f fps), first after %d ms; ",
                      name.c_str(), item.Data.value("overlay_format", std::string("?")).c_str(), counted, fps, firstMs);
        item.Value = buf + pushText;
        if (counted == 0) {
            item.Status = TCheckStatus::Fail;
            item.Reason = "the camera opened but delivered no picture";
            item.Action = "close other programs that use the camera, or plug it into another USB port";
        } else if (fps < 5) {
            item.Status = TCheckStatus::Warn;
            item.Reason = "fewer than 5 pictures per second";
            item.Action = "more light helps many webcams; a USB 2 hub may limit the rate";
        }
    } else {
        item.Status = TCheckStatus::Fail;
        item.Value = name + ": does not open";
        item.Reason = error.empty() ? "the camera refused every format" : error;
        item.Action = "check that no other program uses it and that this user may open /dev/video* (group video)";
    }
    item.Data["opened"] = opened;
    camera.SetOnFrame(nullptr);
    camera.Stop();
    UiDispatcher().ProcessPending(0);
    s.Add(std::move(item));
}

} // namespace

TCheckSection CheckCameras(const TCheckContext& context)
{
    const auto start = TClock::now();
    TCheckSection s{"cameras", "Cameras", {}, 0};
    std::vector<std::string> names;
    {
        TCamera lister;
        names = lister.EnumDevices();
    }
    if (names.empty())
        s.Add({"cameras", TCheckStatus::Warn, false, "none found", "a camera push and the camera overlay need one",
               "plug in a camera; check that /dev/video* exists and this user is in group video", {{"count", 0}}});
    for (const auto& n : names)
        CheckOneCamera(s, n);
    s.DurationMs = MsSince(start);
    return s;
}

} // namespace orvel
