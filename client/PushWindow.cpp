#include "client/PushWindow.h"

#include "client/AreaPicker.h"
#include "client/ClientApp.h"
#include "client/CameraWindow.h"
#include "client/DesktopNotice.h"
#include "client/PushBar.h"
#include "client/ShellSettings.h"
#include "core/push/CameraShare.h"
#include "core/push/PushJob.h"
#include "platform/base/DebugOut.h"
#include "platform/base/DesktopSession.h"
#include "platform/base/IniFile.h"
#include "platform/base/Paths.h"
#include "platform/base/RecordingFolder.h"
#include "platform/encoder/DisplayControllers.h"
#include "platform/encoder/FFEncoder.h"
#include "platform/net/HttpClient.h"
#include "platform/ui/DesignFont.h"
#include "platform/x11/X11Windows.h"

#include <QCloseEvent>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QStringList>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

namespace orvel {

namespace {

constexpr int FormWidth = 1380;
constexpr int FormHeight = 920;
constexpr int TopBarHeight = 65;
constexpr const char* PauseText = "暂停直播";
constexpr const char* ResumeText = "恢复直播";
constexpr const char* StartingText = "Starting the push…";
constexpr const char* RetryText = "Retry now";
constexpr const char* WaitingForScreenText = "Waiting for the screen choice…";
constexpr const char* WholeDesktopText = "Whole desktop";
constexpr const char* PickAreaText = "An area…";
constexpr const char* CompactText = "Compact";
constexpr const char* RecordSwitchText = "录制到本机";
constexpr const char* RecordSavedText = "录制已保存：";
// Win.ini [Setting]: what a screen push grabs, at most one of them set: a monitor's name,
// a window's title (with its X11 id, which tells two windows of one title apart while the
// window is open), an area "x,y,width,height"; none: the whole desktop.
constexpr const char* ScreenMonitorKey = "ScreenMonitor";
constexpr const char* ScreenWindowKey = "ScreenWindow";
constexpr const char* ScreenWindowIdKey = "ScreenWindowId";
constexpr const char* ScreenAreaKey = "ScreenArea";
// How long a push that lost its server tries to connect again ([Setting]
// PushReconnectSeconds of ver.ini; 0: the error ends the push).
constexpr int KDefaultReconnectSeconds = 120;

int ReadReconnectSeconds(const std::string& appPath)
{
    try {
        const TIniFile ver(appPath + "ver.ini");
        return std::clamp(ver.ReadInteger("Setting", "PushReconnectSeconds", KDefaultReconnectSeconds), 0, 3600);
    } catch (const TIniError&) {
        return KDefaultReconnectSeconds;
    }
}

// "12.3 MB", "1.25 GB" (of 1024 x 1024 bytes, as the desk check counts).
std::string SizeText(int64_t bytes)
{
    constexpr double mb = 1024.0 * 1024.0;
    if (bytes < int64_t(1024) * 1024 * 1024)
        return Format("%.1f MB", double(bytes) / mb);
    return Format("%.2f GB", double(bytes) / (mb * 1024.0));
}

// A recording that left a file: closed with the push, or stopped early after writing.
bool RecordSaved(const TRecordInfo& r)
{
    return r.State == TRecordState::Finished || (r.State == TRecordState::Stopped && r.Bytes > 0);
}

// "Recording stopped: ..." or "Recording failed: ..." for a recording that ended before
// the push; empty otherwise. The encoder's words, else the kind of end's.
std::string RecordEarlyEndLine(const TRecordInfo& r)
{
    if (r.State != TRecordState::Stopped && r.State != TRecordState::Failed)
        return {};
    std::string why = r.Message;
    if (why.empty()) {
        switch (r.End) {
        case TRecordEnd::LowSpace: why = "the disk is almost full"; break;
        case TRecordEnd::WriteFailed: why = "the file could not be written"; break;
        case TRecordEnd::CannotCreate: why = "the file could not be made"; break;
        case TRecordEnd::None: why = "no reason given"; break;
        }
    }
    return (r.State == TRecordState::Stopped ? "Recording stopped: " : "Recording failed: ") + why;
}

// A rectangle of one fill colour, optionally outlined.
class TFillRect : public QWidget {
public:
    TFillRect(QWidget* parent, QRgb fill, std::optional<QRgb> stroke = std::nullopt)
        : QWidget(parent), FFill(fill), FStroke(stroke)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor::fromRgba(FFill));
        if (FStroke) {
            p.setPen(QColor::fromRgba(*FStroke));
            p.drawRect(rect().adjusted(0, 0, -1, -1));
        }
    }

private:
    QRgb FFill;
    std::optional<QRgb> FStroke;
};

// "x,y,width,height" of a saved area; empty when malformed.
QRect AreaOf(const std::string& text)
{
    int x = 0, y = 0, w = 0, h = 0;
    char rest = 0;
    if (std::sscanf(text.c_str(), "%d,%d,%d,%d%c", &x, &y, &w, &h, &rest) != 4 || w < 2 || h < 2 || x < 0 || y < 0)
        return {};
    return QRect(x, y, w, h);
}

