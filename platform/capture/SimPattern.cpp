/*
 * Prepares the still part of the picture once, then for each raw frame copies it, paints the
 * moving parts on top and converts the result into the output buffer. The constructor settles
 * which of three paths Next takes: stored JPEG pictures, a one-value fill for a layout without a
 * scaler format, or Draw followed by Convert. Draw leaves a planar 4:2:0 picture in FWork, which
 * Convert and EncodeJpeg read, so it has to run before either of them.
 */
#include "platform/capture/SimPattern.h"

#include <algorithm>
#include <cstring>

#include "platform/capture/FrameConverter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace orvel {

// The picture is drawn in YUV 4:2:0 and converted to the format's layout.
TSimPattern::TSimPattern(uint32_t pixelFormat, int32_t width, int32_t height, bool bottomUp)
    : FPixelFormat(pixelFormat), FTopDown(!bottomUp), FWidth(width), FHeight(height)
{
    // An empty size leaves the buffers empty and FPixFmt at -1, so Next returns zero-length frames
    // and never reaches Draw, which divides by the width.
    if (FWidth <= 0 || FHeight <= 0)
        return;
    // Chroma planes round up, so an odd size still covers its last column and row: 641 pixels need
    // 321 chroma samples.
    int cw = (FWidth + 1) / 2, ch = (FHeight + 1) / 2;
    FBase.resize(size_t(FWidth) * FHeight + 2 * size_t(cw) * ch);
    for (int y = 0; y < FHeight; ++y)
        for (int x = 0; x < FWidth; ++x)
            FBase[size_t(y) * FWidth + x] = static_cast<uint8_t>(32 + (x * 160) / FWidth);
    uint8_t* u = FBase.data() + size_t(FWidth) * FHeight;
    uint8_t* v = u + size_t(cw) * ch;
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            // U rises down the picture from 96 and V falls across it from 160. With 320 chroma
            // columns the last V is 160 - 319 * 64 / 320 = 97.
            u[size_t(y) * cw + x] = static_cast<uint8_t>(96 + (y * 64) / ch);
            v[size_t(y) * cw + x] = static_cast<uint8_t>(160 - (x * 64) / cw);
        }
    FWork = FBase;
    FWork.resize(FBase.size() + TFrameConverter::ScalerSlack); // the scaler may read past the end
    if (FPixelFormat == PixelMJPG) {
        // A short cycle of real JPEG pictures, made once.
        for (int i = 0; i < 4; ++i) {
            // Steps of three move the bar visibly between the few pictures, so the stripe of an
            // MJPG stream cycles through 0, 3, 6, 9 instead of counting on.
            Draw(i * 3);
            std::vector<uint8_t> jpeg;
            if (!EncodeJpeg(jpeg))
                break;
            FJpegs.push_back(std::move(jpeg));
        }
        return;
    }
    FPixFmt = AvPixelFormatOf(FPixelFormat);
    size_t size = RawFrameSize(FPixelFormat, FWidth, FHeight);
    // A layout whose size is not known gets two bytes per pixel, so Next still has a frame to
    // fill.
    FOutLen = size ? size : size_t(FWidth) * FHeight * 2;
    FOut.resize(FOutLen + TFrameConverter::ScalerSlack);
}

TSimPattern::~TSimPattern() { sws_freeContext(FSws); }

const uint8_t* TSimPattern::Next(size_t& len)
{
    uint64_t n = FCount++;
    if (FPixelFormat == PixelMJPG) {
        // No stored picture means the size was empty or the first encoding failed; the stream then
        // goes on with empty frames.
        if (FJpegs.empty()) {
            len = 0;
            return FOut.data();
        }
        const auto& j = FJpegs[n % FJpegs.size()];
        len = j.size();
        return j.data();
    }
    len = FOutLen;
    if (FPixFmt < 0) {
        // The value is the frame number modulo 256, so frame 257 is filled with 1.
        std::fill(FOut.begin(), FOut.end(), static_cast<uint8_t>(n));
        return FOut.data();
    }
    Draw(n);
    Convert();
    return FOut.data();
}

