#include "platform/encoder/PictureConvert.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <libyuv.h>

#include <algorithm>

namespace orvel {

namespace {

// libyuv names packed RGB by the order of a little-endian word: its "ARGB" is FFmpeg's
// BGRA in memory, its "ABGR" is RGBA, its "BGRA" is ARGB, its "RGBA" is ABGR.
using TToI420 = int (*)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int);
using TToNV12 = int (*)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int);

struct TLayout {
    TToI420 ToI420 = nullptr;
    TToNV12 ToNV12 = nullptr;
    bool Rgb = false;
};

bool Layout(int format, TLayout& out)
{
    switch (format) {
    case AV_PIX_FMT_BGRA:
    case AV_PIX_FMT_BGR0:
        out = {libyuv::ARGBToI420, libyuv::ARGBToNV12, true};
        return true;
    case AV_PIX_FMT_RGBA:
    case AV_PIX_FMT_RGB0:
        out = {libyuv::ABGRToI420, libyuv::ABGRToNV12, true};
        return true;
    case AV_PIX_FMT_ARGB:
    case AV_PIX_FMT_0RGB:
        out = {libyuv::BGRAToI420, nullptr, true};
        return true;
    case AV_PIX_FMT_ABGR:
    case AV_PIX_FMT_0BGR:
        out = {libyuv::RGBAToI420, nullptr, true};
        return true;
    case AV_PIX_FMT_YUYV422:
        out = {libyuv::YUY2ToI420, libyuv::YUY2ToNV12, false};
        return true;
    case AV_PIX_FMT_UYVY422:
        out = {libyuv::UYVYToI420, libyuv::UYVYToNV12, false};
        return true;
    default:
        return false;
    }
}

} // namespace

TSameSizeConverter::~TSameSizeConverter() { sws_freeContext(FSws); }

bool TSameSizeConverter::Convert(const AVFrame& src, AVFrame& dst)
{
    if (src.width != dst.width || src.height != dst.height || src.width <= 0 || src.height <= 0)
        return false;
    const int w = src.width, h = src.height;
    if (src.format == AV_PIX_FMT_NV12 && dst.format == AV_PIX_FMT_YUV420P)
        return libyuv::NV12ToI420(src.data[0], src.linesize[0], src.data[1], src.linesize[1], dst.data[0],
                                  dst.linesize[0], dst.data[1], dst.linesize[1], dst.data[2], dst.linesize[2], w,
                                  h) == 0;
    TLayout l;
    if (!Layout(src.format, l))
        return false;
    if ((src.format == AV_PIX_FMT_BGRA || src.format == AV_PIX_FMT_BGR0) &&
        (dst.format == AV_PIX_FMT_YUV420P || dst.format == AV_PIX_FMT_NV12))
        return BgraConvert(src, dst);
    if (dst.format == AV_PIX_FMT_YUV420P) {
        const bool converted = l.ToI420(src.data[0], src.linesize[0], dst.data[0], dst.linesize[0], dst.data[1],
                                        dst.linesize[1], dst.data[2], dst.linesize[2], w, h) == 0;
        // From the other RGB byte orders only the luma is kept: the chroma is made again.
        return converted && (!l.Rgb || RgbChroma(src, dst));
    }
    if (dst.format != AV_PIX_FMT_NV12 || !l.ToNV12)
        return false;
    if (l.ToNV12(src.data[0], src.linesize[0], dst.data[0], dst.linesize[0], dst.data[1], dst.linesize[1], w, h) != 0)
        return false;
    return !l.Rgb || RgbChroma(src, dst);
}

// The screen's layout, to either destination: luma and the half-size picture of block means
// are made in strips of rows, so each strip is read from memory once and then from the cache.
bool TSameSizeConverter::BgraConvert(const AVFrame& src, AVFrame& dst)
{
    const int w = src.width, h = src.height;
    if (w % 2 != 0 || h % 2 != 0) {
        if (libyuv::ARGBToI400(src.data[0], src.linesize[0], dst.data[0], dst.linesize[0], w, h) != 0)
            return false;
        return RgbChroma(src, dst);
    }
    constexpr int KStrip = 32;
    const int cw = w / 2;
    FHalf.resize(size_t(cw) * (h / 2) * 4);
    for (int y = 0; y < h; y += KStrip) {
        const int rows = std::min(KStrip, h - y);
        const uint8_t* in = src.data[0] + ptrdiff_t(y) * src.linesize[0];
        if (libyuv::ARGBToI400(in, src.linesize[0], dst.data[0] + ptrdiff_t(y) * dst.linesize[0], dst.linesize[0], w,
                               rows) != 0 ||
            libyuv::ARGBScale(in, src.linesize[0], w, rows, FHalf.data() + size_t(y / 2) * cw * 4, cw * 4, cw,
                              rows / 2, libyuv::kFilterBox) != 0)
            return false;
    }
    return HalfToChroma(src, dst);
}

// libyuv's own RGB-to-chroma rows round low (about a third to a half of a level on every
// colour). The mean colour of each block comes from libyuv's box scaling instead (its
// rounding leans the same way in all three channels, which chroma does not see), and its
// chroma from swscale at that quarter size, where no subsampling is left to do.
bool TSameSizeConverter::RgbChroma(const AVFrame& src, AVFrame& dst)
{
    const int w = src.width, h = src.height;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    FHalf.resize(size_t(cw) * ch * 4);
    if (libyuv::ARGBScale(src.data[0], src.linesize[0], w, h, FHalf.data(), cw * 4, cw, ch, libyuv::kFilterBox) != 0)
        return false;
    return HalfToChroma(src, dst);
}

bool TSameSizeConverter::HalfToChroma(const AVFrame& src, AVFrame& dst)
{
    const int cw = (src.width + 1) / 2, ch = (src.height + 1) / 2;
    const AVPixelFormat format = static_cast<AVPixelFormat>(src.format);
    FSws = sws_getCachedContext(FSws, cw, ch, format, cw, ch, AV_PIX_FMT_YUV444P, SWS_POINT, nullptr, nullptr, nullptr);
    if (!FSws)
        return false;
    const size_t plane = size_t(cw) * ch;
    const bool nv12 = dst.format == AV_PIX_FMT_NV12;
    FPlanes.resize(nv12 ? plane * 3 : plane);
    const uint8_t* in[4] = {FHalf.data(), nullptr, nullptr, nullptr};
    const int inStride[4] = {cw * 4, 0, 0, 0};
    uint8_t* out[4] = {FPlanes.data(), nv12 ? FPlanes.data() + plane : dst.data[1],
                       nv12 ? FPlanes.data() + 2 * plane : dst.data[2], nullptr};
    const int outStride[4] = {cw, nv12 ? cw : dst.linesize[1], nv12 ? cw : dst.linesize[2], 0};
    if (sws_scale(FSws, in, inStride, 0, ch, out, outStride) != ch)
        return false;
    if (nv12)
        libyuv::MergeUVPlane(out[1], cw, out[2], cw, dst.data[1], dst.linesize[1], cw, ch);
    return true;
}

} // namespace orvel
