// The camera overlay window over virtual cameras, on the shared Xvfb display.
#include "client/ClientApp.h"
#include "client/CameraWindow.h"
#include "core/camera/CameraFormats.h"
#include "core/camera/Camera.h"
#include "platform/encoder/FFInputShared.h"
#include "tests/bridge/WindowTestSupport.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>

#include <atomic>
#include <chrono>
#include <thread>

using namespace orvel;
using namespace orvel::test;

namespace {

constexpr int W = 1280, H = 720;

// Feeds a camera whose frames a test makes: the left half white, the right half
// black, about 25 times a second, so the camera's open can verify its rate.
class TFramePusher {
public:
    explicit TFramePusher(std::shared_ptr<TSimDevice> device) : FDevice(std::move(device))
    {
        std::vector<uint8_t> frame(size_t(W) * H * 3, 0);
        for (int y = 0; y < H; ++y)
            std::fill_n(frame.begin() + (size_t(y) * W) * 3, (W / 2) * 3, uint8_t(255));
        FThread = std::thread([this, frame] {
            while (!FStop.load()) {
                if (FDevice->Present()) // an unplugged camera sends nothing
                    FDevice->PushFrame(frame);
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
    }
    ~TFramePusher()
    {
        FStop = true;
        FThread.join();
    }

private:
    std::shared_ptr<TSimDevice> FDevice;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

class CameraWindowTest : public TWindowFixture {
protected:
    void SetUp() override
    {
        TWindowFixture::SetUp();
        ClearCachedFormat();
        TCameraWindow::SetMessageBox([this](QWidget*, const std::string& text) { Boxes.push_back(text); });
    }
    void TearDown() override
    {
        if (Window)
            Window->close();
        TWindowFixture::TearDown();
        TCameraWindow::SetMessageBox(nullptr);
        ClearCachedFormat();
    }

    TCameraWindow* ShowWindow()
    {
        Window = new TCameraWindow();
        Window->show();
        return Window;
    }

    QPointer<TCameraWindow> Window; // frees itself when closed

    static int Brightness(const QImage& img, int x, int y) { return qGray(img.pixel(x, y)); }

    std::vector<std::string> Boxes;
};

const char* TwoCameras = R"(
[camera]
name = Orvel Test Camera A
format = RGB24 1280x720 15
frames = manual
[camera]
name = Orvel Test Camera B
format = RGB24 1280x720 15
frames = manual
[microphone]
name = Orvel Test Microphone
)";

TEST_F(CameraWindowTest, FirstCameraMirroredInABorderlessTopmostToolWindow)
{
    UseDevices(TwoCameras);
    TFramePusher feed(Sim->Device("Orvel Test Camera A"));
    QPointer<TCameraWindow> w = ShowWindow();

    EXPECT_EQ(w->windowTitle(), QStringLiteral("讲师画面"));
    EXPECT_EQ(w->size(), QSize(422, 254));
    EXPECT_EQ(w->PictureControl()->geometry(), QRect(16, 16, 385, 216));
    const Qt::WindowFlags f = w->windowFlags();
    EXPECT_TRUE(f.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(f.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(f & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(w->testAttribute(Qt::WA_TranslucentBackground));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(w->pos(), QPoint(screen.right() + 1 - 422 - 100, screen.bottom() + 1 - 254 - 100));

    ASSERT_TRUE(QTest::qWaitFor([&] { return w->Camera()->Connected() && !w->Picture().isNull(); }, Slow))
        << "no picture";
    EXPECT_EQ(w->Camera()->DeviceName(), "Orvel Test Camera A");
    EXPECT_FALSE(w->Camera()->YUVOutputEnabled());
    const QImage pic = w->Picture();
    EXPECT_EQ(pic.size(), QSize(W, H));
    // White on the camera's left is on the picture's right.
    EXPECT_LT(Brightness(pic, 10, H / 2), 40);
    EXPECT_GT(Brightness(pic, W - 10, H / 2), 215);
    EXPECT_TRUE(Boxes.empty());

    // Closing stops the camera and frees the window.
    w->close();
    Settle();
    EXPECT_TRUE(w.isNull());
    EXPECT_EQ(Sim->Device("Orvel Test Camera A")->StreamingCount(), 0);
}

TEST_F(CameraWindowTest, NoCameraOneMessageWindowStaysAndCanBeDragged)
{
    UseDevices("[microphone]\nname = Orvel Test Microphone\n");
    QPointer<TCameraWindow> w = ShowWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    ASSERT_EQ(Boxes, std::vector<std::string>{"未检测到摄像头设备"});
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->Picture().isNull());

    // Dragging the picture moves the window (bare Xvfb has no window manager to do it).
    QWidget* pic = w->PictureControl();
    const QPoint start = w->pos();
    const QPoint at(100, 100);
    auto send = [&](QEvent::Type t, QPoint local, Qt::MouseButtons buttons) {
        QMouseEvent e(t, local, pic->mapToGlobal(local), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(pic, &e);
    };
    send(QEvent::MouseButtonPress, at, Qt::LeftButton);
    send(QEvent::MouseMove, at + QPoint(-30, -20), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, at + QPoint(-30, -20), Qt::NoButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->pos(), start + QPoint(-30, -20));

    w->close();
    Settle();
    EXPECT_TRUE(w.isNull());
    EXPECT_EQ(Boxes.size(), 1u);
}

TEST_F(CameraWindowTest, ACameraInUseByAnotherProgramIsSaidInABox)
{
    UseDevices(TwoCameras);
    // Another program streams the first camera, the one the overlay opens.
    std::vector<TCaptureDeviceInfo> devices;
    Sim->ListDevices(TCaptureKind::Video, devices);
    TCaptureError error;
    auto other = Sim->OpenDevice(devices.at(0), error);
    ASSERT_TRUE(other);
    ASSERT_FALSE(other->Start(0, {[](const TCaptureFrame&) {}, nullptr}));
    QPointer<TCameraWindow> w = ShowWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Boxes.empty(); }, 30000));
    EXPECT_EQ(Boxes, std::vector<std::string>{"摄像头正被其他程序占用，请关闭正在使用摄像头的程序后重新打开摄像头窗口"});
    EXPECT_EQ(1, Sim->Device("Orvel Test Camera A")->BusyCount());
    EXPECT_TRUE(w->Picture().isNull());
    other->Stop();
}

TEST_F(CameraWindowTest, WindowClosedWhileTheNoCameraMessageIsOpen)
{
    UseDevices("[microphone]\nname = Orvel Test Microphone\n");
    // The page hides the camera while the box waits for its OK.
    TCameraWindow::SetMessageBox([this](QWidget*, const std::string& text) {
        Boxes.push_back(text);
        if (Window)
            Window->close();
        Settle();
    });
    QPointer<TCameraWindow> w = ShowWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Boxes.empty(); }, Slow));
    Settle();
    EXPECT_TRUE(w.isNull());
}

TEST_F(CameraWindowTest, LostCameraTurnsThePictureBlack)
{
    UseDevices(TwoCameras);
    auto cam = Sim->Device("Orvel Test Camera A");
    TFramePusher feed(cam);
    QPointer<TCameraWindow> w = ShowWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->Camera()->Connected() && !w->Picture().isNull(); }, Slow));
    cam->Unplug();
    // The camera notices after its frame timeout (a few seconds).
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QImage& p = w->Picture();
            return p.pixel(W - 10, H / 2) == 0xFF000000u && p.pixel(10, H / 2) == 0xFF000000u;
        },
        Slow))
        << "picture not black";
    w->close();
    Settle();
    EXPECT_TRUE(w.isNull());
}

} // namespace

