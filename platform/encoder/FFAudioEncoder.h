// A push task's sound encoder: sound of any format resampled to the encoder's, re-cut
// into the encoder's frame size through a FIFO, on a continuous clock of its own that
// follows the capture clock only when the two drift apart. Worker thread only.
#pragma once

#include "platform/encoder/FFInput.h"
#include "platform/encoder/PushPlan.h"
#include "platform/encoder/FFTaskParts.h"
#include "platform/encoder/FFVideoEncoder.h"

#include <cstdint>
#include <string>

struct AVCodecContext;
struct AVAudioFifo;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace orvel {

class TFFAudioEncoder {
public:
    TFFAudioEncoder() = default;
    ~TFFAudioEncoder();
    TFFAudioEncoder(const TFFAudioEncoder&) = delete;
    TFFAudioEncoder& operator=(const TFFAudioEncoder&) = delete;

    // muxerCodecId: the muxer's default, when the line names no encoder.
    bool Open(const TFFOutputPlan& out, const TFFAudioFormat& input, int muxerCodecId, bool globalHeader,
              std::string& error);
    void Close();
    bool IsOpen() const { return FEnc != nullptr; }
    AVCodecContext* Context() const { return FEnc; }

    TFFError Encode(const AVFrame* frame, int64_t mappedUs, const TFFPacketWriter& write);
    TFFError Flush(const TFFPacketWriter& write);

private:
    TFFError Send(AVFrame* frame, const TFFPacketWriter& write);
    bool PrepareResampler(const AVFrame* frame);

    AVCodecContext* FEnc = nullptr;
    AVPacket* FPacket = nullptr;
    SwrContext* FSwr = nullptr;
    int FSwrInFormat = -1;
    int FSwrInRate = 0;
    int FSwrInChannels = 0;
    AVAudioFifo* FFifo = nullptr;
    AVFrame* FFrame = nullptr;
    uint8_t** FResampled = nullptr;
    int FResampledCapacity = 0;
    int64_t FNextPts = -1;
};

} // namespace orvel
