// What the parts of one push task (inputs, encoders, output, queue, time line) share:
// the reasons a task ends, errors as values, and the stop and deadline flags that abort
// a blocked library call. Internal to the encoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

struct AVCodecContext;
struct AVCodecParameters;
struct AVDictionary;
struct AVFormatContext;
struct AVFrame;

namespace orvel {

enum class TFFStopReason {
    None,
    InputEnded,
    Stopped,
    ConnectFailed,
    ConnectTimedOut,
    WriteFailed,
    InputFailed,
    InputBusy, // the camera is held by another program
    EncodeFailed,
};

// What went wrong in a part; the task alone decides what it means for the push.
struct TFFError {
    TFFStopReason Reason = TFFStopReason::None;
    std::string Message;
    explicit operator bool() const { return Reason != TFFStopReason::None; }
};

// The task's stop flag and the deadline of the library call in progress, read by the
// libraries' interrupt callback on any thread.
struct TFFInterrupt {
    std::atomic<bool> Stop{false};
    // While closing, the trailer (RTSP TEARDOWN) must still go out; only its deadline holds.
    std::atomic<bool> Closing{false};
    std::atomic<int64_t> DeadlineUs{0};
    // The packet write in progress has a deadline of its own (0: none); the nearer wins.
    std::atomic<int64_t> WriteDeadlineUs{0};

    bool ShouldInterrupt() const;
    bool PastDeadline() const;
    static int Callback(void* self);
};

int64_t FFNowUs();
int64_t FFFrameBytes(const AVFrame* frame);
// The scaler's flags for a conversion between these sizes.
int FFConversionFlags(int srcW, int srcH, int dstW, int dstH);

// Library options from a map; what the library did not take is left in it.
struct TFFDict {
    AVDictionary* D = nullptr;
    TFFDict() = default;
    explicit TFFDict(const std::map<std::string, std::string>& m);
    ~TFFDict();
    TFFDict(const TFFDict&) = delete;
    TFFDict& operator=(const TFFDict&) = delete;
    std::string Leftover() const;
};

// What an output stream carries, as its encoder gave it: a copy of the codec parameters and
// the time base of the packets handed in (and the picture rate), so that no encoder has to
// outlive the outputs it fed (a replaced encoder hands its own over).
struct TFFStreamParameters {
    struct TFree {
        void operator()(AVCodecParameters* p) const;
    };
    std::unique_ptr<AVCodecParameters, TFree> Parameters;
    int TimeBaseNum = 0, TimeBaseDen = 1;
    int RateNum = 0, RateDen = 0; // pictures a second (video)

    // From an opened encoder; false when out of memory.
    bool CopyFrom(const AVCodecContext& enc);
    // A stream of the muxer with these parameters; false when out of memory.
    bool AddTo(AVFormatContext& muxer) const;
};

} // namespace orvel
