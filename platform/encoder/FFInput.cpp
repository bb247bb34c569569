#include "platform/encoder/FFInput.h"

#include "platform/base/DebugOut.h"
#include "platform/base/DesktopSession.h"
#include "platform/encoder/FFCaptureDevices.h"
#include "platform/encoder/FFFrameQueue.h"
#include "platform/encoder/FFInputInternal.h"
#include "platform/encoder/FFLibrary.h"
#include "platform/encoder/FFTaskParts.h"
#include "platform/encoder/WindowScreen.h"

#include <cstdlib>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace orvel {

TFFInputs::TFFInputs(TFFFrameQueue& queue, const TFFInterrupt& interrupt) : FQueue(queue), FInterrupt(interrupt) {}

TFFInputs::~TFFInputs()
{
    StopReaders();
    Close();
}

void TFFInputs::AddSource(std::unique_ptr<TSource> src)
{
    src->Queue = FQueue.AddSource(src->QueueLimit, KFFMaxQueuedBytes);
    FSources.push_back(std::move(src));
}

const std::string& TFFInputs::Name(int source) const { return FSources[source]->Name; }

int TFFInputs::QueueSource(int source) const { return FSources[source]->Queue; }

int64_t TFFInputs::ConvertedRows(int source) const { return FSources[source]->Converter.ConvertedRows(); }

TFFVideoFormat TFFInputs::VideoFormat() const
{
    TFFVideoFormat f;
    if (FVideoSource < 0)
        return f;
    const TSource& src = *FSources[FVideoSource];
    // The Wayland screen has no demuxer: its size comes from the stream.
    if (src.Screen) {
        f.Width = src.Screen->Width();
        f.Height = src.Screen->Height();
    } else if (src.Camera) {
        f.Width = src.Width;
        f.Height = src.Height;
    } else {
        const AVCodecParameters* par = src.Ctx->streams[src.VideoStream]->codecpar;
        f.Width = par->width;
        f.Height = par->height;
        if (par->sample_aspect_ratio.num > 0 && par->sample_aspect_ratio.den > 0) {
            f.SarNum = par->sample_aspect_ratio.num;
            f.SarDen = par->sample_aspect_ratio.den;
        }
    }
    f.RateNum = src.FrameRate.num;
    f.RateDen = src.FrameRate.den;
    return f;
}

TFFAudioFormat TFFInputs::AudioFormat() const
{
    TFFAudioFormat f;
    if (FAudioSource < 0)
        return f;
    const TSource& src = *FSources[FAudioSource];
    const AVCodecParameters* par = src.Ctx->streams[src.AudioStream]->codecpar;
    f.SampleRate = par->sample_rate;
    f.Channels = par->ch_layout.nb_channels;
    return f;
}

void TFFInputs::SetPictureFormat(int pixelFormat, int width, int height)
{
    FPictureFormat = pixelFormat;
    FPictureWidth = width;
    FPictureHeight = height;
}

void TFFInputs::Close()
{
    for (auto& s : FSources) {
        // Returns once the sink no longer runs: nothing below is touched by it any more.
        if (s->Camera && s->CameraSink)
            s->Camera->Unsubscribe(s->CameraSink);
        s->Camera.reset();
        av_packet_free(&s->Packet);
        av_frame_free(&s->Decoded);
        av_frame_free(&s->Last);
        s->Damage.reset();
        sws_freeContext(s->Sws);
        s->Sws = nullptr;
        av_buffer_pool_uninit(&s->Pool); // freed when the last picture comes back
        avcodec_free_context(&s->VideoDec);
        avcodec_free_context(&s->AudioDec);
        avformat_close_input(&s->Ctx);
        s->Screen.reset();
    }
    FSources.clear();
    FVideoSource = FAudioSource = -1;
}

