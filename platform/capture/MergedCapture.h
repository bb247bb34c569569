// One device list from several capture backends: each kind lists the devices of every
// part in the parts' order (the system's cameras from V4L2, its microphones from the
// sound server or ALSA, then the virtual devices of the simulated backend). A part that
// lists nothing or fails leaves the others' devices standing. A device is opened by the
// first part that knows its path. Any thread.
#pragma once

#include <memory>
#include <vector>

#include "platform/capture/Capture.h"

namespace orvel {

class TMergedCaptureBackend final : public ICaptureBackend {
public:
    explicit TMergedCaptureBackend(std::vector<std::shared_ptr<ICaptureBackend>> parts);

    const std::vector<std::shared_ptr<ICaptureBackend>>& Parts() const { return FParts; }

    // The devices of every part; an error only when every part failed.
    TCaptureError ListDevices(TCaptureKind kind, std::vector<TCaptureDeviceInfo>& devices) override;
    std::shared_ptr<ICaptureDevice> OpenDevice(const TCaptureDeviceInfo& info, TCaptureError& error) override;

private:
    const std::vector<std::shared_ptr<ICaptureBackend>> FParts;
};

// The system's devices: V4L2 cameras and the sound server's (or ALSA's) microphones.
std::shared_ptr<ICaptureBackend> CreateSystemCaptureBackend();

// The simulated backend in use, or null: the simulated backend itself, or the last
// simulated part of a merged one (the virtual devices come after the system's).
class TSimCaptureBackend;
std::shared_ptr<TSimCaptureBackend> FindSimulatedBackend(const std::shared_ptr<ICaptureBackend>& backend);

} // namespace orvel
