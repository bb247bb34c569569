// The state of one opened input, shared by the opening and the reader code.
#pragma once

#include "platform/encoder/FFInput.h"
#include "platform/encoder/FFInputDamage.h"
#include "platform/encoder/FFInputShared.h"

#include <mutex>

extern "C" {
#include <libavutil/rational.h>
}

namespace orvel {

constexpr int KFFDefaultQueueSize = 8;
// Decoded pictures are big (3 MB at 1080p): however long the queue an input asks for,
// a live input never holds more than this much behind a stalled encoder or network.
constexpr int64_t KFFMaxQueuedBytes = 64 << 20;

struct TFFInputs::TSource {
    AVFormatContext* Ctx = nullptr;
    std::string Name;
    bool Paced = false;
    int QueueLimit = KFFDefaultQueueSize;
    int Queue = -1; // its number in the frame queue
    int VideoStream = -1;
    int AudioStream = -1;
    AVCodecContext* VideoDec = nullptr;
    AVCodecContext* AudioDec = nullptr;
    AVRational FrameRate{0, 1};
    std::thread Reader;
    // The reader's own: decoding and conversion to the encoder's picture format run on
    // the reader thread, so capture, conversion and encoding overlap.
    AVFrame* Decoded = nullptr;
    SwsContext* Sws = nullptr;
    TSameSizeConverter Converter;
    AVBufferPool* Pool = nullptr;
    // The X screen (with Ctx): which rows changed between two grabs, so that only those
    // are converted; null when the server cannot tell (every picture converted whole).
    std::unique_ptr<TX11ScreenDamage> Damage;
    TChangedRows Changed;
    // The screen's last converted picture (a reference of the reader's own): the rows that
    // did not change are taken from it.
    AVFrame* Last = nullptr;
    // The screen of a Wayland session (instead of Ctx): its pictures are converted
    // straight out of the stream's buffers.
    std::unique_ptr<IScreenSource> Screen;
    // A camera this program already runs (instead of Ctx): its frames come through a sink
    // on its capture, in the device's layout, converted once for the encoder (MJPEG
    // decoded with VideoDec). Size and rate are what the push asked for.
    std::shared_ptr<IFFRunningCamera> Camera;
    int CameraSink = 0;
    int Width = 0, Height = 0;
    // Held by the sink while it queues, so none queues once StopReaders has cleared Live.
    std::mutex SinkLock;
    bool Live = false; // between StartReaders and StopReaders
    AVPacket* Packet = nullptr;
};

} // namespace orvel
