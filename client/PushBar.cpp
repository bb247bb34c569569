#include "client/PushBar.h"

#include "client/WindowDrag.h"
#include "platform/base/IniFile.h"
#include "platform/ui/DesignFont.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvel {

namespace {

// The bar's design, in logical pixels: about 1.5 % of a 1920 x 1080 screen, and as wide
// as the narrowest screens of schools' laptops allow (1280 and up).
constexpr int KHeight = 58;
constexpr int KThumbWidth = 96;
constexpr int KThumbHeight = 54;
constexpr int KStatusWidth = 236;
constexpr int KRecordMarkWidth = 32;
constexpr int KGap = 8;
constexpr QRgb KBackground = 0xFF1D1D1D;
constexpr QRgb KLive = 0xFFE5484D;
constexpr QRgb KPausedDot = 0xFF9CA3AF;
constexpr QRgb KReconnecting = 0xFFF5A524;
constexpr const char* KPauseText = "暂停直播";
constexpr const char* KResumeText = "恢复直播";
constexpr const char* KSection = "Setting";

} // namespace

QRect OwnPlaceInPicture(const QRect& pushed, const QRect& own, const QRect& drawn)
{
    const QRect seen = pushed.intersected(own);
    if (pushed.isEmpty() || seen.isEmpty() || drawn.isEmpty())
        return {};
    const double sx = double(drawn.width()) / pushed.width(), sy = double(drawn.height()) / pushed.height();
    const int l = drawn.x() + int((seen.left() - pushed.left()) * sx);
    const int t = drawn.y() + int((seen.top() - pushed.top()) * sy);
    const int r = drawn.x() + int(std::ceil((seen.right() + 1 - pushed.left()) * sx));
    const int b = drawn.y() + int(std::ceil((seen.bottom() + 1 - pushed.top()) * sy));
    return QRect(QPoint(l, t), QPoint(r - 1, b - 1)).intersected(drawn);
}

// What is sent, small, with the bar's own place in it blanked.
class TPushBar::TThumbnail : public QWidget {
public:
    explicit TThumbnail(TPushBar* bar) : QWidget(bar), FBar(bar) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        const QImage& img = FBar->FPicture;
        if (img.isNull())
            return;
        const QSize s = img.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect drawn(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(drawn, img);
        const QRect own = OwnPlaceInPicture(FBar->FPushed, FBar->frameGeometry(), drawn);
        if (!own.isEmpty())
            p.fillRect(own, QColor::fromRgba(0xFF3A3A3A));
    }

private:
    TPushBar* FBar;
};

class TPushBar::TDot : public QWidget {
public:
    using QWidget::QWidget;
    QRgb Colour = KLive;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(Colour));
        p.drawEllipse(rect().adjusted(1, 1, -1, -1));
    }
};

TPushBar::TPushBar(std::string iniPath, bool thumbnailOffered) : FIniPath(std::move(iniPath))
{
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setObjectName(QStringLiteral("PushBar"));
    setWindowTitle(QStringLiteral("视频直播 · Live"));
    CreateControls();
    // A drag ends without telling: the place is kept once the bar stood still a moment.
    FSaveTimer.setSingleShot(true);
    FSaveTimer.setInterval(400);
    connect(&FSaveTimer, &QTimer::timeout, this, [this] { SavePlace(); });
    bool thumbnail = true;
    try {
        thumbnail = TIniFile(FIniPath).ReadInteger(KSection, "BarThumbnail", 1) != 0;
    } catch (const TIniError&) {
    }
    ThumbnailButton->setHidden(!thumbnailOffered);
    SetThumbnailShown(thumbnail && thumbnailOffered);
}

TPushBar::~TPushBar() = default;

