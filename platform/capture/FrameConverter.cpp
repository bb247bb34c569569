/*
 * Converts captured frames to a target layout, or exposes their Y, U and V planes without a colour
 * conversion. The constructor fixes size, formats and output buffer, and opens a decoder for MJPG.
 * After that, Convert decodes or wraps the input and scales or copies it into the shared output
 * buffer, while Planes returns pointers into the decoded frame or the caller's data. Both use the
 * same packet, frame and decoder, so each call may invalidate the previous result and one
 * converter must not serve two threads at once.
 */
#include "platform/capture/FrameConverter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace orvel {

// The RGB codes map to FFmpeg's BGR orders because the bytes lie in memory as B, G, R. MJPG gives
// -1: it is compressed, so it needs the decoder and cannot be a target.
int AvPixelFormatOf(uint32_t pf)
{
    if (pf == PixelYUY2)
        return AV_PIX_FMT_YUYV422;
    if (pf == PixelUYVY)
        return AV_PIX_FMT_UYVY422;
    if (pf == PixelNV12)
        return AV_PIX_FMT_NV12;
    if (pf == PixelI420)
        return AV_PIX_FMT_YUV420P;
    if (pf == PixelRGB24)
        return AV_PIX_FMT_BGR24;
    if (pf == PixelRGB32)
        return AV_PIX_FMT_BGRA;
    return -1;
}

namespace {
bool IsRgb(uint32_t pf) { return pf == PixelRGB24 || pf == PixelRGB32; }

size_t RowBytes(uint32_t pf, int width)
{
    if (pf == PixelRGB24)
        return static_cast<size_t>(Rgb24Stride(width));
    if (pf == PixelRGB32)
        return size_t(width) * 4;
    return 0;
}
} // namespace

bool HasYuvPlanes(uint32_t pf) { return pf == PixelMJPG || pf == PixelNV12 || pf == PixelI420; }

// For MJPG the planes belong to FFrame and last until the next Planes or Convert; for NV12 and
// I420 they point into data and last as long as it does. Other source layouts return false.
bool TFrameConverter::Planes(const uint8_t* data, size_t len, TYuvPlanes& out)
{
    if (!data || FWidth <= 0 || FHeight <= 0)
        return false;
    if (FMjpeg) {
        av_packet_unref(FPacket);
        // The decoder reads up to AV_INPUT_BUFFER_PADDING_SIZE past the data: its own copy.
        if (av_new_packet(FPacket, static_cast<int>(len)) < 0)
            return false;
        std::memcpy(FPacket->data, data, len);
        av_frame_unref(FFrame);
        if (avcodec_send_packet(FDecoder, FPacket) < 0 || avcodec_receive_frame(FDecoder, FFrame) < 0)
            return false;
        // The decoder shrinks by a power of two and rounds up: a width of 1930 at shift 2 must
        // arrive as 483. A stream whose real size differs from the announced one is refused here.
        if (FFrame->width != AV_CEIL_RSHIFT(FWidth, FShift) || FFrame->height != AV_CEIL_RSHIFT(FHeight, FShift))
            return false;
        const int f = FFrame->format;
        // The J variants carry the same layout as the plain ones but mark full-range samples. The
        // chroma height is halved for 4:2:0 and kept for 4:2:2; other samplings are refused.
        const bool s420 = f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUV420P;
        const bool s422 = f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUV422P;
        if (!s420 && !s422)
            return false;
        out = {FFrame->data[0], FFrame->data[1], FFrame->data[2], FFrame->linesize[0], FFrame->linesize[1], 1,
               s420 ? 1 : 0, f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || FFrame->color_range == AVCOL_RANGE_JPEG,
               FFrame->width, FFrame->height};
        // The result has one stride for both chroma planes, so a frame where they differ cannot be
        // described.
        return out.StrideUV == FFrame->linesize[2];
    }
    // Chroma sizes round up for odd dimensions: 5x3 has 3x2 chroma samples per plane, so both
    // layouts need 15 + 12 = 27 bytes.
    const size_t w = size_t(FWidth), h = size_t(FHeight), cw = (w + 1) / 2, ch = (h + 1) / 2;
    if (FSourceFormat == AV_PIX_FMT_NV12) {
        if (len < w * h + 2 * cw * ch)
            return false;
        // U and V alternate in one plane, so V starts one byte after U and samples are 2 bytes
        // apart.
        out = {data, data + w * h, data + w * h + 1, int(w), int(2 * cw), 2, 1, false, FWidth, FHeight};
        return true;
    }
    if (FSourceFormat == AV_PIX_FMT_YUV420P) {
        if (len < w * h + 2 * cw * ch)
            return false;
        out = {data, data + w * h, data + w * h + cw * ch, int(w), int(cw), 1, 1, false, FWidth, FHeight};
        return true;
    }
    return false;
}

