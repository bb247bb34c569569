// The queue between a task's reader threads and its encode-and-write worker: decoded
// pictures and blocks of sound in capture order, each source held to its own count and
// byte limits (a live source is never waited for; what does not fit is dropped and
// counted). Closing wakes every wait, so readers see the stop at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct AVFrame;

namespace orvel {

struct TFFQueueItem {
    int Source = -1;
    AVFrame* Frame = nullptr; // null: the source ended (Error < 0: by an error)
    bool IsVideo = false;
    int64_t CaptureUs = 0;
    int Error = 0;
    std::string Message; // why the source ended, when it knows better than Error
};

class TFFFrameQueue {
public:
    TFFFrameQueue() = default;
    ~TFFFrameQueue();
    TFFFrameQueue(const TFFFrameQueue&) = delete;
    TFFFrameQueue& operator=(const TFFFrameQueue&) = delete;

    // Before the readers start: a source's limits; returns its number.
    int AddSource(int countLimit, int64_t byteLimit);

    // Readers. Full: the source is at one of its limits (the caller may skip decoding).
    bool Full(int source) const;
    // Takes the frame: queued, or freed (at a limit unless overLimit, counted as dropped;
    // or closed). overLimit: the caller checked Full before decoding.
    bool Push(int source, AVFrame* frame, bool isVideo, int64_t captureUs, bool overLimit = false);
    // A packet the reader left out because the source was full.
    void CountDropped(int source);
    // The source's end; always queued.
    void PushEnd(int source, int error, const std::string& message);
    // Waits until the steady clock reaches untilUs or the queue closes; false when closed.
    bool WaitUntil(int64_t untilUs);
    bool Closed() const;

    // The worker. Waits up to timeoutMs for an item; false when none came (or Wake).
    bool Pop(TFFQueueItem& item, int timeoutMs);
    // Ends the worker's current wait.
    void Wake();

    // Readers stop: every wait ends, nothing more is queued.
    void Close();
    // Opens again for new readers, empty.
    void Reopen();
    // Frees what is queued.
    void Clear();

    int64_t Dropped(int source) const;

private:
    struct TSource {
        int CountLimit = 0;
        int64_t ByteLimit = 0;
        int Count = 0;
        int64_t Bytes = 0;
        int64_t Dropped = 0;
    };
    bool FullLocked(int source) const;

    mutable std::mutex FLock;
    std::condition_variable FWake;
    std::deque<TFFQueueItem> FItems;
    std::vector<TSource> FSources;
    bool FClosed = false;
    bool FKicked = false;
};

} // namespace orvel
