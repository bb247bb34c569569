// The live push window driven by the page's push and stop commands: a real screen push
// with a virtual microphone to an RTSP receiver on 127.0.0.1 (the shared Xvfb display).
#include "client/ClientApp.h"
#include "client/CameraWindow.h"
#include "client/PushBar.h"
#include "client/PushWindow.h"
#include "client/MainWindow.h"
#include "core/camera/CameraFormats.h"
#include "core/camera/Camera.h"
#include "platform/base/DebugOut.h"
#include "platform/base/IniFile.h"
#include "platform/base/RecordingFolder.h"
#include "platform/capture/V4l2Capture.h"
#include "platform/encoder/FFEncoder.h"
#include "tests/bridge/MainWindowFixture.h"
#include "tests/bridge/WindowTestSupport.h"
#include "tests/support/PushTestUtil.h"
#include "tests/support/RecordedV4l2.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

using namespace orvel;
using namespace orvel::test;

namespace {

// Runs the real push window under a main window and drives it as the page would: Post hands JSON
// to the web view's handler, the window opens, and its encoder streams to a receiver on the
// loopback address. The tests wait on the status line and preview, end the push by a page stop, a
// window close or the end of the event loop, and then probe the received file. That file is read
// only after the receiver has exited. Windows are deleted later than they are closed, so checks
// for deletion come after Settle.
class PushWindowTest : public TMainWindowFixture {
protected:
    void SetUp() override
    {
        // Must come first: it makes the application and the UI dispatcher that the main window
        // runs on.
        TWindowFixture::SetUp();
        // The skip leaves SetUp before Form is made, but TearDown still runs; its null checks on
        // Form cover this.
        if (!HaveDisplay())
            GTEST_SKIP() << "no X display: the screen push needs one";
        StartMainWindow(TestDevices({"Orvel Test Microphone A", "Orvel Test Microphone B"}));
        // Saved in another letter case: still selected.
        App.SavedAudioDevice = "orvel test MICROPHONE b";
        // With no saved camera the list still has to select one, and the first test expects its
        // name in Win.ini.
        App.SavedVideoDevice = "";
        App.SavedServer = "rtsp://saved/at/start";
    }

    void Post(const std::string& json)
    {
        TWebView* web = Form->WebView();
        // Calling the handler directly needs no loaded page. The source has the origin of OpenURL
        // with another path, as the bridge accepts messages from that origin only.
        web->OnWebMessageReceived(web, "http://127.0.0.1:8080/app/lesson.html", "", json);
    }
    // The extra text is pasted into the data object right after the address, so it must begin with
    // a comma, as in ,"showcamera":1. The empty id gives a desktop push; the camera tests send id
    // 1 instead.
    void Push(const std::string& url, const std::string& extra = "")
    {
        Post(R"({"action":"push","data":{"id":"","pushserver":")" + url + "\"" + extra + "}}");
    }
    std::string WinIni(const char* key) const
    {
        return TIniFile(UserData() + "Win.ini").ReadString("Setting", key, "<none>");
    }
    // Both parts are needed: the status line shows other texts before the first frame, and a frame
    // count alone would not prove that a preview picture arrived.
    bool Progressing(TPushWindow* w) const
    {
        return w->StatusLabel->text().startsWith(QStringLiteral("Frame number: ")) && !w->Preview().isNull();
    }

    TTempDir Dir;
};

using TClock = std::chrono::steady_clock;
double Seconds(TClock::duration d) { return std::chrono::duration<double>(d).count(); }

// The last `n` values are one.
bool StoodStill(const std::vector<int64_t>& values, size_t n)
{
    return values.size() >= n && std::all_of(values.end() - n, values.end(), [&](int64_t v) { return v == values.back(); });
}

