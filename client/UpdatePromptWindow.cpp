/*
 * Lays out a small prompt in design units, scales it by the screen's width, and turns three
 * buttons into two actions supplied by the caller. The constructor creates the controls, so size
 * and scale are settled before the first show; PlaceInCorner then only moves the window, and the
 * icon is read when it is shown. A click closes the window first and runs its action afterwards.
 * Closing also deletes the window, so the action must not depend on it.
 */
#include "client/UpdatePromptWindow.h"
#include "platform/ui/DesignFont.h"

#include "core/startup/UpdatePrompt.h"

#include <QFile>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cmath>

namespace orvel {

namespace {

// The white card with rounded corners that everything sits on.
class TRoundedPanel final : public QWidget {
public:
    TRoundedPanel(QWidget* parent, double radius) : QWidget(parent), FRadius(radius) {}

protected:
    // The drop shadow is made from the pixels painted here, so the rounded shape also gives the
    // shadow its round corners.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(rect(), FRadius, FRadius);
    }

private:
    // In device pixels: the caller has already applied the scale.
    double FRadius;
};

} // namespace

TUpdatePromptWindow::TUpdatePromptWindow(TUpdatePromptActions actions, QString appPath, QString servicePhone)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), FActions(std::move(actions)),
      FAppPath(std::move(appPath)), FServicePhone(std::move(servicePhone))
{
    setAttribute(Qt::WA_DeleteOnClose);
    // Without this the area around the card, where the shadow falls, would be an opaque rectangle.
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("系统升级"));
    // Must come after the member initializers: the phone label reads FServicePhone.
    BuildControls();
}

TUpdatePromptWindow::~TUpdatePromptWindow() = default;

void TUpdatePromptWindow::BuildControls()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    const int screenWidth = screen ? screen->geometry().width() : 1920;
    // Only scale and size are used here, so the work area is passed as zeros; PlaceInCorner asks
    // again with the real one for the position.
    const TPromptBounds b = UpdatePromptBounds(screenWidth, 0, 0, 0, 0);
    FScale = b.Scale;
    resize(b.Width, b.Height);
    const double s = FScale;
    // Converts design units to whole pixels, rounding to nearest: at scale 1.25, 41 gives 51.25
    // and so 51.
    auto S = [s](double v) { return static_cast<int>(std::lround(v * s)); };

    // Draws nothing itself; it carries the effect for the card inside it. The 20 unit inset leaves
    // room for the shadow, as a widget cannot paint outside its window.
    ShadowBox = new QWidget(this);
    ShadowBox->setGeometry(S(20), S(20), S(kPromptLayoutWidth), S(kPromptLayoutHeight));
    auto* shadow = new QGraphicsDropShadowEffect(ShadowBox);
    // distance 3 at 45 degrees, soft and faint
    shadow->setOffset(3 * s * std::cos(M_PI / 4), 3 * s * std::sin(M_PI / 4));
    shadow->setBlurRadius(14 * s * 0.7);
    shadow->setColor(QColor(0, 0, 0, static_cast<int>(0.2 * 255)));
    ShadowBox->setGraphicsEffect(shadow);

    Card = new TRoundedPanel(ShadowBox, 7 * s);
    Card->setGeometry(0, 0, ShadowBox->width(), ShadowBox->height());
    FDrag = new TWindowDrag(this, Card);

    auto label = [&](const QString& text, int x, int y, double size, bool bold = false) {
        auto* l = new QLabel(text, Card);
        l->setFont(DesignFont(size * s, bold));
        l->move(S(x), S(y));
        l->adjustSize();
        return l;
    };
    TitleLabel = label(QStringLiteral("新版本升级"), 34, 12, 12);
    BrandLabel = label(QStringLiteral("Kestrin"), 34, 56, 13 * 4 / 3.0, true);
    AccentLine = new QWidget(Card);
    // At a scale below 0.25 the height would round to 0 and the line would vanish, hence the
    // minimum of 1.
    AccentLine->setGeometry(S(34), S(88), S(41), std::max(1, S(2)));
    AccentLine->setStyleSheet(QStringLiteral("background-color: #FE6565;"));
    MessageLabel = new QLabel(QStringLiteral("OrvelBoard 软件发现新版本，请点击立即升级进行更新。"), Card);
    MessageLabel->setFont(DesignFont(13 * s));
    // A fixed box, unlike the labels sized to their text: a longer message would be cut off, not
    // wrapped.
    MessageLabel->setGeometry(S(34), S(104), S(373), S(25));
    MessageLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    PhoneLabel = label(QStringLiteral("服务电话：") + FServicePhone, 34, 132, 12);

    LogoImage = new QLabel(Card);
    LogoImage->setGeometry(S(14), S(12), S(16), S(16));
    LogoImage->setScaledContents(true);

    const QString buttonCss = QStringLiteral(
        "QPushButton { border-radius: %1px; font-size: %2px; }"
        "QPushButton#SkipButton { background: #F2F3F5; color: #333333; border: 1px solid #DCDFE6; }"
        "QPushButton#SkipButton:hover { background: #E8EAED; }"
        "QPushButton#UpdateButton { background: #FE6565; color: white; border: none; }"
        "QPushButton#UpdateButton:hover { background: #F04E4E; }"
        "QPushButton#CloseButton { background: transparent; color: #999999; border: none; font-size: %3px; }"
        "QPushButton#CloseButton:hover { color: #333333; }")
                                  .arg(S(4))
                                  .arg(S(14))
                                  .arg(S(22));
    // Set on the card so that the buttons created below inherit it. The selectors match object
    // names, so a renamed button loses its colours.
    Card->setStyleSheet(buttonCss);

    SkipButton = new QPushButton(QStringLiteral("跳 过"), Card);
    SkipButton->setObjectName(QStringLiteral("SkipButton"));
    SkipButton->setGeometry(S(153), S(167), S(112), S(33));
    SkipButton->setFont(DesignFont(14 * s));
    UpdateButton = new QPushButton(QStringLiteral("立即升级"), Card);
    UpdateButton->setObjectName(QStringLiteral("UpdateButton"));
    UpdateButton->setGeometry(S(281), S(167), S(112), S(33));
    UpdateButton->setFont(DesignFont(14 * s));
    CloseButton = new QPushButton(QStringLiteral("×"), Card);
    CloseButton->setObjectName(QStringLiteral("CloseButton"));
    CloseButton->setGeometry(S(373), S(2), S(36), S(36));
    CloseButton->setCursor(Qt::PointingHandCursor);

    connect(SkipButton, &QPushButton::clicked, this, [this] { SkipClicked(); });
    connect(UpdateButton, &QPushButton::clicked, this, [this] { UpdateClicked(); });
    connect(CloseButton, &QPushButton::clicked, this, [this] { CloseClicked(); });
}

