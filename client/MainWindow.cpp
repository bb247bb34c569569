#include "client/MainWindow.h"
#include "platform/ui/DesignFont.h"

#include "client/ClientApp.h"
#include "client/Logo.h"
#include "client/PageBridge.h"
#include "client/ShellRules.h"
#include "client/ShellSettings.h"
#include "client/CameraWindow.h"
#include "client/PushWindow.h"
#include "client/UpdatePromptWindow.h"
#include "client/ServerLink.h"
#include "core/base/VersionText.h"
#include "core/startup/VersionCheck.h"
#include "platform/encoder/FFEncoder.h"
#include "platform/base/DebugOut.h"
#include "platform/base/IniFile.h"
#include "platform/base/Launcher.h"
#include "platform/base/Paths.h"
#include "platform/base/StartTrace.h"
#include "platform/net/HttpClient.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cmath>

namespace orvel {

namespace {

// Design sizes of the loading panel, in pixels on a screen 1920 pixels wide.
constexpr int DesignLayoutWidth = 465;
constexpr int DesignLayoutHeight = 158;
constexpr int DesignLabelTop = 112;
constexpr int DesignLabelHeight = 46;

constexpr const char* LoadingText = "Kestrin加载中...";
// Shown instead of the loading text when the updater restarted us after a failed or
// cancelled update: no version check runs, so the page would never come.
constexpr const char* NoCheckText = "更新未完成，请稍后重新启动Kestrin教师端";
constexpr const char* MissingBrowserText =
    "未找到浏览器组件 Qt WebEngine，无法显示Kestrin教师端。请先安装软件包 libqt6webenginecore6-bin"
    "（例如：sudo apt install libqt6webenginecore6-bin），然后重新启动本程序。";

TMainWindow::TInfoBox& InfoBox()
{
    static TMainWindow::TInfoBox box;
    return box;
}

int Scaled(double v, double s) { return int(std::lround(v * s)); }

} // namespace

void TMainWindow::SetInfoBox(TInfoBox box) { InfoBox() = std::move(box); }

void TMainWindow::ShowInfo(const std::string& text)
{
    if (InfoBox())
        InfoBox()(this, text);
    else
        // Captioned apart from the main window, which a second start finds by its caption.
        QMessageBox::information(this, QStringLiteral("提示"), QString::fromStdString(text), QMessageBox::Ok);
}

TMainWindow::TMainWindow(TClientApp& app, QWidget* parent) : QWidget(parent), FApp(app) { CreateControls(); }

TMainWindow::~TMainWindow()
{
    // Windows still open outlive this one: they no longer report here.
    if (FPushWindow)
        FPushWindow->OnClosed = nullptr;
    if (FCameraWindow)
        FCameraWindow->OnClosed = nullptr;
}

void TMainWindow::CreateControls()
{
    FLoaded = false;
    LoadSettings();

    setWindowTitle(QString::fromUtf8(MainWindowTitle));
    setWindowIcon(QIcon(QPixmap::fromImage(RenderLogo(256))));
    resize(920, 656);

    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect wa = screen ? screen->availableGeometry() : QRect(0, 0, 920, 656);
    const TPlacement p = ComputePlacement({wa.x(), wa.y(), wa.width(), wa.height()}, FPlacementWidth, FPlacementHeight);
    move(p.Bounds.Left, p.Bounds.Top);
    resize(p.Bounds.Width, p.Bounds.Height);
    if (p.Maximized)
        setWindowState(Qt::WindowMaximized);

    FWebView = new TWebView(this);
    FWebView->setGeometry(rect());
    FWebView->setVisible(false);
    FWebView->OnActive = [this](TWebView* s) { WebViewActive(s); };
    FWebView->OnDomContentLoaded = [this](TWebView* s, uint64_t id) { WebViewDomContentLoaded(s, id); };
    FWebView->OnContextMenuRequested = [this](TWebView* s, const TContextMenuRequest& r, int32_t& cmd, bool& h) {
        WebViewContextMenuRequested(s, r, cmd, h);
    };
    FWebView->OnPermissionRequested = [this](TWebView* s, const std::string& uri, TPermissionKind k, bool user,
                                             TPermissionState& st) { WebViewPermissionRequested(s, uri, k, user, st); };
    FWebView->OnWebMessageReceived = [this](TWebView* s, const std::string& src, const std::string& msg,
                                            const std::string& json) { WebViewWebMessageReceived(s, src, msg, json); };

    FLoadingPanel = new QWidget(this);
    FLoadingPanel->setObjectName(QStringLiteral("LoadingPanel"));
    FLoadingPanel->setAutoFillBackground(true);
    QPalette pal = FLoadingPanel->palette();
    pal.setColor(QPalette::Window, Qt::white);
    FLoadingPanel->setPalette(pal);
    FLoadingBox = new QWidget(FLoadingPanel);
    FLogoImage = new QLabel(FLoadingBox);
    FLogoImage->setAlignment(Qt::AlignCenter);
    FLoadingLabel = new QLabel(QString::fromUtf8(LoadingText), FLoadingBox);
    FLoadingLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    FLoadingLabel->setWordWrap(true);
    QPalette lp = FLoadingLabel->palette();
    lp.setColor(QPalette::WindowText, QColor(0x00, 0x00, 0x38));
    FLoadingLabel->setPalette(lp);
    FLoadingPanel->setGeometry(rect());
    FLoadingPanel->raise();
    LayoutLoadingPanel();

    FServerLink = std::make_unique<TServerLink>(FApp, this);
}

void TMainWindow::LoadSettings()
{
    const TSavedPlacement p = LoadShellSettings(FApp);
    FPlacementTop = p.sTop;
    FPlacementLeft = p.sLeft;
    FPlacementWidth = p.sWidth;
    FPlacementHeight = p.sHeight;
}

void TMainWindow::LayoutLoadingPanel()
{
    const double s = FPanelScale;
    const int w = Scaled(DesignLayoutWidth, s);
    const int h = Scaled(DesignLayoutHeight, s);
    FLoadingPanel->setGeometry(rect());
    FLoadingBox->setGeometry((FLoadingPanel->width() - w) / 2, (FLoadingPanel->height() - h) / 2, w, h);

    // The 512×512 picture, fitted into the design's 82×74 box.
    const QRect box(Scaled(184, s), Scaled(8, s), Scaled(82, s), Scaled(74, s));
    FLogoImage->setGeometry(box);
    const int side = std::max(1, std::min(box.width(), box.height()));
    static const QImage logo = RenderLogo(512);
    FLogoImage->setPixmap(QPixmap::fromImage(logo.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)));

