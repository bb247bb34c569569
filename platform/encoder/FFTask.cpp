// One push task's methods, in four sections: opening the inputs, encoders and output; the
// reader threads; encoding and writing; the run and its end. They share the task's private
// state and one set of error paths (Fail, CloseAll), so they stay together in this file
// although it is long; each section reads on its own.
#include "platform/encoder/FFTask.h"

#include "platform/base/DebugOut.h"
#include "platform/base/DesktopSession.h"
#include "platform/encoder/FFLibrary.h"
#include "platform/encoder/PictureConvert.h"
#include "platform/encoder/RtspTls.h"
#include "platform/encoder/ScreenCast.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace orvel {

namespace {

constexpr AVRational KMicro{1, 1000000};
constexpr int KDefaultQueueSize = 8;
// Decoded pictures are big (3 MB at 1080p): however long the queue an input asks for,
// a live input never holds more than this much behind a stalled encoder or network.
constexpr int64_t KMaxQueuedBytes = 64 << 20;
// The screen's stream sends its first picture at once; one that sends none is broken.
constexpr int KFirstScreenPictureMs = 10000;

int64_t FrameBytes(const AVFrame* f)
{
    int64_t n = 0;
    for (int i = 0; i < AV_NUM_DATA_POINTERS && f->buf[i]; ++i)
        n += static_cast<int64_t>(f->buf[i]->size);
    return n;
}

int64_t NowUs() { return av_gettime_relative(); }

// At the same size only the colours change: point sampling keeps luma exact, takes each
// chroma sample from its block (closer to an area average than the fast bilinear path,
// which also rounds luma) and is the quickest (bgr0 -> yuv420p at 1080p: about 5 ms
// against 7 ms). Scaling needs a real filter.
int ConversionFlags(int srcW, int srcH, int dstW, int dstH)
{
    return srcW == dstW && srcH == dstH ? SWS_POINT : SWS_FAST_BILINEAR;
}

struct TDict {
    AVDictionary* D = nullptr;
    TDict() = default;
    explicit TDict(const std::map<std::string, std::string>& m)
    {
        for (const auto& [k, v] : m)
            av_dict_set(&D, k.c_str(), v.c_str(), 0);
    }
    ~TDict() { av_dict_free(&D); }
    TDict(const TDict&) = delete;
    TDict& operator=(const TDict&) = delete;
    std::string Leftover() const
    {
        std::string s;
        const AVDictionaryEntry* e = nullptr;
        while ((e = av_dict_get(D, "", e, AV_DICT_IGNORE_SUFFIX)))
            s += (s.empty() ? "" : ", ") + std::string(e->key);
        return s;
    }
};

} // namespace

struct TFFTask::TSource {
    AVFormatContext* Ctx = nullptr;
    std::string Name;
    bool Paced = false;
    int QueueLimit = KDefaultQueueSize;
    int Queued = 0; // under FQueueLock
    int64_t QueuedBytes = 0; // under FQueueLock
    int VideoStream = -1;
    int AudioStream = -1;
    AVCodecContext* VideoDec = nullptr;
    AVCodecContext* AudioDec = nullptr;
    AVRational FrameRate{0, 1};
    std::thread Reader;
    bool Ended = false;
    int64_t Dropped = 0;
    // The reader's own: decoding and conversion to the encoder's picture format run on
    // the reader thread, so capture, conversion and encoding overlap.
    AVFrame* Decoded = nullptr;
    SwsContext* Sws = nullptr;
    TSameSizeConverter Converter;
    AVBufferPool* Pool = nullptr;
    // The screen of a Wayland session (instead of Ctx): its pictures are converted
    // straight out of the stream's buffers.
    std::unique_ptr<IScreenSource> Screen;
};

TFFTask::TFFTask(int index, const TFFEncoderSettings& settings) : FIndex(index), FSettings(settings) {}

TFFTask::~TFFTask()
{
    RequestStop();
    StopReaders();
    CloseAll();
}

int TFFTask::InterruptCallback(void* opaque) { return static_cast<const TFFTask*>(opaque)->ShouldInterrupt(); }

int TFFTask::ShouldInterrupt() const
{
    const int64_t deadline = FDeadlineUs.load(std::memory_order_relaxed);
    if (deadline && NowUs() > deadline)
        return 1;
    // While closing, the trailer (RTSP TEARDOWN) must still go out; only its deadline holds.
    return FStopRequested.load(std::memory_order_relaxed) && !FClosing.load(std::memory_order_relaxed);
}

void TFFTask::RequestStop()
{
    FStopRequested = true;
    FQueueWake.notify_all();
}

void TFFTask::Pause()
{
    std::lock_guard<std::mutex> g(FTimeLock);
    if (!FPausedNow) {
        FPausedNow = true;
        FPauseBeganUs = NowUs();
    }
}

void TFFTask::Resume()
{
    std::lock_guard<std::mutex> g(FTimeLock);
    if (FPausedNow) {
        const int64_t now = NowUs();
        // A pause that began before the stream did counts from the stream's start.
        if (FStartUs)
            FPausedTotalUs += now - std::max(FPauseBeganUs, FStartUs);
        FResumedUs = now;
        FPausedNow = false;
    }
}

bool TFFTask::MapTime(int64_t captureUs, int64_t& mappedUs)
{
    std::lock_guard<std::mutex> g(FTimeLock);
    if (FPausedNow && captureUs >= FPauseBeganUs)
        return false;
    // Captured before the start or while paused, but read late: not part of the stream.
    if (captureUs < FResumedUs)
        return false;
    mappedUs = captureUs - FStartUs - FPausedTotalUs;
    return mappedUs >= 0;
}

TTerminateInfo TFFTask::Result() const
{
    TTerminateInfo r;
    r.TaskIndex = FIndex;
    switch (FReason) {
    case TFFStopReason::None:
    case TFFStopReason::InputEnded:
    case TFFStopReason::Stopped:
        r.Finished = true;
        break;
    default:
        r.Exception = true;
        r.ExceptionMsg = FMessage;
        break;
    }
    return r;
}

