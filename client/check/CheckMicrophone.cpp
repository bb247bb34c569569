// The microphones section: which sound server answers (or the ALSA fallback), the sources
// the push lists, and one second captured from the source a push would use, through the
// same input the encoder opens for it: its mean (RMS) and peak level in dB.
#include "client/check/CheckSections.h"
#include "platform/base/AsciiText.h"
#include "platform/capture/AudioCapture.h"
#include "platform/encoder/FFCaptureDevices.h"
#include "platform/encoder/FFLibrary.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>

namespace orvel {

namespace {

using TClock = std::chrono::steady_clock;

// The outcome of one measurement. Error also steers the run: once a step has set it, Read takes no
// more sound and Ok stays false.
struct TLevel {
    bool Ok = false;
    std::string Error;
    // Counted per channel, so that it compares directly with Rate: one second of stereo at 48000
    // Hz is 48000 here, not 96000.
    int64_t Samples = 0;
    int Rate = 0;
    // Minus infinity is the level of no signal at all; it stays until Read has finished
    // successfully.
    double MeanDb = -INFINITY;
    double PeakDb = -INFINITY;
    // Milliseconds from just before the open to the first decoded frame; -1 while none has come.
    int FirstMs = -1;
};

// Returns one sample of channel `ch`, with integer formats scaled to -1..1 so that the sums do not
// depend on the format.
double SampleAt(const AVFrame* f, int ch, int i, int channels)
{
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    const uint8_t* base = planar ? f->extended_data[ch] : f->extended_data[0];
    // Planar sound has one buffer per channel; packed sound interleaves them in the first buffer.
    // In packed stereo, sample 3 of channel 1 is at 3 * 2 + 1 = 7.
    const int idx = planar ? i : i * channels + ch;
    // Switching on the packed equivalent lets the planar and the packed variant of a format share
    // one case.
    switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
        // Unsigned 8-bit sound has its zero at 128, so 0 becomes -1.0 and 255 about 0.99.
        return (base[idx] - 128) / 128.0;
    case AV_SAMPLE_FMT_S16:
        return reinterpret_cast<const int16_t*>(base)[idx] / 32768.0;
    case AV_SAMPLE_FMT_S32:
        return reinterpret_cast<const int32_t*>(base)[idx] / 2147483648.0;
    case AV_SAMPLE_FMT_FLT:
        return reinterpret_cast<const float*>(base)[idx];
    case AV_SAMPLE_FMT_DBL:
        return reinterpret_cast<const double*>(base)[idx];
    default:
        return 0;
    }
}

std::string AvError(int err) { return TFFLibrary::ErrorText(err); }

// One measurement's input, decoder and running sums.
class TSoundMeasure {
public:
    TSoundMeasure() = default;
    // The object owns raw FFmpeg pointers; a copy would free them a second time.
    TSoundMeasure(const TSoundMeasure&) = delete;
    TSoundMeasure& operator=(const TSoundMeasure&) = delete;
    // These functions accept pointers that are still null, so the cleanup holds after a failure at
    // any step.
    ~TSoundMeasure()
    {
        av_frame_free(&FFrame);
        av_packet_free(&FPacket);
        avcodec_free_context(&FDecoder);
        avformat_close_input(&FContext);
    }

    TLevel Level;

    bool OpenInput(const TFFDeviceInput& in)
    {
        const AVInputFormat* fmt = av_find_input_format(in.Format.c_str());
        if (!fmt) {
            Level.Error = "FFmpeg has no \"" + in.Format + "\" input";
            return false;
        }
        // avformat_open_input removes the options it used and leaves the rest in the dictionary,
        // so it must be freed after success and failure alike.
        AVDictionary* opts = nullptr;
        for (const auto& [k, v] : in.Options)
            av_dict_set(&opts, k.c_str(), v.c_str(), 0);
        // Taken before the open, so the time the device needs to start counts in FirstMs and
        // against Read's limit.
        FStart = TClock::now();
        int ret = avformat_open_input(&FContext, in.Url.c_str(), fmt, &opts);
        av_dict_free(&opts);
        if (ret < 0) {
            Level.Error = "could not open it: " + AvError(ret);
            return false;
        }
        return true;
    }

