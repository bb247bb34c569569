// The browser control with real pages served on 127.0.0.1: window.chrome.webview in
// both directions, the main window's ShowUrl and resize rule, the context-menu and
// permission hooks and the exclusive data folder. Each test starts the browser once.
#include "client/ClientApp.h"
#include "client/WebView.h"
#include "client/MainWindow.h"
#include "platform/base/DebugOut.h"
#include "platform/ui/BrowserDrawing.h"
#include "tests/net/NetTestPeer.h"
#include "tests/shell/QtTestSupport.h"

#include <QMenu>
#include <QTest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace orvel;
using namespace orvel::test;

namespace {

constexpr int Slow = 30000; // only catches a hang

// Posts three kinds of values at DOMContentLoaded and echoes what the host sends.
const char* const EchoPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><script>
var removedCalls = 0;
function removed() { removedCalls++; }
chrome.webview.addEventListener('message', removed);
chrome.webview.addEventListener('message', function (e) {
  if (e.data && e.data.open) window.open(e.data.open);
  chrome.webview.postMessage({ echo: e.data, type: typeof e.data, isEvent: e instanceof MessageEvent,
                               removedCalls: removedCalls });
});
chrome.webview.removeEventListener('message', removed);
document.addEventListener('DOMContentLoaded', function () {
  chrome.webview.postMessage({ action: 'hello', n: [1, 2], s: '教师' });
  chrome.webview.postMessage('text');
  chrome.webview.postMessage(1.2);
  try { chrome.webview.postMessage(undefined); chrome.webview.postMessage({ threw: false }); }
  catch (e) { chrome.webview.postMessage({ threw: e.name }); }
});
</script></head><body>echo</body></html>)HTML";

// Does what the host asks and reports back: camera and microphone, notifications.
const char* const CommandPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><script>
chrome.webview.addEventListener('message', function (e) {
  if (e.data.do === 'media') {
    navigator.mediaDevices.getUserMedia({ video: true, audio: true })
      .then(function (s) { chrome.webview.postMessage({ media: 'ok', tracks: s.getTracks().length }); })
      .catch(function (err) { chrome.webview.postMessage({ media: err.name }); });
  } else if (e.data.do === 'notify') {
    Notification.requestPermission().then(function (r) { chrome.webview.postMessage({ notify: r }); });
  } else if (e.data.do === 'exitfs') {
    document.exitFullscreen();
  }
});
document.addEventListener('click', function () {
  if (!document.fullscreenElement)
    document.documentElement.requestFullscreen()
      .catch(function (err) { chrome.webview.postMessage({ fullscreen: err.name }); });
});
document.addEventListener('fullscreenchange', function () {
  chrome.webview.postMessage({ fullscreen: !!document.fullscreenElement });
});
document.addEventListener('DOMContentLoaded', function () { chrome.webview.postMessage({ action: 'ready' }); });
document.addEventListener('mousedown', function (e) { chrome.webview.postMessage({ input: 'mousedown' }); });
</script></head><body style="height:2000px">commands</body></html>)HTML";

struct TMessage {
    std::string Source, Message, Json;
};

class WebViewTest : public TQtFixture {
protected:
    // After the fixture's own set-up, which gives the test a home of its own.
    void SetUp() override
    {
        TQtFixture::SetUp();
        App = TClientApp::FromCommandLine({"OrvelTeacher"});
    }
    void TearDown() override
    {
        TWebView::SetPermissionPrompt(nullptr);
        TQtFixture::TearDown();
    }

    std::unique_ptr<TMainWindow> ShowMain(const std::string& mainUrl)
    {
        auto form = std::make_unique<TMainWindow>(App);
        form->resize(900, 640);
        form->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        App.MainUrl = mainUrl;
        form->ShowUrl();
        return form;
    }

    TClientApp App;

    // Waits for the page's next message to the main window and returns its JSON.
    static json NextMessage(TMainWindow& form, int& seen)
    {
        const int want = seen + 1;
        if (!QTest::qWaitFor([&] { return form.LastWebMessage().Count >= want; }, Slow))
            return json();
        seen = form.LastWebMessage().Count;
        return json::parse(form.LastWebMessage().Json, nullptr, false);
    }

    static bool MenuVisible()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMenu*>(w) && w->isVisible())
                return true;
        return false;
    }
};

