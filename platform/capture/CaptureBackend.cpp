// The one place where the capture backend is chosen.
#include <cstdio>
#include <cstdlib>

#include "platform/capture/MergedCapture.h"
#include "platform/capture/SimCapture.h"

namespace orvel {

std::shared_ptr<ICaptureBackend> CreateDefaultCaptureBackend()
{
    const char* sim = std::getenv("ORVEL_SIM_DEVICES");
    if (sim && *sim) {
        std::string error;
        auto b = TSimCaptureBackend::FromFile(sim, error);
        if (!b) {
            // A broken test setting must not silently turn into real hardware.
            std::fprintf(stderr, "ORVEL_SIM_DEVICES: %s; no capture devices\n", error.c_str());
            return std::make_shared<TSimCaptureBackend>();
        }
        if (!b->SystemDevices)
            return b;
        // The virtual devices join the system's, after them.
        return std::make_shared<TMergedCaptureBackend>(
            std::vector<std::shared_ptr<ICaptureBackend>>{CreateSystemCaptureBackend(), b}, b);
    }
    return CreateSystemCaptureBackend();
}

} // namespace orvel