TEST_F(PushWindowTest, PushFromThePageStreamsPausesSavesDevicesAndStopEndsIt)
{
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    const auto pushedAt = TClock::now();
    Push(rx.Url(), R"(,"json":"[3,4]","showcamera":"1")");
    QPointer<TPushWindow> w = Form->PushWindow();
    ASSERT_TRUE(w);
    // The pushed time of each progress report, as the window gets them.
    std::vector<int64_t> sent;
    w->FFEncoder().OnProgress = [&sent, shown = w->FFEncoder().OnProgress](const TProgressInfo& i) {
        sent.push_back(i.CurrentDuration);
        shown(i);
    };
    // A screen push: the window steps aside for the compact bar, which lies wholly on the
    // screen at its top edge and takes at most 3 % of a 1920 x 1080 screen.
    TPushBar* bar = w->Bar();
    ASSERT_TRUE(bar);
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(bar->isVisible());
    const QRect avail = w->screen()->availableGeometry();
    EXPECT_TRUE(avail.contains(bar->frameGeometry())) << bar->frameGeometry().x() << "," << bar->frameGeometry().y();
    EXPECT_EQ(bar->y(), avail.y());
    EXPECT_LE(bar->width() * bar->height(), 0.03 * 1920 * 1080);
    EXPECT_TRUE(bar->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(Form->CameraWindow());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("视频直播"));
    EXPECT_TRUE(avail.contains(w->frameGeometry()));
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(w->CameraList->currentText(), QStringLiteral("Orvel Test Camera"));
    EXPECT_EQ(w->MicrophoneList->currentText(), QStringLiteral("Orvel Test Microphone B"));
    EXPECT_FALSE(w->PauseButton->isHidden()); // for when the window is opened again
    const QRect screen = w->screen()->geometry();
    EXPECT_DOUBLE_EQ(w->LayoutScale(), screen.width() / 1920.0);
    if (screen.width() == 1920) {
        EXPECT_EQ(w->size(), QSize(1380, 920));
        // The design's places at scale 1.
        EXPECT_EQ(w->PauseButton->geometry(), QRect(1272, 16, 90, 33));
        EXPECT_EQ(w->MicrophoneList->geometry(), QRect(382, 20, 209, 22));
        EXPECT_EQ(w->PreviewBox->geometry(), QRect(0, 65, 1380, 855));
        EXPECT_EQ(w->StatusLabel->geometry(), QRect(16, 893, 1345, 16));
    }
    // The screen, then the chosen (virtual) microphone's tone, as the ffmpeg program takes them.
    EXPECT_EQ(w->CommandLine().rfind("ffmpeg -f x11grab -framerate 20 -i :", 0), 0u) << w->CommandLine();
    EXPECT_NE(w->CommandLine().find(" -re -f lavfi -thread_queue_size 1024 -i 'sine="), std::string::npos)
        << w->CommandLine();

    // The choice and the address are saved; the start-up value of the server stays.
    EXPECT_EQ(WinIni("VideoDevice"), "Orvel Test Camera");
    EXPECT_EQ(WinIni("AudioDevice"), "Orvel Test Microphone B");
    EXPECT_EQ(WinIni("Server"), rx.Url());
    EXPECT_EQ(App.SavedServer, "rtsp://saved/at/start");

    ASSERT_TRUE(QTest::qWaitFor([&] { return Progressing(w); }, Slow)) << w->StatusLabel->text().toStdString();
    // The bar shows the time, bitrate and dropped pictures, and a thumbnail of what is sent.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->StatusLabel->text().contains(QStringLiteral("dropped")); }, Slow))
        << bar->StatusLabel->text().toStdString();
    EXPECT_TRUE(bar->Thumbnail->isVisible());

    // Pause and resume from the bar, then from the full window it opens; the buttons
    // name what their next press does.
    QTest::mouseClick(bar->PauseButton, Qt::LeftButton);
    const auto pausedAt = TClock::now();
    EXPECT_TRUE(w->FFEncoder().Paused());
    EXPECT_EQ(bar->PauseButton->text(), QStringLiteral("恢复直播"));
    EXPECT_EQ(w->PauseButton->text(), QStringLiteral("恢复直播"));
    // The stream stands still: once what was captured before the press has gone out, the
    // pushed time stays where it is, report after report.
    const size_t reportsAtPause = sent.size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sent.size() >= reportsAtPause + 3 && StoodStill(sent, 3); }, Slow))
        << "the pushed time went on while paused: " << testing::PrintToString(sent);
    const int64_t still = sent.back();
    const size_t reportsStill = sent.size();
    QTest::qWait(1500);
    EXPECT_GT(sent.size(), reportsStill) << "no progress report while paused";
    EXPECT_EQ(sent.back(), still) << "the pushed time went on while paused";
    QTest::mouseClick(bar->OpenButton, Qt::LeftButton);
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(w->CompactButton->isVisible());
    QTest::mouseClick(w->PauseButton, Qt::LeftButton);
    const auto resumedAt = TClock::now();
    EXPECT_EQ(w->PauseButton->text(), QStringLiteral("暂停直播"));
    EXPECT_EQ(bar->PauseButton->text(), QStringLiteral("暂停直播"));
    EXPECT_FALSE(w->FFEncoder().Paused());
    ASSERT_TRUE(QTest::qWaitFor([&] { return sent.back() > still; }, Slow)) << "the push did not go on after resume";
    QTest::mouseClick(w->CompactButton, Qt::LeftButton);
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(bar->isVisible());

    // The thumbnail can be hidden (the bar gets narrower); both choices are remembered.
    const int wide = bar->width();
    QTest::mouseClick(bar->ThumbnailButton, Qt::LeftButton);
    EXPECT_FALSE(bar->Thumbnail->isVisible());
    EXPECT_LT(bar->width(), wide);
    EXPECT_EQ(WinIni("BarThumbnail"), "0");
    QTest::mouseClick(bar->ThumbnailButton, Qt::LeftButton);
    EXPECT_EQ(WinIni("BarThumbnail"), "1");
    // Moved (as a drag does): its place is kept once it stands still.
    bar->move(avail.x() + 40, avail.bottom() + 1 - bar->height());
    ASSERT_TRUE(QTest::qWaitFor([&] { return WinIni("BarTop") == std::to_string(bar->y()); }, 3000));
    EXPECT_EQ(WinIni("BarLeft"), std::to_string(avail.x() + 40));

    // Another microphone while pushing: saved at once, the running push unchanged.
    const std::string running = w->CommandLine();
    w->MicrophoneList->setCurrentIndex(0);
    EXPECT_EQ(WinIni("AudioDevice"), "Orvel Test Microphone A");
    EXPECT_EQ(App.SavedAudioDevice, "Orvel Test Microphone A");
    EXPECT_TRUE(w->FFEncoder().Working());

    // A push command while pushing is refused by the encoder; the push goes on.
    Push(rx.Url());
    EXPECT_EQ(Form->PushWindow(), w.data());
    EXPECT_TRUE(w->FFEncoder().Working());
    EXPECT_EQ(w->CommandLine(), running);
    QTest::qWait(1500);

    // Stop while paused.
    QTest::mouseClick(bar->PauseButton, Qt::LeftButton);
    const auto pausedAgainAt = TClock::now();
    ASSERT_TRUE(w->FFEncoder().Paused());
    Post(R"({"action":"stop","data":{}})");
    const auto stoppedAt = TClock::now();
    EXPECT_EQ(Form->PushWindow(), nullptr);
    EXPECT_EQ(Form->CameraWindow(), nullptr);
    Settle();
    EXPECT_TRUE(w.isNull());
    ASSERT_EQ(rx.WaitExit(Slow), 0) << rx.Log();
    const nlohmann::json probe = Probe(rx.File());
    const auto* v = StreamOf(probe, "video");
    const auto* a = StreamOf(probe, "audio");
    ASSERT_TRUE(v && a) << probe.dump();
    EXPECT_EQ((*v)["codec_name"], "h264");
    EXPECT_EQ((*a)["codec_name"], "opus");
    // What was received leaves the pauses out: it spans at most the time the push ran
    // unpaused (since the push command, so a slow connect only loosens the bound), and it
    // goes on past where the first pause stopped it.
    const std::vector<double> times = PacketTimes(rx.File(), "v:0");
    ASSERT_GE(times.size(), 2u);
    const double span = *std::max_element(times.begin(), times.end()) - *std::min_element(times.begin(), times.end());
    const double unpaused = Seconds(stoppedAt - pushedAt) - Seconds(resumedAt - pausedAt) - Seconds(stoppedAt - pausedAgainAt);
    EXPECT_LE(span, unpaused + 0.25) << "paused for " << Seconds(resumedAt - pausedAt) << " s";
    EXPECT_GT(span, still / 1e6 + 0.5);
}

