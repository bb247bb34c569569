/*
 * Builds the updater's fixed-size window and joins it to the update session. Construction lays out
 * the widgets and then hands the arguments to the session; the first show starts the run, and
 * closing the window tells the session. In the other direction the session reports through
 * ShowStatus, SetProgress and CloseWindow, which touch widgets and so must run on the UI thread.
 * The cancel button and CloseWindow both go through close(), so both reach closeEvent.
 */
#include "updater/UpdaterWindow.h"
#include "platform/ui/DesignFont.h"

#include "platform/base/Paths.h"
#include "platform/net/HttpClient.h"
#include "platform/x11/X11Windows.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

namespace orvel {

namespace {

// The client's windows through X11 (EWMH close requests).
class TX11ClientWindows final : public IClientWindows {
public:
    std::vector<uint32_t> FindWindows(const std::string& title) override { return x11::FindTopLevelWindows(title); }
    void CloseWindow(uint32_t id) override { x11::CloseWindow(id); }
};

QLabel* MakeLabel(QWidget* parent, const QString& text, const char* colour, int x, int y, int width)
{
    auto* l = new QLabel(text, parent);
    l->setFont(DesignFont(12));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QLatin1String(colour)));
    l->setAttribute(Qt::WA_TranslucentBackground);
    // The height comes from sizeHint(), so the font and style have to be set first. The width is
    // fixed and longer text is cut off.
    l->setGeometry(x, y, width, l->sizeHint().height());
    return l;
}

} // namespace

// The session keeps working with this window, the transfer and the window finder, so the header
// declares it after those two members: it is built after them and destroyed before them.
TUpdaterWindow::TUpdaterWindow(const std::vector<std::string>& args, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      FClientWindows(std::make_unique<TX11ClientWindows>()), FSession(*this, FTransfer, FClientWindows.get())
{
    setWindowTitle(QStringLiteral("Orvel 升级程序"));
    setFixedSize(362, 119);
    setFont(DesignFont(14));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    FFooter = new QFrame(this);
    FFooter->setGeometry(0, 70, 362, 49);
    FFooter->setFrameShape(QFrame::NoFrame);
    FFooter->setStyleSheet(QStringLiteral("background-color: #F8F8F8; border: none;"));

    FTitleLabel = MakeLabel(this, QStringLiteral("系统升级"), "#C6C6C6", 13, 14, 200);

    FProgressBar = new QProgressBar(this);
    FProgressBar->setGeometry(11, 38, 339, 17);
    FProgressBar->setRange(0, 100);
    FProgressBar->setValue(0);
    FProgressBar->setTextVisible(false);

    // Up to the cancel button, so longer texts stay readable.
    FStatusLabel = MakeLabel(this, QStringLiteral("正在连接服务器..."), "#A0A0A0", 13, 85, 258);

    // Starts at x 276, just past the status label's end at 13 + 258 = 271, and ends at 350 like
    // the progress bar.
    FCancelButton = new QPushButton(QStringLiteral("取 消"), this);
    FCancelButton->setGeometry(276, 79, 74, 26);
    FCancelButton->setFlat(true);
    FCancelButton->setFont(DesignFont(12));
    FCancelButton->setStyleSheet(QStringLiteral("QPushButton { color: black; border: 1px solid #D0D0D0; background: white; }"
                                            "QPushButton:hover { background: #EEF4FF; }"
                                            "QPushButton:pressed { background: #DDE8FF; }"));
    connect(FCancelButton, &QPushButton::clicked, this, [this] { CancelClicked(); });

    Prepare(args);
}

TUpdaterWindow::~TUpdaterWindow() = default;

void TUpdaterWindow::Prepare(const std::vector<std::string>& args)
{
    // The window stands at the centre of the desktop.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // The fixed size makes width() and height() right before the first show. A free area of
        // 1920 x 1080 at the origin has its centre at (959, 539), so the window goes to (778,
        // 480).
        QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    FSession.FormCreate(args, ExecutableDir());
    // Besides the system's roots, the CA named in the settings (a private update server).
    FTransfer.Client().SetExtraCAFile(ReadCAFileSetting(FSession.ApplicationPath));
}

void TUpdaterWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance on restoring a minimised
    // window; FShown covers a later hide and show by the program. Neither may start a second run.
    if (!FShown && !event->spontaneous()) {
        FShown = true;
        StartRun();
    }
}

void TUpdaterWindow::StartRun() { FSession.FormShow(); }

void TUpdaterWindow::closeEvent(QCloseEvent* event)
{
    HandleClosing();
    event->accept();
}

void TUpdaterWindow::HandleClosing() { FSession.FormClose(); }

void TUpdaterWindow::CancelClicked() { close(); }

void TUpdaterWindow::ShowStatus(const std::string& text) { FStatusLabel->setText(QString::fromStdString(text)); }

void TUpdaterWindow::SetProgress(int position) { FProgressBar->setValue(position); }

void TUpdaterWindow::CloseWindow() { close(); }

} // namespace orvel