// Each early return leaves FOk false, which makes Convert return null. A target of 0 is allowed
// and sets up no output, for callers that just want Planes.
TFrameConverter::TFrameConverter(const TCaptureFormat& source, uint32_t target)
{
    if (source.Width <= 0 || source.Height <= 0)
        return;
    FWidth = source.Width;
    FHeight = source.Height;
    FSourceBottomUp = IsRgb(source.PixelFormat) && source.BottomUp;
    FTargetFormat = AvPixelFormatOf(target);
    if (FTargetFormat < 0 && target != 0)
        return;
    // RGB output is always written bottom row first, whatever the source order.
    FTargetBottomUp = IsRgb(target);
    if (IsRgb(target)) {
        FTargetStride = RowBytes(target, FWidth);
        FOutLen = FTargetStride * size_t(FHeight);
    } else if (target != 0) {
        FOutLen = RawFrameSize(target, FWidth, FHeight);
    }
    if (FOutLen)
        FOut.resize(FOutLen + ScalerSlack);
    if (source.PixelFormat == PixelMJPG) {
        FFrame = av_frame_alloc();
        FPacket = av_packet_alloc();
        if (!FFrame || !FPacket || !OpenDecoder(0))
            return;
        FMjpeg = true;
    } else {
        FSourceFormat = AvPixelFormatOf(source.PixelFormat);
        if (FSourceFormat < 0)
            return;
    }
    FOk = true;
}

// The reduction must be set before the codec is opened, so changing it means building a new
// context. On failure FDecoder is null and FShift keeps its old value.
bool TFrameConverter::OpenDecoder(int shift)
{
    avcodec_free_context(&FDecoder);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (!codec)
        return false;
    FDecoder = avcodec_alloc_context3(codec);
    if (!FDecoder)
        return false;
    FDecoder->lowres = shift;
    if (avcodec_open2(FDecoder, codec, nullptr) < 0) {
        avcodec_free_context(&FDecoder);
        return false;
    }
    FShift = shift;
    return true;
}

// Shift 1 decodes 1280x720 as 640x360. Convert demands the full size, so it yields frames at shift
// 0 only; a reduced shift is for Planes. Raw sources return true and stay unreduced.
bool TFrameConverter::SetDecodeShift(int shift)
{
    if (!FMjpeg || shift == FShift)
        return true;
    if (shift < 0 || shift > 3)
        return false;
    if (OpenDecoder(shift))
        return true;
    // The old decoder is already freed, so full size is the fallback, not the previous shift. If
    // that fails too, FOk stays false for good.
    FOk = OpenDecoder(0) && FOk;
    return false;
}

TFrameConverter::~TFrameConverter()
{
    sws_freeContext(FSws);
    avcodec_free_context(&FDecoder);
    av_frame_free(&FFrame);
    av_packet_free(&FPacket);
}