void TPushBar::CreateControls()
{
    Thumbnail = new TThumbnail(this);
    Thumbnail->setObjectName(QStringLiteral("Thumbnail"));
    Thumbnail->setAttribute(Qt::WA_TransparentForMouseEvents);
    LiveDot = new TDot(this);
    LiveDot->setObjectName(QStringLiteral("LiveDot"));
    LiveDot->setAttribute(Qt::WA_TransparentForMouseEvents);
    RecordMark = new QLabel(QStringLiteral("REC"), this);
    RecordMark->setObjectName(QStringLiteral("BarRecordMark"));
    RecordMark->setAttribute(Qt::WA_TransparentForMouseEvents);
    RecordMark->setAlignment(Qt::AlignCenter);
    RecordMark->setToolTip(QStringLiteral("The push is recorded on this computer"));
    RecordMark->setStyleSheet(QStringLiteral("QLabel { background: #E5484D; color: #FFFFFF; border-radius: 3px;"
                                             " font-family: %1; font-weight: bold; font-size: 10px; }")
                                  .arg(DesignFontFamilyCss()));
    RecordMark->setHidden(true);
    StatusLabel = new QLabel(this);
    StatusLabel->setObjectName(QStringLiteral("BarStatus"));
    StatusLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    StatusLabel->setFont(DesignFont(12));
    QPalette sp = StatusLabel->palette();
    sp.setColor(QPalette::WindowText, QColor(0xDC, 0xDC, 0xDC));
    StatusLabel->setPalette(sp);
    StatusLabel->setText(QStringLiteral("Live"));

    PauseButton = new QPushButton(QString::fromUtf8(KPauseText), this);
    PauseButton->setObjectName(QStringLiteral("BarPause"));
    ThumbnailButton = new QPushButton(QStringLiteral("▣"), this);
    ThumbnailButton->setObjectName(QStringLiteral("BarThumbnailSwitch"));
    ThumbnailButton->setToolTip(QStringLiteral("Show or hide the picture"));
    OpenButton = new QPushButton(QStringLiteral("⤢"), this);
    OpenButton->setObjectName(QStringLiteral("BarOpenWindow"));
    OpenButton->setToolTip(QStringLiteral("Open the push window"));
    for (QPushButton* b : {PauseButton, ThumbnailButton, OpenButton}) {
        b->setCursor(Qt::PointingHandCursor);
        b->setFocusPolicy(Qt::NoFocus);
        b->setStyleSheet(QStringLiteral("QPushButton { background: #FFB843; color: #815000; border: none;"
                                        " border-radius: 5px; font-family: %1; font-weight: bold; font-size: 13px; }"
                                        "QPushButton:hover { background: #FFC862; }")
                             .arg(DesignFontFamilyCss()));
    }
    connect(PauseButton, &QPushButton::clicked, this, [this] {
        if (OnPause)
            OnPause();
    });
    connect(ThumbnailButton, &QPushButton::clicked, this, [this] {
        SetThumbnailShown(Thumbnail->isHidden());
        try {
            TIniFile(FIniPath, true).WriteInteger(KSection, "BarThumbnail", Thumbnail->isHidden() ? 0 : 1);
        } catch (const TIniError&) {
        }
    });
    connect(OpenButton, &QPushButton::clicked, this, [this] {
        if (OnOpenWindow)
            OnOpenWindow();
    });
    FDrag = new TWindowDrag(this, this);
}

void TPushBar::LayoutControls()
{
    int x = 2;
    if (!Thumbnail->isHidden()) {
        Thumbnail->setGeometry(x, (KHeight - KThumbHeight) / 2, KThumbWidth, KThumbHeight);
        x += KThumbWidth + KGap;
    } else {
        x += KGap;
    }
    LiveDot->setGeometry(x, (KHeight - 12) / 2, 12, 12);
    x += 12 + KGap;
    if (!RecordMark->isHidden()) {
        RecordMark->setGeometry(x, (KHeight - 16) / 2, KRecordMarkWidth, 16);
        x += KRecordMarkWidth + KGap;
    }
    StatusLabel->setGeometry(x, 0, KStatusWidth, KHeight);
    x += KStatusWidth + KGap;
    PauseButton->setGeometry(x, (KHeight - 32) / 2, 84, 32);
    x += 84 + 6;
    if (!ThumbnailButton->isHidden()) {
        ThumbnailButton->setGeometry(x, (KHeight - 32) / 2, 32, 32);
        x += 32 + 6;
    }
    OpenButton->setGeometry(x, (KHeight - 32) / 2, 32, 32);
    x += 32 + KGap;
    setFixedSize(x, KHeight);
}

