// One push task: the parts wired together, the run and its one way out.
#include "platform/encoder/FFTask.h"

#include "platform/base/DebugOut.h"
#include "platform/encoder/FFInputShared.h"
#include "platform/encoder/FFLibrary.h"

#include <algorithm>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace orvel {

namespace {
// The trailer of a lost session: its TEARDOWN most likely goes nowhere.
constexpr int KLostSessionCloseMs = 1000;
// A picture that waited longer than this between its capture and its encoding (the
// link takes less than the stream) is left out, and so are the next ones until one has
// waited no longer than KOnTimeUs: the backlog goes at once, not one picture at a time
// just under the limit. The encoder never sees the pictures left out, so the next one
// refers to what the receiver has: no key frame (at the link's limit a key frame is
// the costliest picture to send). Sound is never left out.
constexpr int64_t KCongestedUs = 500000;
constexpr int64_t KOnTimeUs = 200000;

// Sources whose open may take seconds are opened on the worker, so the windows keep
// repainting: the portal's screen (the user chooses), a V4L2 camera (the camera component's
// open with its rate check), and a camera this program is still opening (the push waits
// for that open).
bool OpensOnWorker(const TPushPlan& plan)
{
    if (!plan.Video)
        return false;
    const TPushVideoSource& v = *plan.Video;
    return v.Kind == TVideoSourceKind::WaylandScreen || v.Kind == TVideoSourceKind::Camera ||
           (!v.DevicePath.empty() && FindRunningCamera(v.DevicePath));
}
} // namespace

void TFFStageTimes::Add(TStage stage, int64_t us)
{
    // Fills up to KKept values, then overwrites the oldest: FNext counts only from the moment the
    // list is full, so value 4097 lands in slot 0. The clamp keeps a negative or huge time within
    // 32 bits.
    auto& v = FUs[stage];
    const auto value = static_cast<int32_t>(std::clamp<int64_t>(us, 0, INT32_MAX));
    if (v.size() < KKept)
        v.push_back(value);
    else
        v[FNext[stage]++ % KKept] = value;
}

std::string TFFStageTimes::Summary() const
{
    static const char* const names[StageCount] = {"waiting (conversion, queue)", "encoding", "sending", "preview",
                                                  "capture to sent"};
    std::string out;
    for (int s = 0; s < StageCount; ++s) {
        // A copy, because sorting in place would lose the age order that Add relies on.
        std::vector<int32_t> v = FUs[s];
        if (v.empty())
            continue;
        std::sort(v.begin(), v.end());
        // Picks by position in the sorted list: of 100 values, the median is at index 50 and the
        // 95th percentile at index 95. Microseconds become milliseconds.
        const double median = v[v.size() / 2] / 1000.0, p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)] / 1000.0;
        out += (out.empty() ? "" : ", ") + Format("%s %.1f/%.1f ms", names[s], median, p95);
    }
    return out;
}

TFFTask::TFFTask(int index, const TFFEncoderSettings& settings)
    : FIndex(index), FSettings(settings), FReconnect(settings.ReconnectSeconds)
{
}

TFFTask::~TFFTask()
{
    // The stop flags go up before the readers are stopped, and the readers are stopped before the
    // inputs they read from are closed.
    RequestStop();
    FInputs.StopReaders();
    CloseAll();
}

void TFFTask::RequestStop()
{
    // Sets both interrupts, since the inputs and the output each watch their own. Wake is there so
    // that the loop in Run need not sit out its wait for an item.
    FInputInterrupt.Stop = true;
    FInterrupt.Stop = true;
    FQueue.Wake();
}

void TFFTask::RetryNow()
{
    // Only leaves a flag: the schedule has no locking and belongs to the worker, which takes the
    // flag in Run while it waits to reconnect.
    FRetryNow = true;
    FQueue.Wake();
}

void TFFTask::Pause() { FTimeLine.Pause(FFNowUs()); }

void TFFTask::Resume() { FTimeLine.Resume(FFNowUs()); }

