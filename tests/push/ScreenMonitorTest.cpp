// The screen push's monitor choice on X11: the RandR query over a real Xvfb, the list a
// push window offers, and pushes of one half of a real 3840x1080 screen whose halves show
// different colours. This Xvfb shows one RandR monitor whatever xrandr --setmonitor asks,
// so the two monitors come from the lister seam; the grab itself is real.
#include "core/push/PushJob.h"
#include "platform/base/Dispatcher.h"
#include "platform/encoder/DisplayControllers.h"
#include "platform/encoder/FFEncoder.h"
#include "platform/x11/X11Monitors.h"
#include "tests/push/ScreenPushRig.h"
#include "tests/support/PushTestUtil.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <array>
#include <memory>

using namespace orvel;
using namespace orvel::test;
using x11::TMonitor;

namespace {

struct TDisconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// Windows without a window manager's frame, each filling its part of the screen with one
// colour, for as long as the object lives.
class TColourAreas {
public:
    struct TArea {
        int X, Y, Width, Height;
        uint32_t Rgb;
    };
    bool Show(const std::string& display, const std::vector<TArea>& areas)
    {
        int screenNo = 0;
        FConn.reset(xcb_connect(display.c_str(), &screenNo));
        if (!FConn || xcb_connection_has_error(FConn.get()))
            return false;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(FConn.get())).data;
        for (const TArea& a : areas) {
            const xcb_window_t w = xcb_generate_id(FConn.get());
            const uint32_t values[] = {a.Rgb, 1};
            xcb_create_window(FConn.get(), XCB_COPY_FROM_PARENT, w, screen->root, int16_t(a.X), int16_t(a.Y),
                              uint16_t(a.Width), uint16_t(a.Height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
            xcb_map_window(FConn.get(), w);
        }
        // A round trip: the windows are on the screen before the push grabs it.
        free(xcb_get_input_focus_reply(FConn.get(), xcb_get_input_focus(FConn.get()), nullptr));
        return !xcb_connection_has_error(FConn.get());
    }

private:
    std::unique_ptr<xcb_connection_t, TDisconnect> FConn;
};

class TScopedMonitors {
public:
    explicit TScopedMonitors(std::vector<TMonitor> monitors)
    {
        x11::SetMonitorLister([monitors] { return monitors; });
    }
    ~TScopedMonitors() { x11::SetMonitorLister({}); }
};

} // namespace

TEST(X11Monitors, RealQueryReadsTheServersMonitorList)
{
    TXvfb xvfb(3840, 1080);
    ASSERT_TRUE(xvfb.Ok());
    std::string error;
    const std::vector<TMonitor> monitors = x11::QueryMonitors(xvfb.Display(), error);
    ASSERT_EQ(monitors.size(), 1u) << error;
    EXPECT_FALSE(monitors[0].Name.empty());
    EXPECT_EQ(monitors[0].X, 0);
    EXPECT_EQ(monitors[0].Y, 0);
    EXPECT_EQ(monitors[0].Width, 3840);
    EXPECT_EQ(monitors[0].Height, 1080);
    // Without the seam the program lists the same, from $DISPLAY; one monitor offers no choice.
    TScopedEnv display("DISPLAY", xvfb.Display());
    EXPECT_EQ(x11::ListMonitors(), monitors);
    EXPECT_TRUE(x11::MonitorChoices(monitors, "Whole desktop").empty());

    // No display there: nothing, with the reason.
    TTempDir dir;
    error.clear();
    EXPECT_TRUE(x11::QueryMonitors(dir.File("no-such-socket"), error).empty());
    EXPECT_NE(error.find("No X display"), std::string::npos) << error;
}

TEST(X11Monitors, ChoicesAndTheSavedMonitor)
{
    const std::vector<TMonitor> two = {{"DP-1", 0, 0, 1920, 1080, true}, {"HDMI-1", 1920, 0, 1280, 1024, false}};
    EXPECT_EQ(x11::MonitorChoices(two, "Whole desktop"),
              (std::vector<std::string>{"Whole desktop", "DP-1 (1920x1080)", "HDMI-1 (1280x1024)"}));
    EXPECT_TRUE(x11::MonitorChoices({}, "Whole desktop").empty());
    struct TCase {
        const char* Saved;
        std::optional<TMonitor> Found;
    } const cases[] = {
        {"HDMI-1", two[1]},
        {"DP-1", two[0]},
        {"", std::nullopt},      // the whole desktop
        {"DP-2", std::nullopt},  // unplugged since: the whole desktop
        {"hdmi-1", std::nullopt}, // RandR's names are exact
    };
    for (const auto& c : cases)
        EXPECT_EQ(x11::FindMonitor(two, c.Saved), c.Found) << c.Saved;
}

TEST(X11MonitorPush, ChosenMonitorArrivesAtItsSizeAndInItsColours)
{
    TXvfb xvfb(3840, 1080);
    ASSERT_TRUE(xvfb.Ok());
    TColourAreas halves;
    constexpr uint32_t KLeft = 0x2040c0, KRight = 0xc08020;
    ASSERT_TRUE(halves.Show(xvfb.Display(), {{0, 0, 1920, 1080, KLeft}, {1920, 0, 1920, 1080, KRight}}));
    TScopedEnv display("DISPLAY", xvfb.Display());
    TScopedEnv session("XDG_SESSION_TYPE", "x11");
    TScopedMonitors monitors({{"LEFT", 0, 0, 1920, 1080, true}, {"RIGHT", 1920, 0, 1920, 1080, false}});
    ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));

    auto rgbOf = [](uint32_t v) { return std::array<int, 3>{int(v >> 16), int((v >> 8) & 0xff), int(v & 0xff)}; };
    struct TCase {
        const char* Saved; // the monitor remembered ("": the whole desktop)
        int Width, Height;
        // A point of the received picture and the colour there.
        int X, Y;
        uint32_t Rgb;
    } const cases[] = {
        {"RIGHT", 1920, 1080, 960, 540, KRight},
        {"LEFT", 1920, 1080, 960, 540, KLeft},
        {"", 3840, 1080, 2880, 540, KRight},
        {"", 3840, 1080, 960, 540, KLeft},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("saved \"") + c.Saved + "\" at " + std::to_string(c.X));
        TScreenPushRig rig;
        TFFEncoder& encoder = rig.Encoder;
        TTempDir dir;
        TRtspReceiver rx(dir.Path());
        ASSERT_TRUE(rx.Start());

        TPushRequest request = TScreenPushRig::Request(rx.Url());
        if (const auto m = x11::FindMonitor(x11::ListMonitors(), c.Saved))
            request.ScreenArea = TScreenArea{m->X, m->Y, m->Width, m->Height};
        int progresses = 0;
        TTerminateInfo end;
        // Reports come at every interval, sent pictures or not (a loaded machine may take
        // seconds for the first): only those after pictures went out count.
        encoder.OnProgress = [&](const TProgressInfo& p) { progresses += p.CurrentSize > 0; };
        encoder.OnTerminate = [&](const TTerminateInfo& t) { end = t; };
        ASSERT_TRUE(rig.Job.StartEncoder(request)) << rig.Job.Refusal();
        EXPECT_TRUE(rig.Ui.PumpUntil([&] { return progresses >= 3; }, 20000));
        encoder.Stop(true);
        EXPECT_FALSE(end.Exception) << end.ExceptionMsg;
        ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();

        const auto probe = Probe(rx.File());
        const nlohmann::json* video = StreamOf(probe, "video");
        ASSERT_TRUE(video) << probe.dump();
        EXPECT_EQ((*video)["width"], c.Width);
        EXPECT_EQ((*video)["height"], c.Height);
        const auto rgb = ReceivedColour(rx.File(), c.X, c.Y, 0.5);
        const auto want = rgbOf(c.Rgb);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(rgb[size_t(k)], want[size_t(k)], 12) << "channel " << k;
    }
}
