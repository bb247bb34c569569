// The network side of a push that is also recorded: the encoded packets wait in a queue
// of their own and one thread writes them to the output, so a link slower than the
// stream holds up neither the encoders nor the recording. The task reads the queue's
// age to leave pictures out of the network (never out of the file).
//
// Made and driven by the task's worker; the sending thread is the output's only writer
// while it runs. After a failed write the sender lets every packet go until Resume (the
// worker meanwhile drops the session and connects again). Push, the ages, TakeError,
// Resume and Drain are for the worker; the sending thread is internal.
#pragma once

#include "platform/encoder/FFTaskParts.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

struct AVPacket;

namespace orvel {

class TFFOutput;

class TFFSender {
public:
    explicit TFFSender(TFFOutput& output);
    ~TFFSender();
    TFFSender(const TFFSender&) = delete;
    TFFSender& operator=(const TFFSender&) = delete;

    void Start();
    // Queues a copy of the packet (the caller keeps its own).
    void Push(int stream, const AVPacket* pkt);
    // How long the oldest packet not yet written has waited (0: none waits).
    int64_t OldestWaitUs(int64_t nowUs) const;
    // The first failed write since the start or the last Resume (empty: none).
    TFFError TakeError();
    // Sends again (a new session): what was queued before is gone.
    void Resume();
    // Runs a job on the sending thread after what is queued, also after a failed write:
    // the output's sessions are dropped and made there, so a connect that takes seconds
    // holds up neither the encoders nor the recording.
    void Post(std::function<void()> job);
    // Waits until what is queued has been written and the jobs ran, or the deadline
    // (steady clock, us) has passed: then what is left is let go and the interrupt's
    // deadline ends a blocked write or connect. Then ends the sending thread.
    void Drain(int64_t deadlineUs, TFFInterrupt& interrupt);

private:
    struct TItem {
        int Stream = 0;
        AVPacket* Packet = nullptr;
        int64_t QueuedUs = 0;
        std::function<void()> Job; // instead of a packet
    };
    void Loop();
    void ClearLocked();

    TFFOutput& FOutput;
    mutable std::mutex FLock;
    std::condition_variable FWake;
    std::condition_variable FIdle;
    std::deque<TItem> FItems;
    int64_t FWritingSinceUs = 0; // the packet being written was queued then (0: none)
    bool FBusy = false;          // a packet or a job in hand
    bool FFailed = false;
    TFFError FError;
    bool FStop = false;
    std::thread FThread;
};

} // namespace orvel
