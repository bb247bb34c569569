// The push window while its push waits to connect again: the status line counts down
// the wait with the attempt's number, "Retry now" is offered and connects at once, and
// goes away with the wait.
#include "client/ClientApp.h"
#include "client/PushBar.h"
#include "client/PushWindow.h"
#include "client/MainWindow.h"
#include "platform/encoder/FFEncoder.h"
#include "tests/bridge/MainWindowFixture.h"
#include "tests/bridge/WindowTestSupport.h"
#include "tests/push/TcpProxy.h"
#include "tests/support/PushTestUtil.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>

using namespace orvel;
using namespace orvel::test;

namespace {

class PushWindowReconnect : public TMainWindowFixture {
protected:
    void SetUp() override
    {
        TWindowFixture::SetUp();
        if (!HaveDisplay())
            GTEST_SKIP() << "no X display: the screen push needs one";
        StartMainWindow(TestDevices({"Orvel Test Microphone A"}));
    }
    void Push(const std::string& url)
    {
        TWebView* web = Form->WebView();
        web->OnWebMessageReceived(web, "http://127.0.0.1:8080/app/lesson.html", "",
                                  R"({"action":"push","data":{"id":"","pushserver":")" + url + "\"}}");
    }
    static bool StatusStarts(TPushWindow* w, const char* text)
    {
        return w->StatusLabel->text().startsWith(QString::fromUtf8(text));
    }
    TTempDir Dir1, Dir2;
};

} // namespace

TEST_F(PushWindowReconnect, StatusCountsDownTheWaitAndRetryNowConnectsAtOnce)
{
    TRtspReceiver first(Dir1.Path()), second(Dir2.Path());
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());
    TTcpProxy proxy(first.Port());
    Push("rtsp://127.0.0.1:" + std::to_string(proxy.Port()) + "/live");
    QPointer<TPushWindow> w = Form->PushWindow();
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->RetryButton->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return StatusStarts(w, "Frame number: "); }, Slow))
        << w->StatusLabel->text().toStdString();

    // The server goes away: the push waits (reconnecting is on without a ver.ini entry).
    proxy.SetRefusing(true);
    proxy.Reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return StatusStarts(w, "Reconnecting in 2 s (attempt 1)"); }, Slow))
        << w->StatusLabel->text().toStdString();
    // The screen push's compact bar counts down too; the window it opens offers "Retry now".
    ASSERT_TRUE(w->Bar() && w->Bar()->isVisible());
    EXPECT_TRUE(w->Bar()->StatusLabel->text().startsWith(QStringLiteral("Reconnecting in ")))
        << w->Bar()->StatusLabel->text().toStdString();
    QTest::mouseClick(w->Bar()->OpenButton, Qt::LeftButton);
    EXPECT_TRUE(w->RetryButton->isVisible());
    EXPECT_TRUE(w->PauseButton->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return StatusStarts(w, "Reconnecting in 3 s (attempt 2)"); }, Slow))
        << w->StatusLabel->text().toStdString();

    // Back: "Retry now" does not wait out the 3 s.
    proxy.SetTarget(second.Port());
    proxy.SetRefusing(false);
    QTest::mouseClick(w->RetryButton, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->RetryButton->isVisible(); }, 2500)) << w->StatusLabel->text().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return StatusStarts(w, "Frame number: "); }, Slow))
        << w->StatusLabel->text().toStdString();
    w->StopPush();
    EXPECT_EQ(second.WaitExit(15000), 0) << second.Log();
}
