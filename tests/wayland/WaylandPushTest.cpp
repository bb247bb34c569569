// The screen push on a Wayland session: the desktop input comes through the screen-cast
// portal and PipeWire, never through X11. First with a stand-in screen (its colours, a
// screen that stands still, a stream that ends mid-push), then the refusals when there is
// no portal to ask, then end to end on a headless Wayland desktop.
#include "platform/base/Dispatcher.h"
#include "platform/encoder/FFEncoder.h"
#include "platform/encoder/FFFrameQueue.h"
#include "platform/encoder/FFInput.h"
#include "platform/encoder/FFTaskParts.h"
#include "platform/encoder/ScreenCast.h"
#include "tests/support/PushPlans.h"
#include "tests/support/PushTestUtil.h"
#include "tests/wayland/WaylandDesktop.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace orvel;
using namespace orvel::test;

namespace {

TPushPlan ScreenPlan(const std::string& url)
{
    TFFOutputPlan out = ScreenPushOutput(url, "libx264");
    out.VideoOptions["crf"] = "18";
    out.AudioCodec.clear();
    out.AudioOptions.clear();
    return WaylandScreenPlan(out);
}

// Sets environment variables for one test and puts the old values back.
class TScopedEnv {
public:
    void Set(const char* name, const char* value)
    {
        const char* old = std::getenv(name);
        FSaved.push_back({name, old != nullptr, old ? old : ""});
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~TScopedEnv()
    {
        for (auto it = FSaved.rbegin(); it != FSaved.rend(); ++it) {
            if (it->Had)
                ::setenv(it->Name.c_str(), it->Value.c_str(), 1);
            else
                ::unsetenv(it->Name.c_str());
        }
    }

private:
    struct TSaved {
        std::string Name;
        bool Had;
        std::string Value;
    };
    std::vector<TSaved> FSaved;
};

// A stand-in screen: one picture of one colour, then nothing new (a screen that stands
// still), or the end of its stream after endAfterMs.
class TStillScreen final : public IScreenSource {
public:
    TStillScreen(int pixelFormat, std::array<uint8_t, 4> pixel, int endAfterMs)
        : FFormat(pixelFormat), FEndAt(endAfterMs > 0 ? Now() + endAfterMs : 0)
    {
        FBits.resize(size_t(KStride) * KHeight);
        for (int y = 0; y < KHeight; ++y)
            for (int x = 0; x < KWidth; ++x)
                std::copy(pixel.begin(), pixel.end(), FBits.begin() + y * KStride + x * 4);
    }
    int Width() const override { return KWidth; }
    int Height() const override { return KHeight; }
    int Wait(int timeoutMs, std::string& error) override
    {
        if (FEndAt && Now() >= FEndAt) {
            error = "The screen's stream ended (stand-in)";
            return -1;
        }
        if (!FGiven) {
            FGiven = FHeld = true;
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return 0;
    }
    bool Take(const std::function<void(const TScreenPicture&)>& use) override
    {
        if (!FHeld)
            return false;
        FHeld = false;
        use({FBits.data(), KStride, KWidth, KHeight, FFormat});
        return true;
    }

private:
    static int64_t Now()
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    static constexpr int KWidth = 160, KHeight = 120, KStride = 160 * 4 + 64; // rows padded, as streams do
    const int FFormat;
    const int64_t FEndAt;
    std::vector<uint8_t> FBits;
    bool FGiven = false, FHeld = false;
};

// A connection to the session bus that owns a name and never reads a message.
class TDBusConnectionOwner {
public:
    ~TDBusConnectionOwner()
    {
        if (FConn) {
            dbus_connection_close(FConn);
            dbus_connection_unref(FConn);
        }
    }
    bool Own(const char* name)
    {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        FConn = address ? dbus_connection_open_private(address, nullptr) : nullptr;
        if (!FConn)
            return false;
        dbus_connection_set_exit_on_disconnect(FConn, false);
        if (!dbus_bus_register(FConn, nullptr))
            return false;
        return dbus_bus_request_name(FConn, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr) ==
               DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    }

private:
    DBusConnection* FConn = nullptr;
};

class TMemoryTokens final : public IScreenCastTokenStore {
public:
    std::string Load() override { return Token; }
    void Save(const std::string& token) override
    {
        Token = token;
        ++Saves;
    }
    std::string Token;
    int Saves = 0;
};

class WaylandPush : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));
        Encoder.OnTerminate = [this](const TTerminateInfo& t) {
            ++Terminates;
            LastTerminate = t;
        };
        Env.Set("XDG_SESSION_TYPE", "wayland");
    }
    void TearDown() override
    {
        Encoder.Stop(true);
        SetScreenOpener({});
        SetScreenCastTokenStore(nullptr);
    }
    void RunFor(int ms) { Ui.PumpUntil([] { return false; }, ms); }
    bool RunUntilEnded(int ms)
    {
        return Ui.PumpUntil([this] { return Terminates > 0; }, ms);
    }
    // The screen is opened on the task's worker: a push the desktop refuses is added and
    // started, and ends with the reason. The reason, or what went otherwise.
    std::string RefusalOf(const TPushPlan& line)
    {
        Terminates = 0;
        if (Encoder.AddTask(line) < 0)
            return "(refused when added) " + Encoder.LastError();
        Encoder.Start(1);
        if (!RunUntilEnded(30000))
            return "(still running)";
        EXPECT_TRUE(Ui.PumpUntil([this] { return !Encoder.Working(); }, 5000));
        Terminates = 0;
        return LastTerminate.Exception ? LastTerminate.ExceptionMsg : "(ended without an error)";
    }

    TScopedEnv Env;
    TManualDispatcher Ui;
    TScopedUiDispatcher UiGuard{Ui};
    TTempDir Dir;
    TFFEncoder Encoder;
    int Terminates = 0;
    TTerminateInfo LastTerminate;
};

