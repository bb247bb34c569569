#include "platform/capture/MergedCapture.h"

#include "platform/capture/AudioCapture.h"
#include "platform/capture/SimCapture.h"
#include "platform/capture/V4l2Capture.h"

namespace orvel {

namespace {

// The monikers of several enumerators, one after the other.
class TChainedEnum final : public IEnumMoniker {
public:
    explicit TChainedEnum(std::vector<std::shared_ptr<IEnumMoniker>> parts) : FParts(std::move(parts)) {}
    HRESULT Next(std::shared_ptr<IMoniker>& moniker) override
    {
        for (; FAt < FParts.size(); ++FAt)
            if (FParts[FAt]->Next(moniker) == S_OK && moniker)
                return S_OK;
        moniker.reset();
        return S_FALSE;
    }

private:
    std::vector<std::shared_ptr<IEnumMoniker>> FParts;
    size_t FAt = 0;
};

} // namespace

TMergedCaptureBackend::TMergedCaptureBackend(std::vector<std::shared_ptr<ICaptureBackend>> parts,
                                             std::shared_ptr<ICaptureBackend> graphParts)
    : FParts(std::move(parts)), FGraphParts(std::move(graphParts))
{
}

HRESULT TMergedCaptureBackend::CreateClassEnumerator(const TGuid& category, std::shared_ptr<IEnumMoniker>& e)
{
    e.reset();
    std::vector<std::shared_ptr<IEnumMoniker>> lists;
    HRESULT firstError = S_OK;
    bool known = false;
    for (const auto& part : FParts) {
        std::shared_ptr<IEnumMoniker> one;
        const HRESULT hr = part->CreateClassEnumerator(category, one);
        if (hr == S_OK && one)
            lists.push_back(std::move(one));
        if (Succeeded(hr))
            known = true;
        else if (firstError == S_OK)
            firstError = hr;
    }
    if (lists.empty())
        return known || firstError == S_OK ? S_FALSE : firstError;
    e = std::make_shared<TChainedEnum>(std::move(lists));
    return S_OK;
}

HRESULT TMergedCaptureBackend::CreateFilterGraph(std::shared_ptr<IGraphBuilder>& graph)
{
    return FGraphParts ? FGraphParts->CreateFilterGraph(graph) : ICaptureBackend::CreateFilterGraph(graph);
}
HRESULT TMergedCaptureBackend::CreateCaptureGraphBuilder(std::shared_ptr<ICaptureGraphBuilder2>& builder)
{
    return FGraphParts ? FGraphParts->CreateCaptureGraphBuilder(builder)
                       : ICaptureBackend::CreateCaptureGraphBuilder(builder);
}
HRESULT TMergedCaptureBackend::CreateSampleGrabber(std::shared_ptr<ISampleGrabber>& grabber)
{
    return FGraphParts ? FGraphParts->CreateSampleGrabber(grabber) : ICaptureBackend::CreateSampleGrabber(grabber);
}
HRESULT TMergedCaptureBackend::CreateNullRenderer(std::shared_ptr<IBaseFilter>& renderer)
{
    return FGraphParts ? FGraphParts->CreateNullRenderer(renderer) : ICaptureBackend::CreateNullRenderer(renderer);
}

std::shared_ptr<ICaptureBackend> CreateSystemCaptureBackend()
{
    return std::make_shared<TMergedCaptureBackend>(std::vector<std::shared_ptr<ICaptureBackend>>{
        std::make_shared<TV4l2CaptureBackend>(), std::make_shared<TAudioCaptureBackend>()});
}

std::shared_ptr<TSimCaptureBackend> FindSimulatedBackend(const std::shared_ptr<ICaptureBackend>& backend)
{
    if (auto sim = std::dynamic_pointer_cast<TSimCaptureBackend>(backend))
        return sim;
    if (auto merged = std::dynamic_pointer_cast<TMergedCaptureBackend>(backend)) {
        if (auto sim = std::dynamic_pointer_cast<TSimCaptureBackend>(merged->GraphParts()))
            return sim;
        for (const auto& part : merged->Parts())
            if (auto sim = FindSimulatedBackend(part))
                return sim;
    }
    return nullptr;
}

} // namespace orvel
