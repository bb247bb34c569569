// A push task's local recording: the packets the task sends, written to a Matroska file
// as they come (no second encoder). Clusters of at most a second are written out as they
// complete and the file's start promises no size, so whatever reached the disk plays
// after a crash or a kill. The free space of its disk is looked at before the start and
// every few seconds; below the floor the file is closed cleanly and the push goes on.
// A failed write (a full disk, a removed stick) ends the recording, never the push.
// Worker thread of the task only, after Open; Info is a plain copy.
#pragma once

#include "platform/encoder/FFEncoder.h"
#include "platform/encoder/FFTaskParts.h"
#include "platform/encoder/PushPlan.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVCodecParameters;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

namespace orvel {

// The free bytes on the disk that holds `path` (a file or a folder); -1 when unknown.
int64_t FFFreeBytes(const std::string& path);

class TFFRecorder {
public:
    TFFRecorder() = default;
    ~TFFRecorder();
    TFFRecorder(const TFFRecorder&) = delete;
    TFFRecorder& operator=(const TFFRecorder&) = delete;

    // Keeps the plan; nothing is written before Start. estimatedBitsPerSecond: what the
    // stream is expected to take, for the first look at the free space.
    void Prepare(const TRecordPlan& plan, int64_t estimatedBitsPerSecond);
    bool Wanted() const { return FWanted; }
    // A stream of an opened encoder (its parameters copied); its number, or -1.
    int AddStream(const AVCodecContext& enc);
    // The stream's packets come from this encoder from now on (its time base); a
    // replacement puts its parameter sets before each key frame, which the file keeps.
    void ReplaceStreamEncoder(int stream, const AVCodecContext& enc);
    // Makes the file and writes its header; a failure leaves the state Failed (Info says
    // why) and every later call a no-op.
    void Start();
    bool Active() const { return FOut != nullptr; }
    // One packet of a stream, in its encoder's time base; the packet stays the caller's.
    void Write(int stream, const AVPacket* pkt);
    // Looks at the free space when it is time (nowUs: the steady clock).
    void CheckSpace(int64_t nowUs);
    // Closes the file with its index (the push ended).
    void Finish();

    const TRecordInfo& Info() const { return FInfo; }

private:
    bool OpenFile(std::string& error);
    // Ends the recording early: the trailer when the file can still take it, then closed.
    void StopEarly(TRecordEnd why, const std::string& message);
    void Close(bool writeTrailer);
    int64_t FloorBytes() const;
    static int WritePacket(void* self, uint8_t* buf, int size);
    static int64_t Seek(void* self, int64_t offset, int whence);

    TRecordPlan FPlan;
    bool FWanted = false;
    int64_t FEstimatedBps = 0;
    std::vector<TFFStreamParameters> FStreams;
    AVFormatContext* FOut = nullptr;
    AVIOContext* FIo = nullptr;
    int FFd = -1;
    int FWriteErrno = 0;
    int64_t FNextCheckUs = 0;
    int64_t FSyncedBytes = 0;
    TRecordInfo FInfo;
};

} // namespace orvel
