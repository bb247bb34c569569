// The delayed stop on its own: a deadline on the test clock, moved, cancelled, and the
// stop it runs exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/camera/DelayedStop.h"
#include "platform/base/Clock.h"
#include "platform/base/DebugOut.h"

using namespace orvel;

namespace {

class DelayedStopTest : public ::testing::Test {
protected:
    int Stops()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FStops;
    }
    bool WaitStops(int n)
    {
        std::unique_lock<std::mutex> l(FLock);
        return FWake.wait_for(l, std::chrono::seconds(20), [&] { return FStops >= n; });
    }
    // Long enough for the thread to look at the clock again (it does at least every 500 ms).
    static void LetItLook() { std::this_thread::sleep_for(std::chrono::milliseconds(700)); }

    TTestClock Clock{1000, true};
    TScopedClock UseClock{Clock};
    TDebugCapture Log;
    std::mutex FLock;
    std::condition_variable FWake;
    int FStops = 0;
    TDelayedStop Delayed{[this] {
        std::lock_guard<std::mutex> g(FLock);
        ++FStops;
        FWake.notify_all();
    }};
};

} // namespace

TEST_F(DelayedStopTest, RunsOnceWhenItsDeadlinePasses)
{
    EXPECT_FALSE(Delayed.Pending());
    Delayed.Arm(1000);
    EXPECT_TRUE(Delayed.Pending());
    Clock.Advance(999);
    LetItLook();
    EXPECT_EQ(0, Stops());
    Clock.Advance(1);
    ASSERT_TRUE(WaitStops(1));
    EXPECT_FALSE(Delayed.Pending());
    EXPECT_EQ(1u, Log.Count("延时关闭时间到，自动执行 Stop"));
    Clock.Advance(10000);
    LetItLook();
    EXPECT_EQ(1, Stops());
}

TEST_F(DelayedStopTest, ALaterCallMovesTheDeadlineAndCancelDisarmsIt)
{
    Delayed.Arm(1000);
    Delayed.Arm(3000); // moved later
    Clock.Advance(1500);
    LetItLook();
    EXPECT_EQ(0, Stops());
    EXPECT_TRUE(Delayed.Pending());
    Delayed.Cancel();
    EXPECT_FALSE(Delayed.Pending());
    EXPECT_EQ(1u, Log.Count("已取消挂起的延时关闭"));
    Delayed.Cancel(); // nothing pending: silent
    EXPECT_EQ(1u, Log.Count("已取消挂起的延时关闭"));
    Clock.Advance(5000);
    LetItLook();
    EXPECT_EQ(0, Stops());
    Delayed.Arm(10); // armed again after a cancel
    Clock.Advance(10);
    EXPECT_TRUE(WaitStops(1));
}

TEST_F(DelayedStopTest, QuitEndsTheThreadWithADeadlineStillPending)
{
    Delayed.Arm(1000);
    Delayed.Quit();
    Clock.Advance(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, Stops());
    Delayed.Quit(); // a second quit (the destructor's) is harmless
}