    // Call only after OpenInput returned true, since it uses FContext. It returns nothing: a
    // failure is left in Level.Error, where Read finds it.
    void OpenDecoder()
    {
        FPacket = av_packet_alloc();
        FFrame = av_frame_alloc();
        int ret = 0;
        if ((ret = avformat_find_stream_info(FContext, nullptr)) < 0) {
            Level.Error = "no stream information: " + AvError(ret);
        } else if ((FStream = av_find_best_stream(FContext, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0)) < 0) {
            Level.Error = "it carries no sound";
        } else {
            const AVCodecParameters* par = FContext->streams[FStream]->codecpar;
            const AVCodec* codec = avcodec_find_decoder(par->codec_id);
            FDecoder = codec ? avcodec_alloc_context3(codec) : nullptr;
            // The tests run left to right, so a missing codec or context is never passed on. A
            // decoder that names no rate is taken as 48000, because a rate of 0 would make Read
            // want no samples.
            if (!FDecoder || avcodec_parameters_to_context(FDecoder, par) < 0 ||
                avcodec_open2(FDecoder, codec, nullptr) < 0)
                Level.Error = "its sound cannot be decoded";
            else
                Level.Rate = FDecoder->sample_rate > 0 ? FDecoder->sample_rate : 48000;
        }
    }

    // Reads until enough samples are counted, the time is up or reading fails. After an
    // OpenDecoder error the loop is not entered.
    void Read(double seconds, int wallMs)
    {
        const int64_t wanted = static_cast<int64_t>(seconds * Level.Rate);
        while (Level.Error.empty() && Level.Samples < wanted) {
            if (MsSince(FStart) > wallMs) {
                Level.Error = "it delivered only " + std::to_string(Level.Samples) + " samples in " + std::to_string(wallMs) + " ms";
                break;
            }
            const int ret = av_read_frame(FContext, FPacket);
            // No packet is ready yet. Going back to the top checks the time limit again, which
            // ends the wait if nothing ever comes.
            if (ret == AVERROR(EAGAIN))
                continue;
            if (ret < 0) {
                Level.Error = "reading failed: " + AvError(ret);
                break;
            }
            // Packets of other streams are dropped, and one the decoder refuses is skipped without
            // ending the measurement.
            if (FPacket->stream_index == FStream && avcodec_send_packet(FDecoder, FPacket) >= 0)
                AddDecoded(wanted);
            // Each packet read holds a reference that must be released before the next read reuses
            // FPacket.
            av_packet_unref(FPacket);
        }
        // FValues guards the division. A run that hit the time limit has an Error and gets no
        // levels, even if some samples arrived.
        if (Level.Error.empty() && FValues > 0) {
            Level.Ok = true;
            // Ten times the log of the mean square equals twenty times the log of the RMS: a
            // steady 0.1 gives 0.01 and so -20 dB. Both floors work out at -200 dB, which keeps
            // digital silence a finite number for the report.
            Level.MeanDb = 10.0 * std::log10(std::max(FSumSquares / double(FValues), 1e-20));
            Level.PeakDb = 20.0 * std::log10(std::max(FPeak, 1e-10));
        }
    }

private:
    // Empties the decoder after each packet, since one packet may yield several frames or none.
    void AddDecoded(int64_t wanted)
    {
        while (avcodec_receive_frame(FDecoder, FFrame) >= 0) {
            if (Level.FirstMs < 0)
                Level.FirstMs = MsSince(FStart);
            const int channels = FFrame->ch_layout.nb_channels > 0 ? FFrame->ch_layout.nb_channels : 1;
            // Exactly the time asked for: what the input held back before counts first.
            const int take = static_cast<int>(std::min<int64_t>(FFrame->nb_samples, wanted - Level.Samples));
            // With 48000 wanted and 47104 counted, a frame of 1024 gives 896 samples and the rest
            // is ignored. Later frames then give 0 but are still taken out of the decoder.
            for (int i = 0; i < take; ++i)
                for (int ch = 0; ch < channels; ++ch) {
                    const double v = SampleAt(FFrame, ch, i, channels);
                    FSumSquares += v * v;
                    FPeak = std::max(FPeak, std::fabs(v));
                    // Counts values over all channels, so the mean covers the channels together.
                    ++FValues;
                }
            Level.Samples += take > 0 ? take : 0;
            av_frame_unref(FFrame);
        }
    }