TEST_F(CameraWindowTest, ACameraPushKeepsTheCameraAfterTheOverlayClosesAndAReopenedOverlayJoinsIt)
{
    UseDevices("[camera]\nname = Orvel Test Camera A\nformat = YUY2 1280x720 25\n");
    QPointer<TCameraWindow> w = ShowWindow();
    // The window offers its camera from the start of its open: a push started meanwhile
    // waits for that open instead of opening the device a second time.
    std::shared_ptr<IFFRunningCamera> running = FindRunningCamera(Sim->Device("Orvel Test Camera A")->Path());
    ASSERT_TRUE(running);
    TFFCameraFailure failure;
    ASSERT_TRUE(running->AwaitRunning(failure)) << failure.Message;
    EXPECT_TRUE(w->Camera()->Connected());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Picture().isNull(); }, Slow));
    std::atomic<int> frames{0};
    const int id = running->Subscribe([&](const TCaptureFormat&, const TCaptureFrame&) { ++frames; });
    const TCamera* camera = w->Camera();

    w->close();
    Settle();
    EXPECT_TRUE(w.isNull());
    const int atClose = frames;
    EXPECT_TRUE(QTest::qWaitFor([&] { return frames >= atClose + 5; }, Slow)) << "the push lost its pictures";

    // Opened again during the push: the same capture, no second stream.
    w = ShowWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Picture().isNull(); }, Slow)) << "no picture";
    EXPECT_EQ(w->Camera(), camera);
    EXPECT_EQ(Sim->Device("Orvel Test Camera A")->StreamingCount(), 1);
    EXPECT_TRUE(Boxes.empty());

    w->close();
    Settle();
    EXPECT_EQ(Sim->Device("Orvel Test Camera A")->StreamingCount(), 1);
    // The push ends: nothing holds the camera any more.
    running->Unsubscribe(id);
    EXPECT_EQ(Sim->Device("Orvel Test Camera A")->StreamingCount(), 0);
    EXPECT_EQ(FindRunningCamera(Sim->Device("Orvel Test Camera A")->Path()), nullptr);
    running.reset();
    Settle();
}