    FLoadingLabel->setFont(DesignFont(Scaled(16, s), /*bold=*/true));
    FLoadingLabel->setGeometry(0, Scaled(DesignLabelTop, s), w, Scaled(DesignLabelHeight, s));
}

void TMainWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!FShown) {
        FShown = true;
        StartOnFirstShow();
    }
}

void TMainWindow::StartOnFirstShow()
{
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    FPanelScale = PanelScale(s ? s->geometry().width() : 1920);
    LayoutLoadingPanel();

    FWebView->SetExtraCAFile(ReadCAFileSetting(FApp.AppPath));
    FWebView->SetDataFolder(FApp.UserDataPath);
    FWebView->SetDataFolderExclusive(true);

    if (FApp.LaunchArg.empty()) {
        FServerLink->GetVersion();
        // The browser starts while the check is under way, once the loading panel has
        // been painted; the reply then only has to load the page.
        FPrepareAfterPaint = true;
        FLoadingPanel->installEventFilter(this);
    } else
        FLoadingLabel->setText(QString::fromUtf8(NoCheckText));
}

bool TMainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == FLoadingPanel && event->type() == QEvent::Paint && FPrepareAfterPaint) {
        FPrepareAfterPaint = false;
        FLoadingPanel->removeEventFilter(this);
        // After this paint has reached the screen.
        QTimer::singleShot(0, this, [this] {
            TraceStart("browser prepare");
            FWebView->Prepare();
            TraceStart("browser prepared");
        });
    }
    return QWidget::eventFilter(watched, event);
}

void TMainWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!FWebView)
        return; // still being created
    FWebView->setGeometry(rect());
    LayoutLoadingPanel();
    RememberPlacement();
}

void TMainWindow::RememberPlacement()
{
    // A minimised window keeps its last bounds; it never reaches the file.
    if (FLoaded && !isMinimized())
        SavePlacement();
}

void TMainWindow::SavePlacement()
{
    FPlacementTop = y();
    FPlacementLeft = x();
    FPlacementWidth = width();
    FPlacementHeight = height();
    try {
        WritePlacement(FApp.UserDataPath, {FPlacementTop, FPlacementLeft, FPlacementWidth, FPlacementHeight});
    } catch (const TIniError&) {
        // An unwritable Win.ini only costs the remembered placement.
    }
}

void TMainWindow::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    if (event->isAccepted()) {
        // Closing the main window ends the program, other windows open or not. Queued:
        // quitting closes every window, this one included.
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }
}

void TMainWindow::ShowUrl()
{
    if (!FApp.MainUrl.empty())
        OpenURL = FApp.MainUrl;
    if (FWebView->Active())
        return;
    try {
        FWebView->SetActive(true);
        FLoaded = true;
    } catch (const std::exception&) {
        // The engine comes from the system's packages: the box names the one to install;
        // there is no download page to open.
        ShowInfo(MissingBrowserText);
        close();
    }
}

