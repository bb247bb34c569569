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

#include "core/camera/Bitmap.h"

namespace orvel {

// YUY2 frame to BGRA (alpha 255) with the integer BT.601 formula:
// c = Y - 16, d = U - 128, e = V - 128; R = clip(298c + 409e + 128), G = clip(298c - 100d -
// 208e + 128), B = clip(298c + 516d + 128), clip(t) = 0 for t < 0, else min(t >> 8, 255).
// An odd last pixel takes Y0 and U of its pair and V = 128. Mirrored: column x goes to W-1-x.
void Yuy2ToBgra(const uint8_t* src, int32_t w, int32_t h, const TBitmapData& dst, bool mirror);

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
