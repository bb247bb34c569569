// The encoders section: the graphics controllers, the H.264 encoder the vendor rule picks,
// and each encoder of the push's fallback chain (the picked one, VAAPI on Intel and AMD,
// libx264) opened for real through libavcodec and fed 30 synthetic 1080p pictures. Also
// the Opus encoder and the RTSP output the push needs.
#include "client/check/CheckSections.h"
#include "core/push/PushJob.h"
#include "platform/encoder/DisplayControllers.h"
#include "platform/encoder/FFLibrary.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace orvel {

namespace {

using TClock = std::chrono::steady_clock;
constexpr int KWidth = 1920, KHeight = 1080, KPictures = 30;

// Opened means opened and encoded: a failure while encoding clears it again. Error stays empty
// only on success, and MsPerPicture is set only then.
struct TEncodeResult {
    bool Opened = false;
    std::string Error;
    double MsPerPicture = 0;
    int Packets = 0;
};

// Returns the first render node by name, or an empty string when there is none. Directory order is
// unspecified, so the sort makes the choice repeatable: renderD128 comes before renderD129.
std::string FirstRenderNode()
{
    std::vector<std::string> nodes;
    // With the error code, a missing /dev/dri gives an empty loop instead of an exception.
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
        if (e.path().filename().string().rfind("renderD", 0) == 0)
            nodes.push_back(e.path().string());
    std::sort(nodes.begin(), nodes.end());
    return nodes.empty() ? std::string() : nodes.front();
}

// A moving test picture: a gradient that shifts with n, so the encoder has work to do.
void Paint(AVFrame* f, int n)
{
    // Rows are reached through linesize, since FFmpeg may pad them beyond the width. The sum wraps
    // at 256: x=100, y=100, n=10 gives 280 and is stored as 24.
    for (int y = 0; y < f->height; ++y) {
        uint8_t* row = f->data[0] + y * f->linesize[0];
        for (int x = 0; x < f->width; ++x)
            row[x] = static_cast<uint8_t>((x + y + n * 8) & 0xFF);
    }
    const bool nv12 = f->format == AV_PIX_FMT_NV12;
    for (int y = 0; y < f->height / 2; ++y) {
        // Both layouts hold chroma at half the width and height. NV12 interleaves U and V in plane
        // 1, while YUV420P keeps them in planes 1 and 2. Masking with 63 keeps the values within
        // 65 to 191, so the byte never wraps.
        if (nv12) {
            uint8_t* uv = f->data[1] + y * f->linesize[1];
            for (int x = 0; x < f->width / 2; ++x) {
                uv[2 * x] = static_cast<uint8_t>(128 + ((x + n) & 63));
                uv[2 * x + 1] = static_cast<uint8_t>(128 - ((y + n) & 63));
            }
        } else {
            std::fill_n(f->data[1] + y * f->linesize[1], f->width / 2, static_cast<uint8_t>(128 + (n & 63)));
            std::fill_n(f->data[2] + y * f->linesize[2], f->width / 2, static_cast<uint8_t>(128 - (y & 63)));
        }
    }
}

// Takes the packets that are ready and returns their number. A negative result ends the loop:
// normally EAGAIN when the encoder wants another picture, or EOF after the flush. The packets are
// only counted, so their data is released at once.
int Drain(AVCodecContext* enc, AVPacket* pkt)
{
    int packets = 0;
    while (avcodec_receive_packet(enc, pkt) >= 0) {
        ++packets;
        av_packet_unref(pkt);
    }
    return packets;
}

// One encoder opened as the push opens it and fed KPictures pictures; what it could
// not do goes to the result's Error.
class TEncoderTrial {
public:
    TEncoderTrial(const std::string& name, const AVCodec* codec) : FName(name), FCodec(codec)
    {
        FEncoder = avcodec_alloc_context3(codec);
        FEncoder->width = KWidth;
        FEncoder->height = KHeight;
        // One tick is one picture at 20 per second, so the picture number serves directly as its
        // pts.
        FEncoder->time_base = {1, 20};
        FEncoder->framerate = {20, 1};
        FEncoder->gop_size = 10;
        FEncoder->max_b_frames = 0;
        // The options of the push's own command line for each encoder.
        if (name == "libx264") {
            av_dict_set(&FOptions, "preset", "ultrafast", 0);
            av_dict_set(&FOptions, "tune", "zerolatency", 0);
            av_dict_set(&FOptions, "crf", "25", 0);
        } else if (name == "h264_qsv") {
            FSoftware = AV_PIX_FMT_NV12;
            av_dict_set(&FOptions, "preset", "veryfast", 0);
            av_dict_set(&FOptions, "qp", "25", 0);
        } else if (name == "h264_vaapi") {
            FSoftware = AV_PIX_FMT_NV12;
            av_dict_set(&FOptions, "qp", "25", 0);
        }
        FEncoder->pix_fmt = FSoftware;
    }
    // The object owns raw FFmpeg pointers, so a copy would free them twice.
    TEncoderTrial(const TEncoderTrial&) = delete;
    TEncoderTrial& operator=(const TEncoderTrial&) = delete;
    ~TEncoderTrial()
    {
        // Each of these calls accepts a null pointer, so a trial that stopped halfway is released
        // too. The context drops its own reference to the frames; FFrames is a separate one.
        av_dict_free(&FOptions);
        avcodec_free_context(&FEncoder);
        av_buffer_unref(&FFrames);
        av_buffer_unref(&FDevice);
    }

