// The page bridge inside the main window: web messages open and close the real camera
// and push windows (virtual devices, the shared Xvfb display).
#include "client/ClientApp.h"
#include "client/CameraWindow.h"
#include "client/PushWindow.h"
#include "client/MainWindow.h"
#include "core/camera/CameraFormats.h"
#include "core/camera/Camera.h"
#include "platform/encoder/FFEncoder.h"
#include "tests/bridge/MainWindowFixture.h"
#include "tests/bridge/WindowTestSupport.h"

#include <QLabel>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include <map>

using namespace orvel;
using namespace orvel::test;

namespace {

// Hands messages straight to the web view's handler, with no page loaded except in the status
// test. The handler has finished when Post returns, which is why the tests can look for a window
// on the very next line.
class MainWindowBridgeTest : public TMainWindowFixture {
protected:
    // Calls the window fixture's SetUp, not the direct base's, and then starts the main window
    // itself with the devices this test needs.
    void SetUp() override
    {
        TWindowFixture::SetUp();
        StartMainWindow(TestDevices({"Orvel Test Microphone"}));
    }

    // The source stands for the address of the sending page. The default one is accepted, while
    // the same host on port 8081 is ignored, since the port is part of an origin.
    void Post(const std::string& json, const std::string& source = "http://127.0.0.1:8080/app/lesson.html")
    {
        TWebView* web = Form->WebView();
        web->OnWebMessageReceived(web, source, "", json);
    }

};

TEST_F(MainWindowBridgeTest, CameraWindowOpensOnceClosesAndOpensAgainAtOnce)
{
    Post(R"({"action":"showcamera"})");
    // A QPointer turns null when its window is deleted. That separates two steps checked below:
    // the form forgets the window at once, and the object itself is gone after Settle.
    QPointer<TCameraWindow> first = Form->CameraWindow();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    const QPoint placed = first->pos();
    // Moved off its first place so that a second show which placed the window again would be
    // noticed.
    first->move(placed - QPoint(50, 50));
    Post(R"({"action":"showcamera"})");
    EXPECT_EQ(Form->CameraWindow(), first.data()) << "a second show makes no second window";
    EXPECT_EQ(first->pos(), placed - QPoint(50, 50)) << "nor moves the first";
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->Camera()->Connected(); }, Slow));

    Post(R"({"action":"hidecamera"})");
    EXPECT_EQ(Form->CameraWindow(), nullptr);
    Settle();
    EXPECT_TRUE(first.isNull());
    Post(R"({"action":"hidecamera"})"); // none open: nothing

    // A new window has a new camera component, which opens without waiting.
    Post(R"({"action":"push_prepare","data":{"showcamera":1}})");
    ASSERT_TRUE(Form->CameraWindow());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Form->CameraWindow()->Camera()->Connected(); }, Slow));
}

