// When an established push loses its server: the waits before each new attempt (the
// first after 2 s, each later one 1.5 times longer, at most 30 s) within a budget of
// time since the loss. Times are passed in, so it runs on any clock.
#pragma once

#include <cstdint>

namespace orvel {

class TFFReconnectSchedule {
public:
    // budgetSeconds 0: no reconnecting at all.
    explicit TFFReconnectSchedule(int budgetSeconds, int firstMs = 2000, int maxMs = 30000);

    bool Enabled() const { return FBudgetUs > 0; }
    bool Waiting() const { return FLostUs >= 0; }
    // The connection was lost at nowUs: the first attempt's time is scheduled. False
    // when reconnecting is off.
    bool Lost(int64_t nowUs);
    // The scheduled attempt failed at nowUs: the next one is scheduled; false when the
    // budget does not reach it (the push ends).
    bool Failed(int64_t nowUs);
    // Connected again: the next loss starts from the first wait.
    void Connected();
    // The attempt now due ("Retry now" moves it to nowUs).
    void RetryNow(int64_t nowUs);

    int Attempt() const { return FAttempt; }     // 1 for the first
    int64_t DueUs() const { return FDueUs; }
    // Whole seconds to the attempt, rounded up (for the status line).
    int SecondsLeft(int64_t nowUs) const;

private:
    bool Schedule(int64_t nowUs);

    const int64_t FBudgetUs;
    const int64_t FFirstUs;
    const int64_t FMaxUs;
    int64_t FLostUs = -1;
    int64_t FDueUs = 0;
    int64_t FWaitUs = 0;
    int FAttempt = 0;
};

} // namespace orvel
