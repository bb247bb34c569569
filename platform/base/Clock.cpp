/*
 * Serves ticks and sleeps through one process-wide atomic pointer that starts at the system clock.
 * Replacing it takes effect at the next Clock() call in whichever thread makes it. The pointer
 * owns nothing, so an installed clock must outlive its use.
 */
#include "platform/base/Clock.h"

#include <chrono>
#include <thread>

namespace orvel {

namespace {
TSystemClock GSystemClock;
std::atomic<IClock*> GClock{&GSystemClock};

uint64_t SteadyMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
} // namespace

IClock& Clock() { return *GClock.load(std::memory_order_acquire); }

void SetClock(IClock* clock) { GClock.store(clock ? clock : &GSystemClock, std::memory_order_release); }

uint32_t TSystemClock::GetTickCount() { return static_cast<uint32_t>(SteadyMs()); }
uint64_t TSystemClock::GetTickCount64() { return SteadyMs(); }
void TSystemClock::Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TTestClock::TTestClock(uint64_t start, bool manual) : FManual(manual), FStart(start), FRealBase(SteadyMs()) {}

uint64_t TTestClock::RealMs() const { return FManual ? 0 : SteadyMs() - FRealBase; }

// In manual mode RealMs gives 0, so only FOffset, raised by Sleep and Advance, moves the time.
uint64_t TTestClock::GetTickCount64() { return FStart + RealMs() + FOffset.load(std::memory_order_acquire); }
// Keeps the low 32 bits: with the default start, 5000 ms gives 0xFFFFFFFF and one more millisecond
// gives 0.
uint32_t TTestClock::GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

void TTestClock::Sleep(uint32_t ms)
{
    if (FManual) {
        FOffset.fetch_add(ms, std::memory_order_acq_rel);
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

void TTestClock::Advance(uint64_t ms) { FOffset.fetch_add(ms, std::memory_order_acq_rel); }

TScopedClock::TScopedClock(IClock& c) : FPrevious(GClock.exchange(&c, std::memory_order_acq_rel)) {}
TScopedClock::~TScopedClock() { GClock.store(FPrevious, std::memory_order_release); }

} // namespace orvel
