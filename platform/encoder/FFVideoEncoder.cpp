#include "platform/encoder/FFVideoEncoder.h"

#include "platform/base/DebugOut.h"
#include "platform/encoder/FFLibrary.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

namespace orvel {

namespace {

class TSystemVaapiDevices final : public IFFVaapiDevices {
public:
    // The first render node, or empty.
    std::string RenderNode() override
    {
        std::vector<std::string> nodes;
        std::error_code ec;
        // With ec given, a missing /dev/dri yields no entries instead of an exception, and the
        // result is an empty name.
        for (auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("renderD", 0) == 0)
                nodes.push_back(e.path().string());
        }
        // Directory order is unspecified; sorting makes the choice repeatable, with renderD128
        // ahead of renderD129.
        std::sort(nodes.begin(), nodes.end());
        return nodes.empty() ? std::string() : nodes.front();
    }

    int CreateFrames(const std::string& node, int width, int height, AVBufferRef** device,
                     AVBufferRef** frames) override
    {
        int ret = av_hwdevice_ctx_create(device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
        if (ret < 0)
            return ret;
        *frames = av_hwframe_ctx_alloc(*device);
        if (!*frames) {
            av_buffer_unref(device);
            return AVERROR(ENOMEM);
        }
        // The pool must be described in full before av_hwframe_ctx_init: format is what the
        // encoder receives, sw_format the pixel layout behind each surface.
        auto* fc = reinterpret_cast<AVHWFramesContext*>((*frames)->data);
        fc->format = AV_PIX_FMT_VAAPI;
        fc->sw_format = AV_PIX_FMT_NV12;
        fc->width = width;
        fc->height = height;
        fc->initial_pool_size = 8;
        ret = av_hwframe_ctx_init(*frames);
        if (ret < 0) {
            av_buffer_unref(frames);
            av_buffer_unref(device);
        }
        return ret;
    }
};

TSystemVaapiDevices GSystemVaapi;
std::mutex GStandInLock;
std::map<std::string, TFFEncoderStandIn> GStandIns;

// Returns a copy, so an open encoder keeps its function when the map entry changes, and calls it
// without holding the lock.
TFFEncoderStandIn StandInFor(const std::string& name)
{
    std::lock_guard<std::mutex> g(GStandInLock);
    auto it = GStandIns.find(name);
    return it == GStandIns.end() ? TFFEncoderStandIn() : it->second;
}

// Pictures within which a failing hardware encoder hands over to the next; later
// failures end the push.
constexpr int64_t KEarlyPictures = 100;
// Counted from the first picture sent, but tested only when Encode has sent another one, so a
// source that goes quiet does not trigger it by itself.
constexpr int64_t KFirstPacketUs = 2000000;
std::atomic<IFFVaapiDevices*> GVaapi{nullptr};

IFFVaapiDevices& VaapiDevices()
{
    IFFVaapiDevices* d = GVaapi.load();
    return d ? *d : GSystemVaapi;
}

bool IsHardwareH264(const std::string& name)
{
    return name == "h264_qsv" || name == "h264_vaapi" || name == "h264_nvenc" || name == "h264_amf";
}

std::string EncodeError(const AVCodecContext* enc, int ret)
{
    return std::string("Error encoding with ") + enc->codec->name + ": " + TFFLibrary::ErrorText(ret);
}

// The encoder's parameter sets (Annex B, as the H.264 encoders give them) before a packet.
int PrependHeaders(AVPacket* pkt, const uint8_t* headers, int size)
{
    const int payload = pkt->size;
    if (const int ret = av_grow_packet(pkt, size); ret < 0)
        return ret;
    std::memmove(pkt->data + size, pkt->data, payload);
    std::memcpy(pkt->data, headers, size);
    return 0;
}

} // namespace

IFFVaapiDevices* SetFFVaapiDevices(IFFVaapiDevices* devices) { return GVaapi.exchange(devices); }

void SetFFEncoderStandIn(const std::string& name, TFFEncoderStandIn standIn)
{
    std::lock_guard<std::mutex> g(GStandInLock);
    if (standIn)
        GStandIns[name] = std::move(standIn);
    else
        GStandIns.erase(name);
}

TFFVideoEncoder::~TFFVideoEncoder() { Close(); }

// Frees only what belongs to the current encoder; FPacket, the chain and FPictureFormat stay for
// FallBack. The free calls null their pointers, so closing twice does nothing more.
void TFFVideoEncoder::CloseCodec()
{
    avcodec_free_context(&FEnc);
    av_buffer_unref(&FHwDevice);
    FStandIn = nullptr;
}

void TFFVideoEncoder::Close()
{
    CloseCodec();
    av_packet_free(&FPacket);
}

int TFFVideoEncoder::Width() const { return FEnc ? FEnc->width : 0; }
int TFFVideoEncoder::Height() const { return FEnc ? FEnc->height : 0; }

bool TFFVideoEncoder::Open(const TFFOutputPlan& out, const TFFVideoEncoderSetup& setup, std::string& error)
{
    FPacket = av_packet_alloc();
    if (!FPacket) {
        error = "Out of memory";
        return false;
    }
    FPlan = out;
    FSetup = setup;
    // The first step is the plan as given; an empty codec name makes Try look up the muxer's
    // default codec.
    FChain = {{out.VideoCodec, out.VideoOptions, out.PixelFormat}};
    if (IsHardwareH264(out.VideoCodec)) {
        // A hardware encoder that cannot be opened (no media driver, a device that
        // refuses): VAAPI on Intel and AMD graphics, then the software encoder, one debug
        // line a step. The stream's own rhythm (key frame distance, no B-frames) goes
        // with every step.
        std::map<std::string, std::string> kept;
        for (const char* key : {"g", "bf"})
            if (auto it = out.VideoOptions.find(key); it != out.VideoOptions.end())
                kept[key] = it->second;
        // For h264_qsv on "INTEL" the chain is h264_qsv, h264_vaapi, libx264; for h264_vaapi
        // itself it is h264_vaapi, libx264, without a repeat.
        if (out.VideoCodec != "h264_vaapi" && (setup.GpuVendor == "INTEL" || setup.GpuVendor == "AMD")) {
            auto options = kept;
            options["qp"] = out.VideoOptions.count("qp") ? out.VideoOptions.at("qp") : "25";
            FChain.push_back({"h264_vaapi", options, "nv12"});
        }
        auto options = kept;
        options["preset"] = "ultrafast";
        options["tune"] = "zerolatency";
        options["crf"] = "25";
        FChain.push_back({"libx264", options, "yuv420p"});
    }
    // FStep stays on the step that opened, which is where FallBack goes on from. After a failure,
    // error holds the text of the latest step tried.
    for (FStep = 0; FStep < FChain.size(); ++FStep) {
        if (FStep > 0)
            OutputDebug("FFEncoder: " + error + "; trying " + FChain[FStep].Codec);
        if (Try(FChain[FStep], setup, error))
            return true;
    }
    return false;
}

bool TFFVideoEncoder::FallBack(const std::string& why)
{
    const std::string failed = FName;
    CloseCodec();
    // The readers go on delivering their format: the next encoder takes it. It gives its
    // parameter sets for the output's next session and repeats them before each key
    // frame for the session that is open (which announced the first encoder's).
    const TFFVideoEncoderSetup& setup = FSetup;
    const std::string format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(FPictureFormat));
    std::string error = why;
    while (++FStep < FChain.size()) {
        TStep step = FChain[FStep];
        if (step.Codec == "h264_vaapi" && FPictureFormat != AV_PIX_FMT_NV12)
            continue;
        if (step.Codec != "h264_vaapi")
            step.PixelFormat = format;
        if (Try(step, setup, error)) {
            OutputDebug("FFEncoder: " + failed + " failed mid-push (" + why + "); going on with " + FName);
            FHeadersInBand = true;
            if (FOnReplaced)
                FOnReplaced(*FEnc);
            return true;
        }
    }
    OutputDebug("FFEncoder: " + failed + " failed mid-push (" + why + ") and no other encoder opened: " + error);
    return false;
}

