// The main window on the display, without starting the browser: paths, placement,
// the loading panel (with a screenshot for a person to look at), a start with an
// argument and the missing-browser path.
#include "client/ClientApp.h"
#include "client/WebView.h"
#include "client/MainWindow.h"
#include "platform/base/Launcher.h"
#include "platform/base/Paths.h"
#include "tests/shell/QtTestSupport.h"

#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <fstream>

namespace fs = std::filesystem;
using namespace orvel;
using namespace orvel::test;

namespace {

// The member App hides the base class's static App() inside these tests. The base SetUp still
// finds its own function and creates the QApplication before a test body runs, which has to happen
// before Create builds a window.
class MainWindowTest : public TQtFixture {
protected:
    // The program's values as main() makes them from this command line.
    std::unique_ptr<TMainWindow> Create(const std::vector<std::string>& commandLine = {"OrvelTeacher"})
    {
        // Create replaces the whole of App, so anything a test wants to change in it, such as
        // MainUrl or FolderProbe, has to be set after this call. The window works on this same
        // object: a MainUrl set later is the one ShowUrl opens. Windows are locals of the test
        // body, so they are gone before the fixture's App is.
        App = TClientApp::FromCommandLine(commandLine);
        return std::make_unique<TMainWindow>(App);
    }

    TClientApp App;

