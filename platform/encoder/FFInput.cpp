/*
 * Opens the picture and sound sources of a push plan and holds what each one needs (libav
 * contexts, a screen source or a camera subscription) until Close frees it. Open picks an opener
 * by the kind of video source, and each source passes through AddSource, which also registers it
 * with the frame queue. Open then notes which source gives the pictures and which the sound, and
 * the two format getters read from those. Sources are freed without a lock, so the readers must be
 * stopped before Close runs.
 */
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

// Both are held by reference, and libav gets the interrupt's address, so both must outlive this
// object.
TFFInputs::TFFInputs(TFFFrameQueue& queue, const TFFInterrupt& interrupt) : FQueue(queue), FInterrupt(interrupt) {}

TFFInputs::~TFFInputs()
{
    // Joined first: the readers work on the contexts that Close frees.
    StopReaders();
    Close();
}

// Takes ownership. The vector holds pointers, so a TSource stays at its address when more sources
// are added.
void TFFInputs::AddSource(std::unique_ptr<TSource> src)
{
    // The queue's number is kept apart from the index in FSources, which starts again at 0 after
    // Close.
    src->Queue = FQueue.AddSource(src->QueueLimit, KFFMaxQueuedBytes);
    FSources.push_back(std::move(src));
}

const std::string& TFFInputs::Name(int source) const { return FSources[source]->Name; }

int TFFInputs::QueueSource(int source) const { return FSources[source]->Queue; }

int64_t TFFInputs::ConvertedRows(int source) const { return FSources[source]->Converter.ConvertedRows(); }

// Without a picture source the defaults come back: size 0x0, rate 0/1 (not known), square pixels.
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
        // A running capture's source has no demuxer context either; OpenRunningCamera settled this
        // size.
        f.Width = src.Width;
        f.Height = src.Height;
    } else {
        const AVCodecParameters* par = src.Ctx->streams[src.VideoStream]->codecpar;
        f.Width = par->width;
        f.Height = par->height;
        // libav reports an unknown aspect ratio as 0/1; the default 1:1 then stays.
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
    // Needs no null check: only OpenSource creates an AudioDec, and it sets Ctx and AudioStream
    // with it.
    const AVCodecParameters* par = src.Ctx->streams[src.AudioStream]->codecpar;
    f.SampleRate = par->sample_rate;
    f.Channels = par->ch_layout.nb_channels;
    return f;
}

void TFFInputs::SetPictureFormat(int pixelFormat, int width, int height)
{
    // Plain fields without a lock, which is why no reader may be running yet.
    FPictureFormat = pixelFormat;
    FPictureWidth = width;
    FPictureHeight = height;
}

// Also cleans up after a failed Open: a source may be half filled, and the libav calls here accept
// null. A second call finds no sources and does nothing.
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
        // Takes the pointer by value, unlike its neighbours that null the field themselves, so the
        // field is cleared by hand.
        sws_freeContext(s->Sws);
        s->Sws = nullptr;
        av_buffer_pool_uninit(&s->Pool); // freed when the last picture comes back
        avcodec_free_context(&s->VideoDec);
        avcodec_free_context(&s->AudioDec);
        avformat_close_input(&s->Ctx);
        s->Screen.reset();
    }
    FSources.clear();
    // The indices would otherwise point into the emptied vector, and HasVideo and HasAudio would
    // still say yes.
    FVideoSource = FAudioSource = -1;
}

// Opens one libav device and a decoder for its first video and first audio stream. If the device
// does not open, no source is added; if a decoder fails, the source is added all the same so that
// Close frees it.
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
    // Zero or less keeps the source's default limit.
    if (queueSize > 0)
        src->QueueLimit = queueSize;
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) {
        error = "Out of memory";
        return false;
    }
    // Set before the open, so that a device that blocks while opening can be interrupted too. This
    // is why the context is allocated here and not by avformat_open_input.
    ctx->interrupt_callback = {&TFFInterrupt::Callback, const_cast<TFFInterrupt*>(&FInterrupt)};
    TFFDict opts(input.Options);
    int ret = avformat_open_input(&ctx, input.Url.c_str(), fmt, &opts.D);
    if (ret < 0) {
        error = "Could not open input \"" + input.Url + "\" (" + input.Format + "): " + TFFLibrary::ErrorText(ret);
        return false; // avformat_open_input freed the context
    }
    // Handed over only after success, since a failed open has already freed the context.
    src->Ctx = ctx;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVStream* st = ctx->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        // The first stream of each type wins: with video, audio, video, streams 0 and 1 are used
        // and 2 is skipped.
        const bool wantVideo = type == AVMEDIA_TYPE_VIDEO && src->VideoStream < 0;
        const bool wantAudio = type == AVMEDIA_TYPE_AUDIO && src->AudioStream < 0;
        if (!wantVideo && !wantAudio)
            continue;
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!dec || avcodec_parameters_to_context(dec, st->codecpar) < 0 || avcodec_open2(dec, codec, nullptr) < 0) {
            // This decoder is not yet in src, so Close would not find it. It may be null here,
            // which the call accepts.
            avcodec_free_context(&dec);
            error = "Could not decode input \"" + input.Url + "\"";
            // src already owns the open device and perhaps the other stream's decoder.
            AddSource(std::move(src));
            return false;
        }
        // Tells the decoder the unit of the packets' timestamps.
        dec->pkt_timebase = st->time_base;
        if (wantVideo) {
            src->VideoStream = static_cast<int>(i);
            src->VideoDec = dec;
            // The average rate is used when known; at 0/0, say, the stream's base rate stands in.
            src->FrameRate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        } else {
            src->AudioStream = static_cast<int>(i);
            src->AudioDec = dec;
        }
    }
    AddSource(std::move(src));
    return true;
}

