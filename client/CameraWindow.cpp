#include "client/CameraWindow.h"

#include "core/camera/Camera.h"
#include "core/push/CameraShare.h"
#include "platform/encoder/FFCaptureDevices.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <utility>
#include <cstring>

namespace orvel {

namespace {

// The overlay opens the first listed camera: a push of that device joins it by its path.
std::string FirstCameraPath()
{
    const std::vector<TCaptureDeviceInfo> cameras = ListPushDevices(TCaptureKind::Video);
    return cameras.empty() ? std::string() : cameras.front().Path;
}

constexpr const char* NoCameraText = "未检测到摄像头设备";
constexpr int WindowWidth = 422;
constexpr int WindowHeight = 254;
const QRect PictureRect(16, 16, 385, 216);
constexpr qreal CornerRadius = 20;
constexpr QRgb StrokeColor = 0xB3747474;

TCameraWindow::TMessageBox& MessageBox()
{
    static TCameraWindow::TMessageBox box;
    return box;
}

// Shown once the window is up, by the application and without this window as its parent:
// the box waits in an event loop of its own, and the page may close this window meanwhile.
void ShowMessageLater(const std::string& text)
{
    QTimer::singleShot(0, qApp, [text] {
        if (MessageBox())
            MessageBox()(nullptr, text);
        else
            QMessageBox::information(nullptr, QStringLiteral("提示"), QString::fromStdString(text), QMessageBox::Ok);
    });
}

} // namespace

// The rounded picture: the latest frame stretched over the whole shape, under a thin
// grey outline. Nothing is drawn inside while there is no picture yet.
class TCameraWindow::TPicture : public QWidget {
public:
    TPicture(TCameraWindow* form) : QWidget(form), FForm(form) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath shape;
        shape.addRoundedRect(r, CornerRadius, CornerRadius);
        if (!FForm->FFill.isNull()) {
            p.setClipPath(shape);
            p.drawImage(r, FForm->FFill);
            p.setClipping(false);
        }
        p.setPen(QPen(QColor::fromRgba(StrokeColor), 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(shape);
    }

private:
    TCameraWindow* FForm;
};

void TCameraWindow::SetMessageBox(TMessageBox box) { MessageBox() = std::move(box); }

TCameraWindow::TCameraWindow(QWidget* parent) : QWidget(parent)
{
    // Frameless, above other windows, no taskbar button (a tool window); only the
    // drawn shapes are visible.
    setWindowFlags(Qt::Window | Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("CameraWindow"));
    setWindowTitle(QStringLiteral("讲师画面"));
    setFixedSize(WindowWidth, WindowHeight);
    // The program may end with the window open: the camera is stopped all the same.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (!FClosed)
            close();
    });

    FPicture = new TPicture(this);
    FPicture->setObjectName(QStringLiteral("Picture"));
    FPicture->setGeometry(PictureRect);
    FDrag = new TWindowDrag(this, FPicture);

    auto* shadow = new QGraphicsDropShadowEffect(FPicture);
    const double direction = 45.0 * M_PI / 180.0;
    shadow->setOffset(3 * std::cos(direction), 3 * std::sin(direction));
    shadow->setBlurRadius(12);
    shadow->setColor(QColor(0, 0, 0, 153)); // opacity 0.6
    FPicture->setGraphicsEffect(shadow);
}

TCameraWindow::~TCameraWindow()
{
    // The camera goes first: it may still hand over a frame while it stops. A push that
    // takes its frames keeps it running, without the handlers that reach this window.
    if (FShare)
        FShare->Release();
    FShare.reset();
    FCamera.reset();
    if (auto closed = std::exchange(OnClosed, nullptr))
        closed();
}

void TCameraWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!FShown) {
        FShown = true;
        ShowFirstTime();
    }
}

void TCameraWindow::ShowFirstTime()
{
    // A screen of another pixel ratio changes the box's device pixels.
    if (QWindow* handle = windowHandle())
        connect(handle, &QWindow::screenChanged, this, [this] { UpdatePreviewSize(); });
    OpenCamera();
    // 100 pixels in from the bottom-right corner of the screen, but never outside its
    // available area (a panel, a small screen).
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    const QRect g = s ? s->geometry() : QRect(0, 0, 1920, 1080);
    const QRect avail = s ? s->availableGeometry() : g;
    const int right = std::max(avail.left(), avail.right() + 1 - width());
    const int bottom = std::max(avail.top(), avail.bottom() + 1 - height());
    move(std::clamp(g.x() + g.width() - width() - 100, avail.left(), right),
         std::clamp(g.y() + g.height() - height() - 100, avail.top(), bottom));
}