bool TFrameConverter::ScaleInto(const uint8_t* const srcPlanes[4], const int srcStrides[4], int srcFormat)
{
    // Reuses the context while the parameters match and replaces it otherwise, since the decoded
    // pixel format can differ from frame to frame.
    FSws = sws_getCachedContext(FSws, FWidth, FHeight, static_cast<AVPixelFormat>(srcFormat), FWidth, FHeight,
                                static_cast<AVPixelFormat>(FTargetFormat), SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!FSws)
        return false;
    uint8_t* dst[4] = {nullptr, nullptr, nullptr, nullptr};
    int dstStride[4] = {0, 0, 0, 0};
    if (FTargetBottomUp) {
        // Writing upwards from the last row yields bottom-up rows.
        dst[0] = FOut.data() + FTargetStride * size_t(FHeight - 1);
        dstStride[0] = -static_cast<int>(FTargetStride);
    } else if (av_image_fill_arrays(dst, dstStride, FOut.data(), static_cast<AVPixelFormat>(FTargetFormat), FWidth,
                                    FHeight, 1) < 0) {
        return false;
    }
    return sws_scale(FSws, srcPlanes, srcStrides, 0, FHeight, dst, dstStride) > 0;
}

// The returned pointer is the converter's own buffer, overwritten by the next call. outLen is set
// even on failure, so test the pointer, not the length.
const uint8_t* TFrameConverter::Convert(const uint8_t* data, size_t len, size_t& outLen)
{
    outLen = FOutLen;
    if (!FOk || !data || FTargetFormat < 0)
        return nullptr;
    if (FMjpeg) {
        av_packet_unref(FPacket);
        // The decoder reads up to AV_INPUT_BUFFER_PADDING_SIZE past the data, so it gets
        // its own padded copy.
        if (av_new_packet(FPacket, static_cast<int>(len)) < 0)
            return nullptr;
        std::memcpy(FPacket->data, data, len);
        if (avcodec_send_packet(FDecoder, FPacket) < 0)
            return nullptr;
        if (avcodec_receive_frame(FDecoder, FFrame) < 0)
            return nullptr;
        bool ok = FFrame->width == FWidth && FFrame->height == FHeight &&
                  ScaleInto(FFrame->data, FFrame->linesize, FFrame->format);
        av_frame_unref(FFrame);
        return ok ? FOut.data() : nullptr;
    }
    uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
    size_t need = 0;
    if (FSourceFormat == AV_PIX_FMT_BGR24 || FSourceFormat == AV_PIX_FMT_BGRA) {
        size_t row = FSourceFormat == AV_PIX_FMT_BGR24 ? size_t(Rgb24Stride(FWidth)) : size_t(FWidth) * 4;
        need = row * size_t(FHeight);
        if (len < need)
            return nullptr;
        if (FSourceBottomUp) {
            // The scaler expects the top row first. In bottom-up data that is the last row in
            // memory, read with a negative stride.
            planes[0] = const_cast<uint8_t*>(data) + row * size_t(FHeight - 1);
            strides[0] = -static_cast<int>(row);
        } else {
            planes[0] = const_cast<uint8_t*>(data);
            strides[0] = static_cast<int>(row);
        }
    } else {
        // Only lays pointers over the caller's data; the return value is the byte count the layout
        // needs, checked before anything is read.
        int n = av_image_fill_arrays(planes, strides, data, static_cast<AVPixelFormat>(FSourceFormat), FWidth, FHeight, 1);
        if (n < 0 || len < size_t(n))
            return nullptr;
    }
    // Equal layouts need equal row order too: top-down RGB24 to RGB24 still goes through the
    // scaler to be flipped.
    if (FSourceFormat == FTargetFormat && FSourceBottomUp == FTargetBottomUp && len >= FOutLen) {
        std::memcpy(FOut.data(), data, FOutLen);
        return FOut.data();
    }
    return ScaleInto(planes, strides, FSourceFormat) ? FOut.data() : nullptr;
}

} // namespace orvel
