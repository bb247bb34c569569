/*
 * Works out when a lost push tries again: Lost and Failed both go through Schedule, and FLostUs,
 * -1 outside an outage, doubles as the waiting flag.
 */
#include "platform/encoder/FFReconnect.h"

#include <algorithm>

namespace orvel {

TFFReconnectSchedule::TFFReconnectSchedule(int budgetSeconds, int firstMs, int maxMs)
    : FBudgetUs(int64_t(std::max(0, budgetSeconds)) * 1000000), FFirstUs(int64_t(firstMs) * 1000),
      FMaxUs(int64_t(maxMs) * 1000)
{
}

bool TFFReconnectSchedule::Schedule(int64_t nowUs)
{
    FWaitUs = FAttempt == 0 ? FFirstUs : std::min(FMaxUs, FWaitUs * 3 / 2);
    const int64_t due = nowUs + FWaitUs;
    // With a 10 s budget and attempts that fail at once, they fall due 2, 5 and 9.5 s after the
    // loss; the next, at 16.25 s, is refused.
    if (due - FLostUs > FBudgetUs) {
        FLostUs = -1;
        return false;
    }
    ++FAttempt;
    FDueUs = due;
    return true;
}

bool TFFReconnectSchedule::Lost(int64_t nowUs)
{
    if (!Enabled())
        return false;
    FLostUs = nowUs;
    FAttempt = 0;
    return Schedule(nowUs);
}

bool TFFReconnectSchedule::Failed(int64_t nowUs) { return Waiting() && Schedule(nowUs); }

void TFFReconnectSchedule::Connected()
{
    FLostUs = -1;
    FAttempt = 0;
}

void TFFReconnectSchedule::RetryNow(int64_t nowUs)
{
    if (Waiting())
        FDueUs = std::min(FDueUs, nowUs);
}

int TFFReconnectSchedule::SecondsLeft(int64_t nowUs) const
{
    const int64_t left = std::max<int64_t>(0, FDueUs - nowUs);
    // 1.2 s left shows as 2; 0 appears only once the attempt is due.
    return static_cast<int>((left + 999999) / 1000000);
}

} // namespace orvel
