// Millisecond tick counters and sleeping, behind one interface so tests can start the
// 32-bit tick just below 2^32 and check every elapsed-time computation across the wrap.
//
// Installed once at start (TSystemClock by default); called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace orvel {

class IClock {
public:
    virtual ~IClock() = default;
    // 32-bit millisecond tick; wraps after ~49.7 days. Use TickDiff for elapsed times.
    virtual uint32_t GetTickCount() = 0;
    // 64-bit millisecond tick; never wraps.
    virtual uint64_t GetTickCount64() = 0;
    virtual void Sleep(uint32_t ms) = 0;
};

// Elapsed milliseconds from `earlier` to `now` on the 32-bit tick, modulo 2^32.
constexpr uint32_t TickDiff(uint32_t now, uint32_t earlier) { return now - earlier; }

IClock& Clock();
void SetClock(IClock* clock); // nullptr restores the system clock

class TSystemClock final : public IClock {
public:
    uint32_t GetTickCount() override;
    uint64_t GetTickCount64() override;
    void Sleep(uint32_t ms) override;
};

// Real time shifted to a chosen start, or, in manual mode, time that moves only when
// a test advances it (Sleep then advances the clock instead of waiting, so long waits
// cost nothing). Thread-safe.
class TTestClock final : public IClock {
public:
    explicit TTestClock(uint64_t start = 0xFFFFFFFFull - 5000, bool manual = false);
    uint32_t GetTickCount() override;
    uint64_t GetTickCount64() override;
    void Sleep(uint32_t ms) override;
    void Advance(uint64_t ms);
    bool Manual() const { return FManual; }

private:
    uint64_t RealMs() const;
    const bool FManual;
    const uint64_t FStart;
    const uint64_t FRealBase;
    std::atomic<uint64_t> FOffset{0};
};

class TScopedClock {
public:
    explicit TScopedClock(IClock& c);
    ~TScopedClock();
    TScopedClock(const TScopedClock&) = delete;
    TScopedClock& operator=(const TScopedClock&) = delete;

private:
    IClock* FPrevious;
};

} // namespace orvel
