// The component's life on virtual cameras: asynchronous opens, Stop from anywhere, loss
// and reconnection, the delayed stop and destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/base/Clock.h"
#include "platform/base/UiPoster.h"
#include "tests/camera/CameraFixture.h"

using namespace orvel;

namespace {
// Adds a one-camera set-up to the shared fixture. The tests follow the asynchronous work by
// pumping the UI loop until a result, a state or a log line appears, and not by assuming how long
// it takes.
class LifecycleTest : public CameraFixture {
protected:
    // The extra text lands between the name and the format line, inside the same camera section,
    // so it has to end with a newline. With "fault=start\n" the section reads name=C, fault=start,
    // format=YUY2 160x120 30.
    void UseCamera(const std::string& extra = "")
    {
        UseDevices("[camera]\nname=C\n" + extra + "format=YUY2 160x120 30\n");
    }
};
} // namespace

TEST_F(LifecycleTest, StartTwiceGivesOneResult)
{
    UseCamera();
    EXPECT_TRUE(Cam->Start("C", 160, 120, 15));
    // Start returns while the open is still under way, which is why the second call below is
    // refused with false and must not produce a result of its own.
    EXPECT_TRUE(Cam->Opening());
    EXPECT_FALSE(Cam->Start("C", 160, 120, 15));
    EXPECT_TRUE(Log.Contains("已有打开操作进行中，忽略本次打开请求"));
    EXPECT_TRUE(Log.Contains("开始异步打开摄像头: C @ 160x120 15fps"));
    ASSERT_TRUE(WaitOpened());
    // Gives a wrong second result time to arrive before the results are counted.
    PumpFor(100);
    ASSERT_EQ(1u, Opened.size());
    EXPECT_TRUE(Opened[0].Ok) << Opened[0].Error;
    EXPECT_EQ("", Opened[0].Error);
    EXPECT_FALSE(OpenedWhileOpening); // Opening is already false inside OnOpened
    EXPECT_TRUE(Cam->Connected());
    EXPECT_TRUE(MonitorRunning());
    Cam->Stop();
    EXPECT_FALSE(Cam->Connected());
    EXPECT_FALSE(MonitorRunning());
}

TEST_F(LifecycleTest, FailedOpenReportsItsMessage)
{
    UseCamera("fault=start\n");
    // One round keeps the test short and fixes the round count that appears in the expected
    // message.
    Cam->SetOpenRetryRounds(1);
    ASSERT_TRUE(Cam->Start("C", 160, 120, 15));
    ASSERT_TRUE(WaitOpened());
    EXPECT_FALSE(Opened[0].Ok);
    EXPECT_EQ("摄像头 C 经过 1 轮尝试均打开失败，最后错误: 摄像头启动采集失败: C（streaming did not start）", Opened[0].Error);
    // A first open that fails is not a loss, so it must not set off reconnection.
    EXPECT_FALSE(Cam->Reconnecting());
}

TEST_F(LifecycleTest, ACameraHeldByAnotherProgramIsReportedAtOnceAsBusy)
{
    // Two formats and three rounds that a busy camera must not go through, with and
    // without a remembered format (which stays remembered: it was not at fault).
    UseDevices("[camera]\nname=C\nformat=YUY2 160x120 30\nformat=MJPG 160x120 30\n");
    Cam->SetOpenRetryRounds(3);
    Cam->SetOpenRetryDelay(800);
    for (const bool remembered : {false, true}) {
        SCOPED_TRACE(remembered ? "remembered format" : "no remembered format");
        ClearCachedFormat();
        if (remembered) {
            ASSERT_TRUE(Cam->Start("C", 160, 120, 15));
            ASSERT_TRUE(WaitOpened(Opened.size() + 1));
            ASSERT_TRUE(Opened.back().Ok) << Opened.back().Error;
            Cam->Stop();
        }
        auto other = HoldElsewhere("C");
        ASSERT_TRUE(other);
        const int refusedBefore = Sim->Device("C")->BusyCount();
        Log.Clear();
        ASSERT_TRUE(Cam->Start("C", 160, 120, 15));
        ASSERT_TRUE(WaitOpened(Opened.size() + 1));
        const TOpenResult& r = Opened.back();
        EXPECT_FALSE(r.Ok);
        EXPECT_EQ(TCameraErrc::DeviceBusy, r.Reason);
        EXPECT_EQ("摄像头 C 正被其他程序占用，无法打开（请关闭正在使用该摄像头的程序）", r.Error);
        EXPECT_EQ(1, Sim->Device("C")->BusyCount() - refusedBefore) << "one refusal, no further formats or rounds";
        EXPECT_FALSE(Log.Contains("轮候选全部失败"));
        EXPECT_FALSE(Cam->Reconnecting());
        int32_t index = -1;
        std::string subType;
        EXPECT_EQ(remembered, GetCachedFormat("C", index, subType));
        // The typed reason also comes out of the wait for an open.
        TCameraOpenResult awaited;
        EXPECT_FALSE(Cam->AwaitOpen(0, awaited));
        EXPECT_EQ(TCameraErrc::DeviceBusy, awaited.Reason);
        other->Stop();
    }
}

