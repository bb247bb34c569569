// The reconnection on its own, over a real capture session of a virtual camera: the loss
// that the capture loop reports, the teardown, the paced attempts with the parameters of
// the last open, and the limits. Its own small host stands in for the camera component.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/camera/CameraSession.h"
#include "core/camera/FramePipeline.h"
#include "core/camera/Reconnection.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/base/UiPoster.h"
#include "platform/capture/SimCapture.h"
#include "tests/support/SimDevices.h"

using namespace orvel;

namespace {

// What the camera component does with the session's and the pipeline's calls. A member of
// its own, so that the fixture's destructor stops every thread before any part goes.
class THost final : public ISessionHost, public IFrameReceiver {
public:
    // FormatOpened, OpenFinished and CaptureLost call these three without a check, and calling an
    // empty std::function throws, so the fixture must set all of them before the session opens a
    // device.
    std::function<void(const std::string&, int32_t, int32_t, int32_t)> Opened;
    std::function<void(bool, const std::string&, bool)> Finished;
    std::function<void(const std::string&)> Lost;
    void CancelDelayedStop() override {}
    void FormatOpened(const std::string& name, int32_t w, int32_t h, int32_t fps) override { Opened(name, w, h, fps); }
    void OpenFinished(const std::string&, const TCameraOpenResult& r, bool isReconnect) override
    {
        Finished(r.Ok(), r.Message, isReconnect);
    }
    void CaptureLost(const std::string& reason) override { Lost(reason); }
    // No preview here.
    bool WantsFrames() override { return false; }
    bool DeliverFrame(TBitmap*) override { return false; }
};

// The fixture joins the parts in a loop: the session reports to Host, Host passes the report to
// Reconnection, and Reconnection opens the session again. The tests drive it by plugging the
// virtual device in and out and pumping Ui.
class ReconnectionTest : public ::testing::Test {
protected:
    ReconnectionTest()
    {
        Host.Opened = [this](const std::string& name, int32_t w, int32_t h, int32_t fps) {
            Reconnection.Opened(name, w, h, fps);
        };
        // The outcome goes through Poster, so Results and Reconnection change while a test pumps
        // Ui and not inside the session's call. ok and err are captured by value because the
        // closure runs after this call has returned. A failed open that is no reconnection is only
        // recorded.
        Host.Finished = [this](bool ok, const std::string& err, bool isReconnect) {
            Poster.Post([this, ok, err, isReconnect] {
                Results.push_back(ok);
                if (ok)
                    Reconnection.OpenSucceeded();
                else if (isReconnect)
                    Reconnection.ReconnectFailed(err);
            });
        };
        Host.Lost = [this](const std::string& reason) { Reconnection.CaptureLost(reason); };
        Reconnection.SetMonitorTimings(TCameraMonitorTimings{20, 50});
        Session.VerifyDuration = 0;
        Session.MinReopenInterval = 0;
    }
    ~ReconnectionTest() override
    {
        // The order matters. Revoking first keeps posted closures, which capture this, from
        // running during the teardown. The worker is joined before the session's lock is taken, so
        // that a worker in need of that lock can still finish.
        Poster.Revoke();
        Session.SetStopping(true);
        Session.JoinOpenWorker();
        {
            auto lock = Session.Hold();
            Reconnection.StopMonitor();
            Session.ReleaseDevice();
        }
        Ui.Pump();
    }

    // Runs UI work until pred holds or the time is up. It returns false in the second case, so an
    // ASSERT_TRUE around it ends the test instead of letting it wait forever.
    bool Until(const std::function<bool()>& pred) { return Ui.PumpUntil(pred, 30000); }

    // Members are built in this order and destroyed in reverse, and later ones keep references to
    // earlier ones: UseUi to Ui, Session to Frames and Host, Reconnection to Session and Frames.
    // Keep the order when adding a member.
    TManualDispatcher Ui;
    TScopedUiDispatcher UseUi{Ui};
    TDebugCapture Log;
    std::shared_ptr<TSimCaptureBackend> Sim = test::SimDevices("[camera]\nname=C\nformat=YUY2 160x120 30\n");
    TUiPoster Poster;
    THost Host;
    std::atomic<bool> Stopping{false};
    TFramePipeline Frames{Poster, Host, Stopping};
    TCameraSession Session{Frames, Host, Stopping, Sim};
    std::vector<std::string> States; // "C:down", "C:up"
    TCameraReconnection Reconnection{Session, Frames, Poster, [this](const std::string& name, bool up) {
                                         States.push_back(name + (up ? ":up" : ":down"));
                                     }};
    std::vector<bool> Results;
};

} // namespace

