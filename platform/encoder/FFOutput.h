// A push task's output: the muxer, the verified TLS tunnel under an rtsps:// address,
// the connection (bounded by the connect timeout), each packet's write, and the trailer
// (RTSP TEARDOWN) within the stop's deadline. Worker thread only, after Create.
// It keeps its own copy of each stream's codec parameters: an encoder replaced mid-push
// (a hardware encoder's fallback) hands its parameters over, and a new session (a
// reconnect) announces what the stream carries now; no encoder has to outlive it.
#pragma once

#include "platform/encoder/PushPlan.h"
#include "platform/encoder/FFTaskParts.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVCodecParameters;
struct AVPacket;
struct AVStream;

namespace orvel {

class TRtspTlsTunnel;

class TFFOutput {
public:
    explicit TFFOutput(TFFInterrupt& interrupt);
    ~TFFOutput();
    TFFOutput(const TFFOutput&) = delete;
    TFFOutput& operator=(const TFFOutput&) = delete;

    // Chooses the muxer and applies the line's options; nothing is connected yet.
    bool Create(const TFFOutputPlan& out, std::string& error);
    // The muxer's own codecs (AVCodecID; 0: it takes no picture / no sound).
    int VideoCodecId() const;
    int AudioCodecId() const;
    bool GlobalHeader() const;
    // A stream for an opened encoder (its parameters copied); its number, or -1.
    int AddStream(const AVCodecContext& enc);
    // The stream's packets come from this encoder from now on (in its time base); the
    // next session announces its parameters (the one open goes on with what it announced).
    bool ReplaceStreamEncoder(int stream, const AVCodecContext& enc);
    // A network stream (not a file): one that can connect again.
    bool IsNetwork() const;
    // ms one packet's write may block before the connection counts as lost.
    void SetWriteTimeout(int ms) { FWriteTimeoutMs = ms; }

    // Connects and sends the header, within timeoutMs. extraCAFile: see TFFEncoderSettings.
    TFFError Connect(int timeoutMs, const std::string& extraCAFile);
    bool Connected() const { return FHeaderWritten; }
    // Sends one packet of a stream (times in its encoder's time base). After the first
    // failure the output is broken: later packets are counted and let go. On the worker,
    // or on the task's sender thread while that runs.
    TFFError Write(int stream, AVPacket* pkt);
    bool Broken() const { return FBroken; }
    // The trailer (also after a failed write: it releases the muxer's connection).
    void WriteTrailer();
    // Frees the muxer, then closes the tunnel within what is left of the deadline.
    void Close();
    // Lets a lost session go; its trailer gets closeMs at most.
    void Drop(int closeMs);
    // A new session with the same streams.
    TFFError Reconnect(int timeoutMs, const std::string& extraCAFile);

    int64_t Bytes() const { return FBytes; }
    int64_t OutTimeUs() const { return FOutTimeUs; }

private:
    bool CreateContext(std::string& error);

    TFFInterrupt& FInterrupt;
    TFFOutputPlan FPlan;
    std::vector<TFFStreamParameters> FStreams;
    int FWriteTimeoutMs = 0;
    AVFormatContext* FOut = nullptr;
    std::string FUrl;
    std::map<std::string, std::string> FMuxerOptions;
    // The verified TLS connection under an rtsps:// output (the muxer talks to its
    // loopback end); closed after the muxer.
    std::unique_ptr<TRtspTlsTunnel> FTunnel;
    bool FHeaderWritten = false;
    bool FBroken = false;
    // Read by the task's worker while a sender thread writes.
    std::atomic<int64_t> FBytes{0};
    std::atomic<int64_t> FOutTimeUs{0};
};

} // namespace orvel