TEST_F(LifecycleTest, StopDuringTheRetryPauseCancelsTheOpen)
{
    UseCamera("fault=start\n");
    Cam->SetOpenRetryRounds(3);
    // Makes the pause long enough for Stop to fall inside it once the log line has been seen.
    Cam->SetOpenRetryDelay(800);
    ASSERT_TRUE(Cam->Start("C", 160, 120, 15));
    // The log line marks the moment when the worker has finished round 1 and begins to wait.
    ASSERT_TRUE(Until([&] { return Log.Contains("第 1 轮候选全部失败，等待 800 ms"); }));
    Cam->Stop();
    ASSERT_TRUE(WaitOpened());
    EXPECT_FALSE(Opened[0].Ok);
    EXPECT_EQ("打开操作已被取消", Opened[0].Error);
    EXPECT_FALSE(Log.Contains("开始第 3 轮"));
    EXPECT_FALSE(Cam->Opening());
}

TEST_F(LifecycleTest, StopFromAnotherThreadDuringAnOpen)
{
    // The camera starts but gives no frames, so with the 20 s time-out the open stays in its wait
    // for a picture until something ends it. Stop then meets it at a known place.
    UseCamera("fault=no-frames\n");
    Cam->SetOpenFrameTimeout(20000);
    ASSERT_TRUE(Cam->Start("C", 160, 120, 15));
    ASSERT_TRUE(Until([&] { return Log.Contains("送入画面处理"); }));
    OnOtherThread([&] { Cam->Stop(); });
    ASSERT_TRUE(WaitOpened());
    // The cancel message, and not a time-out message, shows that Stop ended the wait.
    EXPECT_EQ("打开操作已被取消", Opened[0].Error);
    EXPECT_FALSE(Cam->Connected());
}

TEST_F(LifecycleTest, StartAfterAStopThatRanFirstIsNotCancelled)
{
    UseCamera();
    // A Stop with nothing to stop must not leave a cancel request behind that the next open would
    // obey.
    Cam->Stop(); // never opened: only the resets
    EXPECT_FALSE(Cam->Connected());
    ASSERT_TRUE(Cam->Start("C", 160, 120, 15));
    ASSERT_TRUE(WaitOpened());
    EXPECT_TRUE(Opened[0].Ok) << Opened[0].Error;
    Cam->Stop();
}

TEST_F(LifecycleTest, LossReconnectsWithTheLastParameters)
{
    UseCamera();
    Cam->SetFrameTimeout(200);
    // Zero width and height leave the size open. The reconnect's log line must then show 160x120,
    // the size that was connected, and not 0x0.
    ASSERT_TRUE(Cam->Start("C", 0, 0, 15));
    ASSERT_TRUE(WaitOpened());
    ASSERT_TRUE(Opened[0].Ok) << Opened[0].Error;
    Sim->Device("C")->Unplug();
    ASSERT_TRUE(Until([&] { return States.size() >= 1; }));
    EXPECT_FALSE(States[0]);
    EXPECT_TRUE(Log.Contains("设备丢失: C"));
    EXPECT_TRUE(Log.Contains("采集线程报告设备丢失: the device was unplugged"));
    EXPECT_FALSE(Cam->Connected());
    // The loss clears the current device name, so the reconnect has to work from parameters that
    // are kept apart from it.
    EXPECT_EQ("", Cam->DeviceName());
    EXPECT_TRUE(Cam->Reconnecting());
    Sim->Device("C")->Replug();
    ASSERT_TRUE(Until([&] { return Opened.size() >= 2 && States.size() >= 2; }));
    // On a reconnect the state event comes before OnOpened. DestroyInsideAnEventTest relies on
    // this order when it expects no second OnOpened.
    EXPECT_EQ((std::vector<std::string>{"opened:ok", "state:down", "state:up", "opened:ok"}), Events);
    EXPECT_TRUE(Opened[1].Ok);
    // The device asked for, at the size that really connected.
    EXPECT_TRUE(Log.Contains("开始异步打开摄像头（自动重连）: C @ 160x120 15fps"));
    EXPECT_TRUE(Log.Contains("设备重连成功！"));
    EXPECT_TRUE(Cam->Connected());
    EXPECT_EQ(0, Cam->ReconnectCount());
    Cam->Stop();
}