TEST_F(PushWindowTest, UnreachableServerShowsTheErrorAndTheWindowStays)
{
    Push("rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/live");
    QPointer<TPushWindow> w = Form->PushWindow();
    ASSERT_TRUE(w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->FFEncoder().Working(); }, Slow));
    Settle();
    const QString status = w->StatusLabel->text();
    EXPECT_NE(status, QStringLiteral("StatusLabel"));
    EXPECT_FALSE(status.isEmpty());
    EXPECT_FALSE(status.startsWith(QStringLiteral("Frame number")));
    EXPECT_EQ(Form->PushWindow(), w.data());
    // Nothing is pushed any more: the window is back in place of the bar.
    EXPECT_TRUE(w->isVisible());
    ASSERT_TRUE(w->Bar());
    EXPECT_FALSE(w->Bar()->isVisible());
}

TEST_F(PushWindowTest, AnRtspsServerIsVerifiedWithTheCaFileOfVerIni)
{
    MakeCert(Dir, {.Name = "ca", .CommonName = "Orvel Push Window Test CA", .IsCA = true});
    MakeCert(Dir, {.Name = "server", .CommonName = "server", .Issuer = "ca", .San = "IP:127.0.0.1"});
    TRtspsPeer peer(Dir, "server");
    ASSERT_GT(peer.Port(), 0) << peer.Log();
    // The trailing slash matters, because file names are appended directly, as in AppPath +
    // "ver.ini".
    App.AppPath = Dir.File("app") + "/";
    std::filesystem::create_directories(App.AppPath);
    struct {
        const char* What;
        std::string VerIni;
        bool Trusted;
    } cases[] = {
        {"no CAFile: the system's roots do not know the peer's CA", "[Setting]\n", false},
        {"CAFile names the peer's CA", "[Setting]\nCAFile=" + Dir.File("ca.pem") + "\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the push starts.
        std::ofstream(App.AppPath + "ver.ini") << c.VerIni;
        // One peer serves both cases, so its requests are counted from here: the trusted case adds
        // 1, the other 0.
        const size_t requests = peer.EventsNamed("request").size();
        Push("rtsps://127.0.0.1:" + std::to_string(peer.Port()) + "/live");
        QPointer<TPushWindow> w = Form->PushWindow();
        ASSERT_TRUE(w);
        // The encoder stops in both cases, so this wait does not tell them apart; the checks after
        // it do.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w->FFEncoder().Working(); }, Slow));
        Settle();
        const std::string status = w->StatusLabel->text().toStdString();
        // Trusted, the muxer's request arrives (the peer then answers it with an error);
        // refused, the status line says why.
        EXPECT_EQ(peer.EventsNamed("request").size(), requests + (c.Trusted ? 1 : 0));
        EXPECT_EQ(status.find("the server's certificate was refused") != std::string::npos, !c.Trusted) << status;
        // Closing here makes the next case open a new window, so its status line cannot be left
        // over from this one.
        w->close();
        Settle();
    }
}

TEST_F(PushWindowTest, CloseRequestWhilePushingStopsTheStreamAndClosesTheCamera)
{
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    Push(rx.Url(), R"(,"showcamera":1)");
    QPointer<TPushWindow> w = Form->PushWindow();
    ASSERT_TRUE(w);
    ASSERT_TRUE(Form->CameraWindow());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Progressing(w); }, Slow));
    // close() sends the window a close event directly; the push window and the camera must both be
    // gone when it returns.
    w->close();
    EXPECT_EQ(Form->PushWindow(), nullptr);
    EXPECT_EQ(Form->CameraWindow(), nullptr);
    Settle();
    EXPECT_TRUE(w.isNull());
    ASSERT_EQ(rx.WaitExit(Slow), 0) << rx.Log();
    EXPECT_TRUE(StreamOf(Probe(rx.File()), "video"));
}

