#include "platform/capture/FrameConverter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace orvel {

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

TFrameConverter::TFrameConverter(const TCaptureFormat& source, uint32_t target)
{
    if (source.Width <= 0 || source.Height <= 0)
        return;
    FWidth = source.Width;
    FHeight = source.Height;
    FSourceBottomUp = IsRgb(source.PixelFormat) && source.BottomUp;
    FTargetFormat = AvPixelFormatOf(target);
    if (FTargetFormat < 0)
        return;
    FTargetBottomUp = IsRgb(target);
    if (IsRgb(target)) {
        FTargetStride = RowBytes(target, FWidth);
        FOutLen = FTargetStride * size_t(FHeight);
    } else {
        FOutLen = RawFrameSize(target, FWidth, FHeight);
    }
    FOut.resize(FOutLen + ScalerSlack);
    if (source.PixelFormat == PixelMJPG) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        if (!codec)
            return;
        FDecoder = avcodec_alloc_context3(codec);
        FFrame = av_frame_alloc();
        FPacket = av_packet_alloc();
        if (!FDecoder || !FFrame || !FPacket || avcodec_open2(FDecoder, codec, nullptr) < 0)
            return;
        FMjpeg = true;
    } else {
        FSourceFormat = AvPixelFormatOf(source.PixelFormat);
        if (FSourceFormat < 0)
            return;
    }
    FOk = true;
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

const uint8_t* TFrameConverter::Convert(const uint8_t* data, size_t len, size_t& outLen)
{
    outLen = FOutLen;
    if (!FOk || !data)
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
            planes[0] = const_cast<uint8_t*>(data) + row * size_t(FHeight - 1);
            strides[0] = -static_cast<int>(row);
        } else {
            planes[0] = const_cast<uint8_t*>(data);
            strides[0] = static_cast<int>(row);
        }
    } else {
        int n = av_image_fill_arrays(planes, strides, data, static_cast<AVPixelFormat>(FSourceFormat), FWidth, FHeight, 1);
        if (n < 0 || len < size_t(n))
            return nullptr;
    }
    if (FSourceFormat == FTargetFormat && FSourceBottomUp == FTargetBottomUp && len >= FOutLen) {
        std::memcpy(FOut.data(), data, FOutLen);
        return FOut.data();
    }
    return ScaleInto(planes, strides, FSourceFormat) ? FOut.data() : nullptr;
}

} // namespace orvel
