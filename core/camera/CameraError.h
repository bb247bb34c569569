// The failures of the camera's open path: what kind (the open strategy decides on it) and
// the message that OnOpened reports.
#pragma once

#include <stdexcept>
#include <string>

namespace orvel {

enum class TCameraErrc {
    Failed,       // any other step failed
    Cancelled,    // a stop came first
    LowFrameRate, // the rate that really arrived is below the least acceptable
    DeviceBusy,   // another stream holds the camera
};

class ECameraError : public std::runtime_error {
public:
    explicit ECameraError(const std::string& message, TCameraErrc code = TCameraErrc::Failed)
        : std::runtime_error(message), FCode(code)
    {
    }
    TCameraErrc Code() const { return FCode; }

private:
    TCameraErrc FCode;
};

} // namespace orvel