TTerminateInfo TFFTask::Result() const
{
    TTerminateInfo r;
    r.TaskIndex = FIndex;
    r.Record = FRecorder.Info();
    switch (FReason) {
    case TFFStopReason::None:
    case TFFStopReason::InputEnded:
        r.Finished = true;
        return r;
    case TFFStopReason::Stopped:
        r.Finished = true;
        r.Reason = TPushEnd::Stopped;
        return r;
    case TFFStopReason::ConnectFailed:
    case TFFStopReason::ConnectTimedOut:
        r.Reason = TPushEnd::ServerUnreachable;
        break;
    case TFFStopReason::WriteFailed:
        r.Reason = TPushEnd::ConnectionLost;
        break;
    case TFFStopReason::InputFailed:
        r.Reason = TPushEnd::InputFailed;
        break;
    case TFFStopReason::InputBusy:
        r.Reason = TPushEnd::DeviceBusy;
        break;
    case TFFStopReason::EncodeFailed:
        r.Reason = TPushEnd::EncodeFailed;
        break;
    }
    r.Exception = true;
    r.ExceptionMsg = FMessage;
    return r;
}

void TFFTask::Fail(const TFFError& error)
{
    // The first reason wins; a stop asked for by the owner explains any error after it.
    if (!error || FReason != TFFStopReason::None)
        return;
    // Callers may pass a part's result straight in, as an empty error is ignored. A write error
    // that arrives after RequestStop is recorded as Stopped and leaves no message, while the end
    // of the input keeps its own reason even then.
    TFFStopReason reason = error.Reason;
    if (FInterrupt.Stop && reason != TFFStopReason::InputEnded)
        reason = TFFStopReason::Stopped;
    FReason = reason;
    if (reason != TFFStopReason::Stopped && reason != TFFStopReason::InputEnded)
        FMessage = error.Message;
}

bool TFFTask::Open(const TPushPlan& plan, std::string& error)
{
    TFFLibrary::Prepare();
    if (OpensOnWorker(plan)) {
        // A V4L2 camera nothing here runs yet: the program's capture of it is made here, on
        // the UI thread, and published, so the worker's open joins it (and an overlay opened
        // meanwhile too).
        const TPushVideoSource& v = *plan.Video;
        if (v.Kind == TVideoSourceKind::Camera && !FindRunningCamera(v.DevicePath))
            if (auto opener = RunningCameraOpener())
                if (!(FPreparedCamera = opener(v, error)))
                    return false;
        FLaterPlan = plan;
        return true;
    }
    return OpenParts(plan, error);
}

bool TFFTask::OpenParts(const TPushPlan& plan, std::string& error)
{
    if (plan.Record)
        FRecorder.Prepare(*plan.Record, 0);
    if (!FInputs.Open(plan, error) || !FOutput.Create(plan.Output, error) || !OpenEncoders(plan.Output, error)) {
        CloseAll();
        return false;
    }
    FNetworkOutput = FOutput.IsNetwork();
    return true;
}

bool TFFTask::OpenEncoders(const TFFOutputPlan& out, std::string& error)
{
    if (FInputs.HasVideo() && FOutput.VideoCodecId() != AV_CODEC_ID_NONE) {
        TFFVideoEncoderSetup setup;
        setup.Input = FInputs.VideoFormat();
        setup.MuxerCodecId = FOutput.VideoCodecId();
        setup.GlobalHeader = FOutput.GlobalHeader();
        setup.GpuVendor = FSettings.GpuVendor;
        if (!FVideo.Open(out, setup, error))
            return false;
        FVideoStream = FOutput.AddStream(*FVideo.Context());
        if (FRecorder.Wanted())
            FRecordVideo = FRecorder.AddStream(*FVideo.Context());
        FVideo.SetOnReplaced([this](const AVCodecContext& enc) {
            if (!FOutput.ReplaceStreamEncoder(FVideoStream, enc))
                OutputDebug("FFEncoder: the output could not take the new encoder's parameters");
            FRecorder.ReplaceStreamEncoder(FRecordVideo, enc);
        });
        FInputs.SetPictureFormat(FVideo.PictureFormat(), FVideo.Width(), FVideo.Height());
    }
    if (FInputs.HasAudio() && FOutput.AudioCodecId() != AV_CODEC_ID_NONE) {
        if (!FAudio.Open(out, FInputs.AudioFormat(), FOutput.AudioCodecId(), FOutput.GlobalHeader(), error))
            return false;
        FAudioStream = FOutput.AddStream(*FAudio.Context());
        if (FRecorder.Wanted())
            FRecordAudio = FRecorder.AddStream(*FAudio.Context());
        FInputs.UseAudio();
    }
    if (!FVideo.IsOpen() && !FAudio.IsOpen()) {
        error = "Nothing to encode: the inputs carry no picture or sound";
        return false;
    }
    if ((FVideo.IsOpen() && FVideoStream < 0) || (FAudio.IsOpen() && FAudioStream < 0)) {
        error = "Out of memory";
        return false;
    }
    return true;
}

