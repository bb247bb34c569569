/*
 * Lays out the updater's small window by fixed coordinates and forwards its life cycle to the
 * update session: creation passes on the arguments and the program's folder, the first show begins
 * the work, and a close event ends it. Texts and bar positions come back through the view methods,
 * which write straight to the widgets and therefore belong on the UI thread. The session may
 * outlast the visible window, so the object has to stay alive until WorkerFinished() is true.
 */
#include "updater/frm_Main.h"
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

// Starts out null and the constructor does not set it; the code that creates the window has to
// assign it before anyone uses it.
TfrmMain* frmMain = nullptr;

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
    l->setGeometry(x, y, width, l->sizeHint().height());
    return l;
}

} // namespace

TfrmMain::TfrmMain(const std::vector<std::string>& args, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      FClientWindows(std::make_unique<TX11ClientWindows>()), FSession(*this, IdHTTP, FClientWindows.get())
{
    setWindowTitle(QStringLiteral("Orvel 升级程序"));
    setFixedSize(362, 119);
    setFont(DesignFont(14));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    // The band fills the window's lower part exactly: 70 + 49 = 119, the fixed height. A change to
    // one of these numbers needs the others changed too.
    Shape2 = new QFrame(this);
    Shape2->setGeometry(0, 70, 362, 49);
    Shape2->setFrameShape(QFrame::NoFrame);
    Shape2->setStyleSheet(QStringLiteral("background-color: #F8F8F8; border: none;"));

    // Holds the fixed heading; the changing status texts go to lbl_ShowWorking.
    lb_Status = MakeLabel(this, QStringLiteral("系统升级"), "#C6C6C6", 13, 14, 200);

    pb_ShowWorking = new QProgressBar(this);
    pb_ShowWorking->setGeometry(11, 38, 339, 17);
    // QProgressBar ignores values outside its range, so SetProgress with 101 would leave the bar
    // where it was.
    pb_ShowWorking->setRange(0, 100);
    pb_ShowWorking->setValue(0);
    pb_ShowWorking->setTextVisible(false);

    // Up to the cancel button, so longer texts stay readable.
    lbl_ShowWorking = MakeLabel(this, QStringLiteral("正在连接服务器..."), "#A0A0A0", 13, 85, 258);

    Btn_Close = new QPushButton(QStringLiteral("取 消"), this);
    Btn_Close->setGeometry(276, 79, 74, 26);
    Btn_Close->setFlat(true);
    Btn_Close->setFont(DesignFont(12));
    Btn_Close->setStyleSheet(QStringLiteral("QPushButton { color: black; border: 1px solid #D0D0D0; background: white; }"
                                            "QPushButton:hover { background: #EEF4FF; }"
                                            "QPushButton:pressed { background: #DDE8FF; }"));
    connect(Btn_Close, &QPushButton::clicked, this, [this] { Btn_CloseClick(); });

    // Comes last because ShowStatus and SetProgress use the label and bar without a null check, so
    // these must exist before the session can call back.
    FormCreate(args);
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::FormCreate(const std::vector<std::string>& args)
{
    // The window stands at the centre of the desktop.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    // Runs before the certificate setting is read, since that lookup uses the session's
    // ApplicationPath. Both are done before the first show starts the run.
    FSession.FormCreate(args, ExecutableDir());
    // Besides the system's roots, the CA named in the settings (a private update server).
    IdHTTP.Client().SetExtraCAFile(ReadCAFileSetting(FSession.ApplicationPath));
}

void TfrmMain::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!FShown && !event->spontaneous()) {
        FShown = true;
        FormShow();
    }
}

void TfrmMain::FormShow() { FSession.FormShow(); }

void TfrmMain::closeEvent(QCloseEvent* event)
{
    // The event is accepted whatever the session does, so a running transfer cannot hold the
    // window open. When CloseWindow() caused the event, FormClose is entered before that call
    // returns.
    FormClose();
    event->accept();
}

void TfrmMain::FormClose() { FSession.FormClose(); }

void TfrmMain::Btn_CloseClick() { close(); }

void TfrmMain::ShowStatus(const std::string& text) { lbl_ShowWorking->setText(QString::fromStdString(text)); }

void TfrmMain::SetProgress(int position) { pb_ShowWorking->setValue(position); }

void TfrmMain::CloseWindow() { close(); }

} // namespace orvel