void TUpdatePromptWindow::PlaceInCorner()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect work = screen->availableGeometry();
    const TPromptBounds b =
        UpdatePromptBounds(screen->geometry().width(), work.left(), work.top(), work.width(), work.height());
    // Moves without resizing: the size stays as computed at construction, even if the primary
    // screen has changed since.
    move(b.Left, b.Top);
}

void TUpdatePromptWindow::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    LoadIcon();
}

// Runs at each show until an icon has loaded. A missing or unreadable file leaves the logo blank
// and is tried again at the next show.
void TUpdatePromptWindow::LoadIcon()
{
    if (FIconLoaded)
        return;
    const QString icon = FAppPath + QStringLiteral("favicon.ico");
    if (QFile::exists(icon)) {
        QPixmap pm(icon);
        if (!pm.isNull()) {
            LogoImage->setPixmap(pm);
            FIconLoaded = true;
        }
    }
}

void TUpdatePromptWindow::CloseThen(std::function<void()> after)
{
    close();
    // Bound to qApp rather than this window, so the window's deletion does not cancel the pending
    // call. It runs from the event loop, after the click handler has returned.
    if (after)
        QTimer::singleShot(0, qApp, std::move(after));
}

void TUpdatePromptWindow::CloseClicked() { CloseThen(FActions.Skip); }

void TUpdatePromptWindow::SkipClicked() { CloseThen(FActions.Skip); }

// Calls the action directly instead of queueing it as CloseThen does. The local copy stays valid
// even if the window is deleted while the action runs.
void TUpdatePromptWindow::UpdateClicked()
{
    // The updater replaces the program's files; the client ends right after starting it.
    auto run = FActions.UpdateNow;
    close();
    if (run)
        run();
}

} // namespace orvel