void TFFTask::Fail(TFFStopReason reason, const std::string& message)
{
    // The first reason wins; a stop asked for by the owner explains any error after it.
    if (FReason != TFFStopReason::None)
        return;
    if (FStopRequested && reason != TFFStopReason::InputEnded)
        reason = TFFStopReason::Stopped;
    FReason = reason;
    if (reason != TFFStopReason::Stopped && reason != TFFStopReason::InputEnded)
        FMessage = message;
}

// ---------------------------------------------------------------------------------------
// Opening

bool TFFTask::OpenSource(const TFFDeviceInput& input, int queueSize, std::string& error)
{
    const AVInputFormat* fmt = av_find_input_format(input.Format.c_str());
    if (!fmt) {
        error = "Unknown input format '" + input.Format + "'";
        return false;
    }
    auto src = std::make_unique<TSource>();
    src->Name = input.Format + " " + input.Url;
    src->Paced = input.Paced;
    if (queueSize > 0)
        src->QueueLimit = queueSize;
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) {
        error = "Out of memory";
        return false;
    }
    ctx->interrupt_callback = {&TFFTask::InterruptCallback, this};
    TDict opts(input.Options);
    int ret = avformat_open_input(&ctx, input.Url.c_str(), fmt, &opts.D);
    if (ret < 0) {
        error = "Could not open input \"" + input.Url + "\" (" + input.Format + "): " + TFFLibrary::ErrorText(ret);
        return false; // avformat_open_input freed the context
    }
    src->Ctx = ctx;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVStream* st = ctx->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        const bool wantVideo = type == AVMEDIA_TYPE_VIDEO && src->VideoStream < 0;
        const bool wantAudio = type == AVMEDIA_TYPE_AUDIO && src->AudioStream < 0;
        if (!wantVideo && !wantAudio)
            continue;
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!dec || avcodec_parameters_to_context(dec, st->codecpar) < 0 || avcodec_open2(dec, codec, nullptr) < 0) {
            avcodec_free_context(&dec);
            error = "Could not decode input \"" + input.Url + "\"";
            FSources.push_back(std::move(src));
            return false;
        }
        dec->pkt_timebase = st->time_base;
        if (wantVideo) {
            src->VideoStream = static_cast<int>(i);
            src->VideoDec = dec;
            src->FrameRate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        } else {
            src->AudioStream = static_cast<int>(i);
            src->AudioDec = dec;
        }
    }
    FSources.push_back(std::move(src));
    return true;
}

bool TFFTask::OpenScreen(const TFFInputPlan& in, std::string& error)
{
    TScreenCastOptions opt;
    if (auto it = in.Options.find("framerate"); it != in.Options.end()) {
        int n = 0, d = 1;
        if (ParseFFRate(it->second, n, d) && n > 0 && d > 0) {
            opt.RateNum = n;
            opt.RateDen = d;
        }
    }
    if (auto it = in.Options.find("draw_mouse"); it != in.Options.end())
        opt.Cursor = it->second != "0";
    auto screen = OpenScreenSource(opt, error);
    if (!screen)
        return false;
    auto src = std::make_unique<TSource>();
    src->Name = "screen";
    if (in.ThreadQueueSize > 0)
        src->QueueLimit = in.ThreadQueueSize;
    src->FrameRate = {opt.RateNum, opt.RateDen};
    src->Screen = std::move(screen);
    FSources.push_back(std::move(src));
    return true;
}

bool TFFTask::OpenInputs(const TFFTaskPlan& plan, std::string& error)
{
    for (const TFFInputPlan& in : plan.Inputs) {
        if (in.Format == "gdigrab") {
            // The whole current X screen stands for the Windows desktop.
            if (in.Url != "desktop") {
                error = "Only the whole desktop can be grabbed, not \"" + in.Url + "\"";
                return false;
            }
            if (CurrentDesktopSession() == TDesktopSession::Wayland) {
                // X11 sees only its own windows there (black elsewhere): the screen comes
                // through the portal, or the push is refused.
                if (!OpenScreen(in, error)) {
                    error = "Screen push refused on this Wayland desktop: " + error;
                    return false;
                }
                continue;
            }
            const char* display = std::getenv("DISPLAY");
            if (!display || !*display) {
                error = "No X display to grab the desktop from";
                return false;
            }
            TFFDeviceInput dev;
            dev.Format = "x11grab";
            dev.Url = display;
            for (const char* key : {"framerate", "video_size", "draw_mouse"})
                if (auto it = in.Options.find(key); it != in.Options.end())
                    dev.Options[key] = it->second;
            if (!OpenSource(dev, in.ThreadQueueSize, error))
                return false;
        } else if (in.Format == "dshow") {
            std::string video, audio;
            bool hasVideo, hasAudio;
            if (!SplitFFDeviceUrl(in.Url, video, audio, hasVideo, hasAudio)) {
                error = "Malformed device input \"" + in.Url + "\"";
                return false;
            }
            IFFCaptureDevices* devices = FFCaptureDevices();
            for (int k = 0; k < 2; ++k) {
                const bool isVideo = k == 0;
                if (isVideo ? !hasVideo : !hasAudio)
                    continue;
                const std::string& name = isVideo ? video : audio;
                const TFFDeviceKind kind = isVideo ? TFFDeviceKind::Video : TFFDeviceKind::Audio;
                if (name.empty()) {
                    error = std::string("No ") + (isVideo ? "video" : "audio") + " device named";
                    return false;
                }
                TFFDeviceInput dev;
                if (!devices->Resolve(kind, name, in.Options, dev, error))
                    return false;
                if (!OpenSource(dev, in.ThreadQueueSize, error))
                    return false;
                // A device that fails later is named as the user knows it.
                FSources.back()->Name = std::string(isVideo ? "the camera [" : "the microphone [") + name + "]";
            }
        } else if (in.Format.empty()) {
            error = "No input format given for \"" + in.Url + "\"";
            return false;
        } else {
            TFFDeviceInput dev;
            dev.Format = in.Format;
            dev.Url = in.Url;
            dev.Options = in.Options;
            dev.Paced = in.Format == "lavfi";
            if (!OpenSource(dev, in.ThreadQueueSize, error))
                return false;
        }
    }
    for (size_t i = 0; i < FSources.size(); ++i) {
        if (FVideoSource < 0 && (FSources[i]->VideoDec || FSources[i]->Screen))
            FVideoSource = static_cast<int>(i);
        if (FAudioSource < 0 && FSources[i]->AudioDec)
            FAudioSource = static_cast<int>(i);
    }
    return true;
}