TEST_F(PushWindowTest, CloseAndPageMessagesDuringTheStopWaitRunOnlyAfterIt)
{
    // While the stop waits for the stream's closing handshake, the window manager closes
    // the window and the page sends another stop and a new push. None of them may run
    // inside the wait: the window and its encoder are still on the stack there.
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    Push(rx.Url(), R"(,"showcamera":"1")");
    QPointer<TPushWindow> w = Form->PushWindow();
    ASSERT_TRUE(w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Progressing(w); }, Slow));

    std::vector<std::string> order;
    // Zero timers fire as soon as an event loop runs. Queued before the stop, they would fire
    // inside its wait if that wait processed events.
    QTimer::singleShot(0, qApp, [&] {
        order.push_back("close");
        // The stop has closed the window by now and it may already be deleted, hence the check.
        if (w)
            w->close();
    });
    QTimer::singleShot(0, qApp, [&] {
        order.push_back("page stop");
        Post(R"({"action":"stop","data":{}})");
    });
    QTimer::singleShot(0, qApp, [&] {
        order.push_back("page push");
        // A port other than the receiver's keeps this push out of the file that is probed below.
        Push("rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/live");
    });
    Post(R"({"action":"stop","data":{}})");
    order.push_back("stopped");
    EXPECT_EQ(Form->PushWindow(), nullptr);
    EXPECT_EQ(Form->CameraWindow(), nullptr);
    Settle();
    // "stopped" can be first only if no timer ran inside Post; the other three follow in the order
    // they were queued.
    EXPECT_EQ(order, (std::vector<std::string>{"stopped", "close", "page stop", "page push"}));
    EXPECT_TRUE(w.isNull());
    ASSERT_EQ(rx.WaitExit(Slow), 0) << rx.Log();
    EXPECT_TRUE(StreamOf(Probe(rx.File()), "video"));
    // The late push opened a window of its own, which the fixture closes.
}

} // namespace

namespace {

TEST_F(PushWindowTest, EndingTheProgramStopsThePushAndTheCamera)
{
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    Push(rx.Url(), R"(,"showcamera":"1")");
    QPointer<TPushWindow> w = Form->PushWindow();
    ASSERT_TRUE(w);
    QPointer<TCameraWindow> camera = Form->CameraWindow();
    ASSERT_TRUE(camera);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Progressing(w); }, Slow));
    // The event loop ends as it does when the main window closes.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    // There is no Settle before these checks, so ending the event loop must itself have closed
    // both windows.
    EXPECT_EQ(Form->PushWindow(), nullptr);
    EXPECT_EQ(Form->CameraWindow(), nullptr);
    // Whether the objects are deleted by now is left open; one that still exists must be idle.
    if (w) {
        EXPECT_FALSE(w->FFEncoder().Working());
    }
    if (camera) {
        EXPECT_FALSE(camera->Camera()->Connected());
    }
    ASSERT_EQ(rx.WaitExit(Slow), 0) << rx.Log();
    EXPECT_TRUE(StreamOf(Probe(rx.File()), "video"));
}

} // namespace