// A saved area wholly on the desktop, else empty: one kept from a larger screen, or one
// no longer plugged in, cannot be grabbed.
QRect AreaOnDesktop(const std::string& text, const QRect& desktop)
{
    const QRect area = AreaOf(text);
    return desktop.isEmpty() || desktop.contains(area) ? area : QRect();
}

// The desktop a screen push grabs, in screen coordinates (empty: unknown).
QRect DesktopOf(const QWidget* w)
{
    const QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    return s ? s->virtualGeometry() : QRect();
}

// The saved window among those open: the one of the saved id while it has the saved title
// (an id names another window once that one has closed), else the first shown with the
// title (after a restart); null when none has it or none is saved.
const x11::TTopLevelWindow* SavedWindow(const std::vector<x11::TTopLevelWindow>& windows, const std::string& title,
                                        const std::string& idText)
{
    if (title.empty())
        return nullptr;
    const unsigned long id = std::strtoul(idText.c_str(), nullptr, 10);
    const x11::TTopLevelWindow* first = nullptr;
    for (const x11::TTopLevelWindow& w : windows) {
        if (w.Title != title)
            continue;
        if (id != 0 && w.Id == id)
            return &w;
        if (!first)
            first = &w;
    }
    return first;
}

std::string AreaText(const QRect& r)
{
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + "," + std::to_string(r.width()) + "," +
           std::to_string(r.height());
}

// The screen list reads the windows again each time it opens: they come and go.
class TScreenCombo : public QComboBox {
public:
    using QComboBox::QComboBox;
    std::function<void()> OnOpen;

protected:
    void showPopup() override
    {
        if (OnOpen)
            OnOpen();
        QComboBox::showPopup();
    }
};

} // namespace

// The preview, fitted into the area below the top bar with its proportions kept.
class TPushWindow::TPreviewImage : public QWidget {
public:
    TPreviewImage(TPushWindow* form, QWidget* parent) : QWidget(parent), FForm(form) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        const QImage& img = FForm->FPreview;
        if (img.isNull())
            return;
        QPainter p(this);
        // The encoder makes the picture at the size it is shown at: drawn as it is. Only
        // a smaller source, or a window resized since the push began, is scaled here.
        QSize s = img.deviceIndependentSize().toSize();
        const bool fits = s.width() <= width() && s.height() <= height();
        const bool fills = s.width() >= width() - 1 || s.height() >= height() - 1;
        if (!fits || !fills) {
            s = s.scaled(size(), Qt::KeepAspectRatio);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
        }
        const QRect drawn(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s);
        p.drawImage(drawn, img);
        // The pushed screen holds this window: its own place stays blank, not a tunnel.
        if (FForm->FScreenPush) {
            const QRect own = OwnPlaceInPicture(FForm->FPushedArea, FForm->frameGeometry(), drawn);
            if (!own.isEmpty())
                p.fillRect(own, QColor(0x3A, 0x3A, 0x3A));
        }
    }

private:
    TPushWindow* FForm;
};

TPushWindow::TPushWindow(TClientApp& app, QWidget* parent) : QWidget(parent), FApp(app)
{
    FEncoder = std::make_unique<TFFEncoder>();
    FPushEncoder = std::make_unique<TFFPushEncoder>(*FEncoder);
    FDisplayControllers = std::make_unique<TSysfsDisplayControllers>();
    FJob = std::make_unique<TPushJob>(*FPushEncoder, *FDisplayControllers, ExecutableDir());
    CreateControls();
}

TPushWindow::~TPushWindow()
{
    FBar.reset();
    // Nothing of this window may run once it is gone.
    FEncoder->OnPreviewBitmap = nullptr;
    FEncoder->OnProgress = nullptr;
    FEncoder->OnTerminate = nullptr;
    FEncoder->OnReconnect = nullptr;
    FEncoder->Stop(true);
    if (auto closed = std::exchange(OnClosed, nullptr))
        closed();
}

void TPushWindow::CreateControls()
{
    // A camera push runs its camera through the camera component, so the overlay can
    // show it too: the device gives one stream only.
    SetRunningCameraOpener(&TCameraShare::OpenForPush);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("PushWindow"));
    setWindowTitle(QStringLiteral("视频直播"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor::fromRgba(0xFF161616));
    setPalette(pal);
    resize(FormWidth, FormHeight);
    CreatePanels();
    CreateDeviceLists();
    CreateButtonsAndStatus();
    CreateRecordSwitch();

    // The program may end with the window open: the stream still ends properly (its
    // closing handshake goes out) and the camera window closes.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (!FClosed)
            close();
    });

    FEncoder->Settings.PreviewBitmap = true;
    FEncoder->OnPreviewBitmap = [this](const TPreviewInfo& i) { EncoderPreview(i); };
    FEncoder->OnProgress = [this](const TProgressInfo& i) { EncoderProgress(i); };
    FEncoder->OnTerminate = [this](const TTerminateInfo& i) { EncoderEnded(i); };
    FEncoder->OnReconnect = [this](const TReconnectInfo& i) { EncoderReconnecting(i); };

    LayoutControls();
}

