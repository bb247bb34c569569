#include "platform/encoder/FFSender.h"

#include "platform/encoder/FFOutput.h"

#include <algorithm>
#include <chrono>
#include <utility>

extern "C" {
#include <libavcodec/packet.h>
}

namespace orvel {

TFFSender::TFFSender(TFFOutput& output) : FOutput(output) {}

TFFSender::~TFFSender()
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStop = true;
        ClearLocked();
    }
    FWake.notify_all();
    if (FThread.joinable())
        FThread.join();
}

void TFFSender::Start()
{
    if (!FThread.joinable())
        FThread = std::thread([this] { Loop(); });
}

void TFFSender::ClearLocked()
{
    // Jobs stay: the session they drop or make must not be left half done.
    std::deque<TItem> jobs;
    for (TItem& item : FItems) {
        if (item.Job)
            jobs.push_back(std::move(item));
        else
            av_packet_free(&item.Packet);
    }
    FItems = std::move(jobs);
}

void TFFSender::Post(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        FItems.push_back({0, nullptr, FFNowUs(), std::move(job)});
    }
    FWake.notify_one();
}

void TFFSender::Push(int stream, const AVPacket* pkt)
{
    // A copy of its own: the sending thread then shares no buffer with the encoders (whose
    // reference counting orders nothing that a race checker can see).
    AVPacket* copy = av_packet_clone(pkt);
    if (!copy || av_packet_make_writable(copy) < 0) {
        av_packet_free(&copy);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (FFailed || FStop) {
            av_packet_free(&copy);
            return;
        }
        FItems.push_back({stream, copy, FFNowUs(), {}});
    }
    FWake.notify_one();
}

int64_t TFFSender::OldestWaitUs(int64_t nowUs) const
{
    std::lock_guard<std::mutex> lock(FLock);
    int64_t since = FWritingSinceUs;
    for (const TItem& item : FItems)
        if (!item.Job) {
            if (!since || item.QueuedUs < since)
                since = item.QueuedUs;
            break;
        }
    return since ? std::max<int64_t>(0, nowUs - since) : 0;
}

TFFError TFFSender::TakeError()
{
    std::lock_guard<std::mutex> lock(FLock);
    return std::exchange(FError, {});
}

void TFFSender::Resume()
{
    std::lock_guard<std::mutex> lock(FLock);
    ClearLocked();
    FFailed = false;
    FError = {};
}

void TFFSender::Drain(int64_t deadlineUs, TFFInterrupt& interrupt)
{
    {
        std::unique_lock<std::mutex> lock(FLock);
        while ((!FItems.empty() || FBusy) && FFNowUs() < deadlineUs)
            FIdle.wait_for(lock, std::chrono::milliseconds(20));
        FStop = true;
        // Past the deadline: queued packets go, jobs are cut short by the deadline.
        ClearLocked();
    }
    FWake.notify_all();
    // A job may set a deadline of its own in the meantime: the stop's is put back until
    // the thread is done.
    std::unique_lock<std::mutex> lock(FLock);
    while (FBusy || !FItems.empty()) {
        interrupt.DeadlineUs = deadlineUs;
        FIdle.wait_for(lock, std::chrono::milliseconds(20));
    }
    lock.unlock();
    if (FThread.joinable())
        FThread.join();
}

void TFFSender::Loop()
{
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
        FWake.wait(lock, [this] { return FStop || !FItems.empty(); });
        if (FItems.empty())
            return;
        TItem item = std::move(FItems.front());
        FItems.pop_front();
        FBusy = true;
        if (item.Job) {
            // After the stop a job still runs (its output state must stay whole): its
            // connect or trailer ends at the interrupt's deadline.
            lock.unlock();
            item.Job();
            lock.lock();
        } else if (FStop) {
            av_packet_free(&item.Packet);
        } else {
            FWritingSinceUs = item.QueuedUs;
            lock.unlock();
            const TFFError e = FOutput.Write(item.Stream, item.Packet);
            av_packet_free(&item.Packet);
            lock.lock();
            FWritingSinceUs = 0;
            if (e && !FFailed) {
                // Nothing more goes to this session; the worker decides what comes next.
                FFailed = true;
                FError = e;
                ClearLocked();
            }
        }
        FBusy = false;
        FIdle.notify_all();
    }
}

} // namespace orvel
