// The push window's screen list on an X11 desktop: the whole desktop first and by
// default, the monitors when there are two or more, each top-level window by title and
// an area dragged on the screen; the choice kept in Win.ini and grabbed from the next
// push on. This Xvfb shows one RandR monitor, so the monitors come from the lister seam
// (halves of the real screen the push grabs). On Wayland, for contrast, there is no list.
#include "client/AreaPicker.h"
#include "client/ClientApp.h"
#include "client/PushBar.h"
#include "client/PushWindow.h"
#include "client/MainWindow.h"
#include "platform/base/DebugOut.h"
#include "platform/base/IniFile.h"
#include "platform/x11/X11Monitors.h"
#include "tests/bridge/MainWindowFixture.h"
#include "tests/bridge/WindowTestSupport.h"
#include "tests/support/PushTestUtil.h"

#include <QApplication>
#include <QGuiApplication>
#include <QComboBox>
#include <QRegularExpression>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

#include <algorithm>
#include <memory>

using namespace orvel;
using namespace orvel::test;

namespace {

class PushWindowScreen : public TMainWindowFixture {
protected:
    void SetUp() override
    {
        TWindowFixture::SetUp();
        if (!HaveDisplay())
            GTEST_SKIP() << "no X display: the screen push needs one";
        StartMainWindow(TestDevices({}));
    }
    void TearDown() override
    {
        TMainWindowFixture::TearDown();
        x11::SetMonitorLister({});
    }
    void UseMonitors(std::vector<x11::TMonitor> monitors)
    {
        x11::SetMonitorLister([monitors] { return monitors; });
    }
    TPushWindow* Push(const std::string& url)
    {
        TWebView* web = Form->WebView();
        web->OnWebMessageReceived(web, "http://127.0.0.1:8080/app/lesson.html", "",
                                  R"({"action":"push","data":{"id":"","pushserver":")" + url + "\"}}");
        return Form->PushWindow();
    }
    void StopPush(TPushWindow* w)
    {
        QPointer<TPushWindow> p = w;
        w->StopPush();
        Settle();
        EXPECT_FALSE(p);
    }
    // The status says pictures went out (it shows "Frame number: " from the first report,
    // which comes at the first interval whether or not a packet has left yet).
    static bool Sending(const TPushWindow* w)
    {
        static const QRegularExpression sent(QStringLiteral(R"(^Frame number: \d+; FPS: \d+; Size: [1-9])"));
        return sent.match(w->StatusLabel->text()).hasMatch();
    }
    // Lets the push send, stops it and waits for the receiver to have the whole stream.
    void SendThenStop(TPushWindow* w, TRtspReceiver& rx)
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return Sending(w); }, Slow)) << w->StatusLabel->text().toStdString();
        StopPush(w);
        EXPECT_EQ(rx.WaitExit(15000), 0) << rx.Log();
    }
    std::string SavedMonitor() const
    {
        return TIniFile(UserData() + "Win.ini").ReadString("Setting", "ScreenMonitor", "(none)");
    }
    static std::vector<std::string> Items(const QComboBox* box)
    {
        std::vector<std::string> items;
        for (int i = 0; i < box->count(); ++i)
            items.push_back(box->itemText(i).toStdString());
        return items;
    }
    // A push whose plan is all that counts: nothing listens there.
    static std::string NoServer() { return "rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/live"; }
    TScopedEnv Session{"XDG_SESSION_TYPE", "x11"};
    TTempDir Dir, Dir2;
};

} // namespace