namespace {

TEST_F(PushWindowTest, CameraPushSendsTheCameraAtItsBestSize)
{
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    Post(R"({"action":"push","data":{"id":1,"pushserver":")" + rx.Url() + "\"}}");
    QPointer<TPushWindow> w = Form->PushWindow();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->PushType, "1");
    const std::string& line = w->CommandLine();
    // The virtual camera's picture at its best size, and the microphone's tone.
    EXPECT_NE(line.find("-re -f lavfi -thread_queue_size 256 -i testsrc2=size=1280x720:rate=30 "), std::string::npos)
        << line;
    EXPECT_NE(line.find("-i 'sine="), std::string::npos) << line;
    ASSERT_TRUE(QTest::qWaitFor([&] { return Progressing(w); }, Slow)) << w->StatusLabel->text().toStdString();
    QTest::qWait(1000);
    Post(R"({"action":"stop","data":{}})");
    ASSERT_EQ(rx.WaitExit(Slow), 0) << rx.Log();
    const nlohmann::json probe = Probe(rx.File());
    const auto* v = StreamOf(probe, "video");
    ASSERT_TRUE(v && StreamOf(probe, "audio")) << probe.dump();
    EXPECT_EQ((*v)["width"], 1280);
    EXPECT_EQ((*v)["height"], 720);
}

} // namespace

TEST_F(PushWindowTest, CameraPushSaysWhyItCannotStartAndGoesOutWithoutAMicrophone)
{
    // The last camera is pushed; here it is the failing one.
    FUseSim.reset();
    UseDevices("[camera]\nname = Orvel Test Camera\nformat = YUY2 640x360 30\n"
               "[camera]\nname = Orvel Failing Camera\nfault = always-fail\n");
    App.SavedAudioDevice = "";
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    TDebugCapture log;
    Post(R"({"action":"push","data":{"id":"1","pushserver":")" + rx.Url() + "\"}}");
    QPointer<TPushWindow> w = Form->PushWindow();
    ASSERT_TRUE(w);
    const std::string refusal = "Could not open video device [Orvel Failing Camera]";
    EXPECT_EQ(w->StatusLabel->text().toStdString(), refusal);
    EXPECT_FALSE(w->PauseButton->isVisible()) << "nothing runs, nothing to pause";
    EXPECT_FALSE(w->FFEncoder().Working());
    EXPECT_EQ(1u, log.Count("StartEncoder: " + refusal));
    EXPECT_TRUE(w->isVisible());

    // Only the working camera left, no microphone: the camera goes out alone.
    w->close();
    Settle();
    FUseSim.reset();
    UseDevices("[camera]\nname = Orvel Test Camera\nformat = YUY2 640x360 30\n");
    Post(R"({"action":"push","data":{"id":"1","pushserver":")" + rx.Url() + "\"}}");
    w = Form->PushWindow();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->StatusLabel->text(), QStringLiteral("Starting the push… (libx264)"));
    EXPECT_NE(w->CommandLine().find("testsrc2=size=640x360"), std::string::npos) << w->CommandLine();
    EXPECT_EQ(w->CommandLine().find("sine="), std::string::npos) << w->CommandLine();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Progressing(w); }, Slow)) << w->StatusLabel->text().toStdString();
    EXPECT_TRUE(w->StatusLabel->text().endsWith(QStringLiteral("; Encoder: libx264"))) << w->StatusLabel->text().toStdString();
    Post(R"({"action":"stop","data":{}})");
    Settle();
    ASSERT_EQ(rx.WaitExit(Slow), 0) << rx.Log();
    const nlohmann::json probe = Probe(rx.File());
    ASSERT_TRUE(StreamOf(probe, "video")) << probe.dump();
    EXPECT_FALSE(StreamOf(probe, "audio"));
}

// A camera push of the desk's only camera while another program streams it (the recorded
// C615 behind the fake V4L2 driver): the status line says so, as the overlay does.
TEST_F(PushWindowTest, ACameraPushOfACameraInUseByAnotherProgramSaysSo)
{
    auto driver = std::make_shared<TRecordedV4l2>(LoadRecordedListing("logitech-c615.txt"), "HD Webcam C615");
    auto backend = std::make_shared<TV4l2CaptureBackend>(driver);
    FUseSim.reset();
    FUseSim = std::make_unique<TScopedCaptureBackend>(backend);
    std::vector<TCaptureDeviceInfo> cameras;
    backend->ListDevices(TCaptureKind::Video, cameras);
    TCaptureError error;
    auto other = backend->OpenDevice(cameras.at(0), error);
    ASSERT_TRUE(other) << error.Text;
    ASSERT_FALSE(other->Start(0, {[](const TCaptureFrame&) {}, nullptr}));

    Post(R"({"action":"push","data":{"id":"1","pushserver":"rtsp://127.0.0.1:)" + std::to_string(FreePort()) +
         "/live\"}}");
    QPointer<TPushWindow> w = Form->PushWindow();
    ASSERT_TRUE(w);
    const QString inUse = QStringLiteral("摄像头正被其他程序占用，请关闭正在使用摄像头的程序后重新开始直播");
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->StatusLabel->text() == inUse; }, Slow))
        << w->StatusLabel->text().toStdString();
    EXPECT_FALSE(w->FFEncoder().Working());
    EXPECT_GE(driver->BusyRefusals(), 1);
    w->close();
    Settle();
    other->Stop();
}