    AVFormatContext* FContext = nullptr;
    AVCodecContext* FDecoder = nullptr;
    AVPacket* FPacket = nullptr;
    AVFrame* FFrame = nullptr;
    int FStream = -1;
    TClock::time_point FStart;
    double FSumSquares = 0, FPeak = 0;
    int64_t FValues = 0;
};

// Reads `seconds` of sound from the input, at most `wallMs` of real time.
TLevel Measure(const TFFDeviceInput& in, double seconds, int wallMs)
{
    // Level is copied out before the destructor closes the input, so the device is held only for
    // the measurement.
    TSoundMeasure m;
    if (!m.OpenInput(in))
        return m.Level;
    m.OpenDecoder();
    m.Read(seconds, wallMs);
    return m.Level;
}

// ALSA is looked at only when the sound server gave no list. That case is a warning, not a
// failure, as capture may still work directly.
void AddServerItem(TCheckSection& s)
{
    std::vector<TPulseSource> sources;
    std::string error;
    const TPulseListResult r = ListPulseSources("", 1000, sources, error);
    if (r == TPulseListResult::Listed) {
        s.Add({"sound server", TCheckStatus::Ok, false,
               "answers (PulseAudio protocol), " + std::to_string(sources.size()) + " capture source(s)", "", "",
               {{"server", "pulse"}, {"sources", sources.size()}}});
        return;
    }
    const auto alsa = ListAlsaCaptureDevices();
    TCheckItem& item = s.Add({"sound server", TCheckStatus::Warn, false,
                              r == TPulseListResult::TimedOut ? "took the connection but did not answer"
                                                              : "none answers",
                              error, "", {{"server", alsa.empty() ? "none" : "alsa"}, {"alsa_devices", alsa.size()}}});
    // Extends the value set above, for example to "none answers; 2 ALSA capture device(s) used
    // directly".
    item.Value += alsa.empty() ? "; no ALSA capture device either"
                               : "; " + std::to_string(alsa.size()) + " ALSA capture device(s) used directly";
    item.Action = "start the desktop's sound server (PipeWire or PulseAudio) for the microphones the desktop shows";
}

} // namespace

// Lists every microphone but captures from just one. The listed items are therefore Ok by being
// found, and only the "push microphone" item tells whether sound arrives.
TCheckSection CheckMicrophones(const TCheckContext& context)
{
    const auto start = TClock::now();
    TCheckSection s{"microphones", "Microphones", {}, 0};
    TFFLibrary::Prepare();
    AddServerItem(s);

    const std::vector<TCaptureDeviceInfo> microphones = ListPushDevices(TCaptureKind::Audio);
    for (const auto& m : microphones)
        s.Add({"microphone", TCheckStatus::Ok, false, m.Name, "", "", {{"name", m.Name}}});

    if (microphones.empty()) {
        s.Add({"push microphone", TCheckStatus::Fail, true, "no microphone", "no capture source is listed",
               "plug in a microphone or headset, and check that the desktop's sound settings show it",
               {{"found", false}}});
    } else {
        // As the push window chooses: the saved one, else the first.
        TCaptureDeviceInfo device = microphones.front();
        // Either saved field is enough to try the lookup; with neither, the first listed
        // microphone stays.
        if (!context.SavedAudioDevice.empty() || !context.SavedAudioDevicePath.empty())
            FindPushDevice(TCaptureKind::Audio, context.SavedAudioDevicePath, context.SavedAudioDevice, device);
        // Read after the lookup, so the texts name the device that is really measured.
        const std::string chosen = device.Name;
        TCheckItem& item = s.Add({"push microphone", TCheckStatus::Ok, true, chosen, "", "", {{"name", chosen}}});
        TPushAudioSource source;
        std::string error;
        const bool resolved = MicrophoneSource(device, 0, source, error);
        const TFFDeviceInput input = resolved ? FFInputOf(source) : TFFDeviceInput{};
        if (!resolved) {
            item.Status = TCheckStatus::Fail;
            item.Reason = error;
            item.Action = "choose another microphone in the push window";
        } else {
            item.Data["input"] = input.Format;
            // Asks for 1 second of sound within 3 seconds of real time, which leaves room for a
            // device that is slow to open.
            const TLevel level = Measure(input, 1.0, 3000);
            if (!level.Ok) {
                item.Status = TCheckStatus::Fail;
                item.Value = chosen + ": no sound captured";
                item.Reason = level.Error;
                item.Action = "check that no other program holds the microphone, or choose another one";
            } else {
                // Rounds to one decimal: -23.456 becomes -234.56, then -235, then -23.5.
                item.Data["mean_db"] = std::round(level.MeanDb * 10) / 10;
                item.Data["peak_db"] = std::round(level.PeakDb * 10) / 10;
                item.Data["samples"] = level.Samples;
                item.Data["rate"] = level.Rate;
                item.Data["first_ms"] = level.FirstMs;
                // The peak decides, so a single louder sample is enough to count as sound. -80 dB
                // is an amplitude of 0.0001: in 16-bit sound a peak of 3 steps (about -80.8 dB) is
                // silence, one of 4 (about -78.3 dB) is not.
                const bool silent = level.PeakDb < -80;
                item.Data["silence"] = silent;
                item.Value = chosen + ": 1 s captured, mean " + OneDecimal(level.MeanDb, "dB") + ", peak " + OneDecimal(level.PeakDb, "dB") +
                             (silent ? " (silence)" : "");
                if (silent) {
                    item.Status = TCheckStatus::Warn;
                    item.Reason = "the microphone delivers silence";
                    item.Action = "check that it is not muted (a switch on the headset, the desktop's sound settings)";
                }
            }
        }
    }
    s.DurationMs = MsSince(start);
    return s;
}

} // namespace orvel