TEST_F(PushWindowScreen, TwoMonitorsOfferTheListAndTheChoiceGrabsOneFromTheNextPush)
{
    UseMonitors({{"LEFT", 0, 0, 960, 1080, true}, {"RIGHT", 960, 0, 960, 1080, false}});
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    TPushWindow* w = Push(rx.Url());
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->ScreenList->isHidden());
    const std::vector<std::string> items = Items(w->ScreenList);
    ASSERT_GE(items.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(items.begin(), items.begin() + 3),
              (std::vector<std::string>{"Whole desktop", "LEFT (960x1080)", "RIGHT (960x1080)"}));
    EXPECT_EQ(items.back(), "An area…");
    EXPECT_EQ(w->ScreenList->currentIndex(), 0);
    EXPECT_NE(w->CommandLine().find("ffmpeg -f x11grab -framerate 20 -i :"), std::string::npos) << w->CommandLine();
    EXPECT_EQ(SavedMonitor(), "(none)"); // showing the list saves nothing

    // The choice is kept at once; the running push keeps the whole desktop.
    w->ScreenList->setCurrentIndex(2);
    EXPECT_EQ(SavedMonitor(), "RIGHT");
    EXPECT_EQ(w->CommandLine().find("video_size"), std::string::npos) << w->CommandLine();
    SendThenStop(w, rx);

    // The receiver takes one session: the next push goes to another.
    TRtspReceiver next(Dir2.Path());
    ASSERT_TRUE(next.Start());
    w = Push(next.Url());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->ScreenList->currentIndex(), 2);
    EXPECT_NE(w->CommandLine().find("ffmpeg -f x11grab -framerate 20 -video_size 960x1080 -i :"), std::string::npos)
        << w->CommandLine();
    EXPECT_NE(w->CommandLine().find("+960,0 "), std::string::npos) << w->CommandLine();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Sending(w); }, Slow)) << w->StatusLabel->text().toStdString();
    // Back to the whole desktop.
    w->ScreenList->setCurrentIndex(0);
    EXPECT_EQ(SavedMonitor(), "");
    StopPush(w);
    EXPECT_EQ(next.WaitExit(15000), 0) << next.Log();
    const auto probe = Probe(next.File());
    const nlohmann::json* video = StreamOf(probe, "video");
    ASSERT_TRUE(video) << probe.dump();
    EXPECT_EQ((*video)["width"], 960);
    EXPECT_EQ((*video)["height"], 1080);
}

