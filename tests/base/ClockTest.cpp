/*
 * Checks the replaceable clock (32-bit wrap, manual sleep, scoped installation) and the two reset
 * modes of TSyncEvent.
 */
#include "platform/base/Clock.h"
#include "platform/base/SyncEvent.h"

#include <gtest/gtest.h>

#include <thread>

using namespace orvel;

TEST(Clock, TestClockCrossesTheWrapAndDifferencesStayRight)
{
    // Starts 10 ms before the 32-bit limit. Adding 30 leaves 19 in the low 32 bits, and 19 -
    // 0xFFFFFFF5 modulo 2^32 is 30 again.
    TTestClock clock(0xFFFFFFFFull - 10, /*manual=*/true);
    uint32_t before = clock.GetTickCount();
    EXPECT_EQ(before, 0xFFFFFFF5u);
    clock.Advance(30);
    uint32_t after = clock.GetTickCount();
    EXPECT_LT(after, before); // the 32-bit tick wrapped
    EXPECT_EQ(TickDiff(after, before), 30u);
    EXPECT_EQ(clock.GetTickCount64(), 0xFFFFFFFFull - 10 + 30);
}

TEST(Clock, ManualSleepAdvancesInsteadOfWaiting)
{
    TTestClock clock(1000, true);
    clock.Sleep(5000);
    EXPECT_EQ(clock.GetTickCount64(), 6000u);
}

TEST(Clock, ScopedClockIsWhatCallersSee)
{
    TTestClock clock(42, true);
    {
        TScopedClock use(clock);
        EXPECT_EQ(Clock().GetTickCount64(), 42u);
    }
    // The scope has ended, so Clock() must no longer return the local object, which is about to be
    // destroyed.
    EXPECT_NE(&Clock(), static_cast<IClock*>(&clock));
}

TEST(SyncEvent, AutoResetReleasesOneWaitManualStaysSet)
{
    TSyncEvent autoEv(false), manualEv(true);
    autoEv.Set();
    manualEv.Set();
    EXPECT_TRUE(autoEv.WaitFor(0));
    EXPECT_FALSE(autoEv.WaitFor(0));
    EXPECT_TRUE(manualEv.WaitFor(0));
    EXPECT_TRUE(manualEv.WaitFor(0));
    manualEv.Reset();
    EXPECT_FALSE(manualEv.WaitFor(1));

    std::thread t([&] { autoEv.Set(); });
    // The wait succeeds whether the thread sets the event before or after it begins; 5000 is only
    // the upper limit.
    EXPECT_TRUE(autoEv.WaitFor(5000));
    t.join();
}
