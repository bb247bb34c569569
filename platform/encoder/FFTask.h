// One encoder task: its inputs, its encoders and its output, and the loop that moves
// pictures and sound from the inputs to the output. Internal to TFFEncoder.
//
// Open runs on the thread that adds the task; Run on a worker of the component, which
// also runs one reader thread per opened input. RequestStop, Pause and Resume may be
// called from any thread. The parts report errors as values; the task alone decides
// the end (Fail), and every way it ends goes through one stop path (Finish) that records
// its reason; a stop requested by the owner is never an error.
#pragma once

#include "platform/encoder/FFAudioEncoder.h"
#include "platform/encoder/FFEncoder.h"
#include "platform/encoder/FFFrameQueue.h"
#include "platform/encoder/FFInput.h"
#include "platform/encoder/PushPlan.h"
#include "platform/encoder/FFOutput.h"
#include "platform/encoder/FFReconnect.h"
#include "platform/encoder/FFRecorder.h"
#include "platform/encoder/FFSender.h"
#include "platform/encoder/FFTaskParts.h"
#include "platform/encoder/FFTimeLine.h"
#include "platform/encoder/FFVideoEncoder.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace orvel {

class IFFRunningCamera;

// Where the pictures' time goes on their way through the task, for the debug summary at
// the end of a push: per stage, the most recent few thousand pictures.
class TFFStageTimes {
public:
    enum TStage { Waiting, Encoding, Sending, Preview, CaptureToSent, StageCount };
    void Add(TStage stage, int64_t us);
    // "waiting 3.1/8.0 ms, ..." (median / 95th percentile); empty before any picture.
    std::string Summary() const;

private:
    static constexpr size_t KKept = 4096;
    std::array<std::vector<int32_t>, StageCount> FUs;
    std::array<size_t, StageCount> FNext{};
};

struct TFFTaskHooks {
    // Called on the task's worker; the component hands them to the UI thread and returns
    // at once. Preview takes the picture's buffer (info.Bitmap's bits) and gives back
    // another one to fill next time.
    std::function<void(const TPreviewInfo&, std::vector<uint8_t>& bits)> Preview;
    std::function<void(const TProgressInfo&)> Progress;
    std::function<void(const TReconnectInfo&)> Reconnect;
};

class TFFTask {
public:
    TFFTask(int index, const TFFEncoderSettings& settings);
    ~TFFTask();
    TFFTask(const TFFTask&) = delete;
    TFFTask& operator=(const TFFTask&) = delete;

    int Index() const { return FIndex; }

    // Opens the inputs and sets up the encoders and the output. A plan whose source may
    // take seconds to open (the screen of a Wayland session: the portal may wait minutes
    // for the user's choice; a camera) is only kept: Run opens it on the worker and an
    // error there ends the task.
    bool Open(const TPushPlan& plan, std::string& error);
    // Connects, runs until stopped, failed or out of input, and closes. Worker only.
    void Run(const TFFTaskHooks& hooks);

    void RequestStop();
    // A wait to reconnect ends at once.
    void RetryNow();
    void Pause();
    void Resume();

    TFFStopReason Reason() const { return FReason; }
    TTerminateInfo Result() const;
    // The video encoder opened ("libx264", ...; empty without video).
    const std::string& VideoEncoderName() const { return FVideo.Name(); }

private:
    bool OpenParts(const TPushPlan& plan, std::string& error);
    bool OpenEncoders(const TFFOutputPlan& out, std::string& error);
    void HandleItem(TFFQueueItem& item);
    // An error of a part: a lost connection may be retried, anything else ends the task.
    void HandleError(const TFFError& error);
    void TryReconnect();
    // A recorded push: the attempt runs on the sender's thread; its result is taken up
    // by the worker's loop.
    void StartReconnect();
    void ReconnectDone(const TFFError& e, int attempt);
    void AnnounceReconnect(bool connected);
    void WriteVideo(AVPacket* pkt);
    void WriteAudio(AVPacket* pkt);
    // A recorded push: what of a video packet goes to the network (a congested link has
    // pictures left out up to the next key frame, which the encoder is asked for).
    void SendVideo(AVPacket* pkt);
    void EncodeVideo(TFFQueueItem& item, int64_t mapped);
    bool NetworkSending() const;
    bool MaybePreview(AVFrame* yuv, int64_t mappedUs);
    void MaybeProgress(bool force);
    void Fail(const TFFError& error);
    void FlushEncoders();
    void Finish();
    void CloseAll();

    const int FIndex;
    const TFFEncoderSettings FSettings;
    const TFFTaskHooks* FHooks = nullptr;

    // The inputs' and the output's: a deadline of the output (connect, write, close)
    // never interrupts a reader.
    TFFInterrupt FInputInterrupt;
    TFFInterrupt FInterrupt;
    TFFFrameQueue FQueue;
    TFFTimeLine FTimeLine;
    TFFInputs FInputs{FQueue, FInputInterrupt};
    TFFVideoEncoder FVideo;
    TFFAudioEncoder FAudio;
    TFFOutput FOutput{FInterrupt};
    // The local recording and, while it runs, the network's own sending thread.
    TFFRecorder FRecorder;
    std::unique_ptr<TFFSender> FSender;
    int FRecordVideo = -1;
    int FRecordAudio = -1;
    // A recorded push leaves pictures out of the network after encoding: until a key
    // frame, which was asked for once the queue had drained.
    bool FSkipToKey = false;
    bool FKeyAsked = false;
    // The output is a network stream (known before a sender thread may remake it).
    bool FNetworkOutput = false;
    bool FReconnecting = false; // an attempt is queued to the sender (worker only)
    std::mutex FReconnectLock;
    std::optional<TFFError> FReconnectResult; // its result, under FReconnectLock
    // The first write error of the item in hand.
    TFFError FWriteError;
    TFFReconnectSchedule FReconnect;
    std::atomic<bool> FRetryNow{false};
    std::string FLostReason;
    int FAnnouncedSeconds = -1;
    int FVideoStream = -1;
    int FAudioStream = -1;
    int FEndedSources = 0;

    // Preview
    SwsContext* FPreviewSws = nullptr;
    std::vector<uint8_t> FPreviewBits;
    int64_t FNextPreviewUs = 0;
    int64_t FNextProgressUs = 0;
    int64_t FProgressBytes = 0;   // sent by the last progress event
    int64_t FProgressAtUs = 0;
    TFFStageTimes FStages;
    int64_t FSendingUs = 0; // of the picture in hand
    // Congestion: pictures left out because the link kept them waiting too long.
    int64_t FDroppedPictures = 0;
    bool FCongested = false;

    // The line left for Run to open.
    std::optional<TPushPlan> FLaterPlan;
    // The program's capture of the plan's camera, made when the task was added.
    std::shared_ptr<IFFRunningCamera> FPreparedCamera;

    TFFStopReason FReason = TFFStopReason::None;
    std::string FMessage;
};

} // namespace orvel