TEST_F(LifecycleTest, TheCaptureLoopsLossReportNeedsNoFrameTimeout)
{
    // A frame time-out that never comes within the test: only the capture loop can tell.
    UseCamera();
    Cam->SetFrameTimeout(600000);
    ASSERT_TRUE(Cam->Start("C", 160, 120, 15));
    ASSERT_TRUE(WaitOpened());
    ASSERT_TRUE(Opened[0].Ok) << Opened[0].Error;
    Sim->Device("C")->Unplug();
    ASSERT_TRUE(Until([&] { return States.size() >= 1; }));
    EXPECT_FALSE(States[0]);
    // No time-out was logged, so the loss seen above came from the capture loop's own report.
    EXPECT_FALSE(Log.Contains("帧超时: "));
    // Then the monitor's pacing as after a time-out: a pause, a tick, an attempt.
    ASSERT_TRUE(Until([&] { return Log.Contains("已安排异步重连（第 1 次），等待打开结果..."); }));
    const auto lines = Log.Lines();
    // The size stands for "not found". If the loss line were missing, lost would stay at the size
    // and the comparison below would fail, as no index can be larger.
    size_t lost = lines.size(), scheduled = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        // The second condition keeps the first match, so that lines from later attempts do not
        // move the index.
        if (lines[i].find("设备丢失: C") != std::string::npos && lost == lines.size())
            lost = i;
        if (lines[i].find("已安排异步重连（第 1 次）") != std::string::npos && scheduled == lines.size())
            scheduled = i;
    }
    EXPECT_LT(lost, scheduled);
    Sim->Device("C")->Replug();
    ASSERT_TRUE(Until([&] { return States.size() >= 2; }));
    EXPECT_TRUE(States[1]);
    Cam->Stop();
}

TEST_F(LifecycleTest, ReconnectGivesUpAfterMaxAttempts)
{
    UseCamera();
    Cam->SetFrameTimeout(200);
    // The device is never plugged in again, so both permitted attempts fail and the limit is
    // reached.
    Cam->SetMaxReconnectAttempts(2);
    ASSERT_TRUE(Cam->Start("C", 160, 120, 15));
    ASSERT_TRUE(WaitOpened());
    Sim->Device("C")->Unplug();
    ASSERT_TRUE(Until([&] { return Log.Contains("已达到最大重连次数，停止重连"); }));
    EXPECT_TRUE(Log.Contains("已安排异步重连（第 2 次），等待打开结果..."));
    EXPECT_FALSE(Log.Contains("第 3 次"));
    EXPECT_TRUE(Log.Contains("异步重连失败: "));
    EXPECT_FALSE(Cam->Reconnecting());
    // Leaves the monitor time for further ticks, so that a late third attempt would show up in the
    // log.
    PumpFor(200);
    EXPECT_FALSE(Log.Contains("第 3 次"));
    EXPECT_TRUE(MonitorRunning()); // keeps polling until Stop
    Cam->Stop();
    EXPECT_FALSE(MonitorRunning());
}

