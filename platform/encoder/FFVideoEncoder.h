// A push task's video encoder: the encoder the line names or, for a hardware encoder
// that cannot be opened, the fallbacks (VAAPI on Intel and AMD graphics, then libx264);
// the pictures' times in output frame intervals (thinning what comes too close); the
// upload to the graphics device for VAAPI. Worker thread only, after Open.
#pragma once

#include "platform/encoder/FFInput.h"
#include "platform/encoder/PushPlan.h"
#include "platform/encoder/FFTaskParts.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVBufferRef;
struct AVFrame;
struct AVPacket;

namespace orvel {

// The graphics device a VAAPI encoder needs: which render node, and the device with its
// pool of NV12 surfaces. A seam, so that the set-up runs where no graphics device is.
class IFFVaapiDevices {
public:
    virtual ~IFFVaapiDevices() = default;
    // The render node to use (/dev/dri/renderD128 on most machines); empty: none.
    virtual std::string RenderNode() = 0;
    // Opens the device and a surface pool of this size; an AVERROR on failure (nothing
    // is left to free then).
    virtual int CreateFrames(const std::string& node, int width, int height, AVBufferRef** device,
                             AVBufferRef** frames) = 0;
};
// Installs the devices a test stands in with (null: the system's); returns the previous.
IFFVaapiDevices* SetFFVaapiDevices(IFFVaapiDevices* devices);

using TFFPacketWriter = std::function<void(AVPacket*)>;
// The encoder that replaced a failed one mid-push, before its first packet.
using TFFEncoderReplaced = std::function<void(const AVCodecContext&)>;

// A stand-in (tests) for the encoder of this name in the chain: it encodes with libx264
// under that name and sees each picture before it is sent (1 for the first); a negative
// return fails that send, a positive one swallows the picture (as an encoder that takes
// pictures and gives nothing back). An empty function removes it.
using TFFEncoderStandIn = std::function<int(int64_t picture)>;
void SetFFEncoderStandIn(const std::string& name, TFFEncoderStandIn standIn);

struct TFFVideoEncoderSetup {
    TFFVideoFormat Input;   // the pictures' source
    int MuxerCodecId = 0;   // the muxer's default codec, when the line names none
    bool GlobalHeader = false;
    std::string GpuVendor;  // "INTEL", "AMD", ...
};

class TFFVideoEncoder {
public:
    TFFVideoEncoder() = default;
    ~TFFVideoEncoder();
    TFFVideoEncoder(const TFFVideoEncoder&) = delete;
    TFFVideoEncoder& operator=(const TFFVideoEncoder&) = delete;

    bool Open(const TFFOutputPlan& out, const TFFVideoEncoderSetup& setup, std::string& error);
    void Close();

    bool IsOpen() const { return FEnc != nullptr; }
    AVCodecContext* Context() const { return FEnc; }
    const std::string& Name() const { return FName; }
    // What the readers convert pictures to (an AVPixelFormat) and the size.
    int PictureFormat() const { return FPictureFormat; }
    int Width() const;
    int Height() const;

    // Gives the picture its slot on the output's time line and encodes it; `taken` is
    // false when it came too close to the last one. A hardware encoder that fails on its
    // first pictures (an error, or no packet within 2 s) hands over to the next in the
    // chain, which encodes the same picture; `replaced` hears of the new one first.
    TFFError Encode(AVFrame* frame, int64_t mappedUs, bool& taken, const TFFPacketWriter& write);
    // What the encoder still holds.
    TFFError Flush(const TFFPacketWriter& write);
    // The next picture taken becomes a key frame (a new session starts with one).
    void RequestKeyframe() { FForceKey = true; }
    // Called when a failed encoder has been replaced, before the new one's first packet
    // (the output takes over its parameters).
    void SetOnReplaced(TFFEncoderReplaced replaced) { FOnReplaced = std::move(replaced); }

    int64_t Frames() const { return FFrames; }
    int64_t Thinned() const { return FThinned; }

private:
    struct TStep {
        std::string Codec;
        std::map<std::string, std::string> Options;
        std::string PixelFormat;
    };
    bool Try(const TStep& step, const TFFVideoEncoderSetup& setup, std::string& error);
    TFFError Send(AVFrame* frame, const TFFPacketWriter& write);
    TFFError SendPicture(AVFrame* frame, const TFFPacketWriter& write);
    // The next encoder of the chain after a failure mid-push; false when none opens.
    bool FallBack(const std::string& why);
    void CloseCodec();

    TFFOutputPlan FPlan;
    TFFVideoEncoderSetup FSetup;
    std::vector<TStep> FChain;
    size_t FStep = 0;
    TFFEncoderStandIn FStandIn;
    TFFEncoderReplaced FOnReplaced;
    // A replacement puts its parameter sets before each key frame: the session that is
    // open announced the failed encoder's.
    bool FHeadersInBand = false;
    int64_t FSent = 0;         // pictures sent to the encoder in use
    int64_t FPackets = 0;      // packets it gave
    int64_t FFirstSentUs = 0;  // when it got its first picture

    AVCodecContext* FEnc = nullptr;
    AVBufferRef* FHwDevice = nullptr;
    AVPacket* FPacket = nullptr;
    std::string FName;
    int FPictureFormat = -1;
    int64_t FLastPts = -1;
    bool FForceKey = false;
    int64_t FFrames = 0;
    int64_t FThinned = 0;
};

} // namespace orvel