TEST_F(WebViewTest, PageAndHostTalkThroughChromeWebview)
{
    TTestHttpServer server;
    server.SetPage("/echo.html", EchoPage);
    const std::string url = server.Url("/echo.html");

    TWebView view;
    view.resize(640, 480);
    view.show();
    std::vector<TMessage> got;
    bool active = false;
    std::vector<uint64_t> loads;
    view.OnActive = [&](TWebView* s) {
        EXPECT_EQ(s, &view);
        active = true;
    };
    view.OnDomContentLoaded = [&](TWebView*, uint64_t id) { loads.push_back(id); };
    view.OnWebMessageReceived = [&](TWebView*, const std::string& src, const std::string& msg, const std::string& js) {
        got.push_back({src, msg, js});
    };
    view.SetDataFolder(UserData());
    view.SetDataFolderExclusive(true);
    view.SetActive(true);
    EXPECT_TRUE(view.Active());
    EXPECT_FALSE(active) << "activation is reported from the event loop";
    ASSERT_TRUE(QTest::qWaitFor([&] { return active; }, Slow));

    view.Navigate(view.CreateRequest(url, "GET", "", ""));
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() >= 4; }, Slow)) << got.size();
    EXPECT_EQ(loads.size(), 1u);

    const TMessage expected[] = {
        {url, "", R"({"action":"hello","n":[1,2],"s":"教师"})"},
        {url, "text", R"("text")"},
        {url, "", "1.2"},
        {url, "", R"({"threw":"TypeError"})"},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].Source, expected[i].Source);
        EXPECT_EQ(got[i].Message, expected[i].Message);
        EXPECT_EQ(got[i].Json, expected[i].Json);
    }

    // Host to page: the listener gets a MessageEvent whose data is the parsed JSON; a
    // removed listener gets nothing.
    const json status = json::parse(R"({"action":"status","data":{"streaming":false,"server":"","json":[3,4]}})");
    ASSERT_TRUE(view.PostJsonWebMessage(status.dump()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() >= 5; }, Slow));
    const json echo = json::parse(got[4].Json);
    EXPECT_EQ(echo["echo"], status);
    EXPECT_EQ(echo["type"], "object");
    EXPECT_EQ(echo["isEvent"], true);
    EXPECT_EQ(echo["removedCalls"], 0);

    ASSERT_TRUE(view.PostJsonWebMessage(R"("plain")"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() >= 6; }, Slow));
    EXPECT_EQ(json::parse(got[5].Json)["echo"], "plain");
    EXPECT_EQ(json::parse(got[5].Json)["type"], "string");

    EXPECT_FALSE(view.PostJsonWebMessage("{not json"));
    EXPECT_FALSE(view.PostJsonWebMessage(""));

    // window.open gets a window of its own, which closes with the control.
    server.SetPage("/popup.html", "<!doctype html><title>popup</title>popup");
    const std::string popupUrl = server.Url("/popup.html");
    ASSERT_TRUE(view.PostJsonWebMessage(json{{"open", popupUrl}}.dump()));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            auto popups = view.Popups();
            return popups.size() == 1 && popups[0]->url().toString().toStdString() == popupUrl;
        },
        Slow));
    QPointer<QWebEngineView> popup = view.Popups()[0];
    EXPECT_TRUE(popup->isVisible());
    EXPECT_TRUE(popup->isWindow());

    // Switched off the browser frees its folder and closes its popups; posting then
    // fails.
    view.SetActive(false);
    EXPECT_FALSE(view.Active());
    EXPECT_TRUE(popup.isNull());
    EXPECT_FALSE(view.PostJsonWebMessage("1"));
}

TEST_F(WebViewTest, ShowUrlOpensTheWebApplicationAndResizesAreSavedOnlyOnceLoaded)
{
    TTestHttpServer server;
    server.SetPage("/app.html", CommandPage);
    const std::string winIni = UserData() + "Win.ini";

    auto form = std::make_unique<TMainWindow>(App);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    form->resize(900, 640);
    QTest::qWait(50);
    EXPECT_FALSE(fs::exists(winIni)) << "resizes before ShowUrl write nothing";

    App.MainUrl = server.Url("/app.html");
    form->ShowUrl();
    EXPECT_TRUE(form->IsLoaded());
    EXPECT_EQ(form->OpenURL, App.MainUrl);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->LoadingPanel()->isVisible(); }, Slow));
    EXPECT_TRUE(form->WebView()->isVisible());
    int seen = 0;
    if (form->LastWebMessage().Count == 0)
        NextMessage(*form, seen);
    EXPECT_EQ(form->LastWebMessage().Source, App.MainUrl);
    EXPECT_EQ(form->LastWebMessage().Json, R"({"action":"ready"})");

    form->resize(1000, 700);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(winIni); }, Slow));
    const std::string expected = "[Setting]\nsTop=" + std::to_string(form->y()) + "\nsLeft=" +
                                 std::to_string(form->x()) + "\nsWidth=1000\nsHeight=700\n";
    EXPECT_EQ(ReadFile(winIni), expected);
    form->resize(1010, 710);
    QTest::qWait(50);
    EXPECT_NE(ReadFile(winIni).find("sWidth=1010\nsHeight=710"), std::string::npos) << "every resize rewrites";

    // A minimised window never reaches the file.
    const std::string before = ReadFile(winIni);
    form->setWindowState(Qt::WindowMinimized);
    form->resize(800, 500);
    QTest::qWait(50);
    form->setWindowState(Qt::WindowNoState);
    QTest::qWait(50);
    EXPECT_EQ(ReadFile(winIni), before);

    // Already active: a second ShowUrl with no address changes nothing.
    App.MainUrl.clear();
    form->ShowUrl();
    EXPECT_EQ(form->OpenURL, server.Url("/app.html"));
}

