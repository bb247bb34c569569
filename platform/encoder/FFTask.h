// One encoder task: its inputs, its encoders and its output, and the loop that moves
// pictures and sound from the inputs to the output. Internal to TFFEncoder.
//
// Open runs on the thread that adds the task; Run on a worker of the component, which
// also runs one reader thread per opened input. RequestStop, Pause and Resume may be
// called from any thread. Every way a task ends goes through one stop path (Finish)
// that records its reason; a stop requested by the owner is never an error.
#pragma once

#include "platform/encoder/FFEncoder.h"
#include "platform/encoder/FFOptions.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVPacket;
struct AVFrame;
struct AVBufferRef;
struct AVAudioFifo;
struct SwsContext;
struct SwrContext;

namespace orvel {

enum class TFFStopReason {
    None,
    InputEnded,
    Stopped,
    ConnectFailed,
    ConnectTimedOut,
    WriteFailed,
    InputFailed,
    EncodeFailed,
};

struct TFFTaskHooks {
    // Called on the task's worker; the component hands them to the UI thread.
    std::function<void(const TPreviewInfo&)> Preview;
    std::function<void(const TProgressInfo&)> Progress;
};

class TRtspTlsTunnel;

class TFFTask {
public:
    TFFTask(int index, const TFFEncoderSettings& settings);
    ~TFFTask();
    TFFTask(const TFFTask&) = delete;
    TFFTask& operator=(const TFFTask&) = delete;

    int Index() const { return FIndex; }

    // Parses the command line, opens the inputs and sets up the encoders and the output.
    bool Open(const std::string& commandLine, std::string& error);
    // Connects, runs until stopped, failed or out of input, and closes. Worker only.
    void Run(const TFFTaskHooks& hooks);

    void RequestStop();
    void Pause();
    void Resume();

    TFFStopReason Reason() const { return FReason; }
    TTerminateInfo Result() const;
    // The video encoder opened ("libx264", ...; empty without video).
    const std::string& VideoEncoderName() const { return FVideoEncoderName; }

private:
    struct TSource;
    // A decoded picture (already in the encoder's format and size) or block of sound.
    struct TItem {
        int Source = -1;
        AVFrame* Frame = nullptr; // null: the source ended (Error < 0: by an error)
        bool IsVideo = false;
        int64_t CaptureUs = 0;
        int Error = 0;
        std::string Message; // why the source ended, when it knows better than Error
    };

    static int InterruptCallback(void* opaque);
    int ShouldInterrupt() const;

    bool OpenSource(const TFFDeviceInput& input, int queueSize, std::string& error);
    bool OpenInputs(const TFFTaskPlan& plan, std::string& error);
    bool OpenScreen(const TFFInputPlan& in, std::string& error);
    bool OpenOutput(const TFFTaskPlan& plan, std::string& error);
    // The encoder the line names; when that is a hardware encoder that cannot be opened,
    // the fallbacks (VAAPI on Intel and AMD graphics, then libx264).
    bool OpenVideoEncoder(const TFFOutputPlan& out, std::string& error);
    bool TryVideoEncoder(const TFFOutputPlan& out, const std::string& codecName,
                         const std::map<std::string, std::string>& options, const std::string& pixelFormat,
                         std::string& error);
    bool OpenAudioEncoder(const TFFOutputPlan& out, std::string& error);

    bool Connect();
    void ReaderLoop(int sourceIndex);
    void ScreenReaderLoop(int sourceIndex);
    void DecodeAndQueue(TSource& src, int sourceIndex, AVPacket* pkt, int64_t capturedUs);
    AVFrame* ConvertPicture(TSource& src, const AVFrame* frame);
    void StartReaders();
    void StopReaders();
    bool PopItem(TItem& item, int timeoutMs);
    void HandleItem(TItem& item);
    bool MapTime(int64_t captureUs, int64_t& mappedUs);
    void HandleVideo(AVFrame* frame, int64_t mappedUs);
    void HandleAudio(AVFrame* frame, int64_t mappedUs);
    void SendFrame(AVCodecContext* enc, AVStream* st, AVFrame* frame);
    void WritePacket(AVCodecContext* enc, AVStream* st, AVPacket* pkt);
    void MaybePreview(AVFrame* yuv, int64_t mappedUs);
    void MaybeProgress(bool force);
    void Fail(TFFStopReason reason, const std::string& message);
    void Finish();
    void CloseAll();

    const int FIndex;
    const TFFEncoderSettings FSettings;
    const TFFTaskHooks* FHooks = nullptr;

    std::vector<std::unique_ptr<TSource>> FSources;
    std::string FOutputUrl;
    // The verified TLS connection under an rtsps:// output (the muxer talks to its
    // loopback end); closed after the muxer.
    std::unique_ptr<TRtspTlsTunnel> FTunnel;
    std::map<std::string, std::string> FMuxerOptions;
    AVFormatContext* FOut = nullptr;
    bool FHeaderWritten = false;
    bool FOutputBroken = false;

    // Video
    int FVideoSource = -1;
    AVCodecContext* FVideoEnc = nullptr;
    std::string FVideoEncoderName;
    AVBufferRef* FHwDevice = nullptr; // the graphics device of a VAAPI encoder
    int FUploadFormat = -1;           // the pictures' format on the readers (AVPixelFormat)
    AVStream* FVideoStream = nullptr;
    int64_t FLastVideoPts = -1;
    int64_t FFrames = 0;
    int64_t FThinned = 0;

    // Audio
    int FAudioSource = -1;
    AVCodecContext* FAudioEnc = nullptr;
    AVStream* FAudioStream = nullptr;
    SwrContext* FSwr = nullptr;
    int FSwrInFormat = -1;
    int FSwrInRate = 0;
    int FSwrInChannels = 0;
    AVAudioFifo* FFifo = nullptr;
    AVFrame* FAudioFrame = nullptr;
    uint8_t** FResampled = nullptr;
    int FResampledCapacity = 0;
    int64_t FAudioNextPts = -1;

    AVPacket* FOutPacket = nullptr;

    // Preview
    SwsContext* FPreviewSws = nullptr;
    std::vector<uint8_t> FPreviewBits;
    int64_t FNextPreviewUs = 0;

    // Progress
    int64_t FNextProgressUs = 0;
    int64_t FBytes = 0;
    int64_t FOutTimeUs = 0;

    // Time line: capture times (steady microseconds) map to output time, less pauses.
    mutable std::mutex FTimeLock;
    bool FPausedNow = false;
    int64_t FStartUs = 0;
    int64_t FPauseBeganUs = 0;
    int64_t FPausedTotalUs = 0;
    int64_t FResumedUs = 0;

    // Stop and interrupt
    std::atomic<bool> FStopRequested{false};
    std::atomic<bool> FClosing{false};
    std::atomic<int64_t> FDeadlineUs{0};

    // Reader queue
    std::mutex FQueueLock;
    std::condition_variable FQueueWake;
    std::deque<TItem> FQueue;
    bool FReadersStop = false;
    int FEndedSources = 0;

    TFFStopReason FReason = TFFStopReason::None;
    std::string FMessage;
};

} // namespace orvel