    // VAAPI encodes from pictures in the graphics memory of the first render node.
    void AttachVaapiFrames(TEncodeResult& r)
    {
        const std::string node = FirstRenderNode();
        int ret = node.empty() ? AVERROR(ENODEV)
                               : av_hwdevice_ctx_create(&FDevice, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0);
        // The surface pool can be described only once the device has opened, and its fields must
        // be set before av_hwframe_ctx_init. sw_format must match the NV12 pictures that Send
        // uploads.
        if (ret >= 0 && (FFrames = av_hwframe_ctx_alloc(FDevice))) {
            auto* fc = reinterpret_cast<AVHWFramesContext*>(FFrames->data);
            fc->format = AV_PIX_FMT_VAAPI;
            fc->sw_format = AV_PIX_FMT_NV12;
            fc->width = KWidth;
            fc->height = KHeight;
            fc->initial_pool_size = 8;
            ret = av_hwframe_ctx_init(FFrames);
        }
        // A failed allocation leaves ret at zero or above with FFrames null, so it is reported as
        // ENOMEM.
        if (ret < 0 || !FFrames) {
            r.Error = node.empty() ? "no render node (/dev/dri/renderD*): no graphics driver for VAAPI"
                                   : node + ": " + TFFLibrary::ErrorText(ret < 0 ? ret : AVERROR(ENOMEM));
        } else {
            // Both fields must be set before avcodec_open2. The context gets its own reference, as
            // it releases hw_frames_ctx when freed.
            FEncoder->pix_fmt = AV_PIX_FMT_VAAPI;
            FEncoder->hw_frames_ctx = av_buffer_ref(FFrames);
        }
    }

    // Opens the encoder when nothing failed before; the options are spent either way.
    void Open(TEncodeResult& r)
    {
        int ret = 0;
        // An earlier error skips the open, so the first cause is the one reported.
        if (r.Error.empty() && (ret = avcodec_open2(FEncoder, FCodec, &FOptions)) < 0) {
            r.Error = "could not open " + FName + ": " + TFFLibrary::ErrorText(ret);
            if (FName == "h264_qsv")
                r.Error += " (Quick Sync needs an Intel graphics controller and Intel's media driver)";
        }
        // avcodec_open2 leaves behind entries the encoder did not recognise, and a skipped open
        // leaves them all. av_dict_free also nulls the pointer, so the destructor can free it
        // again.
        av_dict_free(&FOptions);
    }