TEST_F(WebViewTest, AnHttpsPageOfAnUnknownCaLoadsOnlyWhenTheExtraCaFileVouchesForIt)
{
    // The peer's CA is not among the system's roots: the browser asks us, and we look
    // at the chain again with the extra CA file.
    TTestPki pki;
    TTestPeer peer(pki);
    const std::string origin = "https://127.0.0.1:" + std::to_string(peer.Port());
    struct {
        const char* What;
        std::string CAFile;
        bool Loads;
    } cases[] = {
        {"no extra CA file", "", false},
        {"another CA's file", pki.OtherCAFile, false},
        {"the peer's CA", pki.CAFile, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TDebugCapture debug;
        auto form = std::make_unique<TMainWindow>(App);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        form->WebView()->SetExtraCAFile(c.CAFile);
        const size_t before = peer.Requests().size();
        App.MainUrl = origin + "/body?size=64&token=not-for-the-log";
        form->ShowUrl();
        if (c.Loads) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return peer.Requests().size() > before; }, Slow));
            EXPECT_FALSE(debug.Contains("certificate refused"));
        } else {
            const std::string line = "certificate refused for " + origin + ": unable to get local issuer certificate";
            EXPECT_TRUE(QTest::qWaitFor([&] { return debug.Contains(line); }, Slow));
            EXPECT_EQ(peer.Requests().size(), before);
            EXPECT_FALSE(debug.Contains("not-for-the-log"));
        }
        form.reset();
    }
}