// A picture source of our own: the screen the portal grants on Wayland, or one followed
// window of the X screen.
bool TFFInputs::OpenOwnScreen(const TPushVideoSource& in, std::string& error)
{
    // When the plan names no rate, the defaults of these options stand and also become the
    // source's FrameRate below.
    TScreenCastOptions opt;
    if (in.Rate.Known()) {
        opt.RateNum = in.Rate.Num;
        opt.RateDen = in.Rate.Den;
    }
    opt.Cursor = in.DrawMouse;
    std::unique_ptr<IScreenSource> screen;
    if (in.Kind == TVideoSourceKind::X11Screen) {
        // One window of the X screen, followed as it moves.
        screen = OpenWindowScreen(in.Window, error);
        if (!screen)
            return false;
    } else if (!(screen = OpenScreenSource(opt, error))) {
        error = "Screen push refused on this Wayland desktop: " + error;
        return false;
    }
    auto src = std::make_unique<TSource>();
    src->Name = "screen";
    if (in.ThreadQueueSize > 0)
        src->QueueLimit = in.ThreadQueueSize;
    src->FrameRate = {opt.RateNum, opt.RateDen};
    src->Screen = std::move(screen);
    AddSource(std::move(src));
    return true;
}

bool TFFInputs::OpenRunningCamera(std::shared_ptr<IFFRunningCamera> camera, const TPushVideoSource& in,
                                  std::string& error)
{
    // Read before the camera pointer is moved into the source.
    const TCaptureFormat running = camera->Format();
    auto src = std::make_unique<TSource>();
    if (in.ThreadQueueSize > 0)
        src->QueueLimit = in.ThreadQueueSize;
    // Subscribed at once, so that a failure below still lets go of the camera at Close
    // (the sink queues nothing before the readers start).
    src->Camera = std::move(camera);
    // src is empty after the move, but the object stays where it is, so this pointer serves the
    // rest of the method and the sink until Close.
    TSource* s = src.get();
    AddSource(std::move(src));
    s->CameraSink = s->Camera->Subscribe(
        [this, s](const TCaptureFormat& format, const TCaptureFrame& frame) { CameraFrame(*s, format, frame); });
    // The push's size and rate rules hold as for a device of its own: the plan's size and
    // rate, else the running capture's.
    s->Width = in.Width > 0 && in.Height > 0 ? in.Width : running.Width;
    // The plan's size counts only as a pair: 1280x0 against a capture running at 1920x1080 gives
    // 1920x1080, never a mix.
    s->Height = in.Width > 0 && in.Height > 0 ? in.Height : running.Height;
    s->FrameRate = {in.Rate.Known() ? in.Rate.Num : 0, in.Rate.Known() ? in.Rate.Den : 1};
    // An interval is the time per picture, so it is turned over to get a rate: 1/30 s becomes
    // 30/1. If neither side knows a rate, 0/1 stays and means not known.
    if (s->FrameRate.num == 0 && running.IntervalNum > 0 && running.IntervalDen > 0)
        s->FrameRate = {static_cast<int>(running.IntervalDen), static_cast<int>(running.IntervalNum)};
    if (s->Width <= 0 || s->Height <= 0) {
        error = "The camera runs without a known size and the push names none";
        return false;
    }
    const AVCodec* jpeg = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    s->VideoDec = jpeg ? avcodec_alloc_context3(jpeg) : nullptr;
    s->Packet = av_packet_alloc();
    // The checks run in this order so that avcodec_open2 never sees a null context. Whatever was
    // allocated already belongs to the source, and Close frees it.
    if (!s->VideoDec || !s->Packet || avcodec_open2(s->VideoDec, jpeg, nullptr) < 0) {
        error = "Could not set up the camera's picture decoder";
        return false;
    }
    return true;
}

