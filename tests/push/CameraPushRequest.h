// The request for a camera push with what the push job offered: all its cameras (the
// last is pushed) and the microphone it selected.
#pragma once

#include "core/push/PushJob.h"

#include <string>

namespace orvel::test {

inline TPushRequest CameraPushRequest(const TPushDevices& offered, const std::string& address)
{
    return {offered.Cameras, offered.Microphones.Selected(), TPushKind::Camera, address, {}, 0};
}

} // namespace orvel::test