TEST_F(WebViewTest, NoContextMenuAndPermissionsOnlyForTheWebApplication)
{
    TTestHttpServer app;
    TTestHttpServer other;
    app.SetPage("/app.html", CommandPage);
    other.SetPage("/app.html", CommandPage);
    struct TAsk {
        std::string Origin, What;
    };
    std::vector<TAsk> asked;
    bool answer = false;
    TWebView::SetPermissionPrompt([&](QWidget*, const std::string& origin, const std::string& what) {
        asked.push_back({origin, what});
        return answer;
    });

    auto form = ShowMain(app.Url("/app.html"));
    ASSERT_TRUE(form->IsLoaded());
    int seen = 0;
    ASSERT_EQ(NextMessage(*form, seen), json::parse(R"({"action":"ready"})"));
    TWebView* web = form->WebView();

    // The page reports each mouse press; those reports are kept from the window.
    int presses = 0;
    auto windowMessages = web->OnWebMessageReceived;
    web->OnWebMessageReceived = [&](TWebView* s, const std::string& src, const std::string& msg,
                                    const std::string& js) {
        if (js == R"({"input":"mousedown"})")
            ++presses;
        else
            windowMessages(s, src, msg, js);
    };
    QWidget* surface = web->View()->focusProxy();
    ASSERT_NE(surface, nullptr);
    // A fresh view ignores input until its first frames are up: click until the page
    // has seen a press.
    auto click = [&](Qt::MouseButton button) {
        const int before = presses;
        for (int i = 0; i < 60; ++i) {
            QTest::mouseClick(surface, button, {}, QPoint(60, 60));
            if (QTest::qWaitFor([&] { return presses > before; }, 500))
                return true;
        }
        return false;
    };

    // Right-click: the window's handler takes it and no menu appears.
    int menuRequests = 0;
    auto windowHandler = web->OnContextMenuRequested;
    web->OnContextMenuRequested = [&](TWebView* s, const TContextMenuRequest& r, int32_t& cmd, bool& handled) {
        ++menuRequests;
        windowHandler(s, r, cmd, handled);
        EXPECT_TRUE(handled);
        EXPECT_EQ(cmd, -1);
    };
    ASSERT_TRUE(click(Qt::RightButton));
    ASSERT_TRUE(QTest::qWaitFor([&] { return menuRequests >= 1; }, Slow));
    QTest::qWait(100);
    EXPECT_FALSE(MenuVisible());
    // The same click without the window's handler shows the browser's menu, so the
    // check above could see one.
    web->OnContextMenuRequested = nullptr;
    ASSERT_TRUE(click(Qt::RightButton));
    EXPECT_TRUE(QTest::qWaitFor([&] { return MenuVisible(); }, Slow));
    if (QWidget* popup = QApplication::activePopupWidget())
        popup->close();
    web->OnContextMenuRequested = windowHandler;

    // An element asking for fullscreen (on a click) gets it, and leaves it again.
    ASSERT_TRUE(click(Qt::LeftButton));
    EXPECT_EQ(NextMessage(*form, seen), json::parse(R"({"fullscreen":true})"));
    ASSERT_TRUE(web->PostJsonWebMessage(R"({"do":"exitfs"})"));
    EXPECT_EQ(NextMessage(*form, seen), json::parse(R"({"fullscreen":false})"));

    // The web application's origin: camera and microphone at once, no prompt.
    ASSERT_TRUE(web->PostJsonWebMessage(R"({"do":"media"})"));
    json reply = NextMessage(*form, seen);
    EXPECT_EQ(reply["media"], "ok") << reply.dump();
    EXPECT_EQ(reply["tracks"], 2);
    EXPECT_TRUE(asked.empty());

    // Anything else from it goes to the browser's own prompt, which is answered.
    answer = true;
    ASSERT_TRUE(web->PostJsonWebMessage(R"({"do":"notify"})"));
    reply = NextMessage(*form, seen);
    EXPECT_EQ(reply["notify"], "granted") << reply.dump();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Origin, app.Origin());
    EXPECT_EQ(asked[0].What, "显示通知");

    // Another origin asking for camera and microphone: the prompt, here refused.
    answer = false;
    web->Navigate(web->CreateRequest(other.Url("/app.html"), "GET", "", ""));
    ASSERT_EQ(NextMessage(*form, seen), json::parse(R"({"action":"ready"})"));
    EXPECT_EQ(form->LastWebMessage().Source, other.Url("/app.html"));
    ASSERT_TRUE(web->PostJsonWebMessage(R"({"do":"media"})"));
    reply = NextMessage(*form, seen);
    EXPECT_EQ(reply["media"], "NotAllowedError") << reply.dump();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].Origin, other.Origin());
    EXPECT_EQ(asked[1].What, "摄像头和麦克风");
}

TEST_F(WebViewTest, DataFolderIsRefusedWhileAnotherUserHasIt)
{
    TWebView first;
    TWebView second;
    for (TWebView* v : {&first, &second}) {
        v->SetDataFolder(UserData());
        v->SetDataFolderExclusive(true);
    }
    first.SetActive(true);
    EXPECT_THROW(second.SetActive(true), TWebViewError);

    // A request with a method, headers and a body goes out as built.
    TTestHttpServer server;
    server.SetPage("/form.html", "<!doctype html>ok");
    first.Navigate(first.CreateRequest(server.Url("/form.html"), "POST",
                                       "X-Orvel: yes\r\nContent-Type: application/x-www-form-urlencoded", "a=1&b=2"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.Requests.empty(); }, Slow));
    const QByteArray sent = QByteArray::fromStdString(server.Requests[0]);
    EXPECT_TRUE(sent.startsWith("POST /form.html ")) << sent.toStdString();
    EXPECT_TRUE(sent.toLower().contains("\r\nx-orvel: yes\r\n")) << sent.toStdString();
    EXPECT_TRUE(sent.endsWith("\r\n\r\na=1&b=2")) << sent.toStdString();

    // A download lands in the user's download folder.
    server.SetPage("/report.csv", "a,b\n1,2\n", "Content-Disposition: attachment; filename=\"report.csv\"\r\n");
    first.Navigate(first.CreateRequest(server.Url("/report.csv"), "GET", "", ""));
    const fs::path downloaded = FRoot / "home" / "Downloads" / "report.csv";
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(downloaded) && ReadFile(downloaded) == "a,b\n1,2\n"; }, Slow))
        << downloaded;
    EXPECT_FALSE(second.Active());
    EXPECT_TRUE(fs::exists(UserData() + "WebEngine")) << "the profile lives in the data folder";

    first.SetActive(false);
    EXPECT_NO_THROW(second.SetActive(true));
    EXPECT_TRUE(second.Active());
}

