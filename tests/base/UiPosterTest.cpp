// The UI poster: calls run on the UI thread only while the poster lives, a revoke waits
// for a running call, a payload reaches exactly one of call and dropped; and the
// UI-thread-only check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/base/Dispatcher.h"
#include "platform/base/SyncEvent.h"
#include "platform/base/UiPoster.h"

using namespace orvel;

namespace {

class UiPosterTest : public ::testing::Test {
protected:
    TManualDispatcher Ui;
    TScopedUiDispatcher UseUi{Ui};
};

// A payload that counts its owners, so a leak or a double free shows as a wrong count.
struct TPayload {
    explicit TPayload(std::atomic<int>& live) : Live(live) { ++Live; }
    ~TPayload() { --Live; }
    std::atomic<int>& Live;
};

} // namespace

TEST_F(UiPosterTest, FromTheUiThreadTheCallRunsInsideThePost)
{
    TUiPoster poster;
    int ran = 0;
    poster.Post([&] { ++ran; });
    EXPECT_EQ(1, ran);
    EXPECT_EQ(0u, Ui.PendingCount());
}

TEST_F(UiPosterTest, QueuedCallsRunOnlyWhileThePosterLives)
{
    // Whether the poster is revoked, destroyed or alive when the UI loop gets to the calls.
    enum TEnd { Alive, Revoked, Destroyed };
    for (TEnd end : {Alive, Revoked, Destroyed}) {
        auto poster = std::make_unique<TUiPoster>();
        std::atomic<int> live{0};
        std::vector<int> ran;
        std::thread::id ranOn;
        std::thread worker([&] {
            for (int i = 0; i < 3; ++i) {
                TPayload* p = new TPayload(live);
                poster->Post(
                    [&, i, p] {
                        ran.push_back(i);
                        ranOn = std::this_thread::get_id();
                        delete p;
                    },
                    [p] { delete p; });
            }
        });
        worker.join();
        EXPECT_EQ(3, live.load());
        if (end == Revoked)
            poster->Revoke();
        if (end == Destroyed)
            poster.reset();
        Ui.Pump();
        EXPECT_EQ(0, live.load()) << end; // every payload freed once, by call or dropped
        if (end == Alive) {
            EXPECT_EQ((std::vector<int>{0, 1, 2}), ran);
            EXPECT_EQ(std::this_thread::get_id(), ranOn);
        } else {
            EXPECT_TRUE(ran.empty()) << end;
        }
    }
}

TEST_F(UiPosterTest, RevokeOnAnotherThreadWaitsForTheRunningCall)
{
    TUiPoster poster;
    TSyncEvent entered(true), release(true);
    std::atomic<bool> callDone{false}, revoked{false};
    std::thread worker([&] {
        poster.Post([&] {
            entered.Set();
            release.WaitFor(10000);
            callDone = true;
        });
    });
    worker.join();
    std::thread revoker([&] {
        entered.WaitFor(10000);
        poster.Revoke();
        revoked = true;
        EXPECT_TRUE(callDone.load()); // Revoke returned only after the call finished
    });
    std::thread releaser([&] {
        entered.WaitFor(10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(revoked.load());
        release.Set();
    });
    Ui.Pump();
    revoker.join();
    releaser.join();
    EXPECT_TRUE(poster.Revoked());
}

TEST_F(UiPosterTest, ACallThatDestroysItsOwnerSeesItThroughCallerAlive)
{
    // Posted from a worker (queued) and from the UI thread itself (run inside the post).
    for (bool fromUi : {false, true}) {
        auto poster = std::make_unique<TUiPoster>();
        bool aliveBefore = false, aliveAfter = true;
        auto post = [&] {
            poster->Post([&] {
                aliveBefore = TUiPoster::CallerAlive();
                poster.reset(); // the owner goes, from inside its own call
                aliveAfter = TUiPoster::CallerAlive();
            });
        };
        if (fromUi)
            post();
        else
            std::thread(post).join();
        Ui.Pump();
        EXPECT_TRUE(aliveBefore) << fromUi;
        EXPECT_FALSE(aliveAfter) << fromUi;
        EXPECT_FALSE(poster);
        EXPECT_TRUE(TUiPoster::CallerAlive()); // outside any posted call
    }
}

TEST_F(UiPosterTest, NoDispatcherThrowsAndTheDroppedPartRuns)
{
    TUiPoster poster;
    SetUiDispatcher(nullptr);
    int calls = 0, dropped = 0;
    EXPECT_THROW(poster.Post([&] { ++calls; }, [&] { ++dropped; }), std::logic_error);
    SetUiDispatcher(&Ui);
    EXPECT_EQ(0, calls);
    EXPECT_EQ(1, dropped);
}

namespace {
std::atomic<int> GFailures{0};
void CountFailure(const char*) { ++GFailures; }
} // namespace

TEST_F(UiPosterTest, UiThreadCheckFiresOffTheUiThreadOnly)
{
    ASSERT_TRUE(UiThreadChecksEnabled()); // on in every test executable
    TUiThreadCheckFailure previous = SetUiThreadCheckFailure(&CountFailure);
    GFailures = 0;
    CheckUiThread("on the UI thread");
    EXPECT_EQ(0, GFailures.load());
    std::thread([] { CheckUiThread("on a worker"); }).join();
    EXPECT_EQ(1, GFailures.load());
    EnableUiThreadChecks(false);
    std::thread([] { CheckUiThread("checks off"); }).join();
    EnableUiThreadChecks(true);
    EXPECT_EQ(1, GFailures.load());
    SetUiThreadCheckFailure(previous);
}