void TFFTask::CloseAll()
{
    // May run more than once, for example in Finish and again in the destructor. The scaler
    // pointer is therefore cleared after it is freed; sws_freeContext accepts null.
    FInputs.Close();
    FVideo.Close();
    FAudio.Close();
    FOutput.Close();
    sws_freeContext(FPreviewSws);
    FPreviewSws = nullptr;
}

// While the sender runs, the output is its own: a session is lost only as Waiting says.
bool TFFTask::NetworkSending() const { return !FReconnect.Waiting(); }

void TFFTask::SendVideo(AVPacket* pkt)
{
    if (!NetworkSending())
        return;
    const bool key = pkt->flags & AV_PKT_FLAG_KEY;
    const int64_t waited = FSender->OldestWaitUs(FFNowUs());
    if (!FSkipToKey && waited > KCongestedUs) {
        if (FDroppedPictures == 0)
            OutputDebug(Format("FFEncoder: task %d: the link is slower than the stream; leaving pictures out",
                               FIndex));
        FSkipToKey = true;
        FKeyAsked = false;
    }
    if (FSkipToKey) {
        if (!key || waited > KOnTimeUs) {
            // The key frame is asked for once the backlog has gone: one that would wait
            // in the queue is left out as well.
            if (key)
                FKeyAsked = false;
            if (!FKeyAsked && waited <= KOnTimeUs) {
                FVideo.RequestKeyframe();
                FKeyAsked = true;
            }
            ++FDroppedPictures;
            return;
        }
        FSkipToKey = false;
    }
    FSender->Push(FVideoStream, pkt);
}

void TFFTask::WriteVideo(AVPacket* pkt)
{
    // The network's share first: the file's write is time the stream should not wait for.
    if (FSender) {
        SendVideo(pkt);
        FRecorder.Write(FRecordVideo, pkt);
        return;
    }
    const int64_t start = FFNowUs();
    if (TFFError e = FOutput.Write(FVideoStream, pkt); e && !FWriteError)
        FWriteError = e;
    FSendingUs += FFNowUs() - start;
}

void TFFTask::WriteAudio(AVPacket* pkt)
{
    if (FSender) {
        if (NetworkSending())
            FSender->Push(FAudioStream, pkt);
        FRecorder.Write(FRecordAudio, pkt);
        return;
    }
    if (TFFError e = FOutput.Write(FAudioStream, pkt); e && !FWriteError)
        FWriteError = e;
}

void TFFTask::HandleError(const TFFError& error)
{
    if (!error)
        return;
    const bool lost = error.Reason == TFFStopReason::WriteFailed && FNetworkOutput && !FInterrupt.Stop;
    if (!lost || !FReconnect.Lost(FFNowUs())) {
        Fail(error);
        return;
    }
    // The capture goes on (the preview stays live); nothing is encoded until the new
    // session, which starts with a key frame on the same time line.
    FLostReason = error.Message;
    if (FSender)
        FSender->Post([this] { FOutput.Drop(KLostSessionCloseMs); });
    else
        FOutput.Drop(KLostSessionCloseMs);
    OutputDebug(Format("FFEncoder: task %d: connection lost (%s); reconnecting for up to %d s", FIndex,
                       error.Message.c_str(), FSettings.ReconnectSeconds));
    FAnnouncedSeconds = -1;
    AnnounceReconnect(false);
}

void TFFTask::AnnounceReconnect(bool connected)
{
    const int seconds = connected ? 0 : FReconnect.SecondsLeft(FFNowUs());
    // Run calls this on every round of the wait, but the hook hears of it only when the whole
    // second changes. The news of a restored connection always passes.
    if (!connected && seconds == FAnnouncedSeconds)
        return;
    FAnnouncedSeconds = seconds;
    if (!FHooks || !FHooks->Reconnect)
        return;
    TReconnectInfo info;
    info.TaskIndex = FIndex;
    info.Connected = connected;
    info.Attempt = connected ? 0 : FReconnect.Attempt();
    info.SecondsLeft = seconds;
    info.Reason = FLostReason;
    FHooks->Reconnect(info);
}

