/*
 * Turns captured sound frames into encoded packets and hands them to a writer callback. Open sets
 * up the encoder, the FIFO and one reusable frame, and must succeed before Encode is called.
 * Encode converts the input into a scratch buffer, appends that to the FIFO, and cuts full encoder
 * frames from it, which Send pushes through the encoder. The next timestamp belongs to the oldest
 * sample in the FIFO, so the two must change together. Flush comes last.
 */
#include "platform/encoder/FFAudioEncoder.h"

#include "platform/base/DebugOut.h"
#include "platform/encoder/FFLibrary.h"

#include <algorithm>
#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

namespace orvel {

TFFAudioEncoder::~TFFAudioEncoder() { Close(); }

void TFFAudioEncoder::Close()
{
    // These FFmpeg free functions also null the pointer they are given, so Close can run again
    // from the destructor. The FIFO's does not, hence the explicit reset.
    avcodec_free_context(&FEnc);
    av_packet_free(&FPacket);
    swr_free(&FSwr);
    if (FFifo) {
        av_audio_fifo_free(FFifo);
        FFifo = nullptr;
    }
    if (FResampled) {
        // The samples of all channels share one allocation behind the first pointer; it must go
        // before the pointer array that leads to it.
        av_freep(&FResampled[0]);
        av_freep(&FResampled);
    }
    FResampledCapacity = 0;
    av_frame_free(&FFrame);
}

bool TFFAudioEncoder::Open(const TFFOutputPlan& out, const TFFAudioFormat& input, int muxerCodecId, bool globalHeader,
                           std::string& error)
{
    const AVCodec* codec = out.AudioCodec.empty() ? avcodec_find_encoder(static_cast<AVCodecID>(muxerCodecId))
                                                  : avcodec_find_encoder_by_name(out.AudioCodec.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_AUDIO) {
        error = "Unknown audio encoder '" + out.AudioCodec + "'";
        return false;
    }
    FEnc = avcodec_alloc_context3(codec);
    FPacket = av_packet_alloc();
    if (!FEnc || !FPacket) {
        error = "Out of memory";
        return false;
    }
    int rate = input.SampleRate > 0 ? input.SampleRate : 48000;
    // The list ends with 0. A rate that is not in it is replaced by the first entry, and the
    // resampler bridges the difference.
    if (codec->supported_samplerates) {
        bool ok = false;
        for (const int* r = codec->supported_samplerates; *r; ++r)
            ok = ok || *r == rate;
        if (!ok)
            rate = codec->supported_samplerates[0];
    }
    FEnc->sample_rate = rate;
    FEnc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLT;
    // Mono stays mono; any other channel count is encoded as stereo, so six channels are mixed
    // down to two.
    av_channel_layout_default(&FEnc->ch_layout, input.Channels == 1 ? 1 : 2);
    // One tick is one sample, which lets timestamps be counted in samples throughout.
    FEnc->time_base = {1, rate};
    if (globalHeader)
        FEnc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // avcodec_open2 removes the options it uses from the dictionary; those left over are only
    // logged and do not fail the open.
    TFFDict opts(out.AudioOptions);
    int ret = avcodec_open2(FEnc, codec, &opts.D);
    if (ret < 0) {
        error = std::string("Could not open audio encoder ") + codec->name + ": " + TFFLibrary::ErrorText(ret);
        return false;
    }
    if (auto left = opts.Leftover(); !left.empty())
        OutputDebug(std::string("FFEncoder: options not used by ") + codec->name + ": " + left);

    // The encoder sets its frame size while opening, so this cannot be read earlier. Encoders that
    // take any size report 0 and get blocks of 1024.
    const int frameSize = FEnc->frame_size > 0 ? FEnc->frame_size : 1024;
    FFifo = av_audio_fifo_alloc(FEnc->sample_fmt, FEnc->ch_layout.nb_channels, frameSize * 4);
    FFrame = av_frame_alloc();
    if (!FFifo || !FFrame) {
        error = "Out of memory";
        return false;
    }
    // av_frame_get_buffer sizes its allocation from the format, sample count and channel layout,
    // so these must be set first.
    FFrame->format = FEnc->sample_fmt;
    FFrame->sample_rate = rate;
    FFrame->nb_samples = frameSize;
    av_channel_layout_copy(&FFrame->ch_layout, &FEnc->ch_layout);
    if (av_frame_get_buffer(FFrame, 0) < 0) {
        error = "Out of memory";
        return false;
    }
    return true;
}

bool TFFAudioEncoder::PrepareResampler(const AVFrame* frame)
{
    // Sources can change format mid-stream; the resampler is rebuilt only when the sample format,
    // rate or channel count differs from the last one.
    if (FSwr && frame->format == FSwrInFormat && frame->sample_rate == FSwrInRate &&
        frame->ch_layout.nb_channels == FSwrInChannels)
        return true;
    swr_free(&FSwr);
    AVChannelLayout inLayout{};
    // The resampler needs a real layout, so a frame that gives only a channel count gets the
    // default layout for that count, and one without channels counts as mono.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0)
        av_channel_layout_default(&inLayout, std::max(1, frame->ch_layout.nb_channels));
    else
        av_channel_layout_copy(&inLayout, &frame->ch_layout);
    int ret = swr_alloc_set_opts2(&FSwr, &FEnc->ch_layout, FEnc->sample_fmt, FEnc->sample_rate, &inLayout,
                                  static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    if (ret < 0 || swr_init(FSwr) < 0)
        return false;
    FSwrInFormat = frame->format;
    FSwrInRate = frame->sample_rate;
    FSwrInChannels = frame->ch_layout.nb_channels;
    return true;
}

TFFError TFFAudioEncoder::Send(AVFrame* frame, const TFFPacketWriter& write)
{
    auto failed = [&](int ret) {
        return TFFError{TFFStopReason::EncodeFailed,
                        std::string("Error encoding with ") + FEnc->codec->name + ": " + TFFLibrary::ErrorText(ret)};
    };
    // A null frame starts draining. AVERROR_EOF means that draining was already started, which is
    // not treated as an error.
    int ret = avcodec_send_frame(FEnc, frame);
    if (ret < 0 && ret != AVERROR_EOF)
        return failed(ret);
    // Taking out every ready packet after each send leaves the encoder free to accept the next
    // frame. EAGAIN means it wants more input, EOF that it is drained.
    while ((ret = avcodec_receive_packet(FEnc, FPacket)) >= 0)
        write(FPacket);
    if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
        return failed(ret);
    return {};
}

TFFError TFFAudioEncoder::Encode(const AVFrame* frame, int64_t mappedUs, const TFFPacketWriter& write)
{
    if (!PrepareResampler(frame))
        return {TFFStopReason::EncodeFailed, "Cannot convert the sound format"};
    // An upper bound that includes samples the resampler still holds from earlier calls, so the
    // buffer grows only when this exceeds its capacity.
    const int capacity = swr_get_out_samples(FSwr, frame->nb_samples);
    if (capacity > FResampledCapacity) {
        if (FResampled) {
            av_freep(&FResampled[0]);
            av_freep(&FResampled);
        }
        if (av_samples_alloc_array_and_samples(&FResampled, nullptr, FEnc->ch_layout.nb_channels, capacity,
                                               FEnc->sample_fmt, 0) < 0) {
            // With the capacity at 0, the next call allocates again instead of writing to a buffer
            // that is gone.
            FResampledCapacity = 0;
            return {TFFStopReason::EncodeFailed, "Out of memory"};
        }
        FResampledCapacity = capacity;
    }
    const int got = swr_convert(FSwr, FResampled, FResampledCapacity, const_cast<const uint8_t**>(frame->extended_data),
                                frame->nb_samples);
    if (got <= 0)
        return {};

    // Sound keeps its own continuous clock; it follows the capture clock only when the
    // two drift apart by more than a quarter second (a stalled device, a lost burst).
    const int64_t expected = av_rescale(mappedUs, FEnc->sample_rate, 1000000);
    if (FNextPts < 0) {
        FNextPts = expected;
    } else {
        // The timestamp the new samples would get, after those still waiting in the FIFO.
        const int64_t position = FNextPts + av_audio_fifo_size(FFifo);
        // At 48000 Hz the limit is 12000 samples. With position 48500 and expected 72000 the gap
        // is 23500, so the waiting samples are dropped and the clock jumps to 72000. If expected
        // lies behind, the maximum keeps timestamps from running backwards.
        if (std::llabs(expected - position) > FEnc->sample_rate / 4) {
            av_audio_fifo_reset(FFifo);
            FNextPts = std::max(expected, FNextPts);
        }
    }
    av_audio_fifo_write(FFifo, reinterpret_cast<void**>(FResampled), got);
    const int frameSize = FFrame->nb_samples;
    // A remainder waits for the next call: 1500 samples with a frame size of 1024 give one frame
    // and leave 476.
    while (av_audio_fifo_size(FFifo) >= frameSize) {
        // The encoder may still hold a reference to the previous contents; this gives the frame
        // its own buffer before it is overwritten.
        if (av_frame_make_writable(FFrame) < 0)
            return {TFFStopReason::EncodeFailed, "Out of memory"};
        av_audio_fifo_read(FFifo, reinterpret_cast<void**>(FFrame->data), frameSize);
        FFrame->pts = FNextPts;
        FNextPts += frameSize;
        if (TFFError e = Send(FFrame, write))
            return e;
    }
    return {};
}

// The null frame makes the encoder release its delayed packets. Frames sent afterwards yield no
// packets and no error.
TFFError TFFAudioEncoder::Flush(const TFFPacketWriter& write) { return Send(nullptr, write); }

} // namespace orvel