namespace {

// The first render node (/dev/dri/renderD128 on most machines), or empty.
std::string FirstRenderNode(const std::string& dir = "/dev/dri")
{
    std::vector<std::string> nodes;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("renderD", 0) == 0)
            nodes.push_back(e.path().string());
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes.empty() ? std::string() : nodes.front();
}

bool IsHardwareH264(const std::string& name)
{
    return name == "h264_qsv" || name == "h264_vaapi" || name == "h264_nvenc" || name == "h264_amf";
}

} // namespace

bool TFFTask::OpenVideoEncoder(const TFFOutputPlan& out, std::string& error)
{
    if (TryVideoEncoder(out, out.VideoCodec, out.VideoOptions, out.PixelFormat, error))
        return true;
    if (!IsHardwareH264(out.VideoCodec))
        return false;
    // A hardware encoder that cannot be opened (no media driver, a device that refuses):
    // VAAPI on Intel and AMD graphics, then the software encoder, one debug line a step.
    // The stream's own rhythm (key frame distance, no B-frames) goes with every step.
    std::map<std::string, std::string> kept;
    for (const char* key : {"g", "bf"})
        if (auto it = out.VideoOptions.find(key); it != out.VideoOptions.end())
            kept[key] = it->second;
    const std::string vendor = FSettings.GpuVendor;
    if (out.VideoCodec != "h264_vaapi" && (vendor == "INTEL" || vendor == "AMD")) {
        OutputDebug("FFEncoder: " + error + "; trying h264_vaapi");
        auto options = kept;
        options["qp"] = out.VideoOptions.count("qp") ? out.VideoOptions.at("qp") : "25";
        if (TryVideoEncoder(out, "h264_vaapi", options, "nv12", error))
            return true;
    }
    OutputDebug("FFEncoder: " + error + "; trying libx264");
    auto options = kept;
    options["preset"] = "ultrafast";
    options["tune"] = "zerolatency";
    options["crf"] = "25";
    return TryVideoEncoder(out, "libx264", options, "yuv420p", error);
}

