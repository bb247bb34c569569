// The system capture backend on Linux: V4L2 video capture nodes (/dev/video*), named by
// the driver's card name in node order. Enumeration works; binding a V4L2 device to a
// capture filter is not available in this build (BindToFilter returns E_NOTIMPL), so an
// open of a real camera fails cleanly. Audio inputs are not listed by this backend.
//
// Any thread.
#pragma once

#include <string>

#include "platform/capture/Capture.h"

namespace orvel {

class TV4l2CaptureBackend final : public ICaptureBackend {
public:
    explicit TV4l2CaptureBackend(std::string devDir = "/dev");
    HRESULT CreateClassEnumerator(const TGuid& category, std::shared_ptr<IEnumMoniker>& e) override;

private:
    std::string FDevDir;
};

} // namespace orvel
