// The real OrvelTeacher program, started twice on a private X server: the second start
// brings the first one's window forward and exits 0.
#include "platform/base/Paths.h"
#include "platform/x11/X11Windows.h"
#include "tests/startup/XTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvel;
using namespace orvel::test;

namespace {

const std::string Title = "Kestrin教师端";
constexpr int Slow = 30000; // only catches a hang

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override { FEnv = FUser.Variables(); }

    void UseDisplay(const TXvfb& x)
    {
        ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
        FEnv["DISPLAY"] = x.Display();
        // The window lookups of this process go to the private server too.
        ::setenv("DISPLAY", x.Display().c_str(), 1);
    }

    std::unique_ptr<TProcess> Start(const std::vector<std::string>& args = {})
    {
        return std::make_unique<TProcess>(ExecutableDir() + "OrvelTeacher", args, FEnv);
    }

    x11::TWindowId WaitForMainWindow(TXQuery& q)
    {
        x11::TWindowId w = 0;
        WaitUntil(
            [&] {
                auto found = x11::FindTopLevelWindows(Title);
                if (found.size() == 1 && q.Viewable(found[0]))
                    w = found[0];
                return w != 0;
            },
            Slow);
        return w;
    }

    // Any shown main window, beside windows of the same title that are gone from view.
    x11::TWindowId WaitForShownMainWindow(TXQuery& q)
    {
        x11::TWindowId w = 0;
        WaitUntil(
            [&] {
                for (x11::TWindowId c : x11::FindTopLevelWindows(Title))
                    if (q.Viewable(c))
                        w = c;
                return w != 0;
            },
            Slow);
        return w;
    }

    TUserEnvironment FUser{"orvel-startup"};
    std::map<std::string, std::string> FEnv;
};

TEST_F(StartupTest, WithoutWindowManagerSecondStartRaisesAndRestoresTheRunningWindow)
{
    TXvfb x;
    UseDisplay(x);
    TXQuery q(x.Display());
    auto first = Start();
    const x11::TWindowId w = WaitForMainWindow(q);
    ASSERT_NE(w, 0u) << "the first start shows its window";

    // Visible but behind another window: shown and brought to the front.
    const xcb_window_t cover = q.CreateCover(400, 300);
    ASSERT_GT(q.StackIndex(cover), q.StackIndex(w));
    auto second = Start({"--ignored", "arguments"});
    EXPECT_EQ(second->Wait(Slow), 0);
    EXPECT_GT(q.StackIndex(w), q.StackIndex(cover));
    EXPECT_EQ(q.Focus(), w);
    EXPECT_EQ(x11::FindTopLevelWindows(Title).size(), 1u) << "the second start shows nothing";
    EXPECT_FALSE(first->Wait(0).has_value()) << "the first copy keeps running";

    // Minimised (marked and unmapped as a window manager would): restored.
    q.SetProperty(w, "WM_STATE", q.Atom("WM_STATE"), {3, 0});
    q.SetProperty(w, "_NET_WM_STATE", XCB_ATOM_ATOM, {q.Atom("_NET_WM_STATE_HIDDEN")});
    q.Unmap(w);
    ASSERT_TRUE(x11::IsMinimized(w));
    auto third = Start();
    EXPECT_EQ(third->Wait(Slow), 0);
    EXPECT_TRUE(WaitUntil([&] { return q.Viewable(w); }, Slow));
    EXPECT_FALSE(x11::IsMinimized(w));
    EXPECT_EQ(q.Focus(), w);
    EXPECT_GT(q.StackIndex(w), q.StackIndex(cover));

    // Closing the window ends the first copy normally.
    ASSERT_TRUE(x11::CloseWindow(w));
    EXPECT_EQ(first->Wait(Slow), 0);
}

TEST_F(StartupTest, WithWindowManagerMinimisedWindowIsRestoredAndActivated)
{
    TXvfb x;
    UseDisplay(x);
    TMiniWm wm(x.Display());
    ASSERT_TRUE(wm.Ok());
    TXQuery q(x.Display());
    auto first = Start();
    const x11::TWindowId w = WaitForMainWindow(q);
    ASSERT_NE(w, 0u);

    // The user minimises it (what the window's minimise button asks of the manager).
    q.SendToRoot(w, "WM_CHANGE_STATE", {3});
    ASSERT_TRUE(WaitUntil([&] { return x11::IsMinimized(w) && !q.Viewable(w); }, Slow));

    auto second = Start({"error"});
    EXPECT_EQ(second->Wait(Slow), 0);
    EXPECT_TRUE(WaitUntil([&] { return q.Viewable(w) && !x11::IsMinimized(w) && q.ActiveWindow() == w; }, Slow));
    EXPECT_GE(wm.Activations(), 1);

    // Behind another window: raised by the activation.
    const xcb_window_t cover = q.CreateCover(400, 300);
    auto third = Start();
    EXPECT_EQ(third->Wait(Slow), 0);
    EXPECT_TRUE(WaitUntil([&] { return q.StackIndex(w) > q.StackIndex(cover); }, Slow));

    ASSERT_TRUE(x11::CloseWindow(w));
    EXPECT_EQ(first->Wait(Slow), 0);
}

TEST_F(StartupTest, KilledCopyLeavesNothingThatBlocksTheNextStart)
{
    TXvfb x;
    UseDisplay(x);
    TXQuery q(x.Display());
    auto first = Start();
    ASSERT_NE(WaitForMainWindow(q), 0u);
    first->Kill(SIGKILL);
    ASSERT_EQ(first->Wait(Slow), 128 + SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return x11::FindTopLevelWindows(Title).empty(); }, Slow));

    auto next = Start();
    const x11::TWindowId w = WaitForMainWindow(q);
    ASSERT_NE(w, 0u) << "the next start runs normally";
    EXPECT_FALSE(next->Wait(0).has_value());
    ASSERT_TRUE(x11::CloseWindow(w));
    EXPECT_EQ(next->Wait(Slow), 0);
}