TEST_F(ReconnectionTest, ALossReportedByTheCaptureLoopTearsDownAndReopensWithTheLastParameters)
{
    Reconnection.FrameTimeout = 600000; // only the capture loop can tell here
    ASSERT_TRUE(Session.StartByFormat("C", 0, 15, true));
    EXPECT_TRUE(Reconnection.MonitorRunning());
    Sim->Device("C")->Unplug();
    ASSERT_TRUE(Until([&] { return !States.empty(); }));
    EXPECT_EQ("C:down", States[0]);
    // The session has already forgotten the device here, so the name for the next open can only
    // come from what Host.Opened handed to Reconnection.
    EXPECT_FALSE(Session.Connected());
    EXPECT_EQ("", Session.DeviceName());
    EXPECT_TRUE(Reconnection.Reconnecting());
    EXPECT_TRUE(Log.Contains("采集线程报告设备丢失: the device was unplugged"));
    // While it stays away, the attempts fail and are counted.
    ASSERT_TRUE(Until([&] { return Reconnection.ReconnectCount() >= 2; }));
    // The 15 is the rate given to StartByFormat, not the 30 that the device lists, which shows
    // that the attempt repeats the request.
    EXPECT_TRUE(Log.Contains("开始异步打开摄像头（自动重连）: C @ 160x120 15fps"));
    EXPECT_TRUE(Log.Contains("异步重连失败: "));
    Sim->Device("C")->Replug();
    // Both conditions are awaited because the session can be connected before the posted closure
    // has called OpenSucceeded, and the count below is read after that call.
    ASSERT_TRUE(Until([&] { return Session.Connected() && !Reconnection.Reconnecting(); }));
    EXPECT_EQ(0, Reconnection.ReconnectCount());
}

TEST_F(ReconnectionTest, TicksChangeNothingWhenDisabledAndStopAtTheLimit)
{
    Reconnection.FrameTimeout = 600000;
    Reconnection.ReconnectEnabled = false;
    ASSERT_TRUE(Session.StartByFormat("C", 0, 15, true));
    Sim->Device("C")->Unplug();
    ASSERT_TRUE(Until([&] { return !States.empty(); }));
    // The predicate never holds, so this pumps for the whole time; its false result is expected
    // and ignored.
    Ui.PumpUntil([] { return false; }, 300); // several ticks
    EXPECT_TRUE(Reconnection.Reconnecting());
    EXPECT_EQ(0, Reconnection.ReconnectCount());
    EXPECT_FALSE(Log.Contains("已安排异步重连"));

    Reconnection.ReconnectEnabled = true;
    // The device is still unplugged, so the one allowed attempt fails and a later tick finds the
    // limit reached.
    Reconnection.MaxReconnectAttempts = 1;
    ASSERT_TRUE(Until([&] { return Log.Contains("已达到最大重连次数，停止重连"); }));
    EXPECT_FALSE(Reconnection.Reconnecting());
    EXPECT_EQ(1u, Log.Count("已安排异步重连（第 1 次），等待打开结果..."));
    EXPECT_FALSE(Log.Contains("第 2 次"));
}

TEST_F(ReconnectionTest, WithoutRestartParametersATickEndsTheReconnection)
{
    Reconnection.FrameTimeout = 600000;
    ASSERT_TRUE(Session.StartByFormat("C", 0, 15, true));
    Sim->Device("C")->Unplug();
    ASSERT_TRUE(Until([&] { return Reconnection.Reconnecting(); }));
    // Reset clears the reconnecting state by itself, so the tick is called by hand afterwards to
    // show that it neither schedules an attempt nor brings the state back.
    Reconnection.Reset(); // what Stop does: the parameters go
    EXPECT_FALSE(Reconnection.Reconnecting());
    Reconnection.HandleReconnectTick();
    EXPECT_FALSE(Reconnection.Reconnecting());
    EXPECT_FALSE(Log.Contains("已安排异步重连"));
}