bool TFFTask::TryVideoEncoder(const TFFOutputPlan& out, const std::string& codecName,
                              const std::map<std::string, std::string>& options, const std::string& pixelFormat,
                              std::string& error)
{
    TSource& src = *FSources[FVideoSource];
    const AVCodecParameters* par = src.Ctx ? src.Ctx->streams[src.VideoStream]->codecpar : nullptr;
    const AVCodec* codec = codecName.empty() ? avcodec_find_encoder(FOut->oformat->video_codec)
                                             : avcodec_find_encoder_by_name(codecName.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO) {
        error = "Unknown video encoder '" + codecName + "'";
        return false;
    }
    AVRational rate = src.FrameRate;
    if (!out.FrameRate.empty()) {
        int n = 0, d = 1;
        ParseFFRate(out.FrameRate, n, d);
        rate = {n, d};
    }
    if (rate.num <= 0 || rate.den <= 0)
        rate = {25, 1};

    AVPixelFormat pixFmt = codec->pix_fmts ? codec->pix_fmts[0] : AV_PIX_FMT_YUV420P;
    if (!pixelFormat.empty()) {
        pixFmt = av_get_pix_fmt(pixelFormat.c_str());
        if (pixFmt == AV_PIX_FMT_NONE) {
            error = "Unknown pixel format '" + pixelFormat + "'";
            return false;
        }
    }
    FVideoEnc = avcodec_alloc_context3(codec);
    FVideoEnc->width = par ? par->width : src.Screen->Width();
    FVideoEnc->height = par ? par->height : src.Screen->Height();
    FVideoEnc->pix_fmt = pixFmt;
    FVideoEnc->time_base = av_inv_q(rate);
    FVideoEnc->framerate = rate;
    FVideoEnc->sample_aspect_ratio = par && par->sample_aspect_ratio.num ? par->sample_aspect_ratio : AVRational{1, 1};
    if (FOut->oformat->flags & AVFMT_GLOBALHEADER)
        FVideoEnc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    FUploadFormat = pixFmt;
    if (codecName == "h264_vaapi") {
        // Pictures go to the graphics device as NV12 surfaces; they are converted to
        // NV12 on the readers and uploaded before each is sent.
        const std::string node = FirstRenderNode();
        int ret = node.empty() ? AVERROR(ENODEV)
                               : av_hwdevice_ctx_create(&FHwDevice, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
        AVBufferRef* frames = ret >= 0 ? av_hwframe_ctx_alloc(FHwDevice) : nullptr;
        if (frames) {
            auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
            fc->format = AV_PIX_FMT_VAAPI;
            fc->sw_format = AV_PIX_FMT_NV12;
            fc->width = par->width;
            fc->height = par->height;
            fc->initial_pool_size = 8;
            ret = av_hwframe_ctx_init(frames);
        }
        if (ret < 0 || !frames) {
            av_buffer_unref(&frames);
            av_buffer_unref(&FHwDevice);
            avcodec_free_context(&FVideoEnc);
            error = "Could not open video encoder h264_vaapi: " +
                    (node.empty() ? std::string("no render node") : node + ": " + TFFLibrary::ErrorText(ret));
            return false;
        }
        FVideoEnc->pix_fmt = AV_PIX_FMT_VAAPI;
        FVideoEnc->hw_frames_ctx = frames; // the context owns it now
        FUploadFormat = AV_PIX_FMT_NV12;
    }
    TDict opts(options);
    int ret = avcodec_open2(FVideoEnc, codec, &opts.D);
    if (ret < 0) {
        avcodec_free_context(&FVideoEnc);
        av_buffer_unref(&FHwDevice);
        error = std::string("Could not open video encoder ") + codec->name + ": " + TFFLibrary::ErrorText(ret);
        return false;
    }
    if (auto left = opts.Leftover(); !left.empty())
        OutputDebug(std::string("FFEncoder: options not used by ") + codec->name + ": " + left);
    FVideoEncoderName = codec->name;

    FVideoStream = avformat_new_stream(FOut, nullptr);
    avcodec_parameters_from_context(FVideoStream->codecpar, FVideoEnc);
    FVideoStream->time_base = FVideoEnc->time_base;
    FVideoStream->avg_frame_rate = rate;

    return true;
}

bool TFFTask::OpenAudioEncoder(const TFFOutputPlan& out, std::string& error)
{
    TSource& src = *FSources[FAudioSource];
    const AVCodecParameters* par = src.Ctx->streams[src.AudioStream]->codecpar;
    const AVCodec* codec = out.AudioCodec.empty() ? avcodec_find_encoder(FOut->oformat->audio_codec)
                                                  : avcodec_find_encoder_by_name(out.AudioCodec.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_AUDIO) {
        error = "Unknown audio encoder '" + out.AudioCodec + "'";
        return false;
    }
    FAudioEnc = avcodec_alloc_context3(codec);
    int rate = par->sample_rate > 0 ? par->sample_rate : 48000;
    if (codec->supported_samplerates) {
        bool ok = false;
        for (const int* r = codec->supported_samplerates; *r; ++r)
            ok = ok || *r == rate;
        if (!ok)
            rate = codec->supported_samplerates[0];
    }
    FAudioEnc->sample_rate = rate;
    FAudioEnc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLT;
    if (par->ch_layout.nb_channels == 1)
        av_channel_layout_default(&FAudioEnc->ch_layout, 1);
    else
        av_channel_layout_default(&FAudioEnc->ch_layout, 2);
    FAudioEnc->time_base = {1, rate};
    if (FOut->oformat->flags & AVFMT_GLOBALHEADER)
        FAudioEnc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    TDict opts(out.AudioOptions);
    int ret = avcodec_open2(FAudioEnc, codec, &opts.D);
    if (ret < 0) {
        error = std::string("Could not open audio encoder ") + codec->name + ": " + TFFLibrary::ErrorText(ret);
        return false;
    }
    if (auto left = opts.Leftover(); !left.empty())
        OutputDebug(std::string("FFEncoder: options not used by ") + codec->name + ": " + left);

    FAudioStream = avformat_new_stream(FOut, nullptr);
    avcodec_parameters_from_context(FAudioStream->codecpar, FAudioEnc);
    FAudioStream->time_base = FAudioEnc->time_base;

    const int frameSize = FAudioEnc->frame_size > 0 ? FAudioEnc->frame_size : 1024;
    FFifo = av_audio_fifo_alloc(FAudioEnc->sample_fmt, FAudioEnc->ch_layout.nb_channels, frameSize * 4);
    FAudioFrame = av_frame_alloc();
    FAudioFrame->format = FAudioEnc->sample_fmt;
    FAudioFrame->sample_rate = rate;
    FAudioFrame->nb_samples = frameSize;
    av_channel_layout_copy(&FAudioFrame->ch_layout, &FAudioEnc->ch_layout);
    if (!FFifo || av_frame_get_buffer(FAudioFrame, 0) < 0) {
        error = "Out of memory";
        return false;
    }
    return true;
}

bool TFFTask::OpenOutput(const TFFTaskPlan& plan, std::string& error)
{
    const TFFOutputPlan& out = plan.Output;
    int ret = avformat_alloc_output_context2(&FOut, nullptr, out.Format.empty() ? nullptr : out.Format.c_str(),
                                             out.Url.c_str());
    if (ret < 0 || !FOut) {
        error = "Unable to choose an output format for \"" + out.Url + "\"";
        return false;
    }
    FOut->interrupt_callback = {&TFFTask::InterruptCallback, this};
    for (const auto& [key, value] : out.FormatOptions) {
        if (av_opt_set(FOut, key.c_str(), value.c_str(), 0) < 0) {
            error = "Invalid value \"" + value + "\" for option -" + key;
            return false;
        }
    }
    if (!(FOut->oformat->flags & AVFMT_NOFILE) && !out.Overwrite) {
        std::error_code ec;
        if (std::filesystem::exists(out.Url, ec)) {
            error = "File \"" + out.Url + "\" already exists";
            return false;
        }
    }
    FOutputUrl = out.Url;
    FMuxerOptions = out.MuxerOptions;

    if (FVideoSource >= 0 && FOut->oformat->video_codec != AV_CODEC_ID_NONE && !OpenVideoEncoder(out, error))
        return false;
    if (FAudioSource >= 0 && FOut->oformat->audio_codec != AV_CODEC_ID_NONE && !OpenAudioEncoder(out, error))
        return false;
    if (!FVideoEnc && !FAudioEnc) {
        error = "Nothing to encode: the inputs carry no picture or sound";
        return false;
    }
    FOutPacket = av_packet_alloc();
    return true;
}

bool TFFTask::Open(const std::string& commandLine, std::string& error)
{
    TFFLibrary::Prepare();
    TFFTaskPlan plan;
    if (!ParseFFCommandLine(commandLine, plan, error))
        return false;
    if (!OpenInputs(plan, error) || !OpenOutput(plan, error)) {
        CloseAll();
        return false;
    }
    return true;
}

void TFFTask::CloseAll()
{
    for (auto& s : FSources) {
        av_frame_free(&s->Decoded);
        sws_freeContext(s->Sws);
        s->Sws = nullptr;
        av_buffer_pool_uninit(&s->Pool); // freed when the last picture comes back
        avcodec_free_context(&s->VideoDec);
        avcodec_free_context(&s->AudioDec);
        avformat_close_input(&s->Ctx);
        s->Screen.reset();
    }
    FSources.clear();
    avcodec_free_context(&FVideoEnc);
    av_buffer_unref(&FHwDevice);
    avcodec_free_context(&FAudioEnc);
    if (FOut) {
        if (!(FOut->oformat->flags & AVFMT_NOFILE))
            avio_closep(&FOut->pb);
        avformat_free_context(FOut);
        FOut = nullptr;
    }
    // The muxer has let go of its end by now; what it sent last (the TEARDOWN) still
    // goes out, within what is left of the stop's time.
    if (FTunnel) {
        const int64_t deadline = FDeadlineUs.load();
        FTunnel->Close(deadline ? static_cast<int>(std::max<int64_t>(0, (deadline - NowUs()) / 1000)) : 0);
        FTunnel.reset();
    }
    sws_freeContext(FPreviewSws);
    FPreviewSws = nullptr;
    swr_free(&FSwr);
    if (FFifo) {
        av_audio_fifo_free(FFifo);
        FFifo = nullptr;
    }
    if (FResampled) {
        av_freep(&FResampled[0]);
        av_freep(&FResampled);
    }
    av_frame_free(&FAudioFrame);
    av_packet_free(&FOutPacket);
}

// ---------------------------------------------------------------------------------------
// Readers: one thread per input, so that one blocking device never holds up another.

void TFFTask::ReaderLoop(int sourceIndex)
{
    TSource& src = *FSources[sourceIndex];
    if (src.Screen) {
        ScreenReaderLoop(sourceIndex);
        return;
    }
    AVPacket* pkt = av_packet_alloc();
    int64_t baseUs = 0, firstPts = AV_NOPTS_VALUE;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(FQueueLock);
            if (FReadersStop)
                break;
        }
        int ret = av_read_frame(src.Ctx, pkt);
        if (ret == AVERROR(EAGAIN)) {
            std::unique_lock<std::mutex> lock(FQueueLock);
            FQueueWake.wait_for(lock, std::chrono::milliseconds(5), [&] { return FReadersStop; });
            continue;
        }
        if (ret < 0) {
            std::lock_guard<std::mutex> g(FQueueLock);
            FQueue.push_back({sourceIndex, nullptr, false, NowUs(), ret == AVERROR_EOF ? 0 : ret, {}});
            FQueueWake.notify_all();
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
                baseUs = NowUs();
            }
            const int64_t due = baseUs + av_rescale_q(pkt->pts, tb, KMicro) - firstPts;
            std::unique_lock<std::mutex> lock(FQueueLock);
            while (!FReadersStop) {
                const int64_t wait = due - NowUs();
                if (wait <= 0)
                    break;
                FQueueWake.wait_for(lock, std::chrono::microseconds(wait));
            }
            if (FReadersStop) {
                av_packet_unref(pkt);
                break;
            }
        }
        const int64_t captured = NowUs();
        bool full;
        {
            std::lock_guard<std::mutex> g(FQueueLock);
            full = src.Queued >= src.QueueLimit || src.QueuedBytes >= KMaxQueuedBytes;
        }
        if (full) {
            // A live source is never waited for: when the encoder falls behind, the newest
            // packet goes, as a blocked device would lose it anyway.
            ++src.Dropped;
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
// of the stream's buffer) or, when the screen stood still, the last one goes again (the
// same converted picture, by reference).
void TFFTask::ScreenReaderLoop(int sourceIndex)
{
    TSource& src = *FSources[sourceIndex];
    const int64_t interval = av_rescale(1000000, src.FrameRate.den, src.FrameRate.num);
    int64_t next = NowUs();
    const int64_t firstDue = next + int64_t(KFirstScreenPictureMs) * 1000;
    AVFrame* last = nullptr;
    auto end = [&](const std::string& why) {
        std::lock_guard<std::mutex> g(FQueueLock);
        FQueue.push_back({sourceIndex, nullptr, false, NowUs(), AVERROR(EIO), why});
        FQueueWake.notify_all();
    };
    for (;;) {
        {
            std::lock_guard<std::mutex> g(FQueueLock);
            if (FReadersStop)
                break;
        }
        int64_t now = NowUs();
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
        AVFrame* fresh = nullptr;
        src.Screen->Take([&](const TScreenPicture& p) {
            AVFrame* in = av_frame_alloc();
            if (!in)
                return;
            in->data[0] = const_cast<uint8_t*>(p.Data);
            in->linesize[0] = p.Stride;
            in->width = p.Width;
            in->height = p.Height;
            in->format = p.PixelFormat;
            fresh = ConvertPicture(src, in);
            av_frame_free(&in);
        });
        if (fresh) {
            av_frame_free(&last);
            last = fresh;
        }
        if (!last) {
            if (now > firstDue) {
                end(Format("No picture came from the screen within %d s", KFirstScreenPictureMs / 1000));
                break;
            }
            continue;
        }
        AVFrame* out = av_frame_clone(last);
        if (!out)
            continue;
        std::lock_guard<std::mutex> g(FQueueLock);
        if (src.Queued >= src.QueueLimit || src.QueuedBytes >= KMaxQueuedBytes) {
            ++src.Dropped;
            av_frame_free(&out);
            continue;
        }
        ++src.Queued;
        src.QueuedBytes += FrameBytes(out);
        FQueue.push_back({sourceIndex, out, true, now, 0, {}});
        FQueueWake.notify_all();
    }
    av_frame_free(&last);
}

AVFrame* TFFTask::ConvertPicture(TSource& src, const AVFrame* frame)
{
    const AVPixelFormat fmt = static_cast<AVPixelFormat>(FUploadFormat);
    const int w = FVideoEnc->width, h = FVideoEnc->height;
    if (!src.Pool) {
        // Pictures come from a pool: a fresh multi-megabyte allocation per picture would
        // cost page faults on every frame.
        const int size = av_image_get_buffer_size(fmt, w, h, 32);
        src.Pool = size > 0 ? av_buffer_pool_init(static_cast<size_t>(size), nullptr) : nullptr;
        if (!src.Pool)
            return nullptr;
    }
    AVFrame* out = av_frame_alloc();
    out->buf[0] = av_buffer_pool_get(src.Pool);
    if (!out->buf[0]) {
        av_frame_free(&out);
        return nullptr;
    }
    out->format = fmt;
    out->width = w;
    out->height = h;
    av_image_fill_arrays(out->data, out->linesize, out->buf[0]->data, fmt, w, h, 32);
    // The screen's and the webcams' layouts at the same size take the vectorised path
    // (1080p bgr0: about 3.1 ms against swscale's 5.8 ms, with the chroma of each block's mean).
    if (src.Converter.Convert(*frame, *out))
        return out;
    src.Sws = sws_getCachedContext(src.Sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), w,
                                   h, fmt, ConversionFlags(frame->width, frame->height, w, h), nullptr, nullptr, nullptr);
    if (!src.Sws) {
        av_frame_free(&out);
        return nullptr;
    }
    sws_scale(src.Sws, frame->data, frame->linesize, 0, frame->height, out->data, out->linesize);
    return out;
}

