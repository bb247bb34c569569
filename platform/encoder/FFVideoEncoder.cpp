#include "platform/encoder/FFVideoEncoder.h"

#include "platform/base/DebugOut.h"
#include "platform/encoder/FFLibrary.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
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
        for (auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("renderD", 0) == 0)
                nodes.push_back(e.path().string());
        }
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

} // namespace

IFFVaapiDevices* SetFFVaapiDevices(IFFVaapiDevices* devices) { return GVaapi.exchange(devices); }

TFFVideoEncoder::~TFFVideoEncoder() { Close(); }

void TFFVideoEncoder::Close()
{
    avcodec_free_context(&FEnc);
    av_buffer_unref(&FHwDevice);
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
    if (Try(out, setup, out.VideoCodec, out.VideoOptions, out.PixelFormat, error))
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
    const std::string& vendor = setup.GpuVendor;
    if (out.VideoCodec != "h264_vaapi" && (vendor == "INTEL" || vendor == "AMD")) {
        OutputDebug("FFEncoder: " + error + "; trying h264_vaapi");
        auto options = kept;
        options["qp"] = out.VideoOptions.count("qp") ? out.VideoOptions.at("qp") : "25";
        if (Try(out, setup, "h264_vaapi", options, "nv12", error))
            return true;
    }
    OutputDebug("FFEncoder: " + error + "; trying libx264");
    auto options = kept;
    options["preset"] = "ultrafast";
    options["tune"] = "zerolatency";
    options["crf"] = "25";
    return Try(out, setup, "libx264", options, "yuv420p", error);
}

bool TFFVideoEncoder::Try(const TFFOutputPlan& out, const TFFVideoEncoderSetup& setup, const std::string& codecName,
                          const std::map<std::string, std::string>& options, const std::string& pixelFormat,
                          std::string& error)
{
    const AVCodec* codec = codecName.empty() ? avcodec_find_encoder(static_cast<AVCodecID>(setup.MuxerCodecId))
                                             : avcodec_find_encoder_by_name(codecName.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO) {
        error = "Unknown video encoder '" + codecName + "'";
        return false;
    }
    AVRational rate{setup.Input.RateNum, setup.Input.RateDen};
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
    if (codecName == "h264_vaapi") {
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
    TFFDict opts(options);
    const int ret = avcodec_open2(FEnc, codec, &opts.D);
    if (ret < 0) {
        avcodec_free_context(&FEnc);
        av_buffer_unref(&FHwDevice);
        error = std::string("Could not open video encoder ") + codec->name + ": " + TFFLibrary::ErrorText(ret);
        return false;
    }
    if (auto left = opts.Leftover(); !left.empty())
        OutputDebug(std::string("FFEncoder: options not used by ") + codec->name + ": " + left);
    FName = codec->name;
    return true;
}

TFFError TFFVideoEncoder::Send(AVFrame* frame, const TFFPacketWriter& write)
{
    int ret = avcodec_send_frame(FEnc, frame);
    if (ret < 0 && ret != AVERROR_EOF)
        return {TFFStopReason::EncodeFailed, EncodeError(FEnc, ret)};
    while ((ret = avcodec_receive_packet(FEnc, FPacket)) >= 0)
        write(FPacket);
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
    frame->pict_type = FForceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    FForceKey = false;
    FLastPts = pts;
    ++FFrames;
    taken = true;
    if (!FEnc->hw_frames_ctx)
        return Send(frame, write);
    AVFrame* hw = av_frame_alloc();
    if (!hw || av_hwframe_get_buffer(FEnc->hw_frames_ctx, hw, 0) < 0 || av_hwframe_transfer_data(hw, frame, 0) < 0) {
        av_frame_free(&hw);
        return {TFFStopReason::EncodeFailed, "Could not upload a picture to the graphics device"};
    }
    hw->pts = frame->pts;
    hw->pict_type = frame->pict_type;
    TFFError e = Send(hw, write);
    av_frame_free(&hw);
    return e;
}

TFFError TFFVideoEncoder::Flush(const TFFPacketWriter& write) { return Send(nullptr, write); }

} // namespace orvel
