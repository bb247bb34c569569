// The failures of the camera's open path: what kind (the open strategy and the camera's
// users decide on it) and the message that OnOpened reports.
#pragma once

#include <stdexcept>
#include <string>

namespace orvel {

enum class TCameraErrc {
    None,         // no failure (an open result that succeeded; never thrown)
    Failed,       // any other step failed
    Cancelled,    // a stop came first
    LowFrameRate, // the rate that really arrived is below the least acceptable
    DeviceBusy,   // another stream holds the camera (another program): reported at once
};

// How an open ended: Reason None when the camera runs, else why not and the message.
struct TCameraOpenResult {
    TCameraErrc Reason = TCameraErrc::None;
    std::string Message;

    bool Ok() const { return Reason == TCameraErrc::None; }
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
