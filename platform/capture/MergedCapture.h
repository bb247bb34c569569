// One device list from several capture backends: each category lists the devices of
// every part in the parts' order (the system's cameras from V4L2, its microphones from
// the sound server or ALSA, then the virtual devices of the simulated backend). A part
// that lists nothing or fails leaves the others' devices standing.
//
// The graph objects (filter graph, graph builder, grabber, renderer) come from the part
// given as `graphParts` (the simulated backend, whose fault switches the tests use),
// else the generic ones. Any thread.
#pragma once

#include <memory>
#include <vector>

#include "platform/capture/Capture.h"

namespace orvel {

class TMergedCaptureBackend final : public ICaptureBackend {
public:
    explicit TMergedCaptureBackend(std::vector<std::shared_ptr<ICaptureBackend>> parts,
                                   std::shared_ptr<ICaptureBackend> graphParts = nullptr);

    const std::vector<std::shared_ptr<ICaptureBackend>>& Parts() const { return FParts; }
    const std::shared_ptr<ICaptureBackend>& GraphParts() const { return FGraphParts; }

    // S_OK with the devices of every part, S_FALSE when none has any; a category no part
    // knows: the first part's error.
    HRESULT CreateClassEnumerator(const TGuid& category, std::shared_ptr<IEnumMoniker>& e) override;
    HRESULT CreateFilterGraph(std::shared_ptr<IGraphBuilder>& graph) override;
    HRESULT CreateCaptureGraphBuilder(std::shared_ptr<ICaptureGraphBuilder2>& builder) override;
    HRESULT CreateSampleGrabber(std::shared_ptr<ISampleGrabber>& grabber) override;
    HRESULT CreateNullRenderer(std::shared_ptr<IBaseFilter>& renderer) override;

private:
    const std::vector<std::shared_ptr<ICaptureBackend>> FParts;
    const std::shared_ptr<ICaptureBackend> FGraphParts;
};

// The system's devices: V4L2 cameras and the sound server's (or ALSA's) microphones.
std::shared_ptr<ICaptureBackend> CreateSystemCaptureBackend();

// The simulated backend in use, or null: the simulated backend itself, or of a merged
// one the part its graph objects come from when that is simulated, else its first
// simulated part.
class TSimCaptureBackend;
std::shared_ptr<TSimCaptureBackend> FindSimulatedBackend(const std::shared_ptr<ICaptureBackend>& backend);

} // namespace orvel