void TPushBar::ShowRecording(bool recording)
{
    if (RecordMark->isHidden() != recording)
        return;
    // The bar grows by the mark where it stands, as it does for the thumbnail.
    const QPoint keep = pos();
    RecordMark->setHidden(!recording);
    LayoutControls();
    if (FPlaced)
        move(keep);
}

void TPushBar::SetThumbnailShown(bool shown)
{
    const QPoint keep = pos();
    Thumbnail->setHidden(!shown);
    LayoutControls();
    if (FPlaced)
        move(keep);
}

void TPushBar::ShowOn(const QScreen* screen)
{
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    QPoint at(avail.x() + (avail.width() - width()) / 2, avail.y());
    try {
        const TIniFile ini(FIniPath);
        at.setX(ini.ReadInteger(KSection, "BarLeft", at.x()));
        at.setY(ini.ReadInteger(KSection, "BarTop", at.y()));
    } catch (const TIniError&) {
    }
    // A place on a screen no longer there (or a smaller one) comes back inside.
    at.setX(std::clamp(at.x(), avail.left(), std::max(avail.left(), avail.right() + 1 - width())));
    at.setY(std::clamp(at.y(), avail.top(), std::max(avail.top(), avail.bottom() + 1 - height())));
    FPlaced = false;
    move(at);
    show();
    raise();
    FPlaced = true;
}

void TPushBar::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (FPlaced)
        FSaveTimer.start();
}

void TPushBar::SavePlace()
{
    try {
        TIniFile ini(FIniPath, true);
        ini.WriteInteger(KSection, "BarLeft", x());
        ini.WriteInteger(KSection, "BarTop", y());
    } catch (const TIniError&) {
        // An unwritable Win.ini only costs the remembered place.
    }
}

void TPushBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(KBackground));
    p.setPen(QColor(0x3A, 0x3A, 0x3A));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void TPushBar::ShowPicture(const QImage& picture)
{
    if (Thumbnail->isHidden() || !isVisible())
        return;
    // Kept at the thumbnail's size: the full picture is the push window's.
    const qreal dpr = Thumbnail->devicePixelRatioF();
    FPicture = picture.scaled(QSize(int(KThumbWidth * dpr), int(KThumbHeight * dpr)), Qt::KeepAspectRatio,
                              Qt::SmoothTransformation);
    FPicture.setDevicePixelRatio(1.0);
    Thumbnail->update();
}

void TPushBar::ShowProgress(int64_t timeUs, int bitrateKbps, int64_t dropped)
{
    if (FPaused)
        return;
    const int64_t s = timeUs / 1000000;
    char text[128];
    if (bitrateKbps >= 1000)
        std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld · %.1f Mbit/s · %lld dropped", (long long)(s / 3600),
                      (long long)(s / 60 % 60), (long long)(s % 60), bitrateKbps / 1000.0, (long long)dropped);
    else
        std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld · %d kbit/s · %lld dropped", (long long)(s / 3600),
                      (long long)(s / 60 % 60), (long long)(s % 60), bitrateKbps, (long long)dropped);
    StatusLabel->setText(QString::fromUtf8(text));
    SetDot(KLive);
}

void TPushBar::ShowReconnecting(int secondsLeft, int attempt)
{
    char text[96];
    std::snprintf(text, sizeof text, "Reconnecting in %d s (attempt %d)…", secondsLeft, attempt);
    StatusLabel->setText(QString::fromUtf8(text));
    SetDot(KReconnecting);
}

void TPushBar::ShowText(const QString& text, bool live)
{
    StatusLabel->setText(text);
    SetDot(live ? KLive : KPausedDot);
}

void TPushBar::SetPaused(bool paused)
{
    FPaused = paused;
    PauseButton->setText(QString::fromUtf8(paused ? KResumeText : KPauseText));
    if (paused)
        StatusLabel->setText(QStringLiteral("Paused"));
    SetDot(paused ? KPausedDot : KLive);
}

void TPushBar::SetDot(QRgb colour)
{
    auto* dot = static_cast<TDot*>(LiveDot);
    if (dot->Colour != colour) {
        dot->Colour = colour;
        dot->update();
    }
}

} // namespace orvel
