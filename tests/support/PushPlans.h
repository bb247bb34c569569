// Push plans the encoder tests and benchmarks start, made as the push job makes them:
// devices found in the capture layer by name (the tests' virtual devices), the program's
// low-delay encoder and RTSP settings unless a test asks for others.
#pragma once

#include "core/push/PushJob.h"
#include "platform/capture/Capture.h"
#include "platform/encoder/PushPlan.h"

#include <string>

namespace orvel::test {

// The outputs of the program's camera and screen pushes: core/push's CameraPushOutput and
// ScreenPushOutput.
// Nothing written anywhere ("-f null -").
TFFOutputPlan NullOutput(const std::string& videoCodec, const std::string& pixelFormat = {});

// The camera and the microphone named (empty: none) at the size and rate given (0: the
// device's), found by name in the capture layer. A device that is not there, or cannot be
// captured, fails the test that asked for it.
TPushPlan DevicePlan(const std::string& camera, const std::string& microphone, int width, int height, TFFRate rate,
                     TFFOutputPlan output);
// The X screen (the whole of it) at 20 pictures a second, with the named microphone.
TPushPlan X11ScreenPlan(const std::string& microphone, TFFOutputPlan output);
// The screen the ScreenCast portal grants, at 20 pictures a second.
TPushPlan WaylandScreenPlan(TFFOutputPlan output);
// The first camera of that name in the capture layer (fails the test when there is none).
TCaptureDeviceInfo CameraDevice(const std::string& name);
// A moving test picture.
TPushPlan TestPicturePlan(int width, int height, int fps, TFFOutputPlan output);

} // namespace orvel::test
