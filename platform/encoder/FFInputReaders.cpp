#include "platform/base/DebugOut.h"
#include "platform/encoder/FFFrameQueue.h"
#include "platform/encoder/FFInputInternal.h"
#include "platform/encoder/FFTaskParts.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace orvel {

namespace {

constexpr AVRational KMicro{1, 1000000};
// The screen's stream sends its first picture at once; one that sends none is broken.
constexpr int KFirstScreenPictureMs = 10000;

} // namespace

// Readers: one thread per input, so that one blocking device never holds up another.

void TFFInputs::StartReaders()
{
    FQueue.Reopen();
    for (size_t i = 0; i < FSources.size(); ++i) {
        TSource& src = *FSources[i];
        if (src.Camera) {
            // The running capture's thread is this input's reader.
            std::lock_guard<std::mutex> g(src.SinkLock);
            src.Live = true;
            continue;
        }
        src.Reader = std::thread(&TFFInputs::ReaderLoop, this, static_cast<int>(i));
    }
}

void TFFInputs::StopReaders()
{
    for (auto& s : FSources) {
        std::lock_guard<std::mutex> g(s->SinkLock);
        s->Live = false;
    }
    FQueue.Close();
    for (auto& s : FSources)
        if (s->Reader.joinable())
            s->Reader.join();
    FQueue.Clear();
}

