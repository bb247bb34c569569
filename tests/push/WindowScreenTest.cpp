// Sharing one X11 window: its place followed on the root window (moved, minimised,
// closed), the list of windows to share, and a real push of a window of one colour over
// a desktop of another, moved during the push and then closed: the picture stays the
// window's colour and then turns to the paused picture, never the desktop.
#include "core/push/PushJob.h"
#include "platform/base/Dispatcher.h"
#include "platform/encoder/DisplayControllers.h"
#include "platform/encoder/FFEncoder.h"
#include "platform/encoder/WindowScreen.h"
#include "platform/x11/WindowArea.h"
#include "platform/x11/X11Windows.h"
#include "tests/push/ScreenPushRig.h"
#include "tests/support/PushTestUtil.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <array>
#include <cstring>
#include <memory>

using namespace orvel;
using namespace orvel::test;
using x11::TWindowState;

namespace {

constexpr uint32_t KDesktop = 0x30a050;
constexpr uint32_t KShared = 0x2050d0;
constexpr const char* KTitle = "Orvel shared window";

// A desktop of one colour (a window without a manager's frame under everything) and one
// titled window of another colour on it, as a window manager-less X server shows them.
class TDesk {
public:
    bool Show(const std::string& display, int width, int height)
    {
        int screenNo = 0;
        FConn = xcb_connect(display.c_str(), &screenNo);
        if (!FConn || xcb_connection_has_error(FConn))
            return false;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data;
        const xcb_window_t desk = xcb_generate_id(FConn);
        const uint32_t deskValues[] = {KDesktop, 1};
        xcb_create_window(FConn, XCB_COPY_FROM_PARENT, desk, screen->root, 0, 0, uint16_t(width), uint16_t(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, deskValues);
        xcb_map_window(FConn, desk);
        Window = xcb_generate_id(FConn);
        const uint32_t values[] = {KShared};
        xcb_create_window(FConn, XCB_COPY_FROM_PARENT, Window, screen->root, 100, 80, 320, 240, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
        xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, Window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            uint32_t(std::strlen(KTitle)), KTitle);
        xcb_map_window(FConn, Window);
        return Sync();
    }
    ~TDesk()
    {
        if (FConn)
            xcb_disconnect(FConn);
    }
    void Move(int x, int y)
    {
        const uint32_t at[] = {uint32_t(x), uint32_t(y)};
        xcb_configure_window(FConn, Window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
        Sync();
    }
    void Unmap()
    {
        xcb_unmap_window(FConn, Window);
        Sync();
    }
    void Map()
    {
        xcb_map_window(FConn, Window);
        Sync();
    }
    void Close()
    {
        xcb_destroy_window(FConn, Window);
        Sync();
    }
    // A round trip: the server has done what was asked.
    bool Sync()
    {
        free(xcb_get_input_focus_reply(FConn, xcb_get_input_focus(FConn), nullptr));
        return !xcb_connection_has_error(FConn);
    }

    uint32_t Window = 0;

private:
    xcb_connection_t* FConn = nullptr;
};

std::array<int, 3> Rgb(uint32_t v) { return {int(v >> 16), int((v >> 8) & 0xff), int(v & 0xff)}; }

void ExpectColour(const std::array<int, 3>& got, uint32_t want, const char* what)
{
    const auto w = Rgb(want);
    for (size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(got[k], w[k], 14) << what << ", channel " << k;
}

class WindowScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Xvfb.Ok());
        ASSERT_TRUE(Desk.Show(Xvfb.Display(), 1280, 720));
    }
    TXvfb Xvfb{1280, 720};
    TDesk Desk;
    TScopedEnv Display{"DISPLAY", Xvfb.Display()};
    TScopedEnv Session{"XDG_SESSION_TYPE", "x11"};
};

} // namespace