    void EncodePictures(TEncodeResult& r)
    {
        r.Opened = true;
        AVFrame* pic = av_frame_alloc();
        pic->format = FSoftware;
        pic->width = KWidth;
        pic->height = KHeight;
        AVPacket* pkt = av_packet_alloc();
        int ret = av_frame_get_buffer(pic, 0);
        const auto start = TClock::now();
        for (int n = 0; ret >= 0 && n < KPictures; ++n) {
            Paint(pic, n);
            pic->pts = n;
            ret = Send(pic, n);
            r.Packets += Drain(FEncoder, pkt);
        }
        if (ret >= 0) {
            // A null picture tells the encoder that input has ended, so it releases packets it
            // still holds; without this they would be missing from the count and the time.
            avcodec_send_frame(FEncoder, nullptr);
            r.Packets += Drain(FEncoder, pkt);
            // The time includes painting and, for VAAPI, the upload: 600 ms in all gives 20 ms per
            // picture.
            r.MsPerPicture =
                std::chrono::duration<double, std::milli>(TClock::now() - start).count() / static_cast<double>(KPictures);
        } else {
            r.Opened = false;
            r.Error = "opened, but encoding failed: " + TFFLibrary::ErrorText(ret);
        }
        av_packet_free(&pkt);
        av_frame_free(&pic);
    }

private:
    // Hands the picture to the encoder, through graphics memory for VAAPI.
    int Send(AVFrame* pic, int n)
    {
        int ret = 0;
        AVFrame* send = pic;
        AVFrame* hw = nullptr;
        // FFrames is set only for VAAPI. The transfer copies picture data but not the timestamp,
        // so pts is set again on the hardware frame.
        if (FFrames) {
            hw = av_frame_alloc();
            ret = av_hwframe_get_buffer(FFrames, hw, 0);
            if (ret >= 0)
                ret = av_hwframe_transfer_data(hw, pic, 0);
            hw->pts = n;
            send = hw;
        }
        if (ret >= 0)
            ret = avcodec_send_frame(FEncoder, send);
        av_frame_free(&hw);
        return ret;
    }

    std::string FName;
    const AVCodec* FCodec;
    AVCodecContext* FEncoder = nullptr;
    AVDictionary* FOptions = nullptr;
    // Layout of the pictures painted in main memory. It stays NV12 for VAAPI even after the
    // encoder's own pix_fmt has become AV_PIX_FMT_VAAPI.
    AVPixelFormat FSoftware = AV_PIX_FMT_YUV420P;
    AVBufferRef* FDevice = nullptr;
    AVBufferRef* FFrames = nullptr;
};

// Order matters: the VAAPI frames must be attached before the open, and encoding runs only if
// neither step left an error.
TEncodeResult TryEncoder(const std::string& name)
{
    TEncodeResult r;
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec) {
        r.Error = "this FFmpeg has no " + name + " encoder";
        return r;
    }
    TEncoderTrial trial(name, codec);
    if (name == "h264_vaapi")
        trial.AttachVaapiFrames(r);
    trial.Open(r);
    if (r.Error.empty())
        trial.EncodePictures(r);
    return r;
}

// Leaves vendor untouched when the query throws; the caller passes it in empty, so the rule then
// picks libx264.
void AddControllers(TCheckSection& s, IDisplayControllers& controllers, std::string& vendor)
{
    std::vector<TDisplayController> list;
    try {
        list = controllers.List();
    } catch (const std::exception& e) {
        s.Add({"graphics controllers", TCheckStatus::Warn, false, "the query failed", e.what(),
               "", {{"count", 0}}});
        return;
    }
    vendor = GpuVendorOf(list);
    if (list.empty())
        s.Add({"graphics controllers", TCheckStatus::Ok, false, "none found (software encoding)", "", "", {{"count", 0}}});
    for (const auto& c : list)
        s.Add({"graphics controller", TCheckStatus::Ok, false, c.Name + (c.Available ? "" : " (no driver bound)"), "",
               "", {{"name", c.Name}, {"available", c.Available}}});
}

} // namespace

