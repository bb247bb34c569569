// The picture of the simulated cameras: a grey ramp with a bright bar sweeping right and
// a stripe along the top that encodes the frame number, in any layout a virtual camera
// offers. MJPG frames are real JPEG pictures made with libavcodec (a short cycle made
// once); layouts the scaler does not know give frames of one byte value per frame.
//
// One generator per stream; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/capture/CaptureTypes.h"

struct SwsContext;

namespace orvel {

class TSimPattern {
public:
    // bottomUp: RGB rows bottom row first.
    TSimPattern(uint32_t pixelFormat, int32_t width, int32_t height, bool bottomUp);
    ~TSimPattern();
    TSimPattern(const TSimPattern&) = delete;
    TSimPattern& operator=(const TSimPattern&) = delete;

    // The next frame: len bytes at the returned pointer, valid until the next call.
    const uint8_t* Next(size_t& len);

private:
    void Draw(uint64_t n);
    void Convert();
    bool EncodeJpeg(std::vector<uint8_t>& out);

    uint32_t FPixelFormat = 0;
    bool FTopDown = true;
    int FWidth = 0, FHeight = 0;
    int FPixFmt = -1;
    std::vector<uint8_t> FBase, FWork, FOut;
    size_t FOutLen = 0;
    std::vector<std::vector<uint8_t>> FJpegs;
    SwsContext* FSws = nullptr;
    uint64_t FCount = 0;
};

} // namespace orvel
