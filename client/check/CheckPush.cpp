// The optional test push: 5 seconds of the screen with the push's microphone to the
// address given, through the push job and the encoder component as the push window
// drives them; the frames sent and how the server answered.
#include "client/check/CheckSections.h"
#include "core/push/PushJob.h"
#include "platform/base/Dispatcher.h"
#include "platform/encoder/DisplayControllers.h"
#include "platform/encoder/FFEncoder.h"

#include <chrono>

namespace orvel {

namespace {
using TClock = std::chrono::steady_clock;
// Bounds only the pumping loop; the time spent listing devices and starting the encoder comes on
// top and shows in DurationMs.
constexpr int KPushMs = 5000;
} // namespace

// Fills a single item: the push is started, the UI dispatcher is pumped until the time is up or
// the encoder reports its end, then the encoder is stopped and the item judged from what the
// callbacks left in the locals. The item is marked as needed, so a failure here turns the exit
// code to 1.
TCheckSection CheckPush(const TCheckContext& context, const std::string& url)
{
    const auto start = TClock::now();
    TCheckSection s{"push", "Test push", {}, 0};
    TCheckItem item{"screen push", TCheckStatus::Ok, true, "", "", "", {{"url", url}}};

    TFFEncoder encoder;
    encoder.Settings.PreviewBitmap = false;
    TFFPushEncoder pushEncoder(encoder);
    TSysfsDisplayControllers controllers;
    // The job works through the adapter and the controllers declared above it, so those must
    // outlive it; locals are destroyed in reverse order, which keeps that true.
    TPushJob job(pushEncoder, controllers, context.AppPath);
    const TPushDevices devices = job.InitDevicesAndEncoder({context.SavedVideoDevice, context.SavedVideoDevicePath},
                                                               {context.SavedAudioDevice, context.SavedAudioDevicePath});

    int64_t frames = 0, bytes = 0;
    bool ended = false;
    std::string endError;
    TPushEnd endReason = TPushEnd::Finished;
    // Both callbacks are set before StartEncoder so that an early end is not missed. They write to
    // this function's locals, which the loop below reads between pumps. Progress carries running
    // totals, so each report replaces the last one.
    encoder.OnProgress = [&](const TProgressInfo& p) {
        frames = p.FrameNumber;
        bytes = p.CurrentSize;
    };
    encoder.OnTerminate = [&](const TTerminateInfo& t) {
        ended = true;
        endReason = t.Reason;
        if (t.Exception)
            endError = t.ExceptionMsg;
    };
    TPushRequest request{devices.Cameras, {}, TPushKind::Screen, url, {}, 0, {}};
    // Without a selected microphone the request keeps its empty default, and the item's text says
    // "no microphone" instead of failing.
    if (const TCaptureDeviceInfo* microphone = devices.Microphones.SelectedDevice())
        request.Microphone = *microphone;
    const std::string microphone = devices.Microphones.Selected();
    item.Data["microphone"] = microphone;
    std::optional<TPushPlan> line;
    try {
        line = job.StartEncoder(request);
    } catch (const std::exception& e) {
        endError = e.what();
    }
    // No plan means the start was refused or threw. The job's own refusal is preferred as the
    // reason; the exception's text fills in when there is none.
    if (!line) {
        item.Status = TCheckStatus::Fail;
        item.Value = "did not start";
        item.Reason = !job.Refusal().empty() ? job.Refusal() : endError;
        item.Action = "check the address, and that the RTSP server accepts a stream there";
    } else {
        item.Data["encoder"] = job.EncoderInUse();
        const auto end = TClock::now() + std::chrono::milliseconds(KPushMs);
        while (!ended && TClock::now() < end)
            UiDispatcher().ProcessPending(50);
        // Copied before Stop, so an end reported during the stop itself does not count as an early
        // one.
        const bool endedEarly = ended;
        encoder.Stop(true);
        item.Data["frames"] = frames;
        item.Data["bytes"] = bytes;
        item.Data["ended_early"] = endedEarly;
        item.Data["server_answer"] = endError.empty() ? "accepted" : endError;
        // The size is cut to whole kilobytes: 150 frames and 1,000,000 bytes read "150 pictures
        // (976 KB)".
        item.Value = std::to_string(frames) + " pictures (" + std::to_string(bytes / 1024) + " KB) sent with " +
                     job.EncoderInUse() + (microphone.empty() ? ", no microphone" : ", sound from " + microphone);
        // The generic reason is set first and replaced below when the end reason points at this
        // desk instead of the server.
        if (!endError.empty() || frames == 0) {
            item.Status = TCheckStatus::Fail;
            item.Reason = endError.empty() ? "no picture was sent" : "the server or the connection ended the push: " + endError;
            item.Action = "check the address and that the RTSP server accepts a stream there (TCP)";
            // Not the server's fault: the desk's screen, microphone or encoder.
            if (endReason == TPushEnd::InputFailed) {
                item.Reason = "the screen or the microphone stopped the push: " + endError;
                item.Action = "check the microphone chosen in the push window, and the screen's session";
            } else if (endReason == TPushEnd::DeviceBusy) {
                item.Reason = std::string("the camera is ") + KCameraInUse + ": " + endError;
                item.Action = KCameraInUseAction;
            } else if (endReason == TPushEnd::EncodeFailed) {
                item.Reason = "no H.264 encoder could go on: " + endError;
                item.Action = "see the Encoders section above";
            }
        }
    }
    s.Add(std::move(item));
    s.DurationMs = MsSince(start);
    return s;
}

} // namespace orvel