bool TFFVideoEncoder::Try(const TStep& step, const TFFVideoEncoderSetup& setup, std::string& error)
{
    const TFFOutputPlan& out = FPlan;
    const std::string& codecName = step.Codec;
    const std::string& pixelFormat = step.PixelFormat;
    TFFEncoderStandIn standIn = codecName.empty() ? TFFEncoderStandIn() : StandInFor(codecName);
    const AVCodec* codec = codecName.empty() ? avcodec_find_encoder(static_cast<AVCodecID>(setup.MuxerCodecId))
                                             : avcodec_find_encoder_by_name(standIn ? "libx264" : codecName.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO) {
        error = "Unknown video encoder '" + codecName + "'";
        return false;
    }
    AVRational rate{setup.Input.RateNum, setup.Input.RateDen};
    if (out.FrameRate.Known())
        rate = {out.FrameRate.Num, out.FrameRate.Den};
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
    FEnc = avcodec_alloc_context3(codec);
    if (!FEnc) {
        error = "Out of memory";
        return false;
    }
    FEnc->width = setup.Input.Width;
    FEnc->height = setup.Input.Height;
    FEnc->pix_fmt = pixFmt;
    FEnc->time_base = av_inv_q(rate);
    FEnc->framerate = rate;
    FEnc->sample_aspect_ratio = {setup.Input.SarNum, setup.Input.SarDen};
    if (setup.GlobalHeader)
        FEnc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    FPictureFormat = pixFmt;
    if (codecName == "h264_vaapi" && !standIn) {
        // Pictures go to the graphics device as NV12 surfaces; they are converted to
        // NV12 on the readers and uploaded before each is sent. The size is the
        // encoder's, which every kind of source (the Wayland screen too) has given.
        IFFVaapiDevices& devices = VaapiDevices();
        const std::string node = devices.RenderNode();
        AVBufferRef* frames = nullptr;
        const int ret = node.empty() ? AVERROR(ENODEV)
                                     : devices.CreateFrames(node, FEnc->width, FEnc->height, &FHwDevice, &frames);
        if (ret < 0 || !frames) {
            av_buffer_unref(&frames);
            av_buffer_unref(&FHwDevice);
            avcodec_free_context(&FEnc);
            error = "Could not open video encoder h264_vaapi: " +
                    (node.empty() ? std::string("no render node") : node + ": " + TFFLibrary::ErrorText(ret));
            return false;
        }
        FEnc->pix_fmt = AV_PIX_FMT_VAAPI;
        FEnc->hw_frames_ctx = frames; // the context owns it now
        FPictureFormat = AV_PIX_FMT_NV12;
    }
    TFFDict opts(step.Options);
    const int ret = avcodec_open2(FEnc, codec, &opts.D);
    if (ret < 0) {
        avcodec_free_context(&FEnc);
        av_buffer_unref(&FHwDevice);
        error = std::string("Could not open video encoder ") + codec->name + ": " + TFFLibrary::ErrorText(ret);
        return false;
    }
    if (auto left = opts.Leftover(); !left.empty())
        OutputDebug(std::string("FFEncoder: options not used by ") + codec->name + ": " + left);
    FName = standIn ? codecName : std::string(codec->name);
    FStandIn = std::move(standIn);
    FSent = FPackets = FFirstSentUs = 0;
    return true;
}