// The lock file as the test's stand-in for another copy holds it.
class TLockHolderStandIn {
public:
    explicit TLockHolderStandIn(const std::string& path)
    {
        FFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        FHeld = FFd >= 0 && ::flock(FFd, LOCK_EX | LOCK_NB) == 0;
    }
    ~TLockHolderStandIn() { Release(); }
    bool Held() const { return FHeld; }
    // What a copy writes there about itself ("<pid> <state>").
    void Say(const std::string& line)
    {
        ASSERT_EQ(::ftruncate(FFd, 0), 0);
        ASSERT_EQ(::pwrite(FFd, line.data(), line.size(), 0), ssize_t(line.size()));
    }
    void Release()
    {
        if (FFd >= 0)
            ::close(FFd);
        FFd = -1;
    }

private:
    int FFd = -1;
    bool FHeld = false;
};

TEST_F(StartupTest, ARestartWaitsForACopyThatIsEndingHoweverLongItTakes)
{
    TXvfb x;
    UseDisplay(x);
    TXQuery q(x.Display());

    // A copy in the middle of a slow ending: it said so, and its window is still mapped
    // (it goes with the rest of the window system's objects, late in the teardown).
    TLockHolderStandIn holder(FEnv["XDG_RUNTIME_DIR"] + "/OrvelTeacher_SingleInstance.lock");
    ASSERT_TRUE(holder.Held());
    holder.Say(std::to_string(::getpid()) + " ending\n");
    const xcb_window_t going = q.CreateCover(300, 200);
    q.SetTitle(going, Title);

    // The updater restarts the client meanwhile: it must neither bring the going window
    // forward and end, nor give up while the ending takes longer than a few seconds.
    auto restarted = Start({"error"});
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    EXPECT_FALSE(restarted->Wait(0).has_value()) << "the restart ended while the old copy was still ending";
    q.Unmap(going);
    holder.Release();

    const x11::TWindowId w = WaitForShownMainWindow(q);
    ASSERT_NE(w, 0u) << "the restart shows its window once the old copy is gone";
    ASSERT_TRUE(x11::CloseWindow(w));
    EXPECT_EQ(restarted->Wait(Slow), 0);
}

TEST_F(StartupTest, AStartDuringTheRealCopysTeardownRunsInsteadOfBeingLost)
{
    TXvfb x;
    UseDisplay(x);
    TXQuery q(x.Display());
    auto first = Start();
    const x11::TWindowId w = WaitForMainWindow(q);
    ASSERT_NE(w, 0u);

    // Closed, and started again as soon as the first copy has begun its teardown (said
    // in its lock file): the second start meets the lock, maybe the window, on their way
    // out, and must outlive both. (Started before the close is handled, it would
    // rightly bring the running window forward.)
    ASSERT_TRUE(x11::CloseWindow(w));
    const std::string lockPath = FEnv["XDG_RUNTIME_DIR"] + "/OrvelTeacher_SingleInstance.lock";
    WaitUntil(
        [&] {
            std::ifstream in(lockPath);
            std::string pid, state;
            in >> pid >> state;
            return state == "ending" || first->Wait(0).has_value();
        },
        Slow);
    auto second = Start({"error"});
    EXPECT_EQ(first->Wait(Slow), 0);
    // (The server may give the new window the old one's id: its client slot is free again.)
    const x11::TWindowId next = WaitForShownMainWindow(q);
    ASSERT_NE(next, 0u) << "the second start shows its own window (exit: "
                        << (second->Wait(0) ? std::to_string(*second->Wait(0)) : std::string("running")) << ")";
    ASSERT_TRUE(x11::CloseWindow(next));
    EXPECT_EQ(second->Wait(Slow), 0);
}

TEST_F(StartupTest, AStartThatGivesUpSaysSoWhenRestartedAndFailsWithoutALock)
{
    TXvfb x;
    UseDisplay(x);
    TXQuery q(x.Display());

    // A copy that holds the lock and never shows a window nor says what it does: both
    // starts wait for it, then give up. The plain start ends quietly; the one with an
    // argument (the updater's restart) tells the user instead of vanishing.
    TLockHolderStandIn holder(FEnv["XDG_RUNTIME_DIR"] + "/OrvelTeacher_SingleInstance.lock");
    ASSERT_TRUE(holder.Held());
    auto plain = Start();
    auto restarted = Start({"error"});
    EXPECT_EQ(plain->Wait(45000), 0);
    x11::TWindowId box = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto found = x11::FindTopLevelWindows("提示");
            box = found.empty() ? 0 : found[0];
            return box != 0 && q.Viewable(box);
        },
        45000))
        << "the restart says why nothing opens";
    EXPECT_TRUE(x11::FindTopLevelWindows(Title).empty());
    ASSERT_TRUE(x11::CloseWindow(box));
    EXPECT_EQ(restarted->Wait(Slow), 0);
    holder.Release();

    // A runtime folder that cannot hold the lock: exit 1, silent.
    FEnv["XDG_RUNTIME_DIR"] = (FUser.Root() / "missing" / "run").string();
    auto failing = Start();
    EXPECT_EQ(failing->Wait(Slow), 1);
    EXPECT_TRUE(x11::FindTopLevelWindows(Title).empty());
}

} // namespace