// The card, its top bar and the preview.
void TPushWindow::CreatePanels()
{
    ShadowBox = new QWidget(this);
    ShadowBox->setObjectName(QStringLiteral("ShadowBox"));
    Card = new TFillRect(ShadowBox, 0xFF1D1D1D);
    Card->setObjectName(QStringLiteral("Card"));
    FDrag = new TWindowDrag(this, Card);

    // The top bar and the picture let presses through to the background, which is how
    // the borderless window is dragged; labels do too.
    TopBar = new TFillRect(Card, 0xFFFFFFFF, 0xFF1D1D1D);
    TopBar->setObjectName(QStringLiteral("TopBar"));
    TopBar->setAttribute(Qt::WA_TransparentForMouseEvents);
    PreviewBox = new TPreviewImage(this, Card);
    PreviewBox->setObjectName(QStringLiteral("PreviewBox"));
    PreviewBox->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TPushWindow::CreateDeviceLists()
{
    CameraLabel = new QLabel(QStringLiteral("摄像头："), Card);
    CameraLabel->setObjectName(QStringLiteral("CameraLabel"));
    CameraLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    CameraList = new QComboBox(Card);
    CameraList->setObjectName(QStringLiteral("CameraList"));
    MicrophoneLabel = new QLabel(QStringLiteral("麦克风："), Card);
    MicrophoneLabel->setObjectName(QStringLiteral("MicrophoneLabel"));
    MicrophoneLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    MicrophoneList = new QComboBox(Card);
    MicrophoneList->setObjectName(QStringLiteral("MicrophoneList"));

    ScreenLabel = new QLabel(QStringLiteral("屏幕："), Card);
    ScreenLabel->setObjectName(QStringLiteral("ScreenLabel"));
    ScreenLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    ScreenLabel->setVisible(false);
    auto* screens = new TScreenCombo(Card);
    screens->OnOpen = [this] { FillScreens(); };
    ScreenList = screens;
    ScreenList->setObjectName(QStringLiteral("ScreenList"));
    ScreenList->setVisible(false);
}

void TPushWindow::CreateButtonsAndStatus()
{
    PauseButton = new QPushButton(QString::fromUtf8(PauseText), Card);
    PauseButton->setObjectName(QStringLiteral("PauseButton"));
    PauseButton->setCursor(Qt::PointingHandCursor);
    connect(PauseButton, &QPushButton::clicked, this, [this] { PauseClicked(); });

    RetryButton = new QPushButton(QString::fromUtf8(RetryText), Card);
    RetryButton->setObjectName(QStringLiteral("RetryButton"));
    RetryButton->setCursor(Qt::PointingHandCursor);
    RetryButton->setVisible(false);
    connect(RetryButton, &QPushButton::clicked, this, [this] { FEncoder->RetryNow(); });

    CompactButton = new QPushButton(QString::fromUtf8(CompactText), Card);
    CompactButton->setObjectName(QStringLiteral("CompactButton"));
    CompactButton->setCursor(Qt::PointingHandCursor);
    CompactButton->setVisible(false);
    connect(CompactButton, &QPushButton::clicked, this, [this] { ShowCompact(); });

    // Empty until a push starts: the design's placeholder text is not for the user.
    StatusLabel = new QLabel(QString(), Card);
    StatusLabel->setObjectName(QStringLiteral("StatusLabel"));
    StatusLabel->setWordWrap(false);
    StatusLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    QPalette sp = StatusLabel->palette();
    sp.setColor(QPalette::WindowText, QColor(0xDC, 0xDC, 0xDC)); // Gainsboro
    StatusLabel->setPalette(sp);
}

void TPushWindow::CreateRecordSwitch()
{
    RecordSwitch = new QCheckBox(QString::fromUtf8(RecordSwitchText), Card);
    RecordSwitch->setObjectName(QStringLiteral("RecordSwitch"));
    RecordSwitch->setCursor(Qt::PointingHandCursor);
    RecordSwitch->setToolTip(QStringLiteral("From the next push on, a copy of each push goes to ") +
                             QString::fromStdString(RecordingFolder()));
    RecordSwitch->setChecked(ReadRecordPush(FApp.UserDataPath));
    // Bound once set, so the saved value is not written back.
    connect(RecordSwitch, &QCheckBox::toggled, this, [this](bool on) { WriteRecordPush(FApp.UserDataPath, on); });
}

// The design is for a screen 1920 pixels wide: every control keeps its design place
// and size multiplied by the scale, as does the window (1380 x 920 at scale 1).
void TPushWindow::LayoutControls()
{
    const double s = FScale;
    // The layout fills the window; in its own (design) units it is the window / s.
    const double lw = width() / s, lh = height() / s;
    auto place = [s](QWidget* w, double x, double y, double cw, double ch) {
        const int l = int(std::lround(x * s)), t = int(std::lround(y * s));
        w->setGeometry(l, t, int(std::lround((x + cw) * s)) - l, int(std::lround((y + ch) * s)) - t);
    };
    ShadowBox->setGeometry(rect());
    Card->setGeometry(ShadowBox->rect());
    place(TopBar, 0, 0, lw, TopBarHeight);
    place(CameraLabel, 18, 22, 79, 17);
    place(CameraList, 80, 20, 209, 22);
    place(MicrophoneLabel, 320, 22, 89, 17);
    place(MicrophoneList, 382, 20, 209, 22);
    place(ScreenLabel, 622, 22, 59, 17);
    place(ScreenList, 672, 20, 249, 22);
    place(PauseButton, lw - (FormWidth - 1272), 16, 90, 33); // anchored top right
    place(RetryButton, lw - (FormWidth - 1272) - 100, 16, 90, 33);
    place(CompactButton, lw - (FormWidth - 1272) - 200, 16, 90, 33);
    place(RecordSwitch, lw - (FormWidth - 950), 20, 112, 24); // between the lists and the buttons
    place(PreviewBox, 0, TopBarHeight, lw, lh - TopBarHeight);
    // Preview pictures are made at the size they are shown at (in device pixels), from
    // the next push on.
    const qreal dpr = PreviewBox->devicePixelRatioF();
    FEncoder->Settings.PreviewMaxWidth = std::max(1, int(PreviewBox->width() * dpr));
    FEncoder->Settings.PreviewMaxHeight = std::max(1, int(PreviewBox->height() * dpr));
    place(StatusLabel, 16, lh - (FormHeight - 893), lw - (FormWidth - 1361) - 16, 16); // left, right, bottom

    for (QLabel* l : {CameraLabel, MicrophoneLabel, ScreenLabel})
        l->setFont(DesignFont(14 * s));
    RecordSwitch->setFont(DesignFont(14 * s));
    const QString box = QString::number(std::max(1, int(std::lround(14 * s))));
    RecordSwitch->setStyleSheet(QStringLiteral("QCheckBox { spacing: %1px; } QCheckBox::indicator { width: %2px; height: %2px; }")
                                    .arg(QString::number(std::max(1, int(std::lround(5 * s)))), box));
    StatusLabel->setFont(DesignFont(12 * s));
    const QString fontPx = QString::number(std::max(1, int(std::lround(14 * s))));
    const QString radius = QString::number(std::max(1, int(std::lround(6 * s))));
    for (QPushButton* b : {PauseButton, RetryButton, CompactButton})
        b->setStyleSheet(
        // "button_rect_green" and its hover variant "button_rect_green_hot".
        QStringLiteral("QPushButton { background: #FFB843; color: #815000; border: none; border-radius: %1px;"
                       " font-family: %3; font-weight: bold;"
                       " font-size: %2px; }"
                       "QPushButton:hover { background: #FFC862; }"
                       "QPushButton:pressed { background: #F0A830; }")
            .arg(radius, fontPx, DesignFontFamilyCss()));
}

void TPushWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!FShown) {
        FShown = true;
        ShowFirstTime();
    }
}