TFFError TFFVideoEncoder::Send(AVFrame* frame, const TFFPacketWriter& write)
{
    int ret = 0;
    if (frame && FStandIn && (ret = FStandIn(FSent + 1)) < 0)
        return {TFFStopReason::EncodeFailed, std::string("Error encoding with ") + FName + ": " + TFFLibrary::ErrorText(ret)};
    if (frame && FSent++ == 0)
        FFirstSentUs = FFNowUs();
    if (frame && ret > 0)
        return {}; // swallowed by the stand-in
    ret = avcodec_send_frame(FEnc, frame);
    if (ret < 0 && ret != AVERROR_EOF)
        return {TFFStopReason::EncodeFailed, EncodeError(FEnc, ret)};
    while ((ret = avcodec_receive_packet(FEnc, FPacket)) >= 0) {
        ++FPackets;
        if (FHeadersInBand && (FPacket->flags & AV_PKT_FLAG_KEY) && FEnc->extradata_size > 0)
            if (const int grown = PrependHeaders(FPacket, FEnc->extradata, FEnc->extradata_size); grown < 0) {
                av_packet_unref(FPacket);
                return {TFFStopReason::EncodeFailed, EncodeError(FEnc, grown)};
            }
        write(FPacket);
    }
    if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
        return {TFFStopReason::EncodeFailed, EncodeError(FEnc, ret)};
    return {};
}