void TMainWindow::StartUpdater()
{
    if (!VersionIsOlder(FApp.ClientVersion, FApp.ServerVersion))
        return;
    const TUpdaterCommand cmd = BuildUpdaterCommand(FApp.AppPath, FApp.UpdateUrl, FApp.AppExeName);
    // The updater may fail and start us again at once, while this copy still tears down
    // its browser: that start must see this copy as ending (and no window to bring
    // forward) and wait for it, not take it for a running copy.
    if (FEndingHook)
        FEndingHook();
    hide();
    // The result is not looked at: the client ends either way, as the updater
    // restarts it when it has finished.
    Launcher().StartProgram(cmd.Program, cmd.Args);
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void TMainWindow::UpdateNow()
{
    switch (DecideUpdateNow(FApp.ProgramFolder())) {
    case TUpdateNowAction::RunUpdater:
        StartUpdater();
        break;
    case TUpdateNowAction::UsePackageManager:
        // The files belong to the package manager; the page opens as after "跳 过".
        ShowInfo(kPackageManagerUpdateText);
        ShowUrl();
        break;
    }
}

void TMainWindow::ShowUpdatePrompt()
{
    if (!FUpdatePrompt) {
        TUpdatePromptActions actions;
        actions.UpdateNow = [this] { UpdateNow(); };
        // Skipping the update opens the web application, as a current client would.
        actions.Skip = [this] { ShowUrl(); };
        const std::string phone = TIniFile(FApp.AppPath + "ver.ini").ReadString("Setting", "ServicePhone", "");
        FUpdatePrompt = new TUpdatePromptWindow(std::move(actions), QString::fromStdString(FApp.AppPath),
                                                QString::fromStdString(phone));
    }
    FUpdatePrompt->PlaceInCorner();
    FUpdatePrompt->show();
    FUpdatePrompt->raise();
}

void TMainWindow::WebViewActive(TWebView* Sender)
{
    Sender->Navigate(Sender->CreateRequest(OpenURL, "GET", "", ""));
}

void TMainWindow::WebViewDomContentLoaded(TWebView* Sender, uint64_t NavigationId)
{
    FLoadingPanel->setVisible(false);
    Sender->setVisible(true);
}

void TMainWindow::WebViewContextMenuRequested(TWebView* Sender, const TContextMenuRequest& Request,
                                            int32_t& SelectedCommand, bool& Handled)
{
    SelectedCommand = -1;
    Handled = true;
}

void TMainWindow::WebViewPermissionRequested(TWebView* Sender, const std::string& Uri, TPermissionKind PermissionKind,
                                           bool UserInitiated, TPermissionState& State)
{
    State = DecidePermission(PermissionKind, Uri, OpenURL);
}

void TMainWindow::WebViewWebMessageReceived(TWebView* Sender, const std::string& Source, const std::string& Message,
                                          const std::string& Json)
{
    HandleWebMessage(Source, Json);
}

namespace {

// The page bridge's view of the client: the push and camera windows and the page.
class TMainBridgeHost final : public IPageBridgeHost {
public:
    explicit TMainBridgeHost(TMainWindow& form) : FForm(form) {}
    bool PushWindowExists() override { return FForm.PushWindow() != nullptr; }
    void CreatePushWindow() override { FForm.CreatePushWindow(); }
    void SetPushFields(const std::string& PushUrl, const std::string& PushType) override
    {
        FForm.PushWindow()->PushUrl = PushUrl;
        FForm.PushWindow()->PushType = PushType;
    }
    void ShowPushWindow() override { FForm.PushWindow()->show(); }
    void StartPush() override
    {
        // The encoder refuses a start while a push runs; that push goes on, and the
        // rest of the message (the camera switch) still applies. Anything else did not
        // start the push either: the debug channel says why.
        try {
            FForm.PushWindow()->StartPush();
        } catch (const EFFEncoderError&) {
        } catch (const std::exception& e) {
            OutputDebug(std::string("the push did not start: ") + e.what());
        }
    }
    void StopPush() override { FForm.PushWindow()->StopPush(); }
    void ShowCameraWindow(bool Show) override { FForm.ShowCameraWindow(Show); }
    void PostJsonWebMessage(const std::string& Json) override { FForm.WebView()->PostJsonWebMessage(Json); }

private:
    TMainWindow& FForm;
};

} // namespace

void TMainWindow::HandleWebMessage(const std::string& Source, const std::string& Json)
{
    FLastWebMessage.Source = Source;
    FLastWebMessage.Json = Json;
    ++FLastWebMessage.Count;
    TMainBridgeHost host(*this);
    DispatchWebMessage(host, OpenURL, FApp.SavedServer, FClassIds, Source, Json);
}

void TMainWindow::ShowCameraWindow(bool Show)
{
    if (Show) {
        // An open camera window is neither moved nor brought forward.
        if (FCameraWindow)
            return;
        FCameraWindow = new TCameraWindow();
        FCameraWindow->OnClosed = [this] { FCameraWindow = nullptr; };
        FCameraWindow->show();
    } else if (FCameraWindow) {
        FCameraWindow->close(); // frees it and forgets it here
    }
}

TUpdatePromptWindow* TMainWindow::UpdatePrompt() const { return FUpdatePrompt; }

void TMainWindow::CreatePushWindow()
{
    FPushWindow = new TPushWindow(FApp);
    // Closing the push window closes the camera window too.
    FPushWindow->OnClosed = [this] {
        FPushWindow = nullptr;
        ShowCameraWindow(false);
    };
}

} // namespace orvel