void TPushWindow::ShowFirstTime()
{
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const QRect g = screen ? screen->geometry() : QRect(0, 0, 1920, 1080);
    const QRect avail = screen ? screen->availableGeometry() : g;
    // Scaled with its layout, and smaller still where the available area is (a short
    // screen, a panel): never larger than what the screen offers.
    FScale = std::min({double(g.width()) / 1920.0, double(avail.width()) / FormWidth,
                       double(avail.height()) / FormHeight});
    const int w = int(std::lround(FormWidth * FScale)), h = int(std::lround(FormHeight * FScale));
    resize(w, h);
    move(avail.x() + (avail.width() - w) / 2, avail.y() + (avail.height() - h) / 2);
    LayoutControls();

    FDevices = FJob->InitDevicesAndEncoder({FApp.SavedVideoDevice, FApp.SavedVideoDevicePath},
                                           {FApp.SavedAudioDevice, FApp.SavedAudioDevicePath});
    auto fill = [](QComboBox* box, const TDeviceList& list) {
        box->clear();
        for (size_t i = 0; i < list.Items.size(); ++i)
            box->addItem(QString::fromStdString(list.Label(i)));
        box->setCurrentIndex(list.ItemIndex);
    };
    fill(CameraList, FDevices.Cameras);
    fill(MicrophoneList, FDevices.Microphones);
    // Bound only now, so the initial selection saves nothing.
    connect(CameraList, &QComboBox::currentIndexChanged, this, [this] { DeviceChosen(); });
    connect(MicrophoneList, &QComboBox::currentIndexChanged, this, [this] { DeviceChosen(); });
    FillScreens();
}