void TFFTask::DecodeAndQueue(TSource& src, int sourceIndex, AVPacket* pkt, int64_t capturedUs)
{
    const bool isVideo = pkt->stream_index == src.VideoStream;
    const bool used = isVideo ? sourceIndex == FVideoSource && FVideoEnc : sourceIndex == FAudioSource && FAudioEnc;
    AVCodecContext* dec = isVideo ? src.VideoDec : src.AudioDec;
    if (!used || !dec || avcodec_send_packet(dec, pkt) < 0)
        return;
    if (!src.Decoded)
        src.Decoded = av_frame_alloc();
    while (avcodec_receive_frame(dec, src.Decoded) >= 0) {
        AVFrame* out = nullptr;
        if (isVideo) {
            out = ConvertPicture(src, src.Decoded);
        } else {
            out = av_frame_alloc();
            av_frame_move_ref(out, src.Decoded);
        }
        av_frame_unref(src.Decoded);
        if (!out)
            continue;
        std::lock_guard<std::mutex> g(FQueueLock);
        ++src.Queued;
        src.QueuedBytes += FrameBytes(out);
        FQueue.push_back({sourceIndex, out, isVideo, capturedUs, 0, {}});
        FQueueWake.notify_all();
    }
}

void TFFTask::StartReaders()
{
    {
        std::lock_guard<std::mutex> g(FQueueLock);
        FReadersStop = false;
    }
    for (size_t i = 0; i < FSources.size(); ++i)
        FSources[i]->Reader = std::thread(&TFFTask::ReaderLoop, this, static_cast<int>(i));
}

