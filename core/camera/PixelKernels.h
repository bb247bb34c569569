// The camera's pixel kernels: pure functions over caller-owned buffers, no state, no locks,
// callable from any thread. Vector code (SSE2/SSSE3, the latter checked at run time) and
// the scalar code give the same bytes.
//
// Layouts: YUY2 rows of 2W bytes, top row first (Y0 U Y1 V per pixel pair); RGB24 rows of
// Rgb24Stride(W) bytes, bottom row first (B G R per pixel); I420 is one buffer with the Y
// plane (W x H), then U and V ((W+1)/2 x (H+1)/2 each); BGRA bitmaps as mapped (TBitmapData).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/camera/Bitmap.h"

namespace orvel {

// YUY2 frame to BGRA (alpha 255) with the integer BT.601 formula:
// c = Y - 16, d = U - 128, e = V - 128; R = clip(298c + 409e + 128), G = clip(298c - 100d -
// 208e + 128), B = clip(298c + 516d + 128), clip(t) = 0 for t < 0, else min(t >> 8, 255).
// An odd last pixel takes Y0 and U of its pair and V = 128. Mirrored: column x goes to W-1-x.
void Yuy2ToBgra(const uint8_t* src, int32_t w, int32_t h, const TBitmapData& dst, bool mirror);

// A picture in planes (4:2:0 or 4:2:2; chroma planar or interleaved as in NV12).
struct TPlanarPicture {
    const uint8_t* Y = nullptr;
    const uint8_t* U = nullptr;
    const uint8_t* V = nullptr;
    int StrideY = 0, StrideUV = 0;
    int ChromaStep = 1;     // bytes between chroma samples of a row
    int ChromaShiftV = 1;   // 1: 4:2:0; 0: 4:2:2
    bool FullRange = false; // 0..255 levels (JPEG), brought to 16..235 / 16..240 first
};

// Planes to BGRA with the YUY2 formula above, row by row through a YUY2 row in scratch
// (so the picture is read once and never stored in another layout); mirrored as above.
void PlanarToBgra(const TPlanarPicture& p, int32_t w, int32_t h, const TBitmapData& dst, bool mirror,
                  std::vector<uint8_t>& scratch);
// Planes to I420 (16..235 levels); 4:2:2 chroma keeps every other row.
void PlanarToI420(const TPlanarPicture& p, int32_t w, int32_t h, uint8_t* i420);

// RGB24 frame to BGRA (alpha 255), turned upright; mirrored as above.
void Rgb24ToBgra(const uint8_t* src, int32_t w, int32_t h, const TBitmapData& dst, bool mirror);

// RGB24 frame to I420 with the integer formula: Y = ((66R + 129G + 25B + 128) div 256) + 16
// clamped to 16..235; U and V averaged over the pixels of each 2x2 block inside the frame
// (u = ((-38R - 74G + 112B + 128) div 256) + 128, v = ((112R - 94G - 18B + 128) div 256) +
// 128, div truncating), clamped to 16..240.
void Rgb24ToI420(const uint8_t* src, int32_t w, int32_t h, uint8_t* i420);

// Copies an RGB24 frame upright (top row first), rowLen bytes of each row.
void FlipRgb24Rows(const uint8_t* src, int32_t w, int32_t h, uint8_t* dst, size_t rowLen);

// Reverses every row of the three planes of an I420 buffer in place.
void MirrorI420(uint8_t* i420, int32_t w, int32_t h);

// Size of an I420 buffer for W x H.
constexpr size_t I420Size(int32_t w, int32_t h)
{
    return size_t(w) * size_t(h) + 2 * (size_t(w + 1) / 2) * (size_t(h + 1) / 2);
}

} // namespace orvel
