/*
 * Checks the manual dispatcher, whose queue moves only when the test thread pumps it. Calls made
 * on the thread that built the dispatcher run at once, while calls from a worker wait until Pump,
 * PumpUntil or ProcessPending runs them on the test thread. The last test checks how scoped
 * installs of the global dispatcher nest.
 */
#include "platform/base/Dispatcher.h"
#include "platform/base/SyncEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using orvel::TManualDispatcher;

TEST(Dispatcher, QueueFromUiThreadRunsAtOnceInsideCaller)
{
    TManualDispatcher ui;
    int ran = 0;
    ui.Queue([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    ui.Synchronize([&] { ++ran; });
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(ui.PendingCount(), 0u);
}

TEST(Dispatcher, QueueFromWorkerRunsOnUiThreadInOrder)
{
    TManualDispatcher ui;
    std::vector<int> order;
    std::thread::id ranOn;
    std::thread w([&] {
        for (int i = 0; i < 3; ++i)
            ui.Queue([&, i] {
                order.push_back(i);
                ranOn = std::this_thread::get_id();
            });
    });
    // Queue does not wait for its call, so the worker can end while nothing pumps; with
    // Synchronize this join would deadlock.
    w.join();
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(ui.Pump(), 3);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Dispatcher, SynchronizeWaitsAndCarriesExceptionsBack)
{
    TManualDispatcher ui;
    std::atomic<bool> returned{false};
    std::string caught;
    std::thread w([&] {
        ui.Synchronize([] {});
        try {
            ui.Synchronize([] { throw std::runtime_error("HTTP/1.1 401 Unauthorized"); });
        } catch (const std::exception& e) {
            caught = e.what();
        }
        returned = true;
    });
    // The worker blocks inside Synchronize until this thread pumps, so the join has to come after
    // this loop.
    ASSERT_TRUE(ui.PumpUntil([&] { return returned.load(); }, 5000));
    w.join();
    EXPECT_EQ(caught, "HTTP/1.1 401 Unauthorized");
}

TEST(Dispatcher, ProcessPendingRunsCallsThatArriveWhileWaiting)
{
    TManualDispatcher ui;
    orvel::TSyncEvent go(true);
    std::atomic<int> ran{0};
    std::thread w([&] {
        go.WaitFor(-1);
        ui.Queue([&] { ++ran; });
    });
    go.Set();
    // One wait may end before the worker has queued its call, hence up to 100 short ones.
    for (int i = 0; i < 100 && ran == 0; ++i)
        ui.ProcessPending(10);
    w.join();
    EXPECT_EQ(ran, 1);
}

TEST(Dispatcher, ScopedInstallRestoresPrevious)
{
    TManualDispatcher a, b;
    orvel::TScopedUiDispatcher sa(a);
    {
        orvel::TScopedUiDispatcher sb(b);
        EXPECT_EQ(&orvel::UiDispatcher(), &b);
    }
    EXPECT_EQ(&orvel::UiDispatcher(), &a);
}