// Fills FScreenChoices: on X11 the whole desktop, the monitors (two or more), the
// top-level windows, a saved area and "An area…"; the texts to list.
std::vector<std::string> TPushWindow::ListScreenChoices()
{
    FScreenChoices.clear();
    std::vector<std::string> texts;
    if (CurrentDesktopSession() != TDesktopSession::X11) {
        FMonitors.clear();
        return texts;
    }
    FMonitors = x11::ListMonitors();
    FScreenChoices.push_back({});
    texts.push_back(WholeDesktopText);
    const std::vector<std::string> monitors = x11::MonitorChoices(FMonitors, WholeDesktopText);
    if (monitors.empty())
        FMonitors.clear(); // one monitor is the whole desktop: a saved one is not used
    for (size_t i = 1; i < monitors.size(); ++i) {
        FScreenChoices.push_back({TScreenChoice::OneMonitor, FMonitors[i - 1], {}, {}});
        texts.push_back(monitors[i]);
    }
    for (const x11::TTopLevelWindow& w : x11::ListTopLevelWindows(OwnWindows())) {
        FScreenChoices.push_back({TScreenChoice::OneWindow, {}, w, {}});
        texts.push_back("Window: " + w.Title);
    }
    const std::string savedArea = TIniFile(FApp.UserDataPath + "Win.ini").ReadString("Setting", ScreenAreaKey, "");
    const QRect area = AreaOnDesktop(savedArea, DesktopOf(this));
    if (!area.isEmpty()) {
        FScreenChoices.push_back({TScreenChoice::OneArea, {}, {}, area});
        texts.push_back(Format("Area %dx%d at %d,%d", area.width(), area.height(), area.x(), area.y()));
    }
    FScreenChoices.push_back({TScreenChoice::PickArea, {}, {}, {}});
    texts.push_back(PickAreaText);
    return texts;
}

std::vector<uint32_t> TPushWindow::OfferedWindows() const
{
    std::vector<uint32_t> ids;
    for (const TScreenChoice& c : FScreenChoices)
        if (c.Kind == TScreenChoice::OneWindow)
            ids.push_back(uint32_t(c.Window.Id));
    return ids;
}

// Our own windows are no choice: the bar and this window step aside anyway.
std::vector<uint32_t> TPushWindow::OwnWindows()
{
    std::vector<uint32_t> ours{uint32_t(winId())};
    if (FBar)
        ours.push_back(uint32_t(FBar->winId()));
    return ours;
}

void TPushWindow::FillScreens()
{
    // Only X11 grabs a part of the desktop; on Wayland the portal asks (monitors and
    // windows alike) and there is no list.
    const std::vector<std::string> texts = ListScreenChoices();
    // The saved choice: a window, else the area, else the monitor.
    const TIniFile win(FApp.UserDataPath + "Win.ini");
    const std::string monitor = win.ReadString("Setting", ScreenMonitorKey, "");
    const std::string window = win.ReadString("Setting", ScreenWindowKey, "");
    std::vector<x11::TTopLevelWindow> listed;
    for (const TScreenChoice& c : FScreenChoices)
        if (c.Kind == TScreenChoice::OneWindow)
            listed.push_back(c.Window);
    const x11::TTopLevelWindow* saved = SavedWindow(listed, window, win.ReadString("Setting", ScreenWindowIdKey, ""));
    const x11::TWindowId savedId = saved ? saved->Id : 0;
    int index = FScreenChoices.empty() ? -1 : 0;
    for (size_t i = 0; i < FScreenChoices.size(); ++i) {
        const TScreenChoice& c = FScreenChoices[i];
        if ((c.Kind == TScreenChoice::OneWindow && savedId != 0 && c.Window.Id == savedId) ||
            (c.Kind == TScreenChoice::OneArea && window.empty()) ||
            (c.Kind == TScreenChoice::OneMonitor && window.empty() && c.Monitor.Name == monitor))
            index = static_cast<int>(i);
    }
    const QSignalBlocker quiet(ScreenList); // refilling saves nothing
    ScreenList->clear();
    for (const std::string& t : texts)
        ScreenList->addItem(QString::fromStdString(t));
    ScreenList->setCurrentIndex(index);
    FScreenIndex = index;
    ScreenLabel->setVisible(!texts.empty());
    ScreenList->setVisible(!texts.empty());
    if (!FScreenListBound) {
        // Bound only once filled, so the initial selection saves nothing.
        FScreenListBound = true;
        connect(ScreenList, &QComboBox::currentIndexChanged, this, [this] { ScreenChosen(); });
    }
}

void TPushWindow::ScreenChosen()
{
    // Used from the next push on: the running one keeps what it grabs.
    const int i = ScreenList->currentIndex();
    if (i < 0 || i >= static_cast<int>(FScreenChoices.size()))
        return;
    const TScreenChoice& c = FScreenChoices[size_t(i)];
    switch (c.Kind) {
    case TScreenChoice::PickArea:
        PickArea();
        return;
    case TScreenChoice::Desktop:
        SaveScreenChoice("", {}, "");
        break;
    case TScreenChoice::OneMonitor:
        SaveScreenChoice(c.Monitor.Name, {}, "");
        break;
    case TScreenChoice::OneWindow:
        SaveScreenChoice("", c.Window, "");
        break;
    case TScreenChoice::OneArea:
        SaveScreenChoice("", {}, AreaText(c.Area));
        break;
    }
    FScreenIndex = i;
}

void TPushWindow::PickArea()
{
    // The picker covers the desktop, this window included; the list shows the old
    // choice until an area is picked.
    {
        const QSignalBlocker quiet(ScreenList);
        ScreenList->setCurrentIndex(FScreenIndex);
    }
    QPointer<TPushWindow> self(this);
    auto* picker = new TAreaPicker;
    picker->OnPicked = [self](const QRect& r) {
        if (!self)
            return;
        // Even sides: the pictures are encoded in 4:2:0.
        self->SaveScreenChoice("", {}, AreaText(QRect(r.x(), r.y(), r.width() & ~1, r.height() & ~1)));
        self->FillScreens();
    };
    FPicker = picker;
    picker->Start();
}