TEST_F(PushWindowScreen, OneMonitorOrAMonitorGoneSinceGrabsTheWholeDesktop)
{
    TIniFile(UserData() + "Win.ini", true).WriteString("Setting", "ScreenMonitor", "RIGHT");
    struct TCase {
        const char* Name;
        std::vector<x11::TMonitor> Monitors;
        bool Listed;
    } const cases[] = {
        {"one monitor: none listed", {{"RIGHT", 960, 0, 960, 1080, true}}, false},
        {"the saved one unplugged", {{"LEFT", 0, 0, 960, 1080, true}, {"DP-9", 960, 0, 960, 1080, false}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        UseMonitors(c.Monitors);
        TPushWindow* w = Push("rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/live");
        ASSERT_TRUE(w);
        // Shown all the same: windows and an area are offered.
        EXPECT_FALSE(w->ScreenList->isHidden());
        EXPECT_EQ(w->ScreenList->findText(QStringLiteral("DP-9 (960x1080)")) >= 0, c.Listed);
        EXPECT_EQ(w->ScreenList->currentIndex(), 0);
        EXPECT_NE(w->CommandLine().find("ffmpeg -f x11grab -framerate 20 -i :"), std::string::npos) << w->CommandLine();
        StopPush(w);
        EXPECT_EQ(SavedMonitor(), "RIGHT");
    }
}

TEST_F(PushWindowScreen, AWindowOrADraggedAreaIsPushedFromTheNextPush)
{
    UseMonitors({});
    QWidget shared;
    shared.setWindowTitle(QStringLiteral("Orvel test window"));
    shared.setGeometry(200, 200, 320, 240);
    shared.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shared));
    auto saved = [&](const char* key) { return TIniFile(UserData() + "Win.ini").ReadString("Setting", key, "(none)"); };

    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    TPushWindow* w = Push(rx.Url());
    ASSERT_TRUE(w);
    const int window = w->ScreenList->findText(QStringLiteral("Window: Orvel test window"));
    ASSERT_GE(window, 0) << testing::PrintToString(Items(w->ScreenList));
    // The push window and its bar are no choice (other tests' push windows on the same
    // display may be).
    const std::vector<uint32_t> offered = w->OfferedWindows();
    EXPECT_EQ(std::count(offered.begin(), offered.end(), uint32_t(w->winId())), 0);
    if (w->Bar()) {
        EXPECT_EQ(std::count(offered.begin(), offered.end(), uint32_t(w->Bar()->winId())), 0);
    }
    w->ScreenList->setCurrentIndex(window);
    EXPECT_EQ(saved("ScreenWindow"), "Orvel test window");

    // "An area…": the picker covers the screen; a drag of 640 x 360 picks that area.
    w->ScreenList->setCurrentIndex(w->ScreenList->findText(QStringLiteral("An area…")));
    TAreaPicker* picker = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* p = dynamic_cast<TAreaPicker*>(top); p && p->isVisible())
            picker = p;
    ASSERT_TRUE(picker);
    EXPECT_EQ(w->ScreenList->currentIndex(), window) << "the old choice stands until an area is picked";
    QTest::mousePress(picker, Qt::LeftButton, {}, QPoint(101, 50));
    QTest::mouseMove(picker, QPoint(400, 300));
    QTest::mouseRelease(picker, Qt::LeftButton, {}, QPoint(741, 410));
    EXPECT_EQ(saved("ScreenArea"), "101,50,640,360");
    EXPECT_EQ(saved("ScreenWindow"), "");
    EXPECT_EQ(w->ScreenList->currentText(), QStringLiteral("Area 640x360 at 101,50"));
    SendThenStop(w, rx);

    // The next push grabs the area: the received picture has its size.
    TRtspReceiver next(Dir2.Path());
    ASSERT_TRUE(next.Start());
    w = Push(next.Url());
    ASSERT_TRUE(w);
    EXPECT_NE(w->CommandLine().find("-video_size 640x360 -i :"), std::string::npos) << w->CommandLine();
    EXPECT_NE(w->CommandLine().find("+101,50 "), std::string::npos) << w->CommandLine();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Sending(w); }, Slow)) << w->StatusLabel->text().toStdString();
    // Back to the window, for the push after.
    w->ScreenList->setCurrentIndex(w->ScreenList->findText(QStringLiteral("Window: Orvel test window")));
    StopPush(w);
    EXPECT_EQ(next.WaitExit(15000), 0) << next.Log();
    const auto probe = Probe(next.File());
    const nlohmann::json* video = StreamOf(probe, "video");
    ASSERT_TRUE(video) << probe.dump();
    EXPECT_EQ((*video)["width"], 640);
    EXPECT_EQ((*video)["height"], 360);

    // The window is followed by its id (its pictures are the encoder's tests' business).
    w = Push("rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/live");
    ASSERT_TRUE(w);
    EXPECT_NE(w->CommandLine().find(Format("-window_id 0x%x", unsigned(shared.winId()))), std::string::npos)
        << w->CommandLine();
    EXPECT_TRUE(w->Bar() && w->Bar()->isVisible());
    StopPush(w);
}