TEST_F(WaylandPush, StillScreenGoesOutAtTheSteadyRateInItsOwnColours)
{
    // The same colour (r 0x20, g 0xc0, b 0x40) in both byte orders the stream may
    // negotiate: a swapped order would show as r 0x40, b 0x20.
    struct TCase {
        const char* Name;
        int Format;
        std::array<uint8_t, 4> Pixel;
    } const cases[] = {
        {"BGRx", AV_PIX_FMT_BGR0, {0x40, 0xc0, 0x20, 0x00}},
        {"RGBx", AV_PIX_FMT_RGB0, {0x20, 0xc0, 0x40, 0x00}},
        {"BGRA", AV_PIX_FMT_BGRA, {0x40, 0xc0, 0x20, 0xff}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        SetScreenOpener([&](const TScreenCastOptions& o, std::string&) -> std::unique_ptr<IScreenSource> {
            EXPECT_EQ(o.RateNum, 20);
            EXPECT_TRUE(o.Cursor);
            return std::make_unique<TStillScreen>(c.Format, c.Pixel, 0);
        });
        TRtspReceiver rx(dir.Path());
        ASSERT_TRUE(rx.Start());
        ASSERT_GE(Encoder.AddTask(ScreenPlan(rx.Url())), 0) << Encoder.LastError();
        Encoder.Start(1);
        RunFor(3000);
        Encoder.Stop(true);
        EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
        ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();
        Terminates = 0;

        // One picture only, yet the stream goes on at 20 a second (a loaded machine may
        // lose some): a screen that stands still must not freeze the viewers' picture.
        const auto times = PacketTimes(rx.File(), "v:0");
        ASSERT_GE(times.size(), 30u);
        EXPECT_GE(times.back() - times.front(), 2.0);
        const auto rgb = ReceivedColour(rx.File(), 78, 58, 1.0);
        EXPECT_NEAR(rgb[0], 0x20, 12);
        EXPECT_NEAR(rgb[1], 0xc0, 12);
        EXPECT_NEAR(rgb[2], 0x40, 12);
    }
}

TEST_F(WaylandPush, StreamEndingMidPushEndsThePushWithItsReason)
{
    SetScreenOpener([](const TScreenCastOptions&, std::string&) -> std::unique_ptr<IScreenSource> {
        return std::make_unique<TStillScreen>(AV_PIX_FMT_BGR0, std::array<uint8_t, 4>{0, 0, 0xff, 0}, 1000);
    });
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    ASSERT_EQ(Encoder.AddTask(ScreenPlan(rx.Url())), 0) << Encoder.LastError();
    Encoder.Start(1);
    ASSERT_TRUE(RunUntilEnded(10000)) << "the push went on after its screen's stream ended";
    EXPECT_TRUE(LastTerminate.Exception);
    EXPECT_EQ(LastTerminate.ExceptionMsg, "The screen's stream ended (stand-in)");
    EXPECT_TRUE(Ui.PumpUntil([this] { return !Encoder.Working(); }, 5000));
    EXPECT_EQ(rx.WaitExit(15000), 0) << rx.Log();
}

TEST_F(WaylandPush, WithoutAnAnsweringPortalThePushIsRefusedWithTheReason)
{
    std::string missing;
    if (!TWaylandDesktop::Available(missing))
        GTEST_SKIP() << "not installed: " << missing;
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());

    // No session bus at all.
    {
        TScopedEnv env;
        env.Set("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + Dir.File("no-bus")).c_str());
        const std::string why = RefusalOf(ScreenPlan(rx.Url()));
        EXPECT_NE(why.find("Screen push refused on this Wayland desktop: No D-Bus session bus"), std::string::npos)
            << why;
    }

    TTempDir busDir;
    TWaylandDesktop bus(busDir.Path().string());
    std::string error;
    ASSERT_TRUE(bus.StartBusOnly(error)) << error;
    // A bus without a portal on it.
    std::string why = RefusalOf(ScreenPlan(rx.Url()));
    EXPECT_NE(why.find("No screen-cast portal on this desktop"), std::string::npos) << why;

    // A portal that takes its name and never answers: refused after the bounded wait.
    TDBusConnectionOwner silent;
    ASSERT_TRUE(silent.Own("org.freedesktop.portal.Desktop"));
    why = RefusalOf(ScreenPlan(rx.Url()));
    EXPECT_NE(why.find("The screen-cast portal did not answer"), std::string::npos) << why;
}

class WaylandDesktopPush : public WaylandPush {
protected:
    void SetUp() override
    {
        WaylandPush::SetUp();
        std::string missing;
        if (!TWaylandDesktop::Available(missing))
            GTEST_SKIP() << "not installed: " << missing;
        if (::geteuid() != 0)
            GTEST_SKIP() << "the headless desktop runs its compositor as nobody, which needs root";
        std::string error;
        ASSERT_TRUE(Desktop.Start("#20c040", error)) << error;
        SetScreenCastTokenStore(&Tokens);
    }
    void TearDown() override
    {
        WaylandPush::TearDown();
        Desktop.Stop();
    }

    TTempDir DesktopDir{"orvel-wayland"};
    TWaylandDesktop Desktop{DesktopDir.Path().string()};
    TMemoryTokens Tokens;
};

TEST_F(WaylandDesktopPush, ScreenArrivesInItsColourAndTheChoiceIsKept)
{
    {
        TRtspReceiver rx(Dir.Path());
        ASSERT_TRUE(rx.Start());
        ASSERT_EQ(Encoder.AddTask(ScreenPlan(rx.Url())), 0) << Encoder.LastError() << "\n" << Desktop.Logs();
        Encoder.Start(1);
        RunFor(3000);
        Encoder.Stop(true);
        EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
        ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();

        auto probe = Probe(rx.File());
        ASSERT_TRUE(probe.contains("streams") && !probe["streams"].empty()) << probe.dump();
        EXPECT_EQ(probe["streams"][0]["width"], 640);
        EXPECT_EQ(probe["streams"][0]["height"], 480);
        // The output's background, away from the status bar at the bottom.
        const auto rgb = ReceivedColour(rx.File(), 320, 200, 1.5);
        EXPECT_NEAR(rgb[0], 0x20, 12) << Desktop.Logs();
        EXPECT_NEAR(rgb[1], 0xc0, 12);
        EXPECT_NEAR(rgb[2], 0x40, 12);
    }
    // The user was asked once and the portal's token kept.
    EXPECT_EQ(Desktop.ChooserCalls(), 1);
    EXPECT_EQ(Tokens.Saves, 1);
    ASSERT_FALSE(Tokens.Token.empty());

    // The next push reuses the choice: nobody is asked again.
    TTempDir second;
    TRtspReceiver rx(second.Path());
    ASSERT_TRUE(rx.Start());
    ASSERT_GE(Encoder.AddTask(ScreenPlan(rx.Url())), 0) << Encoder.LastError() << "\n" << Desktop.Logs();
    Encoder.Start(1);
    RunFor(1000);
    Encoder.Stop(true);
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
    EXPECT_EQ(Desktop.ChooserCalls(), 1);
    EXPECT_FALSE(Tokens.Token.empty());
}

// The bar's clock at the bottom changes twenty times a second, the rest of the screen
// stands: the stream's damage regions say so, and after the first picture only the
// bar's rows are converted.
TEST_F(WaylandDesktopPush, OnlyTheRowsTheStreamSaysChangedAreConverted)
{
    TFFFrameQueue queue;
    TFFInterrupt interrupt;
    TFFInputs inputs(queue, interrupt);
    const TPushPlan plan = WaylandScreenPlan(NullOutput("libx264"));
    std::string error;
    ASSERT_TRUE(inputs.Open(plan, error)) << error << "\n" << Desktop.Logs();
    const TFFVideoFormat format = inputs.VideoFormat();
    ASSERT_EQ(format.Height, 480);
    inputs.SetPictureFormat(AV_PIX_FMT_YUV420P, format.Width, format.Height);
    inputs.StartReaders();
    constexpr int KPictures = 40;
    int pictures = 0;
    TFFQueueItem item;
    while (pictures < KPictures && queue.Pop(item, 10000)) {
        ASSERT_TRUE(item.Frame) << item.Message;
        av_frame_free(&item.Frame);
        ++pictures;
    }
    inputs.StopReaders();
    ASSERT_EQ(pictures, KPictures);
    // Converted whole, the pictures that came would have cost up to 40 x 480 rows; the
    // bar lies within the bottom strips of rows.
    const int64_t rows = inputs.ConvertedRows(0);
    EXPECT_LE(rows, format.Height + KPictures * 64) << Desktop.Logs();
}

TEST_F(WaylandDesktopPush, CancelledChoiceRefusesThePush)
{
    Desktop.CancelChoices();
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    const std::string why = RefusalOf(ScreenPlan(rx.Url()));
    EXPECT_EQ(Desktop.ChooserCalls(), 1);
    EXPECT_NE(why.find("Screen push refused on this Wayland desktop: The screen share was"), std::string::npos)
        << why << "\n" << Desktop.Logs();
    EXPECT_TRUE(Tokens.Token.empty());
}

// The portal's Start waits for the user's choice on the task's worker: the UI thread runs
// its events all the while, the push goes on once the user has chosen, and a stop while
// the user still chooses ends the push at once.
TEST_F(WaylandDesktopPush, UiThreadRunsWhileTheUserChoosesTheScreen)
{
    int progresses = 0;
    // Only reports after pictures went out count (they come at every interval).
    Encoder.OnProgress = [&](const TProgressInfo& p) { progresses += p.CurrentSize > 0; };
    Desktop.HoldChoices(true);
    {
        TRtspReceiver rx(Dir.Path());
        ASSERT_TRUE(rx.Start());
        // Returns although the choice is pending (before, this waited for the user).
        ASSERT_EQ(Encoder.AddTask(ScreenPlan(rx.Url())), 0) << Encoder.LastError();
        Encoder.Start(1);
        ASSERT_TRUE(Ui.PumpUntil([&] { return Desktop.ChooserCalls() == 1; }, 20000)) << Desktop.Logs();
        // Work handed to the UI thread from elsewhere (a repaint, a page message) runs.
        int ran = 0;
        for (int i = 0; i < 5; ++i) {
            std::thread([&] { Ui.Queue([&] { ++ran; }); }).join();
            RunFor(100);
        }
        EXPECT_EQ(ran, 5);
        EXPECT_EQ(progresses, 0);
        EXPECT_EQ(Terminates, 0) << LastTerminate.ExceptionMsg;
        EXPECT_TRUE(Encoder.Working());

        Desktop.HoldChoices(false);
        ASSERT_TRUE(Ui.PumpUntil([&] { return progresses >= 2; }, 20000)) << Desktop.Logs();
        Encoder.Stop(true);
        EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
        ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();
        const auto probe = Probe(rx.File());
        ASSERT_TRUE(probe.contains("streams") && !probe["streams"].empty()) << probe.dump();
        EXPECT_EQ(probe["streams"][0]["width"], 640);
    }

    // Asked again (no kept choice) and stopped while the user chooses.
    Tokens.Token.clear();
    Desktop.HoldChoices(true);
    Terminates = 0;
    TTempDir second;
    TRtspReceiver rx(second.Path());
    ASSERT_TRUE(rx.Start());
    ASSERT_GE(Encoder.AddTask(ScreenPlan(rx.Url())), 0) << Encoder.LastError();
    Encoder.Start(1);
    ASSERT_TRUE(Ui.PumpUntil([&] { return Desktop.ChooserCalls() == 2; }, 20000)) << Desktop.Logs();
    Encoder.Stop(true);
    EXPECT_FALSE(Encoder.Working());
    EXPECT_EQ(Terminates, 1);
    EXPECT_TRUE(LastTerminate.Finished);
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
    Desktop.HoldChoices(false);
}

// sway 1.7's headless backend cannot turn its output off ("Failed to commit output"), so
// the screen goes away the way a revoked share does: the portal backend that feeds the
// stream ends, and with it the stream's node.
TEST_F(WaylandDesktopPush, ScreenGoingAwayMidPushEndsThePushWithItsReason)
{
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    ASSERT_EQ(Encoder.AddTask(ScreenPlan(rx.Url())), 0) << Encoder.LastError() << "\n" << Desktop.Logs();
    Encoder.Start(1);
    RunFor(1500);
    ASSERT_EQ(Terminates, 0) << LastTerminate.ExceptionMsg;
    ASSERT_TRUE(Desktop.StopProcess("portal-wlr"));
    ASSERT_TRUE(RunUntilEnded(20000)) << "the push went on without its screen\n" << Desktop.Logs();
    EXPECT_TRUE(LastTerminate.Exception);
    EXPECT_NE(LastTerminate.ExceptionMsg.find("screen"), std::string::npos) << LastTerminate.ExceptionMsg;
    EXPECT_TRUE(Ui.PumpUntil([this] { return !Encoder.Working(); }, 5000));
}

} // namespace
