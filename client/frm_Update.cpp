/*
 * Shows a frameless update prompt and passes the user's choice to the callbacks it was given. The
 * constructor builds all widgets in design units multiplied by one scale taken from the screen
 * width; placing the window is a separate call, and the logo is loaded when it is shown. Both the
 * close and the skip button lead to the Skip action, the upgrade button to UpdateNow. The window
 * deletes itself on closing, so each handler takes its callback out of the form before calling it.
 */
#include "client/frm_Update.h"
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

// The current prompt, or null; the destructor resets it, so it does not outlive the form.
TfrmUpdate* frmUpdate = nullptr;

namespace {

// The white card with rounded corners that everything sits on.
class TRoundedPanel final : public QWidget {
public:
    // The radius arrives already scaled, in pixels.
    TRoundedPanel(QWidget* parent, double radius) : QWidget(parent), FRadius(radius) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(rect(), FRadius, FRadius);
    }

private:
    double FRadius;
};

} // namespace

TfrmUpdate::TfrmUpdate(TUpdatePromptActions actions, QString appPath, QString servicePhone)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), FActions(std::move(actions)),
      FAppPath(std::move(appPath)), FServicePhone(std::move(servicePhone))
{
    // The form must be created with new: closing it also deletes it.
    setAttribute(Qt::WA_DeleteOnClose);
    // Leaves the area around the card see-through, so that the rounded corners and the shadow show
    // against the desktop.
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("系统升级"));
    FormCreate();
}

TfrmUpdate::~TfrmUpdate()
{
    // A newer form may already have taken the pointer; only the form it names may clear it.
    if (frmUpdate == this)
        frmUpdate = nullptr;
}

void TfrmUpdate::FormCreate()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    const int screenWidth = screen ? screen->geometry().width() : 1920;
    // Only the scale and the size are used here, so the work area is passed as zeros;
    // PlaceInCorner asks again with the real one.
    const TPromptBounds b = UpdatePromptBounds(screenWidth, 0, 0, 0, 0);
    FScale = b.Scale;
    resize(b.Width, b.Height);
    const double s = FScale;
    // Design units to whole pixels, rounded to nearest: 41 at a scale of 1.5 is 61.5 and becomes
    // 62.
    auto S = [s](double v) { return static_cast<int>(std::lround(v * s)); };

    Layout1 = new QWidget(this);
    // The inset of 20 leaves room for the shadow, which cannot be drawn outside the window. At
    // scale 1 it is offset by about 2.1 pixels each way with a blur radius of 9.8.
    Layout1->setGeometry(S(20), S(20), S(kPromptLayoutWidth), S(kPromptLayoutHeight));
    auto* shadow = new QGraphicsDropShadowEffect(Layout1);
    // distance 3 at 45 degrees, soft and faint
    shadow->setOffset(3 * s * std::cos(M_PI / 4), 3 * s * std::sin(M_PI / 4));
    shadow->setBlurRadius(14 * s * 0.7);
    shadow->setColor(QColor(0, 0, 0, static_cast<int>(0.2 * 255)));
    Layout1->setGraphicsEffect(shadow);

    Rectangle1 = new TRoundedPanel(Layout1, 7 * s);
    Rectangle1->setGeometry(0, 0, Layout1->width(), Layout1->height());
    FDrag = new TWindowDrag(this, Rectangle1);

    // Positions are in design units. The font is set before adjustSize(), which measures the text
    // with it; the other way round a larger font would be clipped.
    auto label = [&](const QString& text, int x, int y, double size, bool bold = false) {
        auto* l = new QLabel(text, Rectangle1);
        l->setFont(DesignFont(size * s, bold));
        l->move(S(x), S(y));
        l->adjustSize();
        return l;
    };
    Label6 = label(QStringLiteral("新版本升级"), 34, 12, 12);
    Label1 = label(QStringLiteral("Kestrin"), 34, 56, 13 * 4 / 3.0, true);
    Line1 = new QWidget(Rectangle1);
    // At least one pixel high, so that a small scale cannot round the line away.
    Line1->setGeometry(S(34), S(88), S(41), std::max(1, S(2)));
    Line1->setStyleSheet(QStringLiteral("background-color: #FE6565;"));
    Label8 = new QLabel(QStringLiteral("OrvelBoard 软件发现新版本，请点击立即升级进行更新。"), Rectangle1);
    Label8->setFont(DesignFont(13 * s));
    Label8->setGeometry(S(34), S(104), S(373), S(25));
    Label8->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label3 = label(QStringLiteral("服务电话：") + FServicePhone, 34, 132, 12);

    Image_Logo = new QLabel(Rectangle1);
    Image_Logo->setGeometry(S(14), S(12), S(16), S(16));
    Image_Logo->setScaledContents(true);

    const QString buttonCss = QStringLiteral(
        "QPushButton { border-radius: %1px; font-size: %2px; }"
        "QPushButton#btn_LoginOut { background: #F2F3F5; color: #333333; border: 1px solid #DCDFE6; }"
        "QPushButton#btn_LoginOut:hover { background: #E8EAED; }"
        "QPushButton#btn_Update { background: #FE6565; color: white; border: none; }"
        "QPushButton#btn_Update:hover { background: #F04E4E; }"
        "QPushButton#Btn_Close { background: transparent; color: #999999; border: none; font-size: %3px; }"
        "QPushButton#Btn_Close:hover { color: #333333; }")
                                  .arg(S(4))
                                  .arg(S(14))
                                  .arg(S(22));
    // Set on the panel, the rules reach the buttons through their object names, so each
    // setObjectName below must match a "#" selector. The font size given here takes precedence
    // over the one from setFont.
    Rectangle1->setStyleSheet(buttonCss);

    btn_LoginOut = new QPushButton(QStringLiteral("跳 过"), Rectangle1);
    btn_LoginOut->setObjectName(QStringLiteral("btn_LoginOut"));
    btn_LoginOut->setGeometry(S(153), S(167), S(112), S(33));
    btn_LoginOut->setFont(DesignFont(14 * s));
    btn_Update = new QPushButton(QStringLiteral("立即升级"), Rectangle1);
    btn_Update->setObjectName(QStringLiteral("btn_Update"));
    btn_Update->setGeometry(S(281), S(167), S(112), S(33));
    btn_Update->setFont(DesignFont(14 * s));
    Btn_Close = new QPushButton(QStringLiteral("×"), Rectangle1);
    Btn_Close->setObjectName(QStringLiteral("Btn_Close"));
    Btn_Close->setGeometry(S(373), S(2), S(36), S(36));
    Btn_Close->setCursor(Qt::PointingHandCursor);

    connect(btn_LoginOut, &QPushButton::clicked, this, [this] { btn_LoginOutClick(); });
    connect(btn_Update, &QPushButton::clicked, this, [this] { btn_UpdateClick(); });
    connect(Btn_Close, &QPushButton::clicked, this, [this] { Btn_CloseClick(); });
}