TEST_F(LifecycleTest, NoReconnectWhenDisabled)
{
    UseCamera();
    Cam->SetFrameTimeout(200);
    Cam->SetReconnectEnabled(false);
    ASSERT_TRUE(Cam->Start("C", 160, 120, 15));
    ASSERT_TRUE(WaitOpened());
    Sim->Device("C")->Unplug();
    ASSERT_TRUE(Until([&] { return States.size() >= 1; }));
    // The camera is available again, so the disabled setting is what keeps it from being reopened.
    Sim->Device("C")->Replug();
    PumpFor(400); // several reconnect ticks
    EXPECT_FALSE(Log.Contains("已安排异步重连"));
    EXPECT_FALSE(Cam->Connected());
    // Disabling suppresses the attempts, not the state: the component goes on counting as lost
    // until Stop resets it.
    EXPECT_TRUE(Cam->Reconnecting());
    Cam->Stop();
    EXPECT_FALSE(Cam->Reconnecting());
}

TEST_F(LifecycleTest, FrameTimeoutZeroNeverLosesTheCamera)
{
    UseCamera();
    Cam->SetFrameTimeout(0);
    ASSERT_TRUE(Cam->Start("C", 160, 120, 15));
    ASSERT_TRUE(WaitOpened());
    // The device stays plugged in and just goes silent, which the frame time-out is there to
    // notice. With the time-out at 0 the silence must be tolerated.
    Sim->Device("C")->SetFramesPaused(true);
    PumpFor(400);
    EXPECT_TRUE(States.empty());
    EXPECT_TRUE(Cam->Connected());
    Cam->Stop();
}

TEST_F(LifecycleTest, StopDuringLostEndsReconnection)
{
    UseCamera();
    Cam->SetFrameTimeout(200);
    ASSERT_TRUE(Cam->Start("C", 160, 120, 15));
    ASSERT_TRUE(WaitOpened());
    Sim->Device("C")->Unplug();
    ASSERT_TRUE(Until([&] { return States.size() >= 1; }));
    Cam->Stop();
    EXPECT_FALSE(Cam->Reconnecting());
    EXPECT_FALSE(MonitorRunning());
    // A camera that comes back after Stop must be left alone. Any attempt that survived the Stop
    // would now succeed and add a second entry to Opened.
    Sim->Device("C")->Replug();
    PumpFor(300);
    EXPECT_EQ(1u, Opened.size());
    EXPECT_FALSE(Cam->Connected());
}

TEST_F(LifecycleTest, DelayedStopMovedAndCancelled)
{
    TTestClock clock(0xFFFFFFFFull - 100000, false); // real time that the test can jump
    TScopedClock useClock(clock);
    UseCamera();
    // With the frame time-out off, a jump of the clock cannot be taken for a gap in the frames.
    Cam->SetFrameTimeout(0);
    ASSERT_TRUE(Cam->Start("C", 160, 120, 15));
    ASSERT_TRUE(WaitOpened());
    Cam->CancelDelayedStop();
    EXPECT_FALSE(Log.Contains("已取消挂起的延时关闭")); // nothing pending: silent
    Cam->DelayedStop(5000);
    EXPECT_TRUE(Cam->DelayedStopPending());
    clock.Advance(4000);
    // Counted from the first call, the deadline moves from 5000 to 9000. After the next jump the
    // clock is at 8000, and the 700 ms of real time pumped below still leave it short of 9000; the
    // jump of 2000 then passes it.
    Cam->DelayedStop(5000); // moved later
    clock.Advance(4000);
    PumpFor(700); // the thread looks again within 500 ms
    EXPECT_TRUE(Cam->Connected());
    clock.Advance(2000);
    ASSERT_TRUE(Until([&] { return !Cam->Connected(); }));
    EXPECT_EQ(1u, Log.Count("延时关闭时间到，自动执行 Stop"));
    EXPECT_FALSE(Cam->DelayedStopPending());

    // The next Start follows directly on the Stop that has just run, so the minimum pause between
    // opens is taken away.
    Cam->SetMinReopenInterval(0);
    ASSERT_TRUE(Cam->Start("C", 160, 120, 15)); // an open cancels a pending delayed stop
    ASSERT_TRUE(WaitOpened(2));
    Cam->DelayedStop(1000);
    Cam->CancelDelayedStop();
    EXPECT_TRUE(Log.Contains("已取消挂起的延时关闭"));
    clock.Advance(2000);
    // Longer than the 500 ms within which the thread looks at the clock again, so a deadline that
    // was not really cancelled would have fired by now.
    PumpFor(700);
    EXPECT_TRUE(Cam->Connected());
    Cam->DelayedStop(0); // zero or less: at once
    // Checked without pumping, because the Stop has to be complete when DelayedStop returns.
    EXPECT_FALSE(Cam->Connected());
}