void TFFTask::TryReconnect()
{
    if (FSender) {
        StartReconnect();
        return;
    }
    ReconnectDone(FOutput.Reconnect(FSettings.ConnectTimeout, FSettings.ExtraCAFile), FReconnect.Attempt());
}

void TFFTask::StartReconnect()
{
    std::optional<TFFError> result;
    {
        std::lock_guard<std::mutex> lock(FReconnectLock);
        result = std::exchange(FReconnectResult, std::nullopt);
    }
    if (result) {
        FReconnecting = false;
        ReconnectDone(*result, FReconnect.Attempt());
        return;
    }
    if (FReconnecting)
        return;
    FReconnecting = true;
    FSender->Post([this] {
        TFFError e = FOutput.Reconnect(FSettings.ConnectTimeout, FSettings.ExtraCAFile);
        std::lock_guard<std::mutex> done(FReconnectLock);
        FReconnectResult = std::move(e);
    });
}

void TFFTask::ReconnectDone(const TFFError& e, int attempt)
{
    if (FInterrupt.Stop) {
        Fail({TFFStopReason::Stopped, {}});
        return;
    }
    if (!e) {
        OutputDebug(Format("FFEncoder: task %d: reconnect attempt %d: connected", FIndex, attempt));
        FReconnect.Connected();
        FVideo.RequestKeyframe();
        if (FSender) {
            FSender->Resume();
            FSkipToKey = true;
            FKeyAsked = true;
        }
        AnnounceReconnect(true);
        return;
    }
    OutputDebug(Format("FFEncoder: task %d: reconnect attempt %d failed: %s", FIndex, attempt, e.Message.c_str()));
    if (!FReconnect.Failed(FFNowUs())) {
        Fail({TFFStopReason::WriteFailed,
              FLostReason + Format(" (not connected again within %d s)", FSettings.ReconnectSeconds)});
        return;
    }
    AnnounceReconnect(false);
}

void TFFTask::HandleItem(TFFQueueItem& item)
{
    if (!item.Frame) {
        ++FEndedSources;
        if (item.Error < 0 && !item.Message.empty())
            Fail({TFFStopReason::InputFailed, item.Message});
        else if (item.Error < 0)
            Fail({TFFStopReason::InputFailed,
                  "Error reading input " + FInputs.Name(item.Source) + ": " + TFFLibrary::ErrorText(item.Error)});
        else if (FEndedSources == FInputs.Count())
            Fail({TFFStopReason::InputEnded, {}});
        return;
    }
    int64_t mapped = 0;
    if (FReconnect.Waiting() && !FRecorder.Active()) {
        // No server: the pictures only go to the preview.
        if (item.IsVideo && FTimeLine.Map(item.CaptureUs, mapped))
            MaybePreview(item.Frame, mapped);
    } else if (FTimeLine.Map(item.CaptureUs, mapped)) {
        const int64_t waited = FFNowUs() - item.CaptureUs;
        // A recorded push encodes every picture (the file gets them all); the network's
        // share is decided after encoding.
        if (!FSender && item.IsVideo && FVideo.IsOpen() && FNetworkOutput &&
            waited > (FCongested ? KOnTimeUs : KCongestedUs)) {
            if (FDroppedPictures == 0)
                OutputDebug(Format("FFEncoder: task %d: the link is slower than the stream; leaving pictures out",
                                   FIndex));
            FCongested = true;
            ++FDroppedPictures;
        } else if (item.IsVideo && FVideo.IsOpen()) {
            EncodeVideo(item, mapped);
        } else if (!item.IsVideo && FAudio.IsOpen()) {
            Fail(FAudio.Encode(item.Frame, mapped, [this](AVPacket* p) { WriteAudio(p); }));
        }
        HandleError(std::exchange(FWriteError, {}));
    }
    av_frame_free(&item.Frame);
}