bool TFFInputs::OpenSource(const TFFDeviceInput& input, int queueSize, std::string& error)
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
    ctx->interrupt_callback = {&TFFInterrupt::Callback, const_cast<TFFInterrupt*>(&FInterrupt)};
    TFFDict opts(input.Options);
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
            AddSource(std::move(src));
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
    AddSource(std::move(src));
    return true;
}

bool TFFInputs::OpenScreen(const TFFInputPlan& in, std::string& error)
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
    std::unique_ptr<IScreenSource> screen;
    if (auto it = in.Options.find("window_id"); it != in.Options.end() && !FollowsPortal()) {
        // One window of the X screen, followed as it moves.
        char* end = nullptr;
        const unsigned long id = std::strtoul(it->second.c_str(), &end, 0);
        if (!end || *end || id == 0 || id > 0xFFFFFFFFul) {
            error = "Invalid window_id \"" + it->second + "\"";
            return false;
        }
        screen = OpenWindowScreen(uint32_t(id), error);
    } else {
        screen = OpenScreenSource(opt, error);
    }
    if (!screen)
        return false;
    auto src = std::make_unique<TSource>();
    src->Name = "screen";
    if (in.ThreadQueueSize > 0)
        src->QueueLimit = in.ThreadQueueSize;
    src->FrameRate = {opt.RateNum, opt.RateDen};
    src->Screen = std::move(screen);
    AddSource(std::move(src));
    return true;
}

bool TFFInputs::OpenRunningCamera(std::shared_ptr<IFFRunningCamera> camera, const TFFInputPlan& in,
                                  std::string& error)
{
    const TCaptureFormat running = camera->Format();
    auto src = std::make_unique<TSource>();
    if (in.ThreadQueueSize > 0)
        src->QueueLimit = in.ThreadQueueSize;
    // Subscribed at once, so that a failure below still lets go of the camera at Close
    // (the sink queues nothing before the readers start).
    src->Camera = std::move(camera);
    TSource* s = src.get();
    AddSource(std::move(src));
    s->CameraSink = s->Camera->Subscribe(
        [this, s](const TCaptureFormat& format, const TCaptureFrame& frame) { CameraFrame(*s, format, frame); });
    // The push's size and rate rules hold as for a device of its own: the line's size and
    // rate, else the running capture's.
    s->Width = running.Width;
    s->Height = running.Height;
    if (auto it = in.Options.find("video_size"); it != in.Options.end()) {
        int w = 0, h = 0;
        if (ParseFFSize(it->second, w, h) && w > 0 && h > 0) {
            s->Width = w;
            s->Height = h;
        }
    }
    s->FrameRate = {0, 1};
    if (auto it = in.Options.find("framerate"); it != in.Options.end()) {
        int n = 0, d = 1;
        if (ParseFFRate(it->second, n, d) && n > 0 && d > 0)
            s->FrameRate = {n, d};
    }
    if (s->FrameRate.num == 0 && running.IntervalNum > 0 && running.IntervalDen > 0)
        s->FrameRate = {static_cast<int>(running.IntervalDen), static_cast<int>(running.IntervalNum)};
    if (s->Width <= 0 || s->Height <= 0) {
        error = "The camera runs without a known size and the push names none";
        return false;
    }
    const AVCodec* jpeg = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    s->VideoDec = jpeg ? avcodec_alloc_context3(jpeg) : nullptr;
    s->Packet = av_packet_alloc();
    if (!s->VideoDec || !s->Packet || avcodec_open2(s->VideoDec, jpeg, nullptr) < 0) {
        error = "Could not set up the camera's picture decoder";
        return false;
    }
    return true;
}

bool TFFInputs::FollowsPortal() { return CurrentDesktopSession() == TDesktopSession::Wayland; }