    // An ASSERT inside a helper returns from the helper only, so a failed save marks the test as
    // failed but the caller goes on with its next line.
    static void SaveScreenshot(QWidget& w, const std::string& name)
    {
        const fs::path dir = fs::path(ExecutableDir()) / ".." / "screenshots";
        fs::create_directories(dir);
        const fs::path file = dir / name;
        ASSERT_TRUE(w.grab().save(QString::fromStdString(file.string()))) << file;
        std::cout << "screenshot: " << fs::weakly_canonical(file).string() << "\n";
    }
};

TEST_F(MainWindowTest, FirstStartFillsTheWorkAreaAndShowsTheLoadingPanel)
{
    auto form = Create();
    EXPECT_EQ(App.AppPath, ExecutableDir());
    // The closing slash is part of the contract: file names are appended directly, as in AppPath +
    // "orveldw".
    EXPECT_EQ(App.AppPath.back(), '/');
    EXPECT_EQ(App.AppExeName, "shell_ui_tests");
    EXPECT_EQ(App.LaunchArg, "");
    EXPECT_EQ(App.UserDataPath, UserData());
    EXPECT_FALSE(fs::exists(App.UserDataPath)) << "nothing written at start";
    ASSERT_NE(form->ServerLink(), nullptr);

    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    EXPECT_EQ(form->windowTitle().toStdString(), "Kestrin教师端");
    EXPECT_TRUE(form->windowState() & Qt::WindowMaximized);
    const QRect wa = form->screen()->availableGeometry();
    // Only the size is compared with the work area, which leaves out the room taken by system
    // panels. The position is not checked here.
    EXPECT_EQ(form->geometry().size(), wa.size());

    EXPECT_TRUE(form->LoadingPanel()->isVisible());
    EXPECT_FALSE(form->WebView()->isVisible());
    EXPECT_FALSE(form->WebView()->Active()) << "no browser before ShowUrl";
    EXPECT_EQ(form->LoadingLabel()->text().toStdString(), "Kestrin加载中...");
    // On the 1920-pixel screen of the test display the panel is drawn at scale 1.
    EXPECT_EQ(form->LoadingLabel()->font().pixelSize(), std::lround(16.0 * form->screen()->geometry().width() / 1920));
    EXPECT_FALSE(form->IsLoaded());
    SaveScreenshot(*form, "main-loading.png");
}

TEST_F(MainWindowTest, SavedSizeIsCentredOnTheWorkAreaWhateverTheSavedTopAndLeft)
{
    fs::create_directories(UserData());
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Create and the window read it. The top and left values lie far off the screen; if either
    // were used, the position check below would fail.
    std::ofstream(UserData() + "Win.ini") << "[Setting]\nsTop=-3000\nsLeft=9999\nsWidth=1000\nsHeight=600\n";
    auto form = Create();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    const QRect wa = form->screen()->availableGeometry();
    EXPECT_FALSE(form->windowState() & Qt::WindowMaximized);
    EXPECT_EQ(form->size(), QSize(1000, 600));
    // The centre is counted from the work area's own corner. With a work area of 1920 by 1080 at
    // 0,0 the window lands at 460,240.
    EXPECT_EQ(form->pos(), QPoint(wa.x() + (wa.width() - 1000) / 2, wa.y() + (wa.height() - 600) / 2));
}

TEST_F(MainWindowTest, StartWithAnArgumentMakesNoVersionCheckAndSaysSo)
{
    auto form = Create({"OrvelTeacher", "error", "more"});
    // Only the first word after the program name becomes LaunchArg; "more" is dropped.
    EXPECT_EQ(App.LaunchArg, "error");
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    const std::string text = form->LoadingLabel()->text().toStdString();
    EXPECT_NE(text, "Kestrin加载中...");
    EXPECT_NE(text.find("更新未完成"), std::string::npos) << text;
    EXPECT_TRUE(form->LoadingPanel()->isVisible());
    SaveScreenshot(*form, "main-start-with-argument.png");
}

TEST_F(MainWindowTest, MissingBrowserNamesThePackageToInstallAndEnds)
{
    // The recording launcher is declared before the object that installs it, so it is destroyed
    // after it and outlives its use.
    TRecordingLauncher launcher;
    TScopedLauncher useLauncher(launcher);
    std::vector<std::string> boxes;
    // The box hook and the start failure are set on the classes, not on one window, so they would
    // carry over into later tests. The hook also holds a reference to the local list, which is why
    // both are put back before the checks: a failing ASSERT_EQ there leaves the test at once.
    TMainWindow::SetInfoBox([&](QWidget*, const std::string& text) { boxes.push_back(text); });
    TWebView::SetStartFailure("engine missing");

    auto form = Create();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    App.MainUrl = "http://127.0.0.1:9/app";
    form->ShowUrl();

    TWebView::SetStartFailure("");
    TMainWindow::SetInfoBox(nullptr);

    // This has to be an ASSERT, since the checks below index the first box.
    ASSERT_EQ(boxes.size(), 1u);
    // What to install here, and nothing of another system's runtime or download page.
    EXPECT_NE(boxes[0].find("libqt6webenginecore6-bin"), std::string::npos) << boxes[0];
    EXPECT_NE(boxes[0].find("apt install"), std::string::npos) << boxes[0];
    for (const char* foreign : {"Edge", "WebView2", "下载页"})
        EXPECT_EQ(boxes[0].find(foreign), std::string::npos) << foreign;
    EXPECT_TRUE(launcher.Calls().empty()) << "no page is opened";
    EXPECT_FALSE(form->isVisible()) << "the main window closed";
    EXPECT_FALSE(form->IsLoaded());
    EXPECT_FALSE(form->WebView()->Active());
    // The address is noted even though the browser could not start.
    EXPECT_EQ(form->OpenURL, "http://127.0.0.1:9/app");
}

// The prompt's "立即升级" where the updater may work and where the package manager owns the
// files: the updater is started only in the first case; in the second the user is told
// to update through the package manager and the page opens.
TEST_F(MainWindowTest, UpdateNowStartsTheUpdaterOnlyWhereItCanWriteTheProgramFolder)
{
    struct {
        bool writable;
        bool updaterStarted;
        bool packageManagerBox;
    } cases[] = {{true, true, false}, {false, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.writable ? "writable folder" : "system folder");
        TRecordingLauncher launcher;
        TScopedLauncher useLauncher(launcher);
        std::vector<std::string> boxes;
        TMainWindow::SetInfoBox([&](QWidget*, const std::string& text) { boxes.push_back(text); });
        std::vector<std::string> probed;
        // An extra argument keeps the start from making its own version check, so the versions and
        // addresses set by hand below are what UpdateNow works with.
        auto form = Create({"OrvelTeacher", "no-check"});
        // Set after Create, which would otherwise overwrite it. The probe stands in for a real
        // write test and notes each folder it is asked about.
        App.FolderProbe = [&](const std::string& folder) {
            probed.push_back(folder);
            return c.writable;
        };
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        App.ClientVersion = "1.0.0.0";
        App.ServerVersion = "1.0.1.0";
        App.UpdateUrl = "https://127.0.0.1:9/update/Update.xml";
        App.MainUrl = "about:blank";
        // The lock is told before the updater exists: a restart can never meet this copy
        // as a running one.
        int endingMarked = 0;
        // Zero is also the value if the hook does not run at all, so the check on it means
        // something only together with endingMarked being 1.
        size_t updaterCallsAtMark = 0;
        form->SetEndingHook([&] {
            ++endingMarked;
            updaterCallsAtMark = launcher.Calls().size();
        });
        form->UpdateNow();
        // Both states are read straight after the click, before the checks, so that the class-wide
        // box hook can be taken back before an ASSERT may leave the loop.
        const bool loaded = form->IsLoaded();
        const bool visibleAfter = form->isVisible();

        TMainWindow::SetInfoBox(nullptr);

        // Comparing whole lists also proves that the folder was asked about exactly once.
        EXPECT_EQ(probed, std::vector<std::string>{App.AppPath}) << "asked about the program folder, at the click";
        const auto calls = launcher.Calls();
        if (c.updaterStarted) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].Program, App.AppPath + "orveldw");
            // The updater gets the address of the update list and the name of the client's
            // executable, in this order.
            EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"https://127.0.0.1:9/update/Update.xml", App.AppExeName}));
            EXPECT_EQ(endingMarked, 1);
            EXPECT_EQ(updaterCallsAtMark, 0u) << "marked ending before the updater started";
            EXPECT_FALSE(visibleAfter) << "no window left to bring forward while the client ends";
        } else {
            EXPECT_TRUE(calls.empty()) << "no updater in a folder it cannot write";
            EXPECT_EQ(endingMarked, 0);
            EXPECT_TRUE(visibleAfter);
        }
        if (c.packageManagerBox) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0], kPackageManagerUpdateText);
            EXPECT_TRUE(loaded) << "the page opens after the box, as after skipping";
        } else {
            EXPECT_TRUE(boxes.empty());
            EXPECT_FALSE(loaded);
        }
        form->WebView()->SetActive(false);
        // The window goes before the round ends because its ending hook refers to endingMarked and
        // updaterCallsAtMark. Those are declared after the window, so without this line they would
        // be destroyed first.
        form.reset();
    }
}