// The scale comes from the full screen width, as in FormCreate, but the position from the
// available area, which leaves out panels and docks. Without a screen the window stays where it
// is.
void TfrmUpdate::PlaceInCorner()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect work = screen->availableGeometry();
    const TPromptBounds b =
        UpdatePromptBounds(screen->geometry().width(), work.left(), work.top(), work.width(), work.height());
    move(b.Left, b.Top);
}

void TfrmUpdate::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    FormShow();
}

void TfrmUpdate::FormShow()
{
    // Runs at each show; the flag is set only once a picture was really loaded, so a missing or
    // unreadable icon is tried again next time.
    if (FIconLoaded)
        return;
    const QString icon = FAppPath + QStringLiteral("favicon.ico");
    if (QFile::exists(icon)) {
        QPixmap pm(icon);
        if (!pm.isNull()) {
            Image_Logo->setPixmap(pm);
            FIconLoaded = true;
        }
    }
}

// Takes the callback by value, since the form and its FActions are deleted after close(). The
// timer is tied to the application object and not to this form, whose deletion would cancel it,
// and runs the callback from the event loop after the click has been handled.
void TfrmUpdate::CloseThen(std::function<void()> after)
{
    close();
    if (after)
        QTimer::singleShot(0, qApp, std::move(after));
}

void TfrmUpdate::Btn_CloseClick() { CloseThen(FActions.Skip); }

void TfrmUpdate::btn_LoginOutClick() { CloseThen(FActions.Skip); }

void TfrmUpdate::btn_UpdateClick()
{
    // The updater replaces the program's files; the client ends right after starting it.
    auto run = FActions.UpdateNow;
    // Unlike CloseThen, the action runs at once and not through a timer, so it does not depend on
    // the event loop turning again. `run` is a copy and needs nothing from the closed form.
    close();
    if (run)
        run();
}

} // namespace orvel
