/*
 * Presents several capture backends as one, asking them in the order they were handed over.
 * Listing joins what the parts report, and opening tries them one by one until a device comes
 * back. The part list is fixed at construction. The system backend is built from this class, and
 * the search for a simulated part walks the same list from its end.
 */
#include "platform/capture/MergedCapture.h"

#include "platform/capture/AudioCapture.h"
#include "platform/capture/SimCapture.h"
#include "platform/capture/V4l2Capture.h"

namespace orvel {

TMergedCaptureBackend::TMergedCaptureBackend(std::vector<std::shared_ptr<ICaptureBackend>> parts)
    : FParts(std::move(parts))
{
}

TCaptureError TMergedCaptureBackend::ListDevices(TCaptureKind kind, std::vector<TCaptureDeviceInfo>& devices)
{
    devices.clear();
    TCaptureError firstError;
    // With no parts there is nothing to fail, so the result is an empty list and no error.
    bool listed = FParts.empty();
    for (const auto& part : FParts) {
        // A fresh list for each part, so entries from a part that then fails do not reach the
        // result.
        std::vector<TCaptureDeviceInfo> some;
        TCaptureError e = part->ListDevices(kind, some);
        if (e) {
            if (!firstError)
                firstError = e;
            continue;
        }
        listed = true;
        devices.insert(devices.end(), some.begin(), some.end());
    }
    return listed ? TCaptureError{} : firstError;
}

std::shared_ptr<ICaptureDevice> TMergedCaptureBackend::OpenDevice(const TCaptureDeviceInfo& info, TCaptureError& error)
{
    error = {TCaptureErrc::NotFound, "no device at " + info.Path};
    for (const auto& part : FParts) {
        // Each part gets its own error, so a later NotFound cannot overwrite a more telling one;
        // of several such errors the last stays.
        TCaptureError e;
        if (auto dev = part->OpenDevice(info, e))
            return dev;
        // A part that knows the path says why it failed; the others only do not know it.
        if (e.Code != TCaptureErrc::NotFound)
            error = e;
    }
    return nullptr;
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
        // The virtual devices join after the system's: the last simulated part.
        const auto& parts = merged->Parts();
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            if (auto sim = FindSimulatedBackend(*it))
                return sim;
    }
    return nullptr;
}

} // namespace orvel