// The panel on screens of other widths, through a probe program on the offscreen
// platform with a screen of that size.
TEST_F(MainWindowTest, LoadingPanelScalesWithTheScreenWidth)
{
    // Each value is the 1920 design times width / 1920, rounded to the nearest pixel. At 1280 the
    // factor is 2/3: the height 158 gives 105.33, so 105, and the font 16 gives 10.67, so 11.
    struct TCase {
        int ScreenWidth;
        int LayoutWidth, LayoutHeight, Font, LabelTop;
        int ImageLeft, ImageTop, ImageWidth, ImageHeight;
    } cases[] = {
        {1920, 465, 158, 16, 112, 184, 8, 82, 74},
        {3840, 930, 316, 32, 224, 368, 16, 164, 148},
        {1280, 310, 105, 11, 75, 123, 5, 55, 49},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ScreenWidth);
        const fs::path config = FRoot / ("screen-" + std::to_string(c.ScreenWidth) + ".json");
        // The height follows from a 16:9 screen, so 1280 gives 720. Device pixel ratio 1 keeps Qt
        // from adding a scale of its own to the measured one.
        std::ofstream(config) << R"({"screens":[{"name":"probe","x":0,"y":0,"width":)" << c.ScreenWidth
                              << R"(,"height":)" << c.ScreenWidth * 9 / 16
                              << R"(,"logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})";
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Qt chooses its platform when the application is created, so a different screen needs a
        // new process. The variable is set for that child only.
        env.insert("QT_QPA_PLATFORM", QString::fromStdString("offscreen:configfile=" + config.string()));
        probe.setProcessEnvironment(env);
        probe.start(QString::fromStdString(ExecutableDir() + "shell_panel_probe"), {});
        ASSERT_TRUE(probe.waitForFinished(60000));
        ASSERT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
        const std::string out = probe.readAllStandardOutput().trimmed().toStdString();
        // With exceptions off, broken output gives a discarded value instead of a throw, and the
        // next check then shows the raw text.
        const auto m = nlohmann::json::parse(out, nullptr, false);
        ASSERT_TRUE(m.is_object()) << out;
        EXPECT_EQ(m["screen"], c.ScreenWidth);
        EXPECT_EQ(m["layout"][2], c.LayoutWidth);
        EXPECT_EQ(m["layout"][3], c.LayoutHeight);
        EXPECT_EQ(m["font"], c.Font);
        EXPECT_EQ(m["label"][1], c.LabelTop);
        EXPECT_EQ(m["label"][2], c.LayoutWidth);
        EXPECT_EQ(m["image"], nlohmann::json({c.ImageLeft, c.ImageTop, c.ImageWidth, c.ImageHeight}));
        // Centred on the panel, which fills the window.
        EXPECT_EQ(m["layout"][0], (m["panel"][2].get<int>() - c.LayoutWidth) / 2);
        // Each rectangle is x, y, width, height, so index 3 is the height. A panel 720 high and a
        // layout 105 high give 307, as integer division drops the half.
        EXPECT_EQ(m["layout"][1], (m["panel"][3].get<int>() - c.LayoutHeight) / 2);
    }
}

} // namespace
