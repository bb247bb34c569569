// The request for a camera push with what the push job offered: all its cameras (the
// last is pushed) and the microphone it selected.
#pragma once

#include "core/push/PushJob.h"

#include <string>

namespace orvel::test {

inline TPushRequest CameraPushRequest(const TPushDevices& offered, const std::string& address)
{
    TPushRequest request{offered.Cameras, {}, TPushKind::Camera, address, {}, 0, {}};
    if (const TCaptureDeviceInfo* microphone = offered.Microphones.SelectedDevice())
        request.Microphone = *microphone;
    return request;
}

} // namespace orvel::test
