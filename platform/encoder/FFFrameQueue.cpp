/*
 * Holds the frames of all sources in one deque under one mutex and one condition variable, with a
 * running count and byte total for each source. Push adds a frame to its source's totals, Pop
 * takes it off again and Clear sets them to zero. End markers carry no frame, so they touch no
 * total. Sources are added but never removed, and their drop counts survive Clear and Reopen.
 */
#include "platform/encoder/FFFrameQueue.h"

#include "platform/encoder/FFTaskParts.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <chrono>

namespace orvel {

TFFFrameQueue::~TFFFrameQueue() { Clear(); }

int TFFFrameQueue::AddSource(int countLimit, int64_t byteLimit)
{
    std::lock_guard<std::mutex> g(FLock);
    FSources.push_back({countLimit, byteLimit});
    return static_cast<int>(FSources.size()) - 1;
}

// The caller holds FLock. The totals are checked before a frame is added, so the last one accepted
// may pass ByteLimit: with 90 of 100 bytes used, a 50-byte frame still goes in and leaves 140.
bool TFFFrameQueue::FullLocked(int source) const
{
    const TSource& s = FSources[source];
    return s.Count >= s.CountLimit || s.Bytes >= s.ByteLimit;
}

bool TFFFrameQueue::Full(int source) const
{
    std::lock_guard<std::mutex> g(FLock);
    return FullLocked(source);
}

bool TFFFrameQueue::Push(int source, AVFrame* frame, bool isVideo, int64_t captureUs, bool overLimit)
{
    {
        std::lock_guard<std::mutex> g(FLock);
        TSource& s = FSources[source];
        if (!FClosed && (overLimit || !FullLocked(source))) {
            ++s.Count;
            s.Bytes += FFFrameBytes(frame);
            FItems.push_back({source, frame, isVideo, captureUs, 0, {}});
            FWake.notify_all();
            return true;
        }
        // What comes after the close is not lost to a slow worker: the push is ending.
        if (!FClosed)
            ++s.Dropped;
    }
    av_frame_free(&frame);
    return false;
}

void TFFFrameQueue::CountDropped(int source)
{
    std::lock_guard<std::mutex> g(FLock);
    ++FSources[source].Dropped;
}

void TFFFrameQueue::PushEnd(int source, int error, const std::string& message)
{
    std::lock_guard<std::mutex> g(FLock);
    FItems.push_back({source, nullptr, false, FFNowUs(), error, message});
    FWake.notify_all();
}

bool TFFFrameQueue::WaitUntil(int64_t untilUs)
{
    std::unique_lock<std::mutex> lock(FLock);
    // Pushes and kicks signal the same condition variable, so the time left is worked out afresh
    // after each wake.
    while (!FClosed) {
        const int64_t wait = untilUs - FFNowUs();
        if (wait <= 0)
            return true;
        FWake.wait_for(lock, std::chrono::microseconds(wait));
    }
    return false;
}

bool TFFFrameQueue::Closed() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FClosed;
}

bool TFFFrameQueue::Pop(TFFQueueItem& item, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(FLock);
    FWake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !FItems.empty() || FKicked; });
    // A kick is used up by this call even when an item is returned.
    FKicked = false;
    if (FItems.empty())
        return false;
    item = std::move(FItems.front());
    FItems.pop_front();
    if (item.Frame) {
        // The size is computed again from the frame, so its buffers must not change while it is
        // queued.
        TSource& s = FSources[item.Source];
        --s.Count;
        s.Bytes -= FFFrameBytes(item.Frame);
    }
    return true;
}

void TFFFrameQueue::Wake()
{
    std::lock_guard<std::mutex> g(FLock);
    FKicked = true;
    FWake.notify_all();
}

void TFFFrameQueue::Close()
{
    std::lock_guard<std::mutex> g(FLock);
    FClosed = true;
    FWake.notify_all();
}

void TFFFrameQueue::Reopen()
{
    // Emptied before FClosed is lifted, so on a closed queue Push can slip no frame in between.
    Clear();
    std::lock_guard<std::mutex> g(FLock);
    FClosed = false;
}

void TFFFrameQueue::Clear()
{
    // Swapped out so that the frames are freed without holding the lock.
    std::deque<TFFQueueItem> items;
    {
        std::lock_guard<std::mutex> g(FLock);
        items.swap(FItems);
        for (TSource& s : FSources) {
            s.Count = 0;
            s.Bytes = 0;
        }
    }
    for (auto& item : items)
        av_frame_free(&item.Frame);
}

int64_t TFFFrameQueue::Dropped(int source) const
{
    std::lock_guard<std::mutex> g(FLock);
    return FSources[source].Dropped;
}

} // namespace orvel
