// A push's time line: capture times (steady microseconds) map to output time, less the
// pauses. Times are passed in, so it runs on any clock. Any thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace orvel {

class TFFTimeLine {
public:
    // The stream begins (a pause asked for before counts from here).
    void Start(int64_t nowUs);
    void Pause(int64_t nowUs);
    void Resume(int64_t nowUs);
    // The output time of a capture; false when it is not part of the stream (captured
    // before the start or while paused, or read late from then).
    bool Map(int64_t captureUs, int64_t& mappedUs) const;

private:
    mutable std::mutex FLock;
    bool FPaused = false;
    bool FStarted = false;
    int64_t FStartUs = 0;
    int64_t FPauseBeganUs = 0;
    int64_t FPausedTotalUs = 0;
    int64_t FResumedUs = 0;
};

} // namespace orvel
