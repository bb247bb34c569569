// Converts device frames into another layout with FFmpeg: MJPG through libavcodec's MJPEG
// decoder, raw layouts (YUY2, UYVY, NV12, I420, RGB24, RGB32) through libswscale. RGB24
// output is bottom-up B,G,R rows padded to 4 bytes.
//
// Created by whoever needs a layout the device does not deliver; used on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/capture/CaptureTypes.h"

struct SwsContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace orvel {

// The FFmpeg pixel format number of a raw layout, or -1 (MJPG and unknown codes).
int AvPixelFormatOf(uint32_t pixelFormat);

// One picture as Y, U and V planes, pointing into a frame or a decoder's buffers; valid
// until the next call of whoever made it.
struct TYuvPlanes {
    const uint8_t* Y = nullptr;
    const uint8_t* U = nullptr;
    const uint8_t* V = nullptr;
    int StrideY = 0, StrideUV = 0;
    int ChromaStep = 1;     // bytes from one chroma sample to the next (2 for NV12)
    int ChromaShiftV = 1;   // 1: one chroma row per two picture rows (4:2:0); 0: 4:2:2
    bool FullRange = false; // JPEG's 0..255 levels instead of 16..235
    int Width = 0, Height = 0; // the picture's size (smaller than the format's when MJPG
                               // is decoded at a reduced scale)
};

// Whether a layout can be read as planes (decoded first for MJPG).
bool HasYuvPlanes(uint32_t pixelFormat);

class TFrameConverter {
public:
    // source: the device's format; target: the layout to deliver (RGB24, YUY2, ...), or 0
    // for Planes only. Check Ok() afterwards.
    TFrameConverter(const TCaptureFormat& source, uint32_t target);
    ~TFrameConverter();
    TFrameConverter(const TFrameConverter&) = delete;
    TFrameConverter& operator=(const TFrameConverter&) = delete;

    bool Ok() const { return FOk; }
    bool IsMjpeg() const { return FMjpeg; }
    // Converts one frame; the result (outLen bytes) stays valid until the next call.
    // nullptr when the input is short or cannot be decoded (the frame is then dropped).
    const uint8_t* Convert(const uint8_t* data, size_t len, size_t& outLen);
    // A frame of a planar layout (NV12, I420) or MJPG as planes, without converting: raw
    // layouts point into data, MJPG is decoded once. False when the frame is short or
    // does not decode to the format's size in 4:2:0 or 4:2:2. Needs only the source side
    // (any target).
    bool Planes(const uint8_t* data, size_t len, TYuvPlanes& out);
    // MJPG: Planes decodes at 1/2^shift of the format's size (0..3; libavcodec's reduced
    // decode, which skips most of the work of the pixels it leaves out), each side rounded
    // up. Takes effect with the next frame; false when the decoder cannot be made again.
    // Convert needs the full size (it fails while a shift is set). Other layouts ignore it.
    bool SetDecodeShift(int shift);
    int DecodeShift() const { return FShift; }

    // libswscale's vector code may store a little past the last pixel of a row, so every
    // buffer it writes gets this much room behind its last byte.
    static constexpr size_t ScalerSlack = 512;

private:
    bool ScaleInto(const uint8_t* const srcPlanes[4], const int srcStrides[4], int srcFormat);
    bool OpenDecoder(int shift);

    bool FOk = false;
    bool FMjpeg = false;
    int FWidth = 0, FHeight = 0;
    int FShift = 0;
    bool FSourceBottomUp = false;
    int FSourceFormat = -1;
    int FTargetFormat = -1;
    bool FTargetBottomUp = false;
    size_t FTargetStride = 0;
    std::vector<uint8_t> FOut; // FOutLen bytes of frame, then ScalerSlack
    size_t FOutLen = 0;
    SwsContext* FSws = nullptr;
    AVCodecContext* FDecoder = nullptr;
    AVFrame* FFrame = nullptr;
    AVPacket* FPacket = nullptr;
};

} // namespace orvel