void TFFTask::EncodeVideo(TFFQueueItem& item, int64_t mapped)
{
    FCongested = false;
    bool taken = false;
    const int64_t popped = FFNowUs();
    FSendingUs = 0;
    Fail(FVideo.Encode(item.Frame, mapped, taken, [this](AVPacket* p) { WriteVideo(p); }));
    if (taken) {
        const int64_t sent = FFNowUs();
        FStages.Add(TFFStageTimes::Waiting, popped - item.CaptureUs);
        FStages.Add(TFFStageTimes::Encoding, sent - popped - FSendingUs);
        FStages.Add(TFFStageTimes::Sending, FSendingUs);
        FStages.Add(TFFStageTimes::CaptureToSent, sent - item.CaptureUs);
    }
    // Sent first: the preview's conversion is time the stream should not wait for.
    if (taken && FReason == TFFStopReason::None) {
        const int64_t start = FFNowUs();
        if (MaybePreview(item.Frame, mapped))
            FStages.Add(TFFStageTimes::Preview, FFNowUs() - start);
    }
}

bool TFFTask::MaybePreview(AVFrame* yuv, int64_t mappedUs)
{
    if (!FSettings.PreviewBitmap || !FHooks || !FHooks->Preview)
        return false;
    const int64_t now = FFNowUs();
    if (now < FNextPreviewUs)
        return false;
    FNextPreviewUs = now + int64_t(FSettings.PreviewInterval) * 1000;
    int w = yuv->width, h = yuv->height;
    const int boxW = FSettings.PreviewMaxWidth > 0 ? FSettings.PreviewMaxWidth : w;
    const int boxH = FSettings.PreviewMaxHeight > 0 ? FSettings.PreviewMaxHeight : h;
    if (w > boxW || h > boxH) {
        if (int64_t(w) * boxH >= int64_t(h) * boxW) {
            h = std::max(1, static_cast<int>(int64_t(h) * boxW / w));
            w = boxW;
        } else {
            w = std::max(1, static_cast<int>(int64_t(w) * boxH / h));
            h = boxH;
        }
    }
    FPreviewSws = sws_getCachedContext(FPreviewSws, yuv->width, yuv->height, static_cast<AVPixelFormat>(yuv->format), w,
                                       h, AV_PIX_FMT_BGRA, FFConversionFlags(yuv->width, yuv->height, w, h), nullptr,
                                       nullptr, nullptr);
    if (!FPreviewSws)
        return false;
    const int stride = w * 4;
    FPreviewBits.resize(size_t(stride) * h);
    uint8_t* dst[4] = {FPreviewBits.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {stride, 0, 0, 0};
    sws_scale(FPreviewSws, yuv->data, yuv->linesize, 0, yuv->height, dst, dstStride);
    TFFPicture pic{FPreviewBits.data(), w, h, stride};
    TPreviewInfo info;
    info.TaskIndex = FIndex;
    info.Bitmap = &pic;
    info.FrameNumber = FVideo.Frames();
    info.PTS = mappedUs;
    FHooks->Preview(info, FPreviewBits);
    return true;
}

void TFFTask::MaybeProgress(bool force)
{
    if (!FHooks || !FHooks->Progress)
        return;
    const int64_t now = FFNowUs();
    if (!force && now < FNextProgressUs)
        return;
    FNextProgressUs = now + int64_t(FSettings.ProgressInterval) * 1000;
    TProgressInfo p;
    p.TaskIndex = FIndex;
    const int64_t frames = FVideo.Frames();
    const int64_t outUs = FOutput.OutTimeUs();
    p.FrameNumber = frames;
    p.CurrentSize = FOutput.Bytes();
    p.CurrentDuration = outUs;
    p.VideoEncoder = FVideo.Name();
    p.DroppedFrames = FDroppedPictures;
    p.Record = FRecorder.Info();
    if (FProgressAtUs && now > FProgressAtUs)
        p.BitrateKbps = static_cast<int>((FOutput.Bytes() - FProgressBytes) * 8000 / (now - FProgressAtUs));
    FProgressBytes = FOutput.Bytes();
    FProgressAtUs = now;
    p.FPS = outUs > 0 ? static_cast<int>((frames * 1000000 + outUs / 2) / outUs) : 0;
    FHooks->Progress(p);
}

// ---------------------------------------------------------------------------------------
// Running

void TFFTask::Run(const TFFTaskHooks& hooks)
{
    FHooks = &hooks;
    if (FLaterPlan && !FInterrupt.Stop) {
        // A stop while the user still chooses the screen (or a camera opens) ends the wait.
        TScreenOpenCancel cancel(FInputInterrupt.Stop);
        std::string error;
        if (!OpenParts(*FLaterPlan, error))
            Fail({FInputs.CameraBusy() ? TFFStopReason::InputBusy : TFFStopReason::InputFailed, error});
        FLaterPlan.reset();
    }
    if (FInterrupt.Stop)
        Fail({TFFStopReason::Stopped, {}});
    else if (FReason != TFFStopReason::None) {
        // Opening on the worker failed.
    } else if (TFFError e = FOutput.Connect(FSettings.ConnectTimeout, FSettings.ExtraCAFile); e) {
        Fail(e);
    } else {
        const int64_t start = FFNowUs();
        FTimeLine.Start(start);
        FNextProgressUs = start + int64_t(FSettings.ProgressInterval) * 1000;
        FProgressAtUs = start;
        FInputs.StartReaders();
        FOutput.SetWriteTimeout(FSettings.WriteTimeout);
        FRecorder.Start();
        if (FRecorder.Active()) {
            // The sending thread may be in the middle of a packet whenever a stop comes: the
            // stop must not cut it short (the receiver would get half a picture), only the
            // deadlines do (a write's own, and the stop's in Finish).
            FInterrupt.Closing = true;
            FSender = std::make_unique<TFFSender>(FOutput);
            FSender->Start();
        }
        while (FReason == TFFStopReason::None) {
            if (FInterrupt.Stop) {
                Fail({TFFStopReason::Stopped, {}});
                break;
            }
            if (FReconnect.Waiting()) {
                if (FRetryNow.exchange(false))
                    FReconnect.RetryNow(FFNowUs());
                if (FFNowUs() >= FReconnect.DueUs()) {
                    TryReconnect();
                    // The sender's attempt goes on while the pictures are recorded.
                    if (!FSender)
                        continue;
                } else {
                    AnnounceReconnect(false);
                }
            }
            if (FSender)
                HandleError(FSender->TakeError());
            FRecorder.CheckSpace(FFNowUs());
            TFFQueueItem item;
            if (FReason == TFFStopReason::None && FQueue.Pop(item, 20))
                HandleItem(item);
            if (!FReconnect.Waiting())
                MaybeProgress(false);
        }
        FInputs.StopReaders();
    }
    Finish();
    FHooks = nullptr;
}

void TFFTask::FlushEncoders()
{
    if (FVideo.IsOpen())
        FVideo.Flush([this](AVPacket* p) { WriteVideo(p); });
    if (FAudio.IsOpen())
        FAudio.Flush([this](AVPacket* p) { WriteAudio(p); });
}

void TFFTask::Finish()
{
    // The one way out: flush what the encoders hold and say goodbye to the server
    // (TEARDOWN), bounded by the stop timeout even when the server no longer answers.
    FInterrupt.Closing = true;
    const int64_t deadline = FFNowUs() + int64_t(FSettings.StopTimeout) * 1000;
    FInterrupt.DeadlineUs = deadline;
    const bool ran = FSender || FOutput.Connected();
    if (FSender) {
        // The file takes what the encoders still hold whatever the network's state; the
        // sender gets its share out within the stop's time.
        FlushEncoders();
        FSender->Drain(deadline, FInterrupt);
        FSender.reset();
        FInterrupt.DeadlineUs = deadline;
        if (FOutput.Connected())
            FOutput.WriteTrailer();
    } else if (FOutput.Connected()) {
        if (!FOutput.Broken())
            FlushEncoders();
        FOutput.WriteTrailer();
    }
    FRecorder.Finish();
    if (ran)
        MaybeProgress(true);
    for (int i = 0; i < FInputs.Count(); ++i)
        if (const int64_t dropped = FQueue.Dropped(FInputs.QueueSource(i)); dropped > 0)
            OutputDebug(Format("FFEncoder: task %d: the encoder fell behind %s; %lld packets lost", FIndex,
                               FInputs.Name(i).c_str(), static_cast<long long>(dropped)));
    if (const std::string stages = FStages.Summary(); !stages.empty())
        OutputDebug(Format("FFEncoder: task %d: per picture (median/95th percentile): %s", FIndex, stages.c_str()));
    if (FVideo.Thinned() > 0)
        OutputDebug(Format("FFEncoder: task %d: %lld pictures came too close together and were left out", FIndex,
                           static_cast<long long>(FVideo.Thinned())));
    CloseAll();
    FInterrupt.DeadlineUs = 0;
}

} // namespace orvel
