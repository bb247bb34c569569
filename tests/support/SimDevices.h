// Virtual capture devices for a test, from the text of a devices file (format in
// platform/capture/SimDevicesFile.h). A malformed text fails the running test and gives
// a backend without devices, so the test goes on to fail on its own checks instead of
// crashing. Header only: for test targets that link the capture library.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/capture/SimCapture.h"

namespace orvel::test {

inline std::shared_ptr<TSimCaptureBackend> SimDevices(const std::string& text)
{
    std::string error;
    auto sim = TSimCaptureBackend::FromText(text, error);
    EXPECT_TRUE(sim) << error;
    return sim ? sim : std::make_shared<TSimCaptureBackend>();
}

} // namespace orvel::test