TEST_F(MainWindowBridgeTest, PushWindowPreparedHiddenAndStopClosesItWithTheCamera)
{
    // Another origin: ignored.
    Post(R"({"action":"x","data":{"pushserver":"rtsp://p/live"}})", "http://127.0.0.1:8081/app/");
    EXPECT_EQ(Form->PushWindow(), nullptr);

    Post(R"({"action":"x","data":{"pushserver":"rtsp://p/live"}})");
    QPointer<TPushWindow> pusher = Form->PushWindow();
    ASSERT_TRUE(pusher);
    EXPECT_FALSE(pusher->isVisible());
    EXPECT_EQ(pusher->PushUrl, "rtsp://p/live");
    EXPECT_EQ(pusher->PushType, "");
    // The push window is hidden, so isVisible would be false for its button too; isVisibleTo tells
    // whether the button would show together with the window.
    EXPECT_TRUE(pusher->PauseButton->isVisibleTo(pusher));
    EXPECT_EQ(pusher->StatusLabel->text(), QString()) << "the design's placeholder is not for the user";
    // No push running: the button says resume and the encoder does nothing, press after press.
    for (int i = 0; i < 2; ++i) {
        QTest::mouseClick(pusher->PauseButton, Qt::LeftButton);
        EXPECT_EQ(pusher->PauseButton->text(), QStringLiteral("恢复直播"));
        EXPECT_FALSE(pusher->FFEncoder().Paused());
    }

    Post(R"({"action":"showcamera"})");
    ASSERT_TRUE(Form->CameraWindow());
    QPointer<TCameraWindow> camera = Form->CameraWindow();
    // The showcamera flag does not keep the camera open here: both windows are gone from the form
    // when Post returns.
    Post(R"({"action":"stop","data":{"showcamera":"1"}})");
    EXPECT_EQ(Form->PushWindow(), nullptr);
    EXPECT_EQ(Form->CameraWindow(), nullptr);
    Settle();
    EXPECT_TRUE(pusher.isNull());
    EXPECT_TRUE(camera.isNull());

    // Stop with no push window: one is made hidden and closed again.
    Post(R"({"action":"stop","data":{}})");
    EXPECT_EQ(Form->PushWindow(), nullptr);
    Settle();
}

TEST_F(MainWindowBridgeTest, ClosingThePushWindowClosesTheCameraWindow)
{
    Post(R"({"action":"x","data":{"showcamera":"1"}})");
    ASSERT_TRUE(Form->PushWindow());
    ASSERT_TRUE(Form->CameraWindow());
    // Closed directly, with no web message. The camera window has to go within this same call,
    // before any further events are processed.
    Form->PushWindow()->close();
    EXPECT_EQ(Form->PushWindow(), nullptr);
    EXPECT_EQ(Form->CameraWindow(), nullptr);
    Settle();
}

// The web application's page, served on 127.0.0.1: it prepares a push window with a
// stored value, asks for the status and posts back what it received.
const char* StatusPage = R"(<!doctype html><html><body><script>
const wv = window.chrome.webview;
wv.addEventListener('message', e => wv.postMessage({action: 'echo', reply: e.data}));
wv.postMessage({action: 'prepare', data: {pushserver: 'rtsp://127.0.0.1/x', json: '{"ids":[3,4]}'}});
wv.postMessage({action: 'getstatus'});
</script></body></html>)";

// Serves one fixed page from the test's own thread, so it answers only while the test runs the
// event loop, as qWaitFor does. Any path but /app/index.html gets a 404.
class TOnePageServer {
public:
    explicit TOnePageServer(QByteArray page) : FPage(std::move(page))
    {
        QObject::connect(&FServer, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = FServer.nextPendingConnection()) {
                s->setParent(&FServer);
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    // A request may arrive in several pieces, so bytes are gathered per socket
                    // until the blank line that ends the header. Judging the first piece alone
                    // could turn a split "GET /app/in" into a 404.
                    FRequest[s] += s->readAll();
                    if (!FRequest[s].contains("\r\n\r\n"))
                        return;
                    const bool root = FRequest[s].startsWith("GET /app/index.html ");
                    const QByteArray body = root ? FPage : QByteArray("not found");
                    s->write((root ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.0 404 Not Found\r\n") +
                             QByteArray("Content-Type: text/html; charset=utf-8\r\nContent-Length: ") +
                             QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    // Closes only after the queued reply has been written out.
                    s->disconnectFromHost();
                });
            }
        });
        // Port 0 lets the system pick a free port, so Url can be built only once this has run.
        FServer.listen(QHostAddress::LocalHost, 0);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(FServer.serverPort()) + "/app/index.html"; }

private:
    QByteArray FPage;
    QTcpServer FServer;
    std::map<QTcpSocket*, QByteArray> FRequest;
};

TEST_F(MainWindowBridgeTest, StatusReplyReachesThePage)
{
    TOnePageServer server(StatusPage);
    // The quotes and the backslash must be escaped on the way to the page and come back unchanged;
    // pasted raw into the message they would break its JSON.
    App.SavedServer = R"(rtsp://10.0.0.9/"live"\1)";
    App.MainUrl = server.Url();
    Form->show();
    Form->ShowUrl();
    // The page sends prepare, then getstatus, and wraps the reply it receives in an echo. Only the
    // latest message is kept, so the wait looks for the echo and not for just any message.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Form->LastWebMessage().Json.find("\"echo\"") != std::string::npos; }, Slow * 2))
        << "last message: " << Form->LastWebMessage().Json;
    const nlohmann::json echo = nlohmann::json::parse(Form->LastWebMessage().Json);
    // The page sent its json field as a string, '{"ids":[3,4]}', but the reply carries it as an
    // object, so the text must be parsed and not quoted a second time.
    const nlohmann::json expected = {
        {"action", "status"},
        {"data", {{"streaming", true}, {"server", App.SavedServer}, {"json", {{"ids", {3, 4}}}}}}};
    EXPECT_EQ(echo["reply"], expected);
    EXPECT_TRUE(Form->PushWindow());
}

} // namespace