// Two cameras of one model carry one name: the lists show their paths, the camera push
// takes the last listed one (the second of that name, not the first found by its name),
// and the choice of the second is saved with its path and selected again after a restart.
TEST_F(PushWindowTest, TwoCamerasOfOneNameAreToldApartAndTheChoiceSurvivesARestart)
{
    Form.reset();
    FUseSim.reset();
    StartMainWindow("[camera]\nname = USB Camera\nformat = YUY2 640x360 30\npattern = red\n"
                    "[camera]\nname = USB Camera\nformat = YUY2 640x360 30\npattern = blue\n"
                    "[microphone]\nname = Orvel Test Microphone A\n");
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    Post(R"({"action":"push","data":{"id":"1","pushserver":")" + rx.Url() + "\"}}");
    QPointer<TPushWindow> w = Form->PushWindow();
    ASSERT_TRUE(w);
    ASSERT_EQ(w->CameraList->count(), 2);
    const std::string first = w->CameraList->itemText(0).toStdString(), second = w->CameraList->itemText(1).toStdString();
    EXPECT_EQ(first.rfind("USB Camera (", 0), 0u) << first;
    EXPECT_EQ(second.rfind("USB Camera (", 0), 0u) << second;
    EXPECT_NE(first, second);
    w->CameraList->setCurrentIndex(1);
    EXPECT_EQ(WinIni("VideoDevice"), "USB Camera");
    const std::string path = WinIni("VideoDevicePath");
    EXPECT_NE(second.find("(" + path + ")"), std::string::npos) << path;
    ASSERT_TRUE(QTest::qWaitFor([&] { return Progressing(w); }, Slow)) << w->StatusLabel->text().toStdString();
    QTest::qWait(1000);
    Post(R"({"action":"stop","data":{}})");
    ASSERT_EQ(rx.WaitExit(Slow), 0) << rx.Log();
    const std::array<int, 3> colour = ReceivedColour(rx.File(), 320, 180, 0.5);
    EXPECT_TRUE(colour[2] > 180 && colour[0] < 70 && colour[1] < 70)
        << "the second camera is blue, got " << colour[0] << "," << colour[1] << "," << colour[2];

    // A restart reads the choice back from Win.ini.
    Settle();
    Form.reset();
    App = TClientApp::FromCommandLine({"OrvelTeacher", "error"});
    Form = std::make_unique<TMainWindow>(App);
    Form->OpenURL = "http://127.0.0.1:8080/app/index.html";
    EXPECT_EQ(App.SavedVideoDevicePath, path);
    Post(R"({"action":"push","data":{"id":"","pushserver":"rtsp://127.0.0.1:)" + std::to_string(FreePort()) +
         "/live\"}}");
    w = Form->PushWindow();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->CameraList->currentIndex(), 1);
}

// The recording switch and what the status line and the bar say of the recording.
namespace {

class PushRecordingTest : public PushWindowTest {
protected:
    std::string Home() const { return (FUser->Root() / "home").string(); }
    std::string Unreachable() const { return "rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/live"; }
    void SetRecordPush(const char* value)
    {
        TIniFile(UserData() + "Win.ini", /*createFolder=*/true).WriteString("Setting", "RecordPush", value);
    }
    // A push to a server that is not there: the plan starts, the task ends at once.
    TPushWindow* PushAndLetItEnd()
    {
        Push(Unreachable());
        TPushWindow* w = Form->PushWindow();
        if (w && QTest::qWaitFor([&] { return !w->FFEncoder().Working(); }, Slow))
            Settle();
        return w;
    }
    void RestartMainWindow()
    {
        Settle();
        Form.reset();
        App = TClientApp::FromCommandLine({"OrvelTeacher", "error"});
        Form = std::make_unique<TMainWindow>(App);
        Form->OpenURL = "http://127.0.0.1:8080/app/index.html";
    }
};

TRecordInfo Record(TRecordState state, TRecordEnd end = TRecordEnd::None, int64_t bytes = 0, std::string message = {},
                   std::string path = {})
{
    TRecordInfo r;
    r.State = state;
    r.End = end;
    r.Bytes = bytes;
    r.Message = std::move(message);
    r.Path = std::move(path);
    return r;
}

TProgressInfo Progress(const TRecordInfo& record)
{
    TProgressInfo p;
    p.FrameNumber = 10;
    p.FPS = 20;
    p.CurrentSize = 1000;
    p.CurrentDuration = 500000;
    p.BitrateKbps = 800;
    p.VideoEncoder = "libx264";
    p.Record = record;
    return p;
}

} // namespace