// The desktop: the whole current X screen stands for the Windows desktop (or one window
// of it, followed), or on a Wayland session the screen or window the portal grants.
bool TFFInputs::OpenDesktop(const TFFInputPlan& in, std::string& error)
{
    if (in.Url != "desktop") {
        error = "Only the whole desktop can be grabbed, not \"" + in.Url + "\"";
        return false;
    }
    if (FollowsPortal()) {
        // X11 sees only its own windows there (black elsewhere): the screen comes
        // through the portal, or the push is refused.
        if (!OpenScreen(in, error)) {
            error = "Screen push refused on this Wayland desktop: " + error;
            return false;
        }
        return true;
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        error = "No X display to grab the desktop from";
        return false;
    }
    if (in.Options.count("window_id"))
        return OpenScreen(in, error);
    TFFDeviceInput dev;
    dev.Format = "x11grab";
    dev.Url = display;
    // The desktop's options under x11grab's names: the offset of one monitor's
    // area (with video_size its size) becomes grab_x/grab_y.
    for (const auto& [key, name] : {std::pair<const char*, const char*>{"framerate", "framerate"},
                                    {"video_size", "video_size"},
                                    {"draw_mouse", "draw_mouse"},
                                    {"offset_x", "grab_x"},
                                    {"offset_y", "grab_y"}})
        if (auto it = in.Options.find(key); it != in.Options.end())
            dev.Options[name] = it->second;
    // The server's account of the changes lets unchanged rows go unconverted; the
    // pointer is then drawn here, where its rows are known.
    const auto option = [&](const char* key) {
        auto it = dev.Options.find(key);
        return it == dev.Options.end() ? std::string() : it->second;
    };
    const bool pointer = option("draw_mouse") != "0";
    std::string why;
    auto damage = TX11ScreenDamage::Open(display, std::atoi(option("grab_x").c_str()),
                                         std::atoi(option("grab_y").c_str()), pointer, why);
    if (!damage)
        OutputDebug("FFEncoder: every screen picture converted whole: " + why);
    else if (pointer)
        dev.Options["draw_mouse"] = "0";
    if (!OpenSource(dev, in.ThreadQueueSize, error))
        return false;
    FSources.back()->Damage = std::move(damage);
    return true;
}

// A "video=...:audio=..." line: each device named, a camera this program already runs
// through its running capture.
bool TFFInputs::OpenDevices(const TFFInputPlan& in, std::string& error)
{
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
        if (isVideo) {
            // A camera that already streams (or opens) here cannot be opened again: the
            // push takes its pictures from that capture.
            if (auto running = FindRunningCamera(name)) {
                if (!running->AwaitRunning(error) || !OpenRunningCamera(std::move(running), in, error))
                    return false;
                FSources.back()->Name = "the camera [" + name + "]";
                continue;
            }
        }
        TFFDeviceInput dev;
        if (!devices->Resolve(kind, name, in.Options, dev, error))
            return false;
        if (isVideo && dev.Format == "v4l2") {
            if (auto opener = RunningCameraOpener()) {
                auto running = opener(name, dev.Options, error);
                if (!running || !OpenRunningCamera(std::move(running), in, error))
                    return false;
                FSources.back()->Name = "the camera [" + name + "]";
                continue;
            }
        }
        if (!OpenSource(dev, in.ThreadQueueSize, error))
            return false;
        // A device that fails later is named as the user knows it.
        FSources.back()->Name = std::string(isVideo ? "the camera [" : "the microphone [") + name + "]";
    }
    return true;
}

bool TFFInputs::Open(const std::vector<TFFInputPlan>& inputs, std::string& error)
{
    for (const TFFInputPlan& in : inputs) {
        if (in.Format == "gdigrab") {
            if (!OpenDesktop(in, error))
                return false;
        } else if (in.Format == "dshow") {
            if (!OpenDevices(in, error))
                return false;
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
        if (FVideoSource < 0 && (FSources[i]->VideoDec || FSources[i]->Screen || FSources[i]->Camera))
            FVideoSource = static_cast<int>(i);
        if (FAudioSource < 0 && FSources[i]->AudioDec)
            FAudioSource = static_cast<int>(i);
    }
    return true;
}

} // namespace orvel
