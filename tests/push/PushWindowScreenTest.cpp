// The push window's screen list on an X11 desktop: offered with two or more monitors
// (the whole desktop first and by default), the choice kept in Win.ini and grabbed from
// the next push on; no list with one monitor. This Xvfb shows one RandR monitor, so the
// monitors come from the lister seam (halves of the real screen the push grabs).
#include "client/ClientApp.h"
#include "client/PushWindow.h"
#include "client/MainWindow.h"
#include "platform/base/IniFile.h"
#include "platform/x11/X11Monitors.h"
#include "tests/bridge/MainWindowFixture.h"
#include "tests/bridge/WindowTestSupport.h"
#include "tests/support/PushTestUtil.h"

#include <QComboBox>
#include <QRegularExpression>
#include <QLabel>
#include <QPointer>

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
    EXPECT_TRUE(w->ScreenList->isVisible());
    EXPECT_EQ(Items(w->ScreenList), (std::vector<std::string>{"Whole desktop", "LEFT (960x1080)", "RIGHT (960x1080)"}));
    EXPECT_EQ(w->ScreenList->currentIndex(), 0);
    EXPECT_NE(w->CommandLine().find("ffmpeg -f x11grab -framerate 20 -i :"), std::string::npos) << w->CommandLine();
    EXPECT_EQ(SavedMonitor(), "(none)"); // showing the list saves nothing

    // The choice is kept at once; the running push keeps the whole desktop.
    w->ScreenList->setCurrentIndex(2);
    EXPECT_EQ(SavedMonitor(), "RIGHT");
    EXPECT_EQ(w->CommandLine().find("video_size"), std::string::npos) << w->CommandLine();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Sending(w); }, Slow)) << w->StatusLabel->text().toStdString();
    StopPush(w);
    EXPECT_EQ(rx.WaitExit(15000), 0) << rx.Log();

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
        {"one monitor", {{"RIGHT", 960, 0, 960, 1080, true}}, false},
        {"the saved one unplugged", {{"LEFT", 0, 0, 960, 1080, true}, {"DP-9", 960, 0, 960, 1080, false}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        UseMonitors(c.Monitors);
        TPushWindow* w = Push("rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/live");
        ASSERT_TRUE(w);
        EXPECT_EQ(w->ScreenList->isVisible(), c.Listed);
        EXPECT_EQ(w->ScreenList->currentIndex(), c.Listed ? 0 : -1);
        EXPECT_NE(w->CommandLine().find("ffmpeg -f x11grab -framerate 20 -i :"), std::string::npos) << w->CommandLine();
        StopPush(w);
        EXPECT_EQ(SavedMonitor(), "RIGHT");
    }
}