void TFFTask::StopReaders()
{
    {
        std::lock_guard<std::mutex> g(FQueueLock);
        FReadersStop = true;
    }
    FQueueWake.notify_all();
    for (auto& s : FSources)
        if (s->Reader.joinable())
            s->Reader.join();
    std::lock_guard<std::mutex> g(FQueueLock);
    for (auto& item : FQueue)
        av_frame_free(&item.Frame);
    FQueue.clear();
    for (auto& s : FSources) {
        s->Queued = 0;
        s->QueuedBytes = 0;
    }
}

bool TFFTask::PopItem(TItem& item, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(FQueueLock);
    if (!FQueueWake.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return !FQueue.empty() || FStopRequested.load(); }))
        return false;
    if (FQueue.empty())
        return false;
    item = FQueue.front();
    FQueue.pop_front();
    if (item.Frame) {
        --FSources[item.Source]->Queued;
        FSources[item.Source]->QueuedBytes -= FrameBytes(item.Frame);
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Encoding

void TFFTask::WritePacket(AVCodecContext* enc, AVStream* st, AVPacket* pkt)
{
    av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
    pkt->stream_index = st->index;
    FBytes += pkt->size;
    if (pkt->pts != AV_NOPTS_VALUE)
        FOutTimeUs = std::max(FOutTimeUs, av_rescale_q(pkt->pts, st->time_base, KMicro));
    if (FOutputBroken) {
        av_packet_unref(pkt);
        return;
    }
    // A network stream sends each packet at once: interleaving would hold pictures back
    // until the sound encoder (with its look-ahead) has caught up. Files get interleaved.
    int ret = (FOut->oformat->flags & AVFMT_NOFILE) ? av_write_frame(FOut, pkt) : av_interleaved_write_frame(FOut, pkt);
    if (ret < 0) {
        FOutputBroken = true;
        Fail(TFFStopReason::WriteFailed, "Error sending the stream: " + TFFLibrary::ErrorText(ret));
    }
}

void TFFTask::SendFrame(AVCodecContext* enc, AVStream* st, AVFrame* frame)
{
    int ret = avcodec_send_frame(enc, frame);
    if (ret < 0 && ret != AVERROR_EOF) {
        Fail(TFFStopReason::EncodeFailed, std::string("Error encoding with ") + enc->codec->name + ": " +
                                              TFFLibrary::ErrorText(ret));
        return;
    }
    while ((ret = avcodec_receive_packet(enc, FOutPacket)) >= 0)
        WritePacket(enc, st, FOutPacket);
    if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
        Fail(TFFStopReason::EncodeFailed, std::string("Error encoding with ") + enc->codec->name + ": " +
                                              TFFLibrary::ErrorText(ret));
}

void TFFTask::HandleVideo(AVFrame* frame, int64_t mappedUs)
{
    if (!FVideoEnc)
        return;
    // The picture's time in output frame intervals. A picture takes the next slot when
    // it comes at least half an interval after the last one and not much more than one
    // interval late (a device woken late); after a real gap it takes its own slot. So a
    // device's back-log burst and pictures faster than the output rate are dropped,
    // scheduling jitter is not, and the output never drifts from the capture clock.
    const double slot = double(mappedUs) * FVideoEnc->time_base.den / (double(FVideoEnc->time_base.num) * 1e6);
    int64_t pts;
    if (FLastVideoPts < 0)
        pts = std::llround(slot);
    else if (slot < double(FLastVideoPts) + 0.5) {
        ++FThinned;
        return;
    }
    else if (slot < double(FLastVideoPts) + 1.9)
        pts = FLastVideoPts + 1;
    else
        pts = std::llround(slot);
    frame->pts = pts;
    FLastVideoPts = pts;
    ++FFrames;
    // Sent first: the preview waits for the UI thread, the stream should not.
    if (FVideoEnc->hw_frames_ctx) {
        AVFrame* hw = av_frame_alloc();
        if (!hw || av_hwframe_get_buffer(FVideoEnc->hw_frames_ctx, hw, 0) < 0 ||
            av_hwframe_transfer_data(hw, frame, 0) < 0) {
            av_frame_free(&hw);
            Fail(TFFStopReason::EncodeFailed, "Could not upload a picture to the graphics device");
            return;
        }
        hw->pts = frame->pts;
        SendFrame(FVideoEnc, FVideoStream, hw);
        av_frame_free(&hw);
    } else {
        SendFrame(FVideoEnc, FVideoStream, frame);
    }
    MaybePreview(frame, mappedUs);
}

void TFFTask::HandleAudio(AVFrame* frame, int64_t mappedUs)
{
    if (!FAudioEnc)
        return;
    if (!FSwr || frame->format != FSwrInFormat || frame->sample_rate != FSwrInRate ||
        frame->ch_layout.nb_channels != FSwrInChannels) {
        swr_free(&FSwr);
        AVChannelLayout inLayout{};
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0)
            av_channel_layout_default(&inLayout, std::max(1, frame->ch_layout.nb_channels));
        else
            av_channel_layout_copy(&inLayout, &frame->ch_layout);
        int ret = swr_alloc_set_opts2(&FSwr, &FAudioEnc->ch_layout, FAudioEnc->sample_fmt, FAudioEnc->sample_rate,
                                      &inLayout, static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                      nullptr);
        av_channel_layout_uninit(&inLayout);
        if (ret < 0 || swr_init(FSwr) < 0) {
            Fail(TFFStopReason::EncodeFailed, "Cannot convert the sound format");
            return;
        }
        FSwrInFormat = frame->format;
        FSwrInRate = frame->sample_rate;
        FSwrInChannels = frame->ch_layout.nb_channels;
    }
    const int capacity = swr_get_out_samples(FSwr, frame->nb_samples);
    if (capacity > FResampledCapacity) {
        if (FResampled) {
            av_freep(&FResampled[0]);
            av_freep(&FResampled);
        }
        if (av_samples_alloc_array_and_samples(&FResampled, nullptr, FAudioEnc->ch_layout.nb_channels, capacity,
                                               FAudioEnc->sample_fmt, 0) < 0) {
            FResampledCapacity = 0;
            Fail(TFFStopReason::EncodeFailed, "Out of memory");
            return;
        }
        FResampledCapacity = capacity;
    }
    const int got = swr_convert(FSwr, FResampled, FResampledCapacity, const_cast<const uint8_t**>(frame->extended_data),
                                frame->nb_samples);
    if (got <= 0)
        return;

    // Sound keeps its own continuous clock; it follows the capture clock only when the
    // two drift apart by more than a quarter second (a stalled device, a lost burst).
    const int64_t expected = av_rescale(mappedUs, FAudioEnc->sample_rate, 1000000);
    if (FAudioNextPts < 0) {
        FAudioNextPts = expected;
    } else {
        const int64_t position = FAudioNextPts + av_audio_fifo_size(FFifo);
        if (std::llabs(expected - position) > FAudioEnc->sample_rate / 4) {
            av_audio_fifo_reset(FFifo);
            FAudioNextPts = std::max(expected, FAudioNextPts);
        }
    }
    av_audio_fifo_write(FFifo, reinterpret_cast<void**>(FResampled), got);
    const int frameSize = FAudioFrame->nb_samples;
    while (av_audio_fifo_size(FFifo) >= frameSize && FReason == TFFStopReason::None) {
        if (av_frame_make_writable(FAudioFrame) < 0) {
            Fail(TFFStopReason::EncodeFailed, "Out of memory");
            return;
        }
        av_audio_fifo_read(FFifo, reinterpret_cast<void**>(FAudioFrame->data), frameSize);
        FAudioFrame->pts = FAudioNextPts;
        FAudioNextPts += frameSize;
        SendFrame(FAudioEnc, FAudioStream, FAudioFrame);
    }
}