// Prepared ahead (as the main window does while the version check runs), the browser
// holds its data folder at once, gives the folder up when told to use another one, and
// once switched on reports the page it is sent to, never its warm-up document.
TEST_F(WebViewTest, APreparedBrowserHoldsItsFolderAndReportsOnlyThePageItIsSentTo)
{
    TTestHttpServer server;
    server.SetPage("/echo.html", EchoPage);
    const std::string url = server.Url("/echo.html");
    const std::string otherFolder = (FRoot / "other-data").string() + "/";

    TWebView first;
    TWebView second;
    first.resize(640, 480);
    first.show();
    for (TWebView* v : {&first, &second}) {
        v->SetDataFolder(UserData());
        v->SetDataFolderExclusive(true);
    }
    first.Prepare();
    EXPECT_FALSE(first.Active());
    EXPECT_THROW(second.SetActive(true), TWebViewError) << "the prepared browser holds the folder";
    QTest::qWait(200); // the warm-up document may load meanwhile, or not yet

    first.SetDataFolder(otherFolder);
    EXPECT_NO_THROW(second.SetActive(true)) << "preparing for another folder gave this one up";

    std::vector<uint64_t> loads;
    std::vector<std::string> sources;
    bool active = false;
    first.OnActive = [&](TWebView*) { active = true; };
    first.OnDomContentLoaded = [&](TWebView*, uint64_t id) { loads.push_back(id); };
    first.OnWebMessageReceived = [&](TWebView*, const std::string& src, const std::string&, const std::string&) {
        sources.push_back(src);
    };
    first.Prepare();
    QTest::qWait(200);
    EXPECT_TRUE(loads.empty()) << "the warm-up document is not the page's";
    first.SetActive(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return active; }, Slow));
    first.Navigate(first.CreateRequest(url, "GET", "", ""));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sources.size() >= 4 && !loads.empty(); }, Slow)) << sources.size();
    QTest::qWait(100); // a second report would come now
    EXPECT_EQ(loads, std::vector<uint64_t>{1});
    for (const std::string& src : sources)
        EXPECT_EQ(src, url);
    EXPECT_TRUE(fs::exists(otherFolder + "WebEngine")) << "the profile lives in the folder it was last given";
}

// Switched on at once after preparing (the version reply was there first): the page's load
// replaces the warm-up document while that one still loads. The page is reported once, with
// its own number, and the next load gets its own report.
TEST_F(WebViewTest, APageSentDuringTheWarmUpIsReportedOnceAndTheNextLoadToo)
{
    TTestHttpServer server;
    server.SetPage("/echo.html", EchoPage);
    const std::string url = server.Url("/echo.html");

    TWebView view;
    view.resize(640, 480);
    view.show();
    view.SetDataFolder(UserData());
    std::vector<uint64_t> loads;
    std::vector<std::string> loadedUrls;
    bool sent = false;
    view.OnActive = [&](TWebView* v) {
        sent = true;
        v->Navigate(v->CreateRequest(url, "GET", "", ""));
    };
    view.OnDomContentLoaded = [&](TWebView* v, uint64_t id) {
        loads.push_back(id);
        loadedUrls.push_back(v->Url());
    };
    view.Prepare();
    // Switched on as soon as the engine begins loading the warm-up document (its end needs
    // the renderer process, which takes far longer than the switch).
    auto* page = view.findChild<QWebEnginePage*>();
    ASSERT_TRUE(page);
    bool endedBeforeThePage = false;
    QObject::connect(page, &QWebEnginePage::loadingChanged, [&](const QWebEngineLoadingInfo& info) {
        if (info.url() != QUrl(QStringLiteral("about:blank")))
            return;
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
            view.SetActive(true);
        else if (!sent)
            endedBeforeThePage = true;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !loads.empty(); }, Slow));
    EXPECT_FALSE(endedBeforeThePage) << "the page was to be sent while the warm-up document loaded";
    QTest::qWait(300); // a second report would come now
    EXPECT_EQ(loads, std::vector<uint64_t>{1});

    view.Navigate(view.CreateRequest(url + "?again", "GET", "", ""));
    ASSERT_TRUE(QTest::qWaitFor([&] { return loads.size() >= 2; }, Slow));
    QTest::qWait(300);
    EXPECT_EQ(loads, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(loadedUrls, (std::vector<std::string>{url, url + "?again"}));
}

// The renderer strings of Mesa's software rasterizers and of real drivers.
TEST(BrowserDrawing, SoftwareRenderersAreToldApart)
{
    const struct {
        const char* Renderer;
        bool Software;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Mesa X11 swrast", true},
        {"Google SwiftShader", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {"NVIDIA GeForce GTX 1650/PCIe/SSE2", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvel::IsSoftwareGlRenderer(c.Renderer), c.Software) << c.Renderer;
}

} // namespace
