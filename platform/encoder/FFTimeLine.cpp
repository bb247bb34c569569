/*
 * Keeps the start time, the total of finished pauses and the last resume time under one lock, so
 * that Map turns a capture time into stream time by subtraction alone.
 */
#include "platform/encoder/FFTimeLine.h"

#include <algorithm>

namespace orvel {

void TFFTimeLine::Start(int64_t nowUs)
{
    std::lock_guard<std::mutex> g(FLock);
    FStarted = true;
    FStartUs = nowUs;
    FResumedUs = nowUs;
    if (FPaused)
        FPauseBeganUs = nowUs;
}

void TFFTimeLine::Pause(int64_t nowUs)
{
    std::lock_guard<std::mutex> g(FLock);
    if (!FPaused) {
        FPaused = true;
        FPauseBeganUs = nowUs;
    }
}

void TFFTimeLine::Resume(int64_t nowUs)
{
    std::lock_guard<std::mutex> g(FLock);
    if (FPaused) {
        // A pause that began before the stream did counts from the stream's start.
        if (FStarted)
            FPausedTotalUs += nowUs - std::max(FPauseBeganUs, FStartUs);
        FResumedUs = nowUs;
        FPaused = false;
    }
}

bool TFFTimeLine::Map(int64_t captureUs, int64_t& mappedUs) const
{
    std::lock_guard<std::mutex> g(FLock);
    if (FPaused && captureUs >= FPauseBeganUs)
        return false;
    if (captureUs < FResumedUs)
        return false;
    // With a start at 1000 and a pause from 3000 to 5000, a capture at 6000 gives 6000 - 1000 -
    // 2000 = 3000.
    mappedUs = captureUs - FStartUs - FPausedTotalUs;
    return mappedUs >= 0;
}

} // namespace orvel
