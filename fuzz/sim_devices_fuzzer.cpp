// The simulated-devices file (ORVEL_SIM_DEVICES) as the capture platform reads it, and
// the devices it describes as discovery sees them: names, pins and their formats.
// Nothing streams.
//
// Rules checked besides the sanitizers: a refused file names the line at fault; every
// camera format has a usable size and a frame rate that the streaming thread can pace
// (finite, not negative); the devices enumerate without failing.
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
    ORVEL_FUZZ_CHECK(f.Width > 0 && f.Width <= 16384);
    ORVEL_FUZZ_CHECK(f.Height != 0 && f.Height >= -16384 && f.Height <= 16384);
    ORVEL_FUZZ_CHECK(std::isfinite(f.DeliveredFps) && f.DeliveredFps >= 0);
    // The streaming thread waits 1/fps seconds between frames, in steady-clock ticks.
    if (f.DeliveredFps > 0)
        ORVEL_FUZZ_CHECK(1e9 / f.DeliveredFps < 9.2e18);
    (void)f.MediaType();
}

void Discover(TSimCaptureBackend& backend, const TGuid& category)
{
    std::map<std::string, int> seen;
    std::shared_ptr<IEnumMoniker> e;
    if (backend.CreateClassEnumerator(category, e) != S_OK || !e)
        return;
    std::shared_ptr<IMoniker> moniker;
    while (e->Next(moniker) == S_OK) {
        std::shared_ptr<IPropertyBag> bag;
        if (moniker->BindToStorage(bag) == S_OK && bag) {
            std::string name;
            if (bag->Read("FriendlyName", name) == S_OK) {
                const std::shared_ptr<TSimDevice> device = backend.Device(name, seen[name]++);
                ORVEL_FUZZ_CHECK(device != nullptr);
                for (const TSimFormat& f : device->Spec().Formats)
                    CheckFormat(f);
            }
        }
        std::shared_ptr<IBaseFilter> filter;
        if (moniker->BindToFilter(filter) != S_OK || !filter)
            continue;
        std::vector<std::shared_ptr<IPin>> pins;
        if (filter->EnumPins(pins) != S_OK)
            continue;
        for (const auto& pin : pins) {
            std::vector<TMediaType> types;
            pin->EnumMediaTypes(types);
            std::shared_ptr<IAMStreamConfig> config;
            if (pin->QueryStreamConfig(config) != S_OK || !config)
                continue;
            int count = 0;
            if (config->GetNumberOfCapabilities(count) != S_OK)
                continue;
            for (int i = 0; i < count; ++i) {
                TMediaType mt;
                config->GetStreamCaps(i, mt);
            }
            TMediaType current;
            config->GetFormat(current);
        }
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
    Discover(*backend, CLSID_VideoInputDeviceCategory);
    Discover(*backend, CLSID_AudioInputDeviceCategory);
    return 0;
}