TEST_F(WindowScreen, TheWindowsPlaceIsFollowedUntilItIsGone)
{
    // Listed by its title; the frameless desktop is no window to share, nor one left out.
    auto titles = [](const std::vector<x11::TWindowId>& leaveOut) {
        std::vector<std::string> t;
        for (const auto& w : x11::ListTopLevelWindows(leaveOut))
            t.push_back(w.Title);
        return t;
    };
    EXPECT_EQ(titles({}), std::vector<std::string>{KTitle});
    EXPECT_TRUE(titles({Desk.Window}).empty());

    std::string error;
    auto area = x11::TWindowArea::Open(Xvfb.Display(), Desk.Window, error);
    ASSERT_TRUE(area) << error;
    struct TStep {
        const char* What;
        std::function<void()> Do;
        TWindowState State;
        int X, Y;
    } const steps[] = {
        {"as shown", [] {}, TWindowState::Shown, 100, 80},
        {"moved", [&] { Desk.Move(700, 400); }, TWindowState::Shown, 700, 400},
        {"hidden (minimised)", [&] { Desk.Unmap(); }, TWindowState::Minimized, 700, 400},
        {"shown again", [&] { Desk.Map(); }, TWindowState::Shown, 700, 400},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.What);
        s.Do();
        const x11::TWindowPlace p = area->Read();
        EXPECT_EQ(p.State, s.State);
        EXPECT_EQ(p.X, s.X);
        EXPECT_EQ(p.Y, s.Y);
        EXPECT_EQ(p.Width, 320);
        EXPECT_EQ(p.Height, 240);
    }
    Desk.Close();
    EXPECT_EQ(area->Read().State, TWindowState::Gone);
    EXPECT_TRUE(titles({}).empty());

    // A window that is not there cannot be shared.
    error.clear();
    EXPECT_FALSE(x11::TWindowArea::Open(Xvfb.Display(), Desk.Window, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(OpenWindowScreen(Desk.Window, error));
}

TEST_F(WindowScreen, TheSourceGivesTheWindowWhereverItIsAndThenThePausedPicture)
{
    std::string error;
    auto screen = OpenWindowScreen(Desk.Window, error);
    ASSERT_TRUE(screen) << error;
    EXPECT_EQ(screen->Width(), 320);
    EXPECT_EQ(screen->Height(), 240);
    // The colour of a picture's point (bgr0).
    auto take = [&](int x, int y) {
        uint32_t rgb = 0;
        EXPECT_EQ(screen->Wait(0, error), 1) << error;
        EXPECT_TRUE(screen->Take([&](const TScreenPicture& p) {
            const uint8_t* px = p.Data + size_t(y) * size_t(p.Stride) + size_t(x) * 4;
            rgb = uint32_t(px[2]) << 16 | uint32_t(px[1]) << 8 | px[0];
        }));
        return rgb;
    };
    EXPECT_EQ(take(10, 10), KShared);
    Desk.Move(1100, 600); // partly off the screen: the rest is black, never the desktop
    EXPECT_EQ(take(10, 10), KShared);
    EXPECT_EQ(take(300, 200), 0u);
    Desk.Unmap();
    EXPECT_EQ(take(10, 10), 0x202020u);
    EXPECT_EQ(take(160, 120), 0x202020u); // between the pause sign's bars
    EXPECT_EQ(take(160 - 20, 120), 0xC8C8C8u);
    Desk.Map();
    EXPECT_EQ(take(10, 10), KShared);
    Desk.Close();
    EXPECT_EQ(take(10, 10), 0x202020u);
}

TEST_F(WindowScreen, APushFollowsTheMovedWindowAndSendsThePausedPictureOnceItIsClosed)
{
    ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));
    TScreenPushRig rig;
    TFFEncoder& encoder = rig.Encoder;
    TTempDir dir;
    TRtspReceiver rx(dir.Path());
    ASSERT_TRUE(rx.Start());

    TPushRequest request = TScreenPushRig::Request(rx.Url());
    request.Window = Desk.Window;
    request.ScreenArea = TScreenArea{0, 0, 1280, 720}; // the window takes its place
    int64_t sentUs = 0; // output time of the last report that carried pictures
    TTerminateInfo end;
    encoder.OnProgress = [&](const TProgressInfo& p) {
        if (p.CurrentSize > 0)
            sentUs = p.CurrentDuration;
    };
    encoder.OnTerminate = [&](const TTerminateInfo& t) { end = t; };
    const auto line = rig.Job.StartEncoder(request);
    ASSERT_TRUE(line) << rig.Job.Refusal();
    EXPECT_EQ(line->Video->Window, Desk.Window);
    EXPECT_NE(line->CommandLine().find("-window_id 0x"), std::string::npos) << line->CommandLine();
    EXPECT_EQ(line->CommandLine().find("-video_size"), std::string::npos) << line->CommandLine();
    auto runUntil = [&](int64_t us) { return rig.Ui.PumpUntil([&] { return sentUs >= us; }, 30000); };

    ASSERT_TRUE(runUntil(1000000));
    Desk.Move(640, 300);
    const double moved = double(sentUs) / 1e6;
    ASSERT_TRUE(runUntil(sentUs + 2000000));
    Desk.Move(20, 420);
    const double movedAgain = double(sentUs) / 1e6;
    ASSERT_TRUE(runUntil(sentUs + 2000000));
    Desk.Close();
    const double closed = double(sentUs) / 1e6;
    ASSERT_TRUE(runUntil(sentUs + 2500000));
    encoder.Stop(true);
    EXPECT_FALSE(end.Exception) << end.ExceptionMsg;
    ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();

    const auto probe = Probe(rx.File());
    const nlohmann::json* video = StreamOf(probe, "video");
    ASSERT_TRUE(video) << probe.dump();
    EXPECT_EQ((*video)["width"], 320);
    EXPECT_EQ((*video)["height"], 240);
    // Between the moves and after them the window's colour everywhere; the time of a
    // report lags the pictures, so each look is a second after it.
    for (const double at : {moved + 1.0, movedAgain + 1.0})
        for (const auto& [x, y] : {std::pair{16, 16}, {300, 16}, {160, 120}, {16, 220}, {300, 220}})
            ExpectColour(ReceivedColour(rx.File(), x, y, at), KShared, ("window at " + std::to_string(at)).c_str());
    // Closed: the paused picture (dark, with the sign), not the desktop behind it.
    ExpectColour(ReceivedColour(rx.File(), 16, 16, closed + 1.5), 0x202020, "closed, corner");
    ExpectColour(ReceivedColour(rx.File(), 300, 220, closed + 1.5), 0x202020, "closed, corner");
    ExpectColour(ReceivedColour(rx.File(), 138, 120, closed + 1.5), 0xC8C8C8, "closed, pause sign");
}