// A saved area no longer wholly on the screen (kept from a larger screen, or one unplugged
// since) is neither listed nor grabbed: the whole desktop is, and the area stays saved for
// when that screen is back.
TEST_F(PushWindowScreen, ASavedAreaOffTheScreenGrabsTheWholeDesktop)
{
    UseMonitors({});
    const QRect desk = QGuiApplication::primaryScreen()->virtualGeometry();
    struct TCase {
        const char* What;
        QRect Area;
    } const cases[] = {
        {"beyond the right edge", {desk.right() + 1 + 100, 50, 640, 360}},
        {"partly below the bottom edge", {100, desk.bottom() + 1 - 200, 640, 360}},
        {"larger than the screen", {0, 0, desk.width() + 2, desk.height()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string area = Format("%d,%d,%d,%d", c.Area.x(), c.Area.y(), c.Area.width(), c.Area.height());
        TIniFile(UserData() + "Win.ini", true).WriteString("Setting", "ScreenArea", area);
        TPushWindow* w = Push(NoServer());
        ASSERT_TRUE(w);
        EXPECT_EQ(w->ScreenList->currentIndex(), 0);
        EXPECT_EQ(w->ScreenList->findText(QStringLiteral("Area "), Qt::MatchStartsWith), -1)
            << testing::PrintToString(Items(w->ScreenList));
        EXPECT_NE(w->CommandLine().find("ffmpeg -f x11grab -framerate 20 -i :"), std::string::npos) << w->CommandLine();
        StopPush(w);
        EXPECT_EQ(TIniFile(UserData() + "Win.ini").ReadString("Setting", "ScreenArea", ""), area);
    }
}

// Two windows of one title are told apart: the second one chosen is pushed from the next
// push on (and chosen in the list again); once it has gone, the other of that title is.
TEST_F(PushWindowScreen, OfTwoWindowsOfOneTitleTheChosenOneIsPushed)
{
    UseMonitors({});
    std::unique_ptr<QWidget> twins[2];
    for (int i = 0; i < 2; ++i) {
        twins[i] = std::make_unique<QWidget>();
        twins[i]->setWindowTitle(QStringLiteral("Orvel twin window"));
        twins[i]->setGeometry(100 + 400 * i, 200, 320, 240);
        twins[i]->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(twins[i].get()));
    }
    // The list's entries of that title with the windows they stand for, in the list's order
    // (its windows come one after another, as OfferedWindows gives them).
    auto listed = [](const TPushWindow* w) {
        std::vector<std::pair<int, uint32_t>> found;
        const std::vector<uint32_t> offered = w->OfferedWindows();
        size_t k = 0;
        for (int i = 0; i < w->ScreenList->count() && k < offered.size(); ++i) {
            const QString text = w->ScreenList->itemText(i);
            if (!text.startsWith(QStringLiteral("Window: ")))
                continue;
            if (text == QStringLiteral("Window: Orvel twin window"))
                found.push_back({i, offered[k]});
            ++k;
        }
        return found;
    };
    auto pushes = [](const TPushWindow* w, uint32_t id) {
        return w->CommandLine().find(Format("-window_id 0x%x ", unsigned(id))) != std::string::npos;
    };

    TPushWindow* w = Push(NoServer());
    ASSERT_TRUE(w);
    auto twinsListed = listed(w);
    ASSERT_EQ(twinsListed.size(), 2u) << testing::PrintToString(Items(w->ScreenList));
    const uint32_t chosen = twinsListed[1].second, other = twinsListed[0].second;
    EXPECT_NE(chosen, other);
    w->ScreenList->setCurrentIndex(twinsListed[1].first);
    StopPush(w);

    w = Push(NoServer());
    ASSERT_TRUE(w);
    EXPECT_TRUE(pushes(w, chosen)) << w->CommandLine();
    twinsListed = listed(w);
    ASSERT_EQ(twinsListed.size(), 2u);
    const auto shown = std::find_if(twinsListed.begin(), twinsListed.end(), [&](auto& e) { return e.second == chosen; });
    ASSERT_NE(shown, twinsListed.end());
    EXPECT_EQ(w->ScreenList->currentIndex(), shown->first);
    StopPush(w);

    // The chosen one closed: the window of that title still open.
    for (auto& twin : twins)
        if (uint32_t(twin->winId()) == chosen)
            twin.reset();
    Settle();
    w = Push(NoServer());
    ASSERT_TRUE(w);
    EXPECT_TRUE(pushes(w, other)) << w->CommandLine();
    StopPush(w);
}

// On Wayland the portal's dialog asks what to push: there is no list, and the bar's place
// in what is pushed is unknown, so it offers no thumbnail (which would show the bar inside
// itself); the kept thumbnail switch is left alone.
TEST_F(PushWindowScreen, OnWaylandThereIsNoListAndTheBarShowsNoThumbnail)
{
    TScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
    TPushWindow* w = Push("rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/live");
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->ScreenList->isHidden());
    TPushBar* bar = w->Bar();
    ASSERT_TRUE(bar);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(bar->Thumbnail->isHidden());
    EXPECT_TRUE(bar->ThumbnailButton->isHidden());
    EXPECT_TRUE(bar->PauseButton->isVisible());
    EXPECT_TRUE(bar->OpenButton->isVisible());
    // The buttons keep their places one after another, no gap where the switch was.
    EXPECT_EQ(bar->OpenButton->x(), bar->PauseButton->geometry().right() + 1 + 6);
    EXPECT_EQ(TIniFile(UserData() + "Win.ini").ReadString("Setting", "BarThumbnail", "(none)"), "(none)");
    StopPush(w);
}
