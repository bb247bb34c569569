// A push task's input side: the devices and files it opens (or the Wayland screen), one
// reader thread per input that reads, decodes and converts pictures to the encoder's
// format and size, and queues them with their capture time.
#pragma once

#include "platform/encoder/PushPlan.h"
#include "platform/encoder/PictureConvert.h"
#include "platform/encoder/ScreenCast.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct AVBufferPool;
struct SwsContext;

namespace orvel {

class TFFFrameQueue;
struct TFFInterrupt;
struct TFFDeviceInput;
class IFFRunningCamera;
struct TCaptureFormat;
struct TCaptureFrame;

// What the encoder needs to know of the picture source.
struct TFFVideoFormat {
    int Width = 0;
    int Height = 0;
    int RateNum = 0; // 0: not known
    int RateDen = 1;
    int SarNum = 1;
    int SarDen = 1;
};

struct TFFAudioFormat {
    int SampleRate = 0; // 0: not known
    int Channels = 0;
};

class TFFInputs {
public:
    TFFInputs(TFFFrameQueue& queue, const TFFInterrupt& interrupt);
    ~TFFInputs();
    TFFInputs(const TFFInputs&) = delete;
    TFFInputs& operator=(const TFFInputs&) = delete;

    // Opens the plan's sources. On failure, what was opened stays for Close.
    bool Open(const TPushPlan& plan, std::string& error);
    // After a failed Open: the camera was refused as held by another program.
    bool CameraBusy() const { return FCameraBusy; }

    bool HasVideo() const { return FVideoSource >= 0; }
    bool HasAudio() const { return FAudioSource >= 0; }
    TFFVideoFormat VideoFormat() const;
    TFFAudioFormat AudioFormat() const;

    // Before the readers start: the pictures go to the encoder in this format and size
    // (an AVPixelFormat); without it, pictures are not decoded at all.
    void SetPictureFormat(int pixelFormat, int width, int height);
    // Before the readers start: the sound is decoded and queued.
    void UseAudio() { FAudioUsed = true; }

    void StartReaders();
    // Joins the readers; the queue is closed on the way.
    void StopReaders();
    void Close();

    int Count() const { return static_cast<int>(FSources.size()); }
    const std::string& Name(int source) const;
    int QueueSource(int source) const;
    // The picture rows an input converted so far (those of pictures that go again
    // unchanged not counted). Only while its reader is stopped.
    int64_t ConvertedRows(int source) const;

private:
    struct TSource;
    bool OpenSource(const TFFDeviceInput& input, int queueSize, std::string& error);
    bool OpenVideo(const TPushVideoSource& in, std::string& error);
    bool OpenX11Screen(const TPushVideoSource& in, std::string& error);
    bool OpenOwnScreen(const TPushVideoSource& in, std::string& error);
    bool OpenCamera(const TPushVideoSource& in, std::string& error);
    bool OpenRunningCamera(std::shared_ptr<IFFRunningCamera> camera, const TPushVideoSource& in, std::string& error);
    void CameraFrame(TSource& src, const TCaptureFormat& format, const TCaptureFrame& frame);
    void AddSource(std::unique_ptr<TSource> src);

    void ReaderLoop(int sourceIndex);
    void ScreenReaderLoop(int sourceIndex);
    void DecodeAndQueue(TSource& src, int sourceIndex, AVPacket* pkt, int64_t capturedUs);
    // With `changed` (a screen's), only the rows that changed are converted, the rest kept
    // from the picture before.
    AVFrame* ConvertPicture(TSource& src, const AVFrame* frame, const TChangedRows* changed = nullptr);
    AVFrame* ConvertChangedRows(TSource& src, const AVFrame* frame, const TChangedRows& changed);

    TFFFrameQueue& FQueue;
    const TFFInterrupt& FInterrupt;
    std::vector<std::unique_ptr<TSource>> FSources;
    int FVideoSource = -1;
    int FAudioSource = -1;
    int FPictureFormat = -1; // AVPixelFormat; -1: pictures unused
    int FPictureWidth = 0;
    int FPictureHeight = 0;
    bool FAudioUsed = false;
    bool FCameraBusy = false;
};

} // namespace orvel