void TPushWindow::SaveScreenChoice(const std::string& monitor, const x11::TTopLevelWindow& window,
                                   const std::string& area)
{
    try {
        TIniFile win(FApp.UserDataPath + "Win.ini", /*createFolder=*/true);
        win.WriteString("Setting", ScreenMonitorKey, monitor);
        win.WriteString("Setting", ScreenWindowKey, window.Title);
        win.WriteString("Setting", ScreenWindowIdKey, window.Id ? std::to_string(window.Id) : std::string());
        win.WriteString("Setting", ScreenAreaKey, area);
    } catch (const TIniError&) {
        // An unwritable Win.ini only costs the remembered choice.
    }
}

// What of the X screen the request grabs, by the saved choice: a window (by its id, else
// its title), an area, a monitor; whatever is no longer there falls back to the whole
// desktop. Also where that is on the screen (empty for a window).
void TPushWindow::ChooseScreen(TPushRequest& request)
{
    const QRect desktop = DesktopOf(this);
    FPushedArea = desktop;
    const TIniFile win(FApp.UserDataPath + "Win.ini");
    if (const std::string title = win.ReadString("Setting", ScreenWindowKey, ""); !title.empty()) {
        const std::vector<x11::TTopLevelWindow> windows = x11::ListTopLevelWindows(OwnWindows());
        const std::string id = win.ReadString("Setting", ScreenWindowIdKey, "");
        if (const x11::TTopLevelWindow* w = SavedWindow(windows, title, id)) {
            request.Window = w->Id;
            FPushedArea = {};
            return;
        }
        OutputDebug("Push: the window \"" + title + "\" is not open; the whole desktop is pushed");
        return;
    }
    if (const std::string text = win.ReadString("Setting", ScreenAreaKey, ""); !AreaOf(text).isEmpty()) {
        if (const QRect area = AreaOnDesktop(text, desktop); !area.isEmpty()) {
            request.ScreenArea = TScreenArea{area.x(), area.y(), area.width(), area.height()};
            FPushedArea = area;
            return;
        }
        OutputDebug("Push: the area " + text + " is not on the screen; the whole desktop is pushed");
        return;
    }
    if (const auto m = x11::FindMonitor(FMonitors, win.ReadString("Setting", ScreenMonitorKey, ""))) {
        request.ScreenArea = TScreenArea{m->X, m->Y, m->Width, m->Height};
        FPushedArea = QRect(m->X, m->Y, m->Width, m->Height);
    }
}

void TPushWindow::SaveDeviceSettings()
{
    // The names as before; the paths beside them tell two devices of one name apart.
    FDevices.Cameras.ItemIndex = CameraList->currentIndex();
    FDevices.Microphones.ItemIndex = MicrophoneList->currentIndex();
    const TCaptureDeviceInfo* camera = FDevices.Cameras.SelectedDevice();
    const TCaptureDeviceInfo* microphone = FDevices.Microphones.SelectedDevice();
    FApp.SavedVideoDevice = camera ? camera->Name : std::string();
    FApp.SavedVideoDevicePath = camera ? camera->Path : std::string();
    FApp.SavedAudioDevice = microphone ? microphone->Name : std::string();
    FApp.SavedAudioDevicePath = microphone ? microphone->Path : std::string();
    try {
        TIniFile win(FApp.UserDataPath + "Win.ini", /*createFolder=*/true);
        win.WriteString("Setting", "VideoDevice", FApp.SavedVideoDevice);
        win.WriteString("Setting", "AudioDevice", FApp.SavedAudioDevice);
        win.WriteString("Setting", "VideoDevicePath", FApp.SavedVideoDevicePath);
        win.WriteString("Setting", "AudioDevicePath", FApp.SavedAudioDevicePath);
        win.WriteString("Setting", "Server", PushUrl);
    } catch (const TIniError&) {
        // An unwritable Win.ini only costs the remembered choice; the push goes on.
    }
}

// A copy of the push in a new file of the recording folder when the switch is on. A
// folder that cannot be made or written leaves this push without it (FRecordNote says
// why): the push itself goes out all the same.
void TPushWindow::AskForRecording(TPushRequest& request)
{
    if (!RecordSwitch->isChecked())
        return;
    const std::string folder = RecordingFolder();
    std::string why, path;
    if (MakeRecordingFolder(folder, why)) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        path = NewRecordingPath(folder, local, [](const std::string& p) {
            std::error_code ec;
            return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
        });
        if (path.empty())
            why = "no free file name in " + folder;
    }
    if (path.empty()) {
        FRecordNote = why;
        OutputDebug("Recording: " + why + "; the push goes out without it");
        return;
    }
    request.Record = TRecordPlan{};
    request.Record->Path = path;
}

QString TPushWindow::WithRecordNote(const QString& status) const
{
    if (FRecordNote.empty())
        return status;
    return status + QString::fromStdString("; Not recording: " + FRecordNote);
}

