#pragma once

#include <cstdint>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace orvel {

// The colour conversion of captured pictures to the encoder's upload format at the same
// size, for the layouts that screens and webcams deliver: 32-bit RGB in any byte order,
// YUYV, UYVY and NV12, to yuv420p or NV12. BT.601 limited range like swscale's default.
// From RGB, chroma comes from each 2x2 block's mean colour, so thin lines of text keep
// their colour instead of taking one pixel's; from the webcam layouts it is the mean of
// the block's two rows. One converter per thread (it keeps its scratch pictures).
class TSameSizeConverter {
public:
    TSameSizeConverter() = default;
    ~TSameSizeConverter();
    TSameSizeConverter(const TSameSizeConverter&) = delete;
    TSameSizeConverter& operator=(const TSameSizeConverter&) = delete;

    // `dst` has its format, size and planes set. False when the pair is not one of the
    // above (the caller then uses swscale); nothing is written then.
    bool Convert(const AVFrame& src, AVFrame& dst);

private:
    bool BgraConvert(const AVFrame& src, AVFrame& dst);
    bool RgbChroma(const AVFrame& src, AVFrame& dst);
    bool HalfToChroma(const AVFrame& src, AVFrame& dst);

    std::vector<uint8_t> FHalf;   // the picture at half size, each pixel a 2x2 block's mean
    std::vector<uint8_t> FPlanes; // its full-resolution Y, U, V (Y unused; U, V for NV12)
    SwsContext* FSws = nullptr;
};

} // namespace orvel