TEST_F(PushRecordingTest, TheSwitchIsKeptInWinIniAndOnlyOneMeansOn)
{
    // No key: off, and the push asks for no recording; its start keeps the switch.
    TPushWindow* w = PushAndLetItEnd();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->RecordSwitch->text(), QStringLiteral("录制到本机"));
    EXPECT_FALSE(w->RecordSwitch->isChecked());
    EXPECT_FALSE(w->Recording());
    EXPECT_EQ(WinIni("RecordPush"), "0");

    // Switched on: kept at once, and read back after a restart.
    w->RecordSwitch->click();
    EXPECT_EQ(WinIni("RecordPush"), "1");
    RestartMainWindow();
    w = PushAndLetItEnd();
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->RecordSwitch->isChecked());
    EXPECT_TRUE(w->Recording());
    w->RecordSwitch->click();
    EXPECT_EQ(WinIni("RecordPush"), "0");

    struct {
        const char* Value;
        bool On;
    } const cases[] = {{"1", true}, {"0", false}, {"yes", false}, {"2", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        Form->PushWindow()->close();
        Settle();
        SetRecordPush(c.Value);
        w = PushAndLetItEnd();
        ASSERT_TRUE(w);
        EXPECT_EQ(w->RecordSwitch->isChecked(), c.On);
        EXPECT_EQ(w->Recording().has_value(), c.On);
    }
}

TEST_F(PushRecordingTest, OnItAsksForANewFileInTheVideosFolderOfUserDirs)
{
    WriteFile(FUser->Root() / "config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
    SetRecordPush("1");
    const std::string folder = Home() + "/Filme/Orvel/";
    const std::time_t before = std::time(nullptr);
    TPushWindow* w = PushAndLetItEnd();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Recording());
    const std::filesystem::path file = w->Recording()->Path;
    EXPECT_EQ(file.parent_path().string() + "/", folder);
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << "made for the encoder, which makes only the file";
    // Named after the local time of the push's start.
    bool named = false;
    for (std::time_t t = before; t <= std::time(nullptr); ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        named = named || file.filename() == RecordingFileName(local);
    }
    EXPECT_TRUE(named) << file;

    // Files of this second and the next few are there: the next push takes a name of its
    // own beside them and leaves them as they are.
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> earlier;
    for (int i = 0; i < 6; ++i) {
        const std::time_t t = now + i;
        std::tm local{};
        localtime_r(&t, &local);
        earlier.push_back(folder + RecordingFileName(local));
        WriteFile(earlier.back(), "an earlier lesson");
    }
    w = PushAndLetItEnd();
    ASSERT_TRUE(w && w->Recording());
    const std::string second = w->Recording()->Path;
    EXPECT_NE(second.find(" (2).mkv"), std::string::npos) << second;
    for (const std::string& f : earlier)
        EXPECT_EQ(ReadFile(f), "an earlier lesson") << f;
}

TEST_F(PushRecordingTest, AFolderThatCannotBeMadeLeavesThePushWithoutARecordingAndSaysWhy)
{
    // A file where the videos folder would be.
    WriteFile(Home() + "/Videos", "not a folder");
    SetRecordPush("1");
    TDebugCapture log;
    Push(Unreachable());
    TPushWindow* w = Form->PushWindow();
    ASSERT_TRUE(w);
    const std::string why = "the recording folder " + Home() + "/Videos/Orvel/ cannot be used: " + Home() +
                            "/Videos is a file, not a folder";
    EXPECT_FALSE(w->Recording());
    EXPECT_FALSE(w->CommandLine().empty()) << "the push itself starts";
    EXPECT_EQ(w->StatusLabel->text().toStdString(), "Starting the push… (libx264); Not recording: " + why);
    EXPECT_EQ(log.Count("Recording: " + why + "; the push goes out without it"), 1u);
    // The progress keeps saying so.
    w->FFEncoder().OnProgress(Progress(Record(TRecordState::Off)));
    EXPECT_TRUE(w->StatusLabel->text().toStdString().ends_with("; Encoder: libx264; Not recording: " + why))
        << w->StatusLabel->text().toStdString();
    EXPECT_EQ(ReadFile(Home() + "/Videos"), "not a folder");
}