void TFFInputs::ReaderLoop(int sourceIndex)
{
    TSource& src = *FSources[sourceIndex];
    if (src.Screen) {
        ScreenReaderLoop(sourceIndex);
        return;
    }
    AVPacket* pkt = av_packet_alloc();
    int64_t baseUs = 0, firstPts = AV_NOPTS_VALUE;
    for (;;) {
        if (FQueue.Closed())
            break;
        int ret = av_read_frame(src.Ctx, pkt);
        if (ret == AVERROR(EAGAIN)) {
            FQueue.WaitUntil(FFNowUs() + 5000);
            continue;
        }
        if (ret < 0) {
            FQueue.PushEnd(src.Queue, ret == AVERROR_EOF ? 0 : ret, {});
            break;
        }
        if (pkt->stream_index != src.VideoStream && pkt->stream_index != src.AudioStream) {
            av_packet_unref(pkt);
            continue;
        }
        if (src.Paced && pkt->pts != AV_NOPTS_VALUE) {
            // Sources that produce as fast as they are read are held to real time.
            const AVRational tb = src.Ctx->streams[pkt->stream_index]->time_base;
            if (firstPts == AV_NOPTS_VALUE) {
                firstPts = av_rescale_q(pkt->pts, tb, KMicro);
                baseUs = FFNowUs();
            }
            const int64_t due = baseUs + av_rescale_q(pkt->pts, tb, KMicro) - firstPts;
            if (!FQueue.WaitUntil(due)) {
                av_packet_unref(pkt);
                break;
            }
        }
        const int64_t captured = FFNowUs();
        if (FQueue.Full(src.Queue)) {
            // A live source is never waited for: when the encoder falls behind, the newest
            // packet goes, as a blocked device would lose it anyway.
            FQueue.CountDropped(src.Queue);
            av_packet_unref(pkt);
            continue;
        }
        DecodeAndQueue(src, sourceIndex, pkt, captured);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
}

// The screen's stream delivers a picture only when the screen changes; the push wants a
// steady rate. At each tick of that rate the newest picture is converted (straight out
// of the stream's buffer, in the rows its damage regions name) or, when the screen stood
// still, the last one goes again (the same converted picture, by reference).
void TFFInputs::ScreenReaderLoop(int sourceIndex)
{
    TSource& src = *FSources[sourceIndex];
    const int64_t interval = av_rescale(1000000, src.FrameRate.den, src.FrameRate.num);
    int64_t next = FFNowUs();
    const int64_t firstDue = next + int64_t(KFirstScreenPictureMs) * 1000;
    // The last converted picture is the source's own (src.Last): it alone holds it between
    // ticks, so the encoder's letting go of it leaves it free to take the next changes.
    bool shown = false;
    const TChangedRows unknown; // every row
    auto end = [&](const std::string& why) { FQueue.PushEnd(src.Queue, AVERROR(EIO), why); };
    for (;;) {
        if (FQueue.Closed())
            break;
        int64_t now = FFNowUs();
        std::string why;
        if (now < next) {
            // Short waits, so a stop is seen soon.
            if (src.Screen->Wait(static_cast<int>(std::min<int64_t>((next - now + 999) / 1000, 100)), why) < 0) {
                end(why);
                break;
            }
            continue;
        }
        if (src.Screen->Wait(0, why) < 0) {
            end(why);
            break;
        }
        next += interval;
        if (next <= now)
            next = now + interval; // fell behind: no burst to catch up
        src.Screen->Take([&](const TScreenPicture& p) {
            AVFrame* in = av_frame_alloc();
            if (!in)
                return;
            in->data[0] = const_cast<uint8_t*>(p.Data);
            in->linesize[0] = p.Stride;
            in->width = p.Width;
            in->height = p.Height;
            in->format = p.PixelFormat;
            AVFrame* fresh = ConvertPicture(src, in, p.Changed ? p.Changed : &unknown);
            shown = shown || fresh;
            av_frame_free(&fresh);
            av_frame_free(&in);
        });
        if (!shown || !src.Last) {
            if (now > firstDue) {
                end(Format("No picture came from the screen within %d s", KFirstScreenPictureMs / 1000));
                break;
            }
            continue;
        }
        if (AVFrame* out = av_frame_clone(src.Last))
            FQueue.Push(src.Queue, out, true, now);
    }
}

namespace {

// A raw frame of the device's layout as a picture that refers to its bytes; false for
// layouts the capture side does not produce, or a frame shorter than its format says.
bool WrapRawFrame(const TCaptureFormat& f, const TCaptureFrame& frame, AVFrame* in)
{
    const size_t need = RawFrameSize(f.PixelFormat, f.Width, f.Height);
    if (need == 0 || frame.Length < need)
        return false;
    uint8_t* data = const_cast<uint8_t*>(frame.Data);
    in->width = f.Width;
    in->height = f.Height;
    if (f.PixelFormat == PixelRGB24 || f.PixelFormat == PixelRGB32) {
        // Blue, green, red in memory, rows of RGB24 padded to 4 bytes.
        const int stride = f.PixelFormat == PixelRGB24 ? static_cast<int>(Rgb24Stride(f.Width)) : f.Width * 4;
        in->format = f.PixelFormat == PixelRGB24 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGR0;
        in->data[0] = f.BottomUp ? data + size_t(stride) * size_t(f.Height - 1) : data;
        in->linesize[0] = f.BottomUp ? -stride : stride;
        return true;
    }
    AVPixelFormat fmt = AV_PIX_FMT_NONE;
    if (f.PixelFormat == PixelYUY2)
        fmt = AV_PIX_FMT_YUYV422;
    else if (f.PixelFormat == PixelUYVY)
        fmt = AV_PIX_FMT_UYVY422;
    else if (f.PixelFormat == PixelNV12)
        fmt = AV_PIX_FMT_NV12;
    else if (f.PixelFormat == PixelI420)
        fmt = AV_PIX_FMT_YUV420P;
    if (fmt == AV_PIX_FMT_NONE)
        return false;
    in->format = fmt;
    return av_image_fill_arrays(in->data, in->linesize, data, fmt, f.Width, f.Height, 1) >= 0;
}

} // namespace

// On the running capture's thread: the frame is converted (MJPEG decoded) straight into
// the encoder's picture, so nothing of the device's buffer is kept after the call.
void TFFInputs::CameraFrame(TSource& src, const TCaptureFormat& format, const TCaptureFrame& frame)
{
    std::lock_guard<std::mutex> g(src.SinkLock);
    if (!src.Live || FPictureFormat < 0 || !frame.Data || FQueue.Closed())
        return;
    if (FQueue.Full(src.Queue)) {
        FQueue.CountDropped(src.Queue);
        return;
    }
    const int64_t captured = FFNowUs();
    AVFrame* out = nullptr;
    if (format.PixelFormat == PixelMJPG) {
        if (av_new_packet(src.Packet, static_cast<int>(frame.Length)) < 0)
            return;
        std::memcpy(src.Packet->data, frame.Data, frame.Length);
        if (!src.Decoded)
            src.Decoded = av_frame_alloc();
        if (src.Decoded && avcodec_send_packet(src.VideoDec, src.Packet) >= 0) {
            while (avcodec_receive_frame(src.VideoDec, src.Decoded) >= 0) {
                av_frame_free(&out); // only the newest of a burst goes on
                out = ConvertPicture(src, src.Decoded);
                av_frame_unref(src.Decoded);
            }
        }
        av_packet_unref(src.Packet);
    } else {
        AVFrame* in = av_frame_alloc();
        if (in && WrapRawFrame(format, frame, in))
            out = ConvertPicture(src, in);
        av_frame_free(&in);
    }
    if (out)
        FQueue.Push(src.Queue, out, true, captured, true);
}

namespace {

AVFrame* PoolPicture(AVBufferPool*& pool, AVPixelFormat fmt, int w, int h)
{
    if (!pool) {
        // Pictures come from a pool: a fresh multi-megabyte allocation per picture would
        // cost page faults on every frame.
        const int size = av_image_get_buffer_size(fmt, w, h, 32);
        pool = size > 0 ? av_buffer_pool_init(static_cast<size_t>(size), nullptr) : nullptr;
        if (!pool)
            return nullptr;
    }
    AVFrame* out = av_frame_alloc();
    if (!out)
        return nullptr;
    out->buf[0] = av_buffer_pool_get(pool);
    if (!out->buf[0]) {
        av_frame_free(&out);
        return nullptr;
    }
    out->format = fmt;
    out->width = w;
    out->height = h;
    av_image_fill_arrays(out->data, out->linesize, out->buf[0]->data, fmt, w, h, 32);
    return out;
}

} // namespace

AVFrame* TFFInputs::ConvertPicture(TSource& src, const AVFrame* frame, const TChangedRows* changed)
{
    if (changed && src.Last && !changed->All() && changed->Height() == frame->height) {
        if (AVFrame* out = ConvertChangedRows(src, frame, *changed))
            return out;
    }
    const AVPixelFormat fmt = static_cast<AVPixelFormat>(FPictureFormat);
    const int w = FPictureWidth, h = FPictureHeight;
    AVFrame* out = PoolPicture(src.Pool, fmt, w, h);
    if (!out)
        return nullptr;
    // The screen's and the webcams' layouts at the same size take the vectorised path
    // (1080p bgr0: about 3.1 ms against swscale's 5.8 ms, with the chroma of each block's mean).
    if (!src.Converter.Convert(*frame, *out)) {
        src.Sws = sws_getCachedContext(src.Sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                       w, h, fmt, FFConversionFlags(frame->width, frame->height, w, h), nullptr, nullptr,
                                       nullptr);
        if (!src.Sws) {
            av_frame_free(&out);
            return nullptr;
        }
        sws_scale(src.Sws, frame->data, frame->linesize, 0, frame->height, out->data, out->linesize);
    }
    if (changed) {
        av_frame_free(&src.Last);
        src.Last = av_frame_clone(out);
    }
    return out;
}

// A screen's picture of which only some rows changed: the picture before goes again by
// reference when none did; otherwise the changed rows are converted into it when nothing
// else holds it any more (the encoder and the preview have let go), else into a new
// picture with the other rows copied from it. Null when the rows cannot be converted alone.
AVFrame* TFFInputs::ConvertChangedRows(TSource& src, const AVFrame* frame, const TChangedRows& changed)
{
    if (!changed.Any())
        return av_frame_clone(src.Last);
    AVFrame* target = src.Last;
    if (!av_frame_is_writable(src.Last)) {
        target = PoolPicture(src.Pool, static_cast<AVPixelFormat>(src.Last->format), src.Last->width, src.Last->height);
        if (!target)
            return nullptr;
    }
    if (!src.Converter.ConvertChanged(*frame, *target, changed, *src.Last)) {
        if (target != src.Last)
            av_frame_free(&target);
        return nullptr;
    }
    if (target != src.Last) {
        av_frame_free(&src.Last);
        src.Last = target;
    }
    return av_frame_clone(src.Last);
}

void TFFInputs::DecodeAndQueue(TSource& src, int sourceIndex, AVPacket* pkt, int64_t capturedUs)
{
    const bool isVideo = pkt->stream_index == src.VideoStream;
    const bool used = isVideo ? sourceIndex == FVideoSource && FPictureFormat >= 0 : sourceIndex == FAudioSource && FAudioUsed;
    AVCodecContext* dec = isVideo ? src.VideoDec : src.AudioDec;
    if (!used || !dec || avcodec_send_packet(dec, pkt) < 0)
        return;
    if (!src.Decoded)
        src.Decoded = av_frame_alloc();
    while (avcodec_receive_frame(dec, src.Decoded) >= 0) {
        AVFrame* out = nullptr;
        if (isVideo && src.Damage) {
            // The grab's picture is this reader's own: the pointer is drawn into it.
            src.Damage->Next(*src.Decoded, src.Changed);
            out = ConvertPicture(src, src.Decoded, &src.Changed);
        } else if (isVideo) {
            out = ConvertPicture(src, src.Decoded);
        } else {
            out = av_frame_alloc();
            av_frame_move_ref(out, src.Decoded);
        }
        av_frame_unref(src.Decoded);
        if (!out)
            continue;
        FQueue.Push(src.Queue, out, isVideo, capturedUs, true);
    }
}

} // namespace orvel