TEST_F(LifecycleTest, DestroyDuringAnOpenReportsNothing)
{
    UseCamera("fault=no-frames\n");
    Cam->SetOpenFrameTimeout(20000);
    ASSERT_TRUE(Cam->Start("C", 160, 120, 15));
    ASSERT_TRUE(Until([&] { return Log.Contains("送入画面处理"); }));
    // Destruction meets the worker in the middle of its wait for a frame. It has to end that wait
    // itself, and the cancelled open must not be reported.
    Cam.reset();
    PumpFor(200);
    EXPECT_TRUE(Opened.empty());
}

TEST_F(LifecycleTest, DestroyOnAnotherThreadWithResultsQueued)
{
    UseCamera("fault=start\n");
    Cam->SetOpenRetryRounds(1);
    ASSERT_TRUE(Cam->Start("C", 160, 120, 15));
    // The worker queues its result, but the UI loop does not run before the component goes.
    // Opening() turns false just before the worker queues its result, so wait for the
    // queued call itself.
    ASSERT_TRUE(WaitQueued(1));
    EXPECT_FALSE(Cam->Opening());
    OnOtherThread([&] { Cam.reset(); });
    // Runs the queued result after the component has gone. The call has to notice this and do
    // nothing, so Opened stays empty.
    FUi.Pump();
    EXPECT_TRUE(Opened.empty());
}

namespace {
// The camera is destroyed from inside its OnDeviceState, on the loss or on the reconnect;
// the component must not touch itself afterwards (AddressSanitizer sees a use after free).
class DestroyInsideAnEventTest : public LifecycleTest {
protected:
    // With false the first event, the loss, destroys the camera. With true the loss is just
    // recorded and the later "connected" event destroys it, which gives one or two entries in
    // States.
    void Run(bool onReconnect)
    {
        UseCamera();
        Cam->SetFrameTimeout(200);
        // Kept outside the component, because Cam can no longer be asked once the handler has run.
        bool destroyed = false;
        Cam->SetOnDeviceState([&, onReconnect](TCamera*, const std::string&, bool connected) {
            States.push_back(connected);
            if (connected == onReconnect) {
                            Cam.reset();
                destroyed = true;
            }
        });
        ASSERT_TRUE(Cam->Start("C", 160, 120, 15));
        ASSERT_TRUE(WaitOpened());
        Sim->Device("C")->Unplug();
        if (onReconnect) {
            // The loss must have been seen before the device returns; if it came back too early,
            // there might be no reconnect to wait for.
            ASSERT_TRUE(Until([&] { return !States.empty(); }));
            Sim->Device("C")->Replug();
        }
        ASSERT_TRUE(Until([&] { return destroyed; }));
        PumpFor(200);
        EXPECT_EQ(onReconnect ? 2u : 1u, States.size());
        EXPECT_EQ(1u, Opened.size()); // the reconnect's OnOpened went with the component
    }
};
} // namespace

TEST_F(DestroyInsideAnEventTest, OnLoss) { Run(false); }

TEST_F(DestroyInsideAnEventTest, OnReconnect) { Run(true); }

TEST_F(LifecycleTest, UiThreadOnlyEntryPointsAreChecked)
{
    // The handler below captures nothing, so it can reach the counter because that is static. It
    // is atomic because the calls under test also run on another thread.
    static std::atomic<int> failures{0};
    TUiThreadCheckFailure previous = SetUiThreadCheckFailure([](const char*) { ++failures; });
    UseCamera();
    // UiOnly says whether a call from another thread must trip the check once or not at all. The
    // rows share one component and run in order, so the delayed stop armed in one row is cancelled
    // by the next.
    struct TCase {
        const char* Name;
        std::function<void()> Call;
        bool UiOnly;
    } cases[] = {
        {"Start", [&] { Cam->Start("nobody", 160, 120, 15); }, true},
        {"SetOnFrame", [&] { Cam->SetOnFrame(nullptr); }, true},
        {"SetOnOpened", [&] { Cam->SetOnOpened(nullptr); }, true},
        {"SetOnDeviceState", [&] { Cam->SetOnDeviceState(nullptr); }, true},
        {"ReleaseFrame", [&] { Cam->ReleaseFrame(nullptr); }, true},
        {"Stop", [&] { Cam->Stop(); }, false},
        {"DelayedStop", [&] { Cam->DelayedStop(100000); }, false},
        {"CancelDelayedStop", [&] { Cam->CancelDelayedStop(); }, false},
        {"ConsumeMotion", [&] { Cam->ConsumeMotion(); }, false},
        {"DeviceName", [&] { Cam->DeviceName(); }, false},
    };
    for (const auto& c : cases) {
        // Reset for each row, so that a failure counts against the entry point that caused it.
        failures = 0;
        c.Call(); // on the UI thread: never a failure
        EXPECT_EQ(0, failures.load()) << c.Name;
        OnOtherThread(c.Call);
        EXPECT_EQ(c.UiOnly ? 1 : 0, failures.load()) << c.Name;
        PumpFor(0);
    }
    Cam->Stop();
    // An open begun by the Start row may still be running; it is allowed to end before the test's
    // handler is taken out again.
    Until([&] { return !Cam->Opening(); });
    SetUiThreadCheckFailure(previous);
}

