#include "platform/encoder/PictureConvert.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <libyuv.h>

#include <algorithm>
#include <cstring>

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

bool IsBgra(int format) { return format == AV_PIX_FMT_BGRA || format == AV_PIX_FMT_BGR0; }

bool IsUpload(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_NV12; }

// Rows of a strip: luma and chroma of the screen's layout are made strip by strip, so each
// strip is read from memory once and then from the cache, and a strip is redone alone.
constexpr int KStrip = 32;

void CopyRows(const uint8_t* from, int fromStride, uint8_t* to, int toStride, int bytes, int rows)
{
    for (int i = 0; i < rows; ++i)
        std::memcpy(to + ptrdiff_t(i) * toStride, from + ptrdiff_t(i) * fromStride, size_t(bytes));
}

} // namespace

void TChangedRows::Reset(int height)
{
    FHeight = std::max(0, height);
    FAll = false;
    FRows.assign(size_t(FHeight), 0);
}

void TChangedRows::Add(int top, int bottom)
{
    top = std::max(0, top);
    bottom = std::min(FHeight, bottom);
    if (top < bottom)
        std::fill(FRows.begin() + top, FRows.begin() + bottom, uint8_t(1));
}

void TChangedRows::Add(const TChangedRows& other)
{
    if (other.FAll || other.FHeight != FHeight) {
        FAll = true;
        return;
    }
    for (size_t i = 0; i < FRows.size(); ++i)
        FRows[i] |= other.FRows[i];
}

bool TChangedRows::Any() const
{
    return FAll || std::find(FRows.begin(), FRows.end(), uint8_t(1)) != FRows.end();
}

bool TChangedRows::Changed(int top, int bottom) const
{
    if (FAll)
        return true;
    top = std::max(0, top);
    bottom = std::min(FHeight, bottom);
    return top < bottom && std::find(FRows.begin() + top, FRows.begin() + bottom, uint8_t(1)) != FRows.begin() + bottom;
}

TSameSizeConverter::~TSameSizeConverter()
{
    sws_freeContext(FSws);
    for (SwsContext* c : FStripSws)
        sws_freeContext(c);
}

bool TSameSizeConverter::Convert(const AVFrame& src, AVFrame& dst)
{
    if (!ConvertWhole(src, dst))
        return false;
    FConvertedRows += src.height;
    return true;
}

bool TSameSizeConverter::ConvertChanged(const AVFrame& src, AVFrame& dst, const TChangedRows& rows,
                                        const AVFrame& previous)
{
    const int w = src.width, h = src.height;
    if (!IsBgra(src.format) || !IsUpload(dst.format) || w <= 0 || h <= 0 || w % 2 != 0 || h % 2 != 0 ||
        dst.width != w || dst.height != h || previous.format != dst.format || previous.width != w ||
        previous.height != h || rows.Height() != h)
        return false;
    if (rows.All())
        return Convert(src, dst);
    return BgraStrips(src, dst, &rows, &previous);
}

bool TSameSizeConverter::ConvertWhole(const AVFrame& src, AVFrame& dst)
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
    if (IsBgra(src.format) && IsUpload(dst.format)) {
        if (w % 2 != 0 || h % 2 != 0) {
            if (libyuv::ARGBToI400(src.data[0], src.linesize[0], dst.data[0], dst.linesize[0], w, h) != 0)
                return false;
            return RgbChroma(src, dst);
        }
        return BgraStrips(src, dst, nullptr, nullptr);
    }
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

SwsContext* TSameSizeConverter::StripSws(int format, int width, int height)
{
    SwsContext*& c = FStripSws[height == KStrip / 2 ? 0 : 1];
    c = sws_getCachedContext(c, width, height, static_cast<AVPixelFormat>(format), width, height, AV_PIX_FMT_YUV444P,
                             SWS_POINT, nullptr, nullptr, nullptr);
    return c;
}

// The screen's layout (even width and height), strip by strip: each strip's luma, the
// mean colour of its 2x2 blocks (libyuv's box scaling) and their chroma (see RgbChroma).
// With `rows`, a strip without a changed row is copied from `previous` instead.
bool TSameSizeConverter::BgraStrips(const AVFrame& src, AVFrame& dst, const TChangedRows* rows,
                                    const AVFrame* previous)
{
    const int w = src.width, h = src.height, cw = w / 2;
    const bool nv12 = dst.format == AV_PIX_FMT_NV12;
    const size_t stripPlane = size_t(cw) * (KStrip / 2);
    FHalf.resize(stripPlane * 4);
    // Luma out of the chroma conversion goes to scratch: it is made from the full-size rows.
    FPlanes.resize(nv12 ? stripPlane * 3 : stripPlane);
    int64_t converted = 0;
    for (int y = 0; y < h; y += KStrip) {
        const int n = std::min(KStrip, h - y), cy = y / 2, cn = n / 2;
        uint8_t* lumaOut = dst.data[0] + ptrdiff_t(y) * dst.linesize[0];
        uint8_t* chromaOut[2] = {dst.data[1] + ptrdiff_t(cy) * dst.linesize[1],
                                 nv12 ? nullptr : dst.data[2] + ptrdiff_t(cy) * dst.linesize[2]};
        if (rows && !rows->Changed(y, y + n)) {
            if (previous != &dst) {
                CopyRows(previous->data[0] + ptrdiff_t(y) * previous->linesize[0], previous->linesize[0], lumaOut,
                         dst.linesize[0], w, n);
                for (int p = 1; p <= (nv12 ? 1 : 2); ++p)
                    CopyRows(previous->data[p] + ptrdiff_t(cy) * previous->linesize[p], previous->linesize[p],
                             chromaOut[p - 1], dst.linesize[p], nv12 ? w : cw, cn);
            }
            continue;
        }
        const uint8_t* in = src.data[0] + ptrdiff_t(y) * src.linesize[0];
        if (libyuv::ARGBToI400(in, src.linesize[0], lumaOut, dst.linesize[0], w, n) != 0 ||
            libyuv::ARGBScale(in, src.linesize[0], w, n, FHalf.data(), cw * 4, cw, cn, libyuv::kFilterBox) != 0)
            return false;
        SwsContext* sws = StripSws(src.format, cw, cn);
        if (!sws)
            return false;
        const uint8_t* half[4] = {FHalf.data(), nullptr, nullptr, nullptr};
        const int halfStride[4] = {cw * 4, 0, 0, 0};
        uint8_t* out[4] = {FPlanes.data(), nv12 ? FPlanes.data() + stripPlane : chromaOut[0],
                           nv12 ? FPlanes.data() + 2 * stripPlane : chromaOut[1], nullptr};
        const int outStride[4] = {cw, nv12 ? cw : dst.linesize[1], nv12 ? cw : dst.linesize[2], 0};
        if (sws_scale(sws, half, halfStride, 0, cn, out, outStride) != cn)
            return false;
        if (nv12)
            libyuv::MergeUVPlane(out[1], cw, out[2], cw, chromaOut[0], dst.linesize[1], cw, cn);
        converted += n;
    }
    // Counted here for the strips only; a whole conversion is counted by Convert.
    if (rows)
        FConvertedRows += converted;
    return true;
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