void TPushWindow::StartPush()
{
    SaveDeviceSettings();
    WriteRecordPush(FApp.UserDataPath, RecordSwitch->isChecked());
    FRecord.reset();
    FRecordNote.clear();
    FRecordEndLogged = false;
    TPushRequest request;
    request.Cameras = FDevices.Cameras;
    if (const TCaptureDeviceInfo* microphone = FDevices.Microphones.SelectedDevice())
        request.Microphone = *microphone;
    request.Kind = PushKindOf(PushType);
    request.Address = PushUrl;
    const bool screen = request.Kind == TPushKind::Screen;
    const bool wayland = CurrentDesktopSession() == TDesktopSession::Wayland;
    FPushedArea = {};
    FScreenPush = false;
    CompactButton->setVisible(false);
    if (screen && !wayland)
        ChooseScreen(request); // the list's choice (a change applies from the next push on)
    AskForRecording(request);
    // An rtsps:// server is verified against the same extra CA file as the HTTPS requests.
    FEncoder->Settings.ExtraCAFile = ReadCAFileSetting(FApp.AppPath);
    FEncoder->Settings.ReconnectSeconds = ReadReconnectSeconds(FApp.AppPath);
    FEncoderInUse.clear();
    RetryButton->setVisible(false);
    StatusLabel->setText(QString::fromUtf8(StartingText));
    if (auto plan = FJob->StartEncoder(request)) {
        FCommandLine = plan->CommandLine();
        FRecord = plan->Record;
        FEncoderInUse = FJob->EncoderInUse();
        QString starting = QString::fromUtf8(StartingText);
        if (!FEncoderInUse.empty())
            starting += QStringLiteral(" (") + QString::fromStdString(FEncoderInUse) + QStringLiteral(")");
        // The portal asks the user on the task's side; the first progress replaces this.
        if (screen && wayland)
            starting = QString::fromUtf8(WaitingForScreenText);
        StatusLabel->setText(WithRecordNote(starting));
        PauseButton->setVisible(true);
        // The screen is what the students see: this window steps aside for the bar.
        FScreenPush = screen;
        if (screen)
            ShowCompact();
    } else {
        // Nothing runs: the reason stays in the status line (the job wrote its debug
        // line), and there is nothing to pause.
        StatusLabel->setText(QString::fromStdString(FJob->Refusal()));
        PauseButton->setVisible(false);
    }
}

void TPushWindow::ShowCompact()
{
    if (!FScreenPush)
        return;
    if (!FBar) {
        // On Wayland the bar's place in what the portal sends is unknown (the user picks a
        // monitor or a window there, and XWayland's coordinates need not be the
        // compositor's): it could not blank itself in a thumbnail, which would then show
        // the bar inside itself.
        const bool placeKnown = CurrentDesktopSession() != TDesktopSession::Wayland;
        FBar = std::make_unique<TPushBar>(FApp.UserDataPath + "Win.ini", placeKnown);
        FBar->OnPause = [this] { PauseClicked(); };
        FBar->OnOpenWindow = [this] { ShowFull(); };
    }
    FBar->SetPushedArea(FPushedArea);
    FBar->SetPaused(FEncoder->Paused());
    CompactButton->setVisible(true);
    FBar->ShowOn(screen());
    hide();
}

void TPushWindow::ShowFull()
{
    if (FBar)
        FBar->hide();
    show();
    raise();
    activateWindow();
}

void TPushWindow::StopPush()
{
    // Closing: the bar goes without the window coming back first.
    if (FBar)
        FBar->hide();
    PauseButton->setVisible(false);
    FEncoder->Stop(true);
    close();
}

void TPushWindow::DeviceChosen() { SaveDeviceSettings(); }

void TPushWindow::PauseClicked()
{
    if (FEncoder->Paused()) {
        PauseButton->setText(QString::fromUtf8(PauseText));
        FEncoder->Resume();
    } else {
        PauseButton->setText(QString::fromUtf8(ResumeText));
        FEncoder->Pause();
    }
    if (FBar)
        FBar->SetPaused(FEncoder->Paused());
}

void TPushWindow::EncoderPreview(const TPreviewInfo& info)
{
    const TFFPicture* pic = info.Bitmap;
    if (!pic || !pic->Bits || pic->Width <= 0 || pic->Height <= 0)
        return;
    // The picture is the encoder's and valid only now: copy it.
    if (FPreview.width() != pic->Width || FPreview.height() != pic->Height) {
        FPreview = QImage(pic->Width, pic->Height, QImage::Format_RGB32);
        FPreview.setDevicePixelRatio(PreviewBox->devicePixelRatioF());
    }
    for (int y = 0; y < pic->Height; ++y)
        std::memcpy(FPreview.scanLine(y), pic->Bits + size_t(y) * size_t(pic->Stride), size_t(pic->Width) * 4);
    PreviewBox->update();
    if (FBar)
        FBar->ShowPicture(FPreview);
}