// The X display's root window (the whole screen or an area of it).
bool TFFInputs::OpenX11Screen(const TPushVideoSource& in, std::string& error)
{
    // A single window is followed by a screen source of our own, not grabbed through the libav
    // device.
    if (in.Window != 0)
        return OpenOwnScreen(in, error);
    // A copy, so that the display's name can be filled in without touching the plan.
    TPushVideoSource screen = in;
    if (screen.Url.empty()) {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            error = "No X display to grab the desktop from";
            return false;
        }
        screen.Url = display;
    }
    TFFDeviceInput dev = FFInputOf(screen);
    // The server's account of the changes lets unchanged rows go unconverted; the
    // pointer is then drawn here, where its rows are known.
    std::string why;
    // Opened before the device, because its outcome decides who draws the pointer. The offset
    // counts only with a width: X 100 with width 0 means the whole screen, from 0.
    auto damage = TX11ScreenDamage::Open(screen.Url, screen.Width > 0 ? screen.X : 0,
                                         screen.Width > 0 ? screen.Y : 0, screen.DrawMouse, why);
    // Failure here does not end the push: the device then draws the pointer itself, if it is
    // wanted. With damage at hand the device is told not to, or the pointer would be drawn twice.
    if (!damage)
        OutputDebug("FFEncoder: every screen picture converted whole: " + why);
    else if (screen.DrawMouse)
        dev.Options["draw_mouse"] = "0";
    if (!OpenSource(dev, screen.ThreadQueueSize, error))
        return false;
    // back() is the source OpenSource has just added. Had that failed, leaving the method would
    // have closed the damage connection.
    FSources.back()->Damage = std::move(damage);
    FSources.back()->Name = "the screen";
    return true;
}

// A camera: the capture this program already runs of it, one it starts for the push, or
// the device opened by the libraries.
bool TFFInputs::OpenCamera(const TPushVideoSource& in, std::string& error)
{
    const std::string name = "the camera [" + in.DeviceName + "]";
    // A camera that already streams (or opens) here cannot be opened again: the push takes
    // its pictures from that capture.
    if (auto running = FindRunningCamera(in.DevicePath)) {
        TFFCameraFailure failure;
        // The capture may still be opening, so its outcome is awaited before its format is read.
        if (!running->AwaitRunning(failure)) {
            FCameraBusy = failure.Busy;
            error = failure.Message;
            return false;
        }
        if (!OpenRunningCamera(std::move(running), in, error))
            return false;
        FSources.back()->Name = name;
        return true;
    }
    if (!OpenSource(FFInputOf(in), in.ThreadQueueSize, error)) {
        // Without a device name, the libraries' message and the source's "format url" name are
        // kept.
        if (!in.DeviceName.empty())
            error = "Could not open " + name + ": " + error;
        return false;
    }
    // A device that fails later is named as the user knows it.
    if (!in.DeviceName.empty())
        FSources.back()->Name = name;
    return true;
}

bool TFFInputs::OpenVideo(const TPushVideoSource& in, std::string& error)
{
    switch (in.Kind) {
    case TVideoSourceKind::X11Screen:
        return OpenX11Screen(in, error);
    case TVideoSourceKind::WaylandScreen:
        return OpenOwnScreen(in, error);
    case TVideoSourceKind::Camera:
    case TVideoSourceKind::TestPicture:
        return OpenCamera(in, error);
    }
    // Reached only by a value that is none of the kinds above.
    return false;
}

bool TFFInputs::Open(const TPushPlan& plan, std::string& error)
{
    // Pictures are opened before sound, so the video source comes first in FSources.
    if (plan.Video && !OpenVideo(*plan.Video, error))
        return false;
    if (plan.Audio) {
        if (!OpenSource(FFInputOf(*plan.Audio), plan.Audio->ThreadQueueSize, error)) {
            if (!plan.Audio->DeviceName.empty())
                error = "Could not open the microphone [" + plan.Audio->DeviceName + "]: " + error;
            return false;
        }
        if (!plan.Audio->DeviceName.empty())
            FSources.back()->Name = "the microphone [" + plan.Audio->DeviceName + "]";
    }
    // Runs only once everything is open, so a failed first Open leaves both indices at -1. The
    // first match wins, and one device that carries both kinds can fill both indices.
    for (size_t i = 0; i < FSources.size(); ++i) {
        // A screen source has no decoder, so VideoDec alone would miss it.
        if (FVideoSource < 0 && (FSources[i]->VideoDec || FSources[i]->Screen || FSources[i]->Camera))
            FVideoSource = static_cast<int>(i);
        if (FAudioSource < 0 && FSources[i]->AudioDec)
            FAudioSource = static_cast<int>(i);
    }
    return true;
}

} // namespace orvel