void TSimPattern::Draw(uint64_t n)
{
    // Starting from the clean base wipes the bar and stripe of the previous frame. The copy stops
    // at the base size because FWork is longer by the scaler's slack.
    std::memcpy(FWork.data(), FBase.data(), FBase.size());
    int bar = std::max(4, FWidth / 40);
    // The bar moves by its own width per frame and wraps at the right edge: at 640 pixels it is 16
    // wide, so frame 39 starts at 624 and frame 40 at 0 again.
    int x0 = static_cast<int>((n * static_cast<uint64_t>(bar)) % static_cast<uint64_t>(FWidth));
    int stripe = std::min(FHeight, 8);
    for (int y = 0; y < FHeight; ++y) {
        uint8_t* row = FWork.data() + size_t(y) * FWidth;
        for (int x = x0; x < std::min(FWidth, x0 + bar); ++x)
            row[x] = 235;
        if (y < stripe)
            for (int b = 0; b < 32 && (b + 1) * 8 <= FWidth; ++b)
                std::memset(row + b * 8, ((n >> b) & 1) ? 235 : 16, 8);
    }
}

void TSimPattern::Convert()
{
    int cw = (FWidth + 1) / 2, ch = (FHeight + 1) / 2;
    const uint8_t* src[4] = {FWork.data(), FWork.data() + size_t(FWidth) * FHeight,
                             FWork.data() + size_t(FWidth) * FHeight + size_t(cw) * ch, nullptr};
    int srcStride[4] = {FWidth, cw, cw, 0};
    // The size and layouts stay the same for the generator's life, so the first context is reused
    // for later frames.
    FSws = sws_getCachedContext(FSws, FWidth, FHeight, AV_PIX_FMT_YUV420P, FWidth, FHeight,
                                static_cast<AVPixelFormat>(FPixFmt), SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!FSws)
        return;
    uint8_t* dst[4] = {nullptr, nullptr, nullptr, nullptr};
    int dstStride[4] = {0, 0, 0, 0};
    bool rgb = FPixelFormat == PixelRGB24 || FPixelFormat == PixelRGB32;
    if (rgb) {
        // Dividing the whole frame size by the height gives a stride that includes any row padding
        // counted in RawFrameSize.
        size_t row = FOutLen / size_t(FHeight);
        if (!FTopDown) { // bottom-up rows
            // Starting at the last row with a negative stride makes the scaler write the picture's
            // top row at the end of the buffer.
            dst[0] = FOut.data() + row * size_t(FHeight - 1);
            dstStride[0] = -static_cast<int>(row);
        } else {
            dst[0] = FOut.data();
            dstStride[0] = static_cast<int>(row);
        }
    } else {
        av_image_fill_arrays(dst, dstStride, FOut.data(), static_cast<AVPixelFormat>(FPixFmt), FWidth, FHeight, 1);
    }
    sws_scale(FSws, src, srcStride, 0, FHeight, dst, dstStride);
}

bool TSimPattern::EncodeJpeg(std::vector<uint8_t>& out)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec)
        return false;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    AVFrame* fr = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    bool ok = false;
    if (c && fr && pkt) {
        c->width = FWidth;
        c->height = FHeight;
        c->pix_fmt = AV_PIX_FMT_YUVJ420P;
        c->time_base = AVRational{1, 30};
        c->flags |= AV_CODEC_FLAG_QSCALE;
        c->global_quality = FF_QP2LAMBDA * 4;
        if (avcodec_open2(c, codec, nullptr) >= 0) {
            fr->format = AV_PIX_FMT_YUVJ420P;
            fr->width = FWidth;
            fr->height = FHeight;
            fr->quality = c->global_quality;
            int cw = (FWidth + 1) / 2, ch = (FHeight + 1) / 2;
            // The frame borrows the planes of FWork without a buffer reference, so freeing it
            // leaves FWork alone.
            fr->data[0] = FWork.data();
            fr->data[1] = FWork.data() + size_t(FWidth) * FHeight;
            fr->data[2] = fr->data[1] + size_t(cw) * ch;
            fr->linesize[0] = FWidth;
            fr->linesize[1] = cw;
            fr->linesize[2] = cw;
            if (avcodec_send_frame(c, fr) >= 0 && avcodec_receive_packet(c, pkt) >= 0) {
                out.assign(pkt->data, pkt->data + pkt->size);
                ok = true;
            }
        }
    }
    // These calls accept null pointers, so one cleanup path serves a failed allocation as well as
    // success.
    av_packet_free(&pkt);
    av_frame_free(&fr);
    avcodec_free_context(&c);
    return ok;
}

} // namespace orvel