TFFError TFFVideoEncoder::Encode(AVFrame* frame, int64_t mappedUs, bool& taken, const TFFPacketWriter& write)
{
    taken = false;
    // The picture's time in output frame intervals. A picture takes the next slot when
    // it comes at least half an interval after the last one and not much more than one
    // interval late (a device woken late); after a real gap it takes its own slot. So a
    // device's back-log burst and pictures faster than the output rate are dropped,
    // scheduling jitter is not, and the output never drifts from the capture clock.
    const double slot = double(mappedUs) * FEnc->time_base.den / (double(FEnc->time_base.num) * 1e6);
    // At 25 fps a slot lasts 40000 us. After pts 10, a picture at 410000 (slot 10.25) is dropped,
    // 470000 (11.75) takes 11 and 480000 (12.0) takes 12. Each branch that sets pts goes above the
    // last one.
    int64_t pts;
    if (FLastPts < 0)
        pts = std::llround(slot);
    else if (slot < double(FLastPts) + 0.5) {
        ++FThinned;
        return {};
    } else if (slot < double(FLastPts) + 1.9)
        pts = FLastPts + 1;
    else
        pts = std::llround(slot);
    frame->pts = pts;
    // A dropped picture returns before this point, so a key frame request waits for the next
    // picture that is taken.
    frame->pict_type = FForceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    FForceKey = false;
    FLastPts = pts;
    ++FFrames;
    taken = true;
    TFFError e = SendPicture(frame, write);
    // FSent already includes this picture if it reached the encoder. libx264 is not in the
    // hardware list, so under its own name its errors go straight to the caller.
    const bool early = FSent <= KEarlyPictures && (IsHardwareH264(FName) || FStandIn);
    if (!e && early && FPackets == 0 && FFirstSentUs && FFNowUs() - FFirstSentUs > KFirstPacketUs)
        e = {TFFStopReason::EncodeFailed, "no packet within 2 s"};
    if (e && early && FallBack(e.Message)) {
        // The same picture keeps its pts and starts the new encoder's stream as a key frame. An
        // error from this second send is returned as it is.
        frame->pict_type = AV_PICTURE_TYPE_I;
        return SendPicture(frame, write);
    }
    return e;
}

TFFError TFFVideoEncoder::SendPicture(AVFrame* frame, const TFFPacketWriter& write)
{
    // Tested for each picture, because a hand-over can replace a surface encoder with one that
    // takes ordinary memory.
    if (!FEnc->hw_frames_ctx)
        return Send(frame, write);
    AVFrame* hw = av_frame_alloc();
    if (!hw || av_hwframe_get_buffer(FEnc->hw_frames_ctx, hw, 0) < 0 || av_hwframe_transfer_data(hw, frame, 0) < 0) {
        av_frame_free(&hw);
        return {TFFStopReason::EncodeFailed, "Could not upload a picture to the graphics device"};
    }
    // The transfer copies pixels only; without these lines the surface would lose its time slot
    // and any key frame request.
    hw->pts = frame->pts;
    hw->pict_type = frame->pict_type;
    TFFError e = Send(hw, write);
    // Drops this function's reference only; the encoder holds its own for as long as it needs the
    // surface.
    av_frame_free(&hw);
    return e;
}

// A null frame has nothing to upload, so it skips SendPicture. It puts the encoder into draining,
// after which no more pictures are accepted; a second Flush meets EOF and returns no error.
TFFError TFFVideoEncoder::Flush(const TFFPacketWriter& write) { return Send(nullptr, write); }

} // namespace orvel
