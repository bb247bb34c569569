/*
 * Small pieces that the other parts of a push build on. A library call that blocks polls the
 * interrupt callback, which weighs two deadlines and the stop flag against the clock read by
 * FFNowUs. Options travel in a dictionary that is freed with its wrapper. Stream parameters are
 * copied out of an opened encoder first and can then be added to one muxer after another.
 */
#include "platform/encoder/FFTaskParts.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

namespace orvel {

bool TFFInterrupt::PastDeadline() const
{
    const int64_t deadline = DeadlineUs.load(std::memory_order_relaxed);
    const int64_t write = WriteDeadlineUs.load(std::memory_order_relaxed);
    // Zero means unset, so the clock is read only when a deadline exists.
    if (!deadline && !write)
        return false;
    const int64_t now = FFNowUs();
    return (deadline && now > deadline) || (write && now > write);
}

bool TFFInterrupt::ShouldInterrupt() const
{
    // Deadlines come first because they must abort even while Closing masks Stop.
    if (PastDeadline())
        return true;
    return Stop.load(std::memory_order_relaxed) && !Closing.load(std::memory_order_relaxed);
}

int TFFInterrupt::Callback(void* self) { return static_cast<const TFFInterrupt*>(self)->ShouldInterrupt() ? 1 : 0; }

// Deadlines must be computed from this clock, not from wall time.
int64_t FFNowUs() { return av_gettime_relative(); }

int64_t FFFrameBytes(const AVFrame* f)
{
    int64_t n = 0;
    // Counts whole allocated buffers, padding included; planes sharing one buffer count once.
    for (int i = 0; i < AV_NUM_DATA_POINTERS && f->buf[i]; ++i)
        n += static_cast<int64_t>(f->buf[i]->size);
    return n;
}

// At the same size only the colours change: point sampling keeps luma exact, takes each
// chroma sample from its block (closer to an area average than the fast bilinear path,
// which also rounds luma) and is the quickest (bgr0 -> yuv420p at 1080p: about 5 ms
// against 7 ms). Scaling needs a real filter.
int FFConversionFlags(int srcW, int srcH, int dstW, int dstH)
{
    return srcW == dstW && srcH == dstH ? SWS_POINT : SWS_FAST_BILINEAR;
}

TFFDict::TFFDict(const std::map<std::string, std::string>& m)
{
    for (const auto& [k, v] : m)
        av_dict_set(&D, k.c_str(), v.c_str(), 0);
}

TFFDict::~TFFDict() { av_dict_free(&D); }

std::string TFFDict::Leftover() const
{
    std::string s;
    const AVDictionaryEntry* e = nullptr;
    // Passing the previous entry continues the walk; leftover keys g and bf give "g, bf".
    while ((e = av_dict_get(D, "", e, AV_DICT_IGNORE_SUFFIX)))
        s += (s.empty() ? "" : ", ") + std::string(e->key);
    return s;
}

void TFFStreamParameters::TFree::operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }

bool TFFStreamParameters::CopyFrom(const AVCodecContext& enc)
{
    // A repeated call reuses the allocation and overwrites its contents.
    if (!Parameters)
        Parameters.reset(avcodec_parameters_alloc());
    if (!Parameters || avcodec_parameters_from_context(Parameters.get(), &enc) < 0)
        return false;
    TimeBaseNum = enc.time_base.num;
    TimeBaseDen = enc.time_base.den;
    if (enc.codec_type == AVMEDIA_TYPE_VIDEO) {
        RateNum = enc.framerate.num;
        RateDen = enc.framerate.den;
    }
    return true;
}

bool TFFStreamParameters::AddTo(AVFormatContext& muxer) const
{
    // The muxer owns the stream. CopyFrom must have succeeded before, since Parameters is
    // dereferenced unchecked.
    AVStream* st = avformat_new_stream(&muxer, nullptr);
    if (!st || avcodec_parameters_copy(st->codecpar, Parameters.get()) < 0)
        return false;
    // Only a hint: writing the header may change it, so packets need rescaling to the stream's
    // final time base.
    st->time_base = {TimeBaseNum, TimeBaseDen};
    if (Parameters->codec_type == AVMEDIA_TYPE_VIDEO)
        st->avg_frame_rate = {RateNum, RateDen};
    return true;
}

} // namespace orvel