void TCameraWindow::OpenCamera()
{
    auto attach = [this] {
        FCamera->SetMirrorPreview(true);
        // The window only paints the preview: no YUV copy, no scaler library.
        FCamera->SetYUVOutputEnabled(false);
        UpdatePreviewSize();
        FCamera->SetOnFrame([this](TCamera* s, TBitmap* b) { CameraFrame(s, b); });
        FCamera->SetOnOpened(
            [this](TCamera* s, const std::string& d, const TCameraOpenResult& r) { CameraOpened(s, d, r); });
        FCamera->SetOnDeviceState(
            [this](TCamera* s, const std::string& d, bool c) { CameraDeviceState(s, d, c); });
    };
    if (!FCamera) {
        FCamera = TCameraShare::MakeCamera();
        attach();
    }
    if (FCamera->Connected() || FCamera->Opening())
        return;
    const std::vector<std::string> devices = FCamera->EnumDevices();
    if (devices.empty()) {
        ShowMessageLater(NoCameraText);
        return;
    }
    // A camera push that outlived an earlier overlay still runs this camera: its capture
    // is shown instead of a second open, which the device would refuse.
    if (!FShare) {
        if (auto running = TCameraShare::Reclaim(FirstCameraPath())) {
            FShare = std::move(running);
            FCamera = FShare->Camera();
            attach();
            return;
        }
    }
    // Offered from the start of the open, not from its result (which may come after the
    // first pictures): a camera push of this device meanwhile waits for this open and
    // joins it instead of opening the device a second time.
    if (!FShare)
        FShare = std::make_shared<TCameraShare>(FCamera);
    TCameraShare::Publish(FShare, {devices.front(), FirstCameraPath(), TCaptureKind::Video});
    FCamera->Start(devices.front(), 1280, 720, 15);
}

void TCameraWindow::UpdatePreviewSize()
{
    // The picture's box in device pixels: an MJPG camera's preview is decoded no larger.
    const qreal ratio = devicePixelRatioF();
    if (FCamera)
        FCamera->SetPreviewSize(int32_t(std::ceil(PictureRect.width() * ratio)),
                                int32_t(std::ceil(PictureRect.height() * ratio)));
}

void TCameraWindow::CameraFrame(TCamera* Sender, TBitmap* Bitmap)
{
    if (!Bitmap)
        return;
    const int w = Bitmap->Width(), h = Bitmap->Height();
    if (w > 0 && h > 0) {
        // The preview is B, G, R, A in memory, which is what RGB32 reads; its alpha is
        // not trusted, the picture is always opaque.
        if (FFill.width() != w || FFill.height() != h || FFill.format() != QImage::Format_RGB32)
            FFill = QImage(w, h, QImage::Format_RGB32);
        const uint8_t* src = Bitmap->Pixels().data();
        for (int y = 0; y < h; ++y)
            std::memcpy(FFill.scanLine(y), src + size_t(y) * size_t(w) * 4, size_t(w) * 4);
        FPicture->update();
    }
    Sender->ReleaseFrame(Bitmap);
}

void TCameraWindow::CameraOpened(TCamera*, const std::string&, const TCameraOpenResult& Result)
{
    // A failed open leaves the picture as it was; the camera logged why. Unless the camera
    // tries again by itself (a reconnection), a camera push may then open the device.
    if (Result.Ok() || FCamera->Reconnecting())
        return;
    if (FShare)
        FShare->Withdraw();
    // A camera that another program holds is the one failure the user can act on.
    if (Result.Reason == TCameraErrc::DeviceBusy)
        ShowMessageLater(std::string(KCameraInUseText) + "后重新打开摄像头窗口");
}

void TCameraWindow::CameraDeviceState(TCamera*, const std::string&, bool Connected)
{
    if (!Connected && !FFill.isNull()) {
        FFill.fill(QColor::fromRgba(0xFF000000));
        FPicture->update();
    }
}

void TCameraWindow::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    if (event->isAccepted())
        LetGoOfTheCamera();
}

void TCameraWindow::LetGoOfTheCamera()
{
    // Let go once: an overlay opened meanwhile may have joined the camera already.
    if (FShare)
        FShare->Release();
    else if (FCamera)
        FCamera->Stop();
    FShare.reset();
    // WA_DeleteOnClose frees the window (and its camera) once this event is done.
    FClosed = true;
    if (auto closed = std::exchange(OnClosed, nullptr))
        closed();
}

} // namespace orvel