void TPushWindow::EncoderProgress(const TProgressInfo& info)
{
    char text[224];
    std::snprintf(text, sizeof text, "Frame number: %lld; FPS: %d; Size: %lld; Time: %lld; Dropped: %lld; Bitrate: %d kbit/s",
                  static_cast<long long>(info.FrameNumber), info.FPS, static_cast<long long>(info.CurrentSize),
                  static_cast<long long>(info.CurrentDuration), static_cast<long long>(info.DroppedFrames),
                  info.BitrateKbps);
    QString status = QString::fromUtf8(text);
    // The encoder in use, which may be a fallback of the one chosen (also mid-push).
    if (!info.VideoEncoder.empty())
        FEncoderInUse = info.VideoEncoder;
    if (!FEncoderInUse.empty())
        status += QStringLiteral("; Encoder: ") + QString::fromStdString(FEncoderInUse);
    status += RecordProgressText(info.Record);
    StatusLabel->setText(status);
    if (FBar) {
        FBar->ShowRecording(info.Record.State == TRecordState::Recording);
        FBar->ShowProgress(info.CurrentDuration, info.BitrateKbps, info.DroppedFrames);
    }
}

// What the status line adds of the recording during the push; an early end goes to the
// debug log once.
QString TPushWindow::RecordProgressText(const TRecordInfo& record)
{
    if (record.State == TRecordState::Recording)
        return QString::fromStdString("; Recording: " + SizeText(record.Bytes));
    if (const std::string line = RecordEarlyEndLine(record); !line.empty()) {
        if (!std::exchange(FRecordEndLogged, true))
            OutputDebug(line);
        return QString::fromStdString("; " + line);
    }
    return WithRecordNote(QString());
}

// What the status line says of the recording at the push's end: where the file is, or
// why there is none; empty when none was asked for.
QString TPushWindow::RecordEndText(const TRecordInfo& record)
{
    const std::string line = RecordEarlyEndLine(record);
    if (!line.empty() && !std::exchange(FRecordEndLogged, true))
        OutputDebug(line);
    if (RecordSaved(record)) {
        const std::string path = record.Path.empty() && FRecord ? FRecord->Path : record.Path;
        OutputDebug("Recording saved: " + path + " (" + SizeText(record.Bytes) + ")");
        return QString::fromUtf8(RecordSavedText) + QString::fromStdString(path);
    }
    return QString::fromStdString(line);
}

void TPushWindow::EncoderReconnecting(const TReconnectInfo& info)
{
    RetryButton->setVisible(!info.Connected);
    if (info.Connected) {
        StatusLabel->setText(QStringLiteral("Connected again"));
        if (FBar)
            FBar->ShowText(StatusLabel->text(), true);
        return;
    }
    char text[96];
    std::snprintf(text, sizeof text, "Reconnecting in %d s (attempt %d)…", info.SecondsLeft, info.Attempt);
    StatusLabel->setText(QString::fromUtf8(text));
    if (FBar)
        FBar->ShowReconnecting(info.SecondsLeft, info.Attempt);
}

void TPushWindow::EncoderEnded(const TTerminateInfo& info)
{
    RetryButton->setVisible(false);
    QStringList status;
    if (info.Exception) {
        // A camera that another program holds is said as the overlay says it: the one
        // failure the user can act on.
        status << (info.Reason == TPushEnd::DeviceBusy
                       ? QString::fromUtf8(KCameraInUseText) + QStringLiteral("后重新开始直播")
                       : QString::fromStdString(info.ExceptionMsg));
        OutputDebug("Push ended: " + info.ExceptionMsg);
    }
    if (const QString record = RecordEndText(info.Record); !record.isEmpty())
        status << record;
    if (!status.isEmpty())
        StatusLabel->setText(status.join(QStringLiteral("; ")));
    // Nothing of the screen is pushed any more: the window (with the reason) is back.
    if (FBar) {
        FBar->ShowRecording(false);
        FBar->ShowText(info.Exception ? StatusLabel->text() : QStringLiteral("The push has ended"), false);
        if (FBar->isVisible())
            ShowFull();
    }
}

void TPushWindow::closeEvent(QCloseEvent* event)
{
    FClosed = true;
    StopEncoderBeforeClose();
    FBar.reset();
    if (FPicker)
        FPicker->close();
    QWidget::closeEvent(event);
    event->accept(); // the window may always close
    CloseCameraWindow();
}

void TPushWindow::StopEncoderBeforeClose()
{
    // No handler of this window runs any more; the stop waits for the task to end. Where
    // its recording went is still worth a debug line: the status line is going.
    FEncoder->OnProgress = nullptr;
    FEncoder->OnTerminate = [logged = FRecordEndLogged](const TTerminateInfo& info) {
        const std::string early = RecordEarlyEndLine(info.Record);
        if (!early.empty() && !logged)
            OutputDebug(early);
        if (RecordSaved(info.Record)) {
            OutputDebug("Recording saved: " + info.Record.Path + " (" + SizeText(info.Record.Bytes) + ")");
            // The window that would show where it went is closing: the desktop says it.
            ShowDesktopNotice(QString::fromUtf8(RecordSavedText).chopped(1),
                              QString::fromStdString(info.Record.Path));
        }
    };
    FEncoder->OnReconnect = nullptr;
    FEncoder->Stop(true);
    if (auto closed = std::exchange(OnClosed, nullptr))
        closed();
}

void TPushWindow::CloseCameraWindow()
{
    if (auto closed = std::exchange(OnClosed, nullptr))
        closed();
}

} // namespace orvel
