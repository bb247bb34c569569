// The one place where the capture backend is chosen.
#include <cstdio>
#include <cstdlib>

#include "platform/capture/SimCapture.h"
#include "platform/capture/V4l2Capture.h"

namespace orvel {

std::shared_ptr<ICaptureBackend> CreateDefaultCaptureBackend()
{
    const char* sim = std::getenv("ORVEL_SIM_DEVICES");
    if (sim && *sim) {
        std::string error;
        if (auto b = TSimCaptureBackend::FromFile(sim, error))
            return b;
        // A broken test setting must not silently turn into real hardware.
        std::fprintf(stderr, "ORVEL_SIM_DEVICES: %s; no capture devices\n", error.c_str());
        return std::make_shared<TSimCaptureBackend>();
    }
    return std::make_shared<TV4l2CaptureBackend>();
}

} // namespace orvel
