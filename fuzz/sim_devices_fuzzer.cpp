// The simulated-devices file (ORVEL_SIM_DEVICES) as the capture platform reads it, and
// the devices it describes as discovery sees them: names and their formats. Nothing
// streams.
//
// Rules checked besides the sanitizers: a refused file names the line at fault; every
// camera format has a usable size and a frame rate that the streaming thread can pace
// (finite, not negative); the devices list without failing.
#include "fuzz/FuzzSupport.h"
#include "platform/capture/Capture.h"
#include "platform/capture/SimCapture.h"

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace orvel;

namespace {

// A camera format as the file gave it: what the pattern and the streaming thread are
// made from.
void CheckFormat(const TSimFormat& f)
{
    ORVEL_FUZZ_CHECK(f.Format.Width > 0 && f.Format.Width <= 16384);
    ORVEL_FUZZ_CHECK(f.Format.Height > 0 && f.Format.Height <= 16384);
    ORVEL_FUZZ_CHECK(std::isfinite(f.DeliveredFps) && f.DeliveredFps >= 0);
    ORVEL_FUZZ_CHECK(std::isfinite(f.Format.FrameRate()) && f.Format.FrameRate() > 0);
    // The streaming thread waits 1/fps seconds between frames, in steady-clock ticks.
    if (f.DeliveredFps > 0)
        ORVEL_FUZZ_CHECK(1e9 / f.DeliveredFps < 9.2e18);
    (void)f.Format.Description();
}

void Discover(TSimCaptureBackend& backend, TCaptureKind kind)
{
    std::map<std::string, int> seen;
    std::vector<TCaptureDeviceInfo> devices;
    ORVEL_FUZZ_CHECK(!backend.ListDevices(kind, devices));
    for (const auto& info : devices) {
        const std::shared_ptr<TSimDevice> device = backend.Device(info.Name, seen[info.Name]++);
        ORVEL_FUZZ_CHECK(device != nullptr);
        for (const TSimFormat& f : device->Spec().Formats)
            CheckFormat(f);
        TCaptureError error;
        std::shared_ptr<ICaptureDevice> opened = backend.OpenDevice(info, error);
        if (!opened)
            continue;
        for (const TCaptureFormat& f : opened->Formats())
            (void)f.Description();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string error;
    const std::shared_ptr<TSimCaptureBackend> backend = TSimCaptureBackend::FromText(fuzz::Text(data, size), error);
    if (!backend) {
        ORVEL_FUZZ_CHECK(error.rfind("line ", 0) == 0);
        return 0;
    }
    Discover(*backend, TCaptureKind::Video);
    Discover(*backend, TCaptureKind::Audio);
    return 0;
}
