/*
 * Puts together TPushPlan values for tests from a video part, an audio part and an output.
 * DevicePlan turns device names into sources through the capture layer and records a failed lookup
 * as a non-fatal test failure, so a plan still comes back and the caller runs on with it.
 * X11ScreenPlan borrows DevicePlan for its microphone and then sets the screen as the video part.
 * The Wayland and test picture plans look up no device.
 */
#include "tests/support/PushPlans.h"

#include "platform/encoder/FFCaptureDevices.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvel::test {

TFFOutputPlan NullOutput(const std::string& videoCodec, const std::string& pixelFormat)
{
    TFFOutputPlan out;
    out.VideoCodec = videoCodec;
    out.PixelFormat = pixelFormat;
    out.Format = "null";
    out.Url = "-";
    return out;
}

TPushPlan DevicePlan(const std::string& camera, const std::string& microphone, int width, int height, TFFRate rate,
                     TFFOutputPlan output)
{
    TPushPlan plan;
    std::string error;
    if (!camera.empty()) {
        TCaptureDeviceInfo device;
        TPushVideoSource video;
        // CameraSource runs only after a successful lookup, so it does not see an unfilled device.
        // An empty camera name skips the whole block and leaves plan.Video as it was constructed.
        if (!FindPushDevice(TCaptureKind::Video, "", camera, device))
            ADD_FAILURE() << "no camera named " << camera;
        else if (!CameraSource(device, width, height, rate, video, error))
            ADD_FAILURE() << error;
        video.ThreadQueueSize = 256;
        plan.Video = video;
    }
    if (!microphone.empty()) {
        TCaptureDeviceInfo device;
        TPushAudioSource audio;
        if (!FindPushDevice(TCaptureKind::Audio, "", microphone, device))
            ADD_FAILURE() << "no microphone named " << microphone;
        else if (!MicrophoneSource(device, 100, audio, error))
            ADD_FAILURE() << error;
        audio.ThreadQueueSize = 1024;
        plan.Audio = audio;
    }
    plan.Output = std::move(output);
    return plan;
}

TCaptureDeviceInfo CameraDevice(const std::string& name)
{
    TCaptureDeviceInfo device;
    if (!FindPushDevice(TCaptureKind::Video, "", name, device))
        ADD_FAILURE() << "no camera named " << name;
    return device;
}

TPushPlan X11ScreenPlan(const std::string& microphone, TFFOutputPlan output)
{
    // With no camera name the size and the rate go unused, hence the zeros and the empty braces:
    // only the microphone and the output come from this call.
    TPushPlan plan = DevicePlan("", microphone, 0, 0, {}, std::move(output));
    plan.Video = TPushVideoSource{};
    plan.Video->Rate = {20, 1};
    // Without DISPLAY the Url keeps its default.
    if (const char* display = std::getenv("DISPLAY"))
        plan.Video->Url = display;
    return plan;
}

TPushPlan WaylandScreenPlan(TFFOutputPlan output)
{
    TPushPlan plan;
    plan.Video = TPushVideoSource{};
    plan.Video->Kind = TVideoSourceKind::WaylandScreen;
    plan.Video->Rate = {20, 1};
    plan.Output = std::move(output);
    return plan;
}

TPushPlan TestPicturePlan(int width, int height, int fps, TFFOutputPlan output)
{
    TPushPlan plan;
    plan.Video = TPushVideoSource{};
    plan.Video->Kind = TVideoSourceKind::TestPicture;
    // The rate is a fraction: fps 25 becomes 25/1.
    plan.Video->Url = TestPictureGraph(width, height, {fps, 1});
    plan.Video->Paced = true;
    plan.Output = std::move(output);
    return plan;
}

} // namespace orvel::test