TEST_F(PushRecordingTest, TheStatusLineFollowsTheRecordingAndNamesTheSavedFile)
{
    const std::string progress =
        "Frame number: 10; FPS: 20; Size: 1000; Time: 500000; Dropped: 0; Bitrate: 800 kbit/s; Encoder: libx264";
    const std::string file = "/home/t/Videos/Orvel/2027-01-04 15-30-12.mkv";
    const std::string lowSpace = "only 480 MB left on the disk";
    TTerminateInfo failed;
    failed.Exception = true;
    failed.ExceptionMsg = "Could not connect to the server";
    struct TCase {
        const char* Name;
        std::vector<TRecordInfo> Progress; // each reported twice
        std::optional<TRecordInfo> End;    // the task's end
        bool PushFailed;
        std::string Status;
        std::vector<std::string> LoggedOnce;
        std::vector<std::string> NotLogged;
    } const cases[] = {
        {"being written", {Record(TRecordState::Recording, TRecordEnd::None, 12897485)}, {}, false,
         progress + "; Recording: 12.3 MB", {}, {"Recording stopped", "Recording failed"}},
        {"past a gigabyte", {Record(TRecordState::Recording, TRecordEnd::None, int64_t(1536) * 1024 * 1024)}, {}, false,
         progress + "; Recording: 1.50 GB", {}, {}},
        {"none asked for", {Record(TRecordState::Off)}, {}, false, progress, {}, {"Recording"}},
        {"stopped for the disk", {Record(TRecordState::Recording), Record(TRecordState::Stopped, TRecordEnd::LowSpace, 9, lowSpace)},
         {}, false, progress + "; Recording stopped: " + lowSpace, {"Recording stopped: " + lowSpace}, {}},
        {"stopped without the encoder's words", {Record(TRecordState::Stopped, TRecordEnd::WriteFailed, 9)}, {}, false,
         progress + "; Recording stopped: the file could not be written", {"Recording stopped: the file could not be written"}, {}},
        {"could not start", {Record(TRecordState::Failed, TRecordEnd::CannotCreate, 0, "cannot create " + file)}, {}, false,
         progress + "; Recording failed: cannot create " + file, {"Recording failed: cannot create " + file}, {}},
        {"closed with the push", {Record(TRecordState::Recording, TRecordEnd::None, 5000)},
         Record(TRecordState::Finished, TRecordEnd::None, 7000, "", file), false, "录制已保存：" + file,
         {"Recording saved: " + file}, {}},
        {"stopped early, then the push ended: the file is kept",
         {Record(TRecordState::Stopped, TRecordEnd::LowSpace, 7000, lowSpace)},
         Record(TRecordState::Stopped, TRecordEnd::LowSpace, 7000, lowSpace, file), false, "录制已保存：" + file,
         {"Recording stopped: " + lowSpace, "Recording saved: " + file}, {}},
        {"the push failed, the recording is kept", {}, Record(TRecordState::Finished, TRecordEnd::None, 7000, "", file),
         true, failed.ExceptionMsg + "; 录制已保存：" + file, {"Recording saved: " + file}, {}},
        {"stopped before a byte was written", {}, Record(TRecordState::Stopped, TRecordEnd::WriteFailed, 0, "disk removed", file),
         false, "Recording stopped: disk removed", {"Recording stopped: disk removed"}, {"Recording saved"}},
        {"none asked for, the push ended", {Record(TRecordState::Off)}, Record(TRecordState::Off), false, progress, {},
         {"Recording"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A window of its own for each: nothing said of an earlier recording.
        auto w = std::make_unique<TPushWindow>(App);
        TDebugCapture log;
        w->FFEncoder().OnProgress(Progress(Record(TRecordState::Off)));
        for (const TRecordInfo& r : c.Progress) {
            w->FFEncoder().OnProgress(Progress(r));
            w->FFEncoder().OnProgress(Progress(r));
        }
        if (c.End) {
            TTerminateInfo end = c.PushFailed ? failed : TTerminateInfo{};
            end.Record = *c.End;
            w->FFEncoder().OnTerminate(end);
        }
        EXPECT_EQ(w->StatusLabel->text().toStdString(), c.Status);
        for (const std::string& line : c.LoggedOnce)
            EXPECT_EQ(log.Count(line), 1u) << line;
        for (const std::string& line : c.NotLogged)
            EXPECT_EQ(log.Count(line), 0u) << line;
    }
}

TEST_F(PushRecordingTest, TheBarShowsRecWhileTheFileIsWritten)
{
    SetRecordPush("1");
    TPushWindow* w = PushAndLetItEnd();
    ASSERT_TRUE(w);
    TPushBar* bar = w->Bar();
    ASSERT_TRUE(bar) << "a screen push";
    EXPECT_TRUE(bar->RecordMark->isHidden()) << "before the encoder says it records";
    const int width = bar->width();
    w->FFEncoder().OnProgress(Progress(Record(TRecordState::Recording, TRecordEnd::None, 1000)));
    EXPECT_FALSE(bar->RecordMark->isHidden());
    EXPECT_EQ(bar->RecordMark->text(), QStringLiteral("REC"));
    EXPECT_GT(bar->width(), width) << "the mark takes room of its own";
    EXPECT_GE(bar->StatusLabel->x(), bar->RecordMark->geometry().right()) << "and covers nothing";
    w->FFEncoder().OnProgress(Progress(Record(TRecordState::Stopped, TRecordEnd::LowSpace, 1000)));
    EXPECT_TRUE(bar->RecordMark->isHidden());
    EXPECT_EQ(bar->width(), width);
    w->FFEncoder().OnProgress(Progress(Record(TRecordState::Recording, TRecordEnd::None, 1000)));
    TTerminateInfo end;
    end.Record = Record(TRecordState::Finished, TRecordEnd::None, 2000, "", w->Recording() ? w->Recording()->Path : "");
    w->FFEncoder().OnTerminate(end);
    EXPECT_TRUE(bar->RecordMark->isHidden()) << "the push has ended";
}