void TFFTask::HandleItem(TItem& item)
{
    TSource& src = *FSources[item.Source];
    if (!item.Frame) {
        src.Ended = true;
        ++FEndedSources;
        if (item.Error < 0 && !item.Message.empty())
            Fail(TFFStopReason::InputFailed, item.Message);
        else if (item.Error < 0)
            Fail(TFFStopReason::InputFailed, "Error reading input " + src.Name + ": " + TFFLibrary::ErrorText(item.Error));
        else if (FEndedSources == static_cast<int>(FSources.size()))
            Fail(TFFStopReason::InputEnded, {});
        return;
    }
    int64_t mapped = 0;
    if (MapTime(item.CaptureUs, mapped)) {
        if (item.IsVideo)
            HandleVideo(item.Frame, mapped);
        else
            HandleAudio(item.Frame, mapped);
    }
    av_frame_free(&item.Frame);
}

void TFFTask::MaybePreview(AVFrame* yuv, int64_t mappedUs)
{
    if (!FSettings.PreviewBitmap || !FHooks || !FHooks->Preview)
        return;
    const int64_t now = NowUs();
    if (now < FNextPreviewUs)
        return;
    FNextPreviewUs = now + int64_t(FSettings.PreviewInterval) * 1000;
    int w = yuv->width, h = yuv->height;
    const int boxW = FSettings.PreviewMaxWidth > 0 ? FSettings.PreviewMaxWidth : w;
    const int boxH = FSettings.PreviewMaxHeight > 0 ? FSettings.PreviewMaxHeight : h;
    if (w > boxW || h > boxH) {
        if (int64_t(w) * boxH >= int64_t(h) * boxW) {
            h = std::max(1, static_cast<int>(int64_t(h) * boxW / w));
            w = boxW;
        } else {
            w = std::max(1, static_cast<int>(int64_t(w) * boxH / h));
            h = boxH;
        }
    }
    FPreviewSws = sws_getCachedContext(FPreviewSws, yuv->width, yuv->height, static_cast<AVPixelFormat>(yuv->format), w,
                                       h, AV_PIX_FMT_BGRA, ConversionFlags(yuv->width, yuv->height, w, h), nullptr,
                                       nullptr, nullptr);
    if (!FPreviewSws)
        return;
    const int stride = w * 4;
    FPreviewBits.resize(size_t(stride) * h);
    uint8_t* dst[4] = {FPreviewBits.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {stride, 0, 0, 0};
    sws_scale(FPreviewSws, yuv->data, yuv->linesize, 0, yuv->height, dst, dstStride);
    TFFPicture pic{FPreviewBits.data(), w, h, stride};
    TPreviewInfo info;
    info.TaskIndex = FIndex;
    info.Bitmap = &pic;
    info.FrameNumber = FFrames;
    info.PTS = mappedUs;
    FHooks->Preview(info);
}

void TFFTask::MaybeProgress(bool force)
{
    if (!FHooks || !FHooks->Progress)
        return;
    const int64_t now = NowUs();
    if (!force && now < FNextProgressUs)
        return;
    FNextProgressUs = now + int64_t(FSettings.ProgressInterval) * 1000;
    TProgressInfo p;
    p.TaskIndex = FIndex;
    p.FrameNumber = FFrames;
    p.CurrentSize = FBytes;
    p.CurrentDuration = FOutTimeUs;
    p.FPS = FOutTimeUs > 0 ? static_cast<int>((FFrames * 1000000 + FOutTimeUs / 2) / FOutTimeUs) : 0;
    FHooks->Progress(p);
}

// ---------------------------------------------------------------------------------------
// Running

bool TFFTask::Connect()
{
    FDeadlineUs = NowUs() + int64_t(FSettings.ConnectTimeout) * 1000;
    int ret = 0;
    if (IsRtspsAddress(FOutputUrl) && std::strcmp(FOut->oformat->name, "rtsp") == 0) {
        // The muxer's own TLS would check nothing: it gets a verified connection instead.
        FTunnel = std::make_unique<TRtspTlsTunnel>();
        std::string localUrl, error;
        if (!FTunnel->Open(FOutputUrl, FSettings.ExtraCAFile, [this] { return ShouldInterrupt() != 0; }, localUrl,
                           error)) {
            const bool timedOut = FDeadlineUs.load() && NowUs() > FDeadlineUs.load();
            FDeadlineUs = 0;
            FTunnel.reset();
            if (timedOut)
                Fail(TFFStopReason::ConnectTimedOut, "Connection to the server timed out");
            else
                Fail(TFFStopReason::ConnectFailed, "Could not connect to the server: " + error);
            return false;
        }
        char* url = av_strdup(localUrl.c_str());
        if (!url) {
            FDeadlineUs = 0;
            Fail(TFFStopReason::ConnectFailed, "Out of memory");
            return false;
        }
        av_free(FOut->url);
        FOut->url = url;
    }
    if (!(FOut->oformat->flags & AVFMT_NOFILE))
        ret = avio_open2(&FOut->pb, FOutputUrl.c_str(), AVIO_FLAG_WRITE, &FOut->interrupt_callback, nullptr);
    if (ret >= 0) {
        TDict opts(FMuxerOptions);
        ret = avformat_write_header(FOut, &opts.D);
    }
    const bool timedOut = FDeadlineUs.load() && NowUs() > FDeadlineUs.load();
    FDeadlineUs = 0;
    if (ret < 0) {
        // An interrupted handshake reports all sorts of errors; our own flags say why.
        if (timedOut)
            Fail(TFFStopReason::ConnectTimedOut, "Connection to the server timed out");
        else
            Fail(TFFStopReason::ConnectFailed, "Could not connect to the server: " + TFFLibrary::ErrorText(ret));
        return false;
    }
    FHeaderWritten = true;
    return true;
}

void TFFTask::Run(const TFFTaskHooks& hooks)
{
    FHooks = &hooks;
    if (FStopRequested)
        Fail(TFFStopReason::Stopped, {});
    else if (Connect()) {
        {
            std::lock_guard<std::mutex> g(FTimeLock);
            FStartUs = NowUs();
            FResumedUs = FStartUs;
            if (FPausedNow)
                FPauseBeganUs = FStartUs;
        }
        FNextProgressUs = FStartUs + int64_t(FSettings.ProgressInterval) * 1000;
        StartReaders();
        while (FReason == TFFStopReason::None) {
            if (FStopRequested) {
                Fail(TFFStopReason::Stopped, {});
                break;
            }
            TItem item;
            if (PopItem(item, 20))
                HandleItem(item);
            MaybeProgress(false);
        }
        StopReaders();
    }
    Finish();
    FHooks = nullptr;
}

void TFFTask::Finish()
{
    // The one way out: flush what the encoders hold and say goodbye to the server
    // (TEARDOWN), bounded by the stop timeout even when the server no longer answers.
    FClosing = true;
    FDeadlineUs = NowUs() + int64_t(FSettings.StopTimeout) * 1000;
    if (FHeaderWritten) {
        if (!FOutputBroken) {
            if (FVideoEnc)
                SendFrame(FVideoEnc, FVideoStream, nullptr);
            if (FAudioEnc)
                SendFrame(FAudioEnc, FAudioStream, nullptr);
        }
        // Also after a failed write: the trailer releases the muxer's connection.
        int ret = av_write_trailer(FOut);
        if (ret < 0 && !FOutputBroken)
            OutputDebug("FFEncoder: closing the output failed: " + TFFLibrary::ErrorText(ret));
        MaybeProgress(true);
    }
    for (const auto& src : FSources)
        if (src->Dropped > 0)
            OutputDebug(Format("FFEncoder: task %d: the encoder fell behind %s; %lld packets lost", FIndex,
                               src->Name.c_str(), static_cast<long long>(src->Dropped)));
    if (FThinned > 0)
        OutputDebug(Format("FFEncoder: task %d: %lld pictures came too close together and were left out", FIndex,
                           static_cast<long long>(FThinned)));
    CloseAll();
    FDeadlineUs = 0;
}

} // namespace orvel