TCheckSection CheckEncoders(IDisplayControllers& controllers)
{
    const auto start = TClock::now();
    TCheckSection s{"encoders", "Encoders", {}, 0};
    TFFLibrary::Prepare();
    std::string vendor;
    AddControllers(s, controllers, vendor);

    // The push's chain, as the encoder component falls back.
    const std::string picked = vendor == "INTEL" ? "h264_qsv" : "libx264";
    std::vector<std::string> chain{picked};
    // INTEL gives h264_qsv, h264_vaapi, libx264; an empty vendor gives libx264 alone. The search
    // below keeps libx264 from being listed twice.
    if (picked != "libx264" && (vendor == "INTEL" || vendor == "AMD"))
        chain.push_back("h264_vaapi");
    if (std::find(chain.begin(), chain.end(), "libx264") == chain.end())
        chain.push_back("libx264");
    s.Add({"vendor rule", TCheckStatus::Ok, false,
           (vendor.empty() ? std::string("no vendor named") : "vendor " + vendor) + ": the screen push asks for " + picked,
           "", "", {{"vendor", vendor}, {"picked", picked}, {"chain", chain}}});

    std::string inUse;
    // Each encoder is tried, even outside the chain, and this order matches the chain's, so the
    // first chain member that opens is the one named for the push. On INTEL with h264_qsv failing
    // and h264_vaapi opening, that is h264_vaapi.
    for (const std::string name : {"h264_qsv", "h264_vaapi", "libx264"}) {
        const TEncodeResult r = TryEncoder(name);
        const bool inChain = std::find(chain.begin(), chain.end(), name) != chain.end();
        TCheckItem& item = s.Add({name, TCheckStatus::Ok, false, "", "", "",
                                  {{"encoder", name}, {"opened", r.Opened}, {"in_chain", inChain}, {"error", r.Error}}});
        if (r.Opened) {
            item.Value = "opened; " + OneDecimal(r.MsPerPicture, "ms") + " per 1080p picture (" + std::to_string(KPictures) +
                         " pictures, " + std::to_string(r.Packets) + " packets)";
            item.Data["ms_per_picture"] = std::round(r.MsPerPicture * 10) / 10;
            item.Data["packets"] = r.Packets;
            if (inChain && inUse.empty())
                inUse = name;
            // At 20 pictures per second each one has 1000 / 20 = 50 ms.
            if (r.MsPerPicture > 50) {
                item.Status = TCheckStatus::Warn;
                item.Reason = "slower than the 20 pictures per second of a screen push";
                item.Action = "close other busy programs during a push";
            }
        } else {
            item.Value = "not opened";
            item.Reason = r.Error;
            // A failure outside the chain does not affect the push, hence Skip. libx264 is always
            // in the chain and comes last, so its failure is raised to Fail.
            item.Status = inChain ? TCheckStatus::Warn : TCheckStatus::Skip;
            if (name == "libx264") {
                item.Status = TCheckStatus::Fail;
                item.Action = "install the system's FFmpeg libraries with libx264 (libavcodec59)";
            } else if (inChain) {
                item.Action = "the push falls back to the next encoder; install the graphics vendor's media driver "
                              "(intel-media-va-driver, mesa-va-drivers) for hardware encoding";
            }
        }
    }
    // The single encoders are added with false in the third field, this summary with true: one
    // that works is enough.
    s.Add({"push encoder", inUse.empty() ? TCheckStatus::Fail : TCheckStatus::Ok, true,
           inUse.empty() ? "no H.264 encoder of the chain opens" : "a screen push encodes with " + inUse, "",
           inUse.empty() ? "install the system's FFmpeg libraries (libavcodec with libx264)" : "",
           {{"encoder", inUse}}});

    const std::string missing = TFFLibrary::MissingParts();
    s.Add({"audio and output", missing.empty() ? TCheckStatus::Ok : TCheckStatus::Fail, true,
           missing.empty() ? "libopus, the RTSP output and the screen input are there" : "missing: " + missing, "",
           missing.empty() ? "" : "install the system's FFmpeg libraries (libavcodec, libavformat, libavdevice)",
           {{"missing", missing}}});
    s.DurationMs = MsSince(start);
    return s;
}

} // namespace orvel