TEST_F(LifecycleTest, ASecondConsumerGetsTheRunningCapturesFramesInTheDevicesLayout)
{
    // What the push's camera input needs: the open camera's frames without a second open
    // (which the device would refuse as busy).
    UseDevices("[camera]\nname=C\nformat=MJPG 160x120 30\n");
    // Guards frames, seen and lastLength, which the subscriber writes outside the UI thread.
    std::mutex lock;
    int frames = 0;
    TCaptureFormat seen;
    size_t lastLength = 0;
    const int id = Cam->SubscribeFrames([&](const TCaptureFormat& f, const TCaptureFrame& frame) {
        std::lock_guard<std::mutex> g(lock);
        ++frames;
        seen = f;
        lastLength = frame.Length;
        // FF D8 is the marker that begins a JPEG stream, so the subscriber gets the camera's
        // compressed data and not the decoded preview.
        EXPECT_TRUE(frame.Data && frame.Length > 2 && frame.Data[0] == 0xFF && frame.Data[1] == 0xD8) << "a JPEG picture";
    });
    EXPECT_GE(id, 1);
    // Takes the lock itself, so it must not be called while the lock is held: std::mutex is not
    // recursive. The block below therefore reads the fields directly.
    auto count = [&] {
        std::lock_guard<std::mutex> g(lock);
        return frames;
    };
    int previews = 0;
    // The bitmap is handed to the handler, which gives it back through ReleaseFrame, here on the
    // UI thread as that call requires.
    Cam->SetOnFrame([&](TCamera*, TBitmap* b) {
        ++previews;
        Cam->ReleaseFrame(b);
    });
    ASSERT_TRUE(Cam->Start("C", 160, 120, 15));
    ASSERT_TRUE(WaitOpened());
    ASSERT_TRUE(Opened[0].Ok) << Opened[0].Error;
    // Waiting for both counters shows that neither consumer starves the other.
    ASSERT_TRUE(Until([&] { return count() >= 10 && previews >= 2; }));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(PixelMJPG, seen.PixelFormat);
        EXPECT_EQ(160, seen.Width);
        EXPECT_GT(lastLength, 0u);
    }
    EXPECT_EQ(PixelMJPG, Cam->CurrentFormat().PixelFormat);
    EXPECT_EQ(1, Sim->Device("C")->StreamingCount()) << "one stream for both consumers";
    // The consumer outlives a reopen; unsubscribing ends its frames at once.
    Cam->Stop();
    EXPECT_EQ(0u, Cam->CurrentFormat().PixelFormat);
    Cam->SetMinReopenInterval(0);
    // Read after Stop, so the five further frames must come from the second open, through the
    // subscription made before the first.
    const int before = count();
    ASSERT_TRUE(Cam->Start("C", 160, 120, 15));
    ASSERT_TRUE(WaitOpened(2));
    ASSERT_TRUE(Until([&] { return count() >= before + 5; }));
    Cam->UnsubscribeFrames(id);
    // Read straight after unsubscribing. If a frame were still delivered later, the count would
    // differ after the 200 ms.
    const int after = count();
    PumpFor(200);
    EXPECT_EQ(after, count());
    EXPECT_TRUE(Cam->Connected()) << "the camera's own picture goes on";
    Cam->Stop();
}
