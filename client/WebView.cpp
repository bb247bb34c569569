#include "client/WebView.h"

#include "client/CertTrust.h"
#include "client/WebPage.h"
#include "client/WebViewHost.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Paths.h"
#include "platform/base/StartTrace.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMenu>
#include <QMessageBox>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineHttpRequest>
#include <QWebEngineLoadingInfo>
#include <QSslCertificate>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace orvel {

namespace {

TWebView::TPermissionPrompt& PermissionPrompt()
{
    static TWebView::TPermissionPrompt prompt;
    return prompt;
}

std::string& StartFailure()
{
    static std::string reason;
    return reason;
}

bool AskUser(QWidget* parent, const std::string& origin, const std::string& what)
{
    const auto answer = QMessageBox::question(
        // Not the main window's caption: a second start looks the main window up by it.
        parent, QStringLiteral("权限请求"),
        QStringLiteral("%1 请求使用%2，是否允许？").arg(QString::fromStdString(origin), QString::fromStdString(what)),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

// Where Qt WebEngine looks for its helper process; without it Qt would abort the
// whole program instead of reporting a failed start.
bool EngineInstalled()
{
    const QString fromEnv = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
    if (!fromEnv.isEmpty())
        return QFileInfo(fromEnv).isExecutable();
    const QString name = QStringLiteral("/QtWebEngineProcess");
    return QFileInfo(QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + name).isExecutable() ||
           QFileInfo(QCoreApplication::applicationDirPath() + name).isExecutable();
}

const QString& BridgeScript()
{
    static const QString script = [] {
        QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        QString channelJs;
        if (f.open(QIODevice::ReadOnly))
            channelJs = QString::fromUtf8(f.readAll());
        // qwebchannel.js stays inside a function scope (its `module` shadowed), so the
        // page sees nothing of it but window.chrome.webview.
        return QStringLiteral(R"JS(
(function () {
  'use strict';
  if (window.chrome && window.chrome.webview) return;
  var QWebChannel = (function (module) {
%1
  ;return QWebChannel;
  })(undefined);
  var host = null;
  var pending = [];
  function withHost(fn) { if (host) fn(host); else pending.push(fn); }
  class WebView extends EventTarget {
    postMessage(message) {
      var json = JSON.stringify(message);
      if (json === undefined)
        throw new TypeError("chrome.webview.postMessage: the message cannot be serialized as JSON");
      withHost(function (h) { h.postMessage(json); });
    }
  }
  var webview = new WebView();
  if (!window.chrome) window.chrome = {};
  Object.defineProperty(window.chrome, 'webview', { value: webview, enumerable: true });
  document.addEventListener('DOMContentLoaded', function () {
    withHost(function (h) { h.domContentLoaded(location.href); });
  });
  var transport = window.qt && window.qt.webChannelTransport;
  if (!transport) return;
  new QWebChannel(transport, function (channel) {
    host = channel.objects.chromeWebviewHost;
    host.message.connect(function (json) {
      var data;
      try { data = JSON.parse(json); } catch (e) { return; }
      webview.dispatchEvent(new MessageEvent('message', { data: data }));
    });
    pending.splice(0).forEach(function (fn) { fn(host); });
  });
})();
)JS")
            .arg(channelJs);
    }();
    return script;
}

std::string FeatureText(QWebEnginePage::Feature f)
{
    switch (f) {
    case QWebEnginePage::Notifications:
        return "显示通知";
    case QWebEnginePage::Geolocation:
        return "位置信息";
    case QWebEnginePage::MediaAudioCapture:
        return "麦克风";
    case QWebEnginePage::MediaVideoCapture:
        return "摄像头";
    case QWebEnginePage::MediaAudioVideoCapture:
        return "摄像头和麦克风";
    case QWebEnginePage::MouseLock:
        return "锁定鼠标指针";
    case QWebEnginePage::DesktopVideoCapture:
        return "共享屏幕";
    case QWebEnginePage::DesktopAudioVideoCapture:
        return "共享屏幕和声音";
    }
    return "未知权限";
}

std::vector<TPermissionKind> FeatureKinds(QWebEnginePage::Feature f)
{
    switch (f) {
    case QWebEnginePage::MediaAudioCapture:
        return {TPermissionKind::Microphone};
    case QWebEnginePage::MediaVideoCapture:
        return {TPermissionKind::Camera};
    case QWebEnginePage::MediaAudioVideoCapture:
        return {TPermissionKind::Microphone, TPermissionKind::Camera};
    case QWebEnginePage::Geolocation:
        return {TPermissionKind::Geolocation};
    case QWebEnginePage::Notifications:
        return {TPermissionKind::Notifications};
    default:
        return {TPermissionKind::Unknown};
    }
}

std::string DisplayOrigin(std::string origin)
{
    while (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    return origin;
}

} // namespace

TWebView::TWebView(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

TWebView::~TWebView() { Stop(); }

void TWebView::SetPermissionPrompt(TPermissionPrompt prompt) { PermissionPrompt() = std::move(prompt); }

void TWebView::SetStartFailure(const std::string& reason) { StartFailure() = reason; }

void TWebView::SetDataFolder(const std::string& folder)
{
    const std::string next = folder.empty() ? std::string() : WithTrailingSeparator(folder);
    if (FPrepared && next != FDataFolder)
        Stop(); // prepared for another folder
    FDataFolder = next;
}

void TWebView::SetDataFolderExclusive(bool value)
{
    if (FPrepared && value != FDataFolderExclusive)
        Stop();
    FDataFolderExclusive = value;
}

void TWebView::SetActive(bool value)
{
    if (value == FActive)
        return;
    if (!value) {
        Stop();
        return;
    }
    try {
        if (!FPrepared)
            Start();
    } catch (...) {
        Stop();
        throw;
    }
    FPrepared = false;
    FActive = true;
    TraceStart("browser started");
    // The browser reports readiness from its event loop, never inside the switch. The view
    // comes after that report: adding it re-creates and repaints the window (~0.15 s on the
    // UI thread), which the page's request need not wait for. The warm-up document may
    // still be loading: the page's load simply replaces it (see Navigate).
    QMetaObject::invokeMethod(this, [this] { ReportActive(); }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (FActive && FPage && !FView)
                ShowPage();
        },
        Qt::QueuedConnection);
}

void TWebView::ReportActive()
{
    if (FActive && !FActiveReported) {
        FActiveReported = true;
        if (OnActive)
            OnActive(this);
    }
}

void TWebView::Prepare()
{
    if (FActive || FPrepared)
        return;
    try {
        Start();
        FPrepared = true;
    } catch (const TWebViewError& e) {
        // The page's own start tries again and reports the failure to the user.
        OutputDebug(std::string("Browser warm-up not started: ") + e.what());
        Stop();
        return;
    }
    // An empty document starts the page's renderer process now rather than at the first
    // real load; its load events are not the page's.
    FWarmUp = true;
    FWarmUpLoading = true; // from now: its start is reported later, from the event loop
    FPage->load(QUrl(QStringLiteral("about:blank")));
}

bool TWebView::IsWarmUpDocument(const QUrl& url) const
{
    return FWarmUp && url == QUrl(QStringLiteral("about:blank"));
}

void TWebView::LockDataFolder()
{
    const std::string path = FDataFolder + "WebView.lock";
    FLockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (FLockFd < 0)
        throw TWebViewError("cannot open the browser data folder lock " + path);
    int rc;
    do {
        rc = ::flock(FLockFd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(FLockFd);
        FLockFd = -1;
        throw TWebViewError("the browser data folder " + FDataFolder + " is in use by another process");
    }
}

void TWebView::Start()
{
    TraceStart("browser start");
    if (!StartFailure().empty())
        throw TWebViewError(StartFailure());
    if (!EngineInstalled())
        throw TWebViewError("the browser engine (QtWebEngineProcess) is not installed");
    CreateProfile();
    CreatePage();
    ConnectPageRequests();
}

void TWebView::CreateProfile()
{
    if (FDataFolder.empty()) {
        FProfile = new QWebEngineProfile(this); // nothing kept
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(FDataFolder, ec);
    if (ec)
        throw TWebViewError("cannot create the browser data folder " + FDataFolder + ": " + ec.message());
    if (FDataFolderExclusive)
        LockDataFolder();
    FProfile = new QWebEngineProfile(QStringLiteral("OrvelTeacher"), this);
    FProfile->setPersistentStoragePath(QString::fromStdString(FDataFolder + "WebEngine"));
    FProfile->setCachePath(QString::fromStdString(FDataFolder + "WebEngine/Cache"));
}

// The page with the bridge: the host object on the web channel and the script that
// gives every document window.chrome.webview.
void TWebView::CreatePage()
{
    FPage = new TWebPage(FProfile, this, &FPopups);
    FPage->setBackgroundColor(Qt::white);
    FHost = new TWebViewHost(this);
    FChannel = new QWebChannel(this);
    FChannel->registerObject(QStringLiteral("chromeWebviewHost"), FHost);
    FPage->setWebChannel(FChannel);

    QWebEngineScript script;
    script.setName(QStringLiteral("chrome.webview"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(BridgeScript());
    FPage->scripts().insert(script);
}

// The engine's requests, each to its handler.
void TWebView::ConnectPageRequests()
{
    // As in a browser: downloads go to the user's download folder, and an element
    // that asks for fullscreen fills the control.
    connect(FProfile, &QWebEngineProfile::downloadRequested, this,
            [](QWebEngineDownloadRequest* download) { download->accept(); });
    FPage->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    connect(FPage, &QWebEnginePage::fullScreenRequested, this,
            [](QWebEngineFullScreenRequest request) { request.accept(); });
    connect(FPage, &QWebEnginePage::loadingChanged, this, &TWebView::PageLoadingChanged);
    connect(FPage, &QWebEnginePage::certificateError, this, &TWebView::PageCertificateError);
    connect(FPage, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                HandleFeatureRequest(origin.toString(QUrl::FullyEncoded).toStdString(), int(feature));
            });
    connect(FPage, &QWebEnginePage::fileSystemAccessRequested, this, &TWebView::PageFileSystemAccessRequested);
}

void TWebView::PageLoadingChanged(const QWebEngineLoadingInfo& info)
{
    if (IsWarmUpDocument(info.url())) {
        if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus)
            FWarmUpLoading = false;
        return;
    }
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
        if (std::exchange(FLoadStartCounted, false))
            return;
        TraceStart("load started");
        ++FNavigationId;
        return;
    }
    FLoadStartCounted = false;
    // A document where the bridge script could not report (an error page, for one)
    // still counts as loaded once the whole load has ended.
    if (FReportedNavigationId != FNavigationId)
        DeliverDomContentLoaded(info.url());
}

// Chromium knows only the system's roots. A chain that it could not place is given a
// second look against the roots our HTTPS requests trust (the extra CA file too); every
// other certificate error stands.
void TWebView::PageCertificateError(QWebEngineCertificateError error)
{
    std::vector<std::string> chain;
    for (const QSslCertificate& c : error.certificateChain())
        chain.push_back(c.toDer().toStdString());
    const QUrl url = error.url();
    // Only the origin goes to the debug line: a path or query may carry a token.
    const QUrl origin =
        url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    if (AcceptCertificate(origin.toString().toStdString(), url.host().toStdString(),
                          error.type() == QWebEngineCertificateError::CertificateAuthorityInvalid, chain))
        error.acceptCertificate();
    else
        error.rejectCertificate();
}

void TWebView::PageFileSystemAccessRequested(QWebEngineFileSystemAccessRequest request)
{
    const std::string origin = request.origin().toString(QUrl::FullyEncoded).toStdString();
    QPointer<TWebView> self(this);
    bool allow = false;
    switch (AskHost(origin, TPermissionKind::FileReadWrite)) {
    case TPermissionState::Allow:
        allow = true;
        break;
    case TPermissionState::Deny:
        break;
    case TPermissionState::Default:
        allow = AskUserFor(origin, "读写本地文件");
        break;
    }
    if (!self)
        return;
    if (allow)
        request.accept();
    else
        request.reject();
}

bool TWebView::AskUserFor(const std::string& origin, const std::string& what)
{
    const auto& prompt = PermissionPrompt();
    return prompt ? prompt(this, DisplayOrigin(origin), what) : AskUser(this, DisplayOrigin(origin), what);
}

void TWebView::ShowPage()
{
    // The view comes last: adding it re-creates the shown window that holds it (for the
    // browser's drawing), which a start while the version check runs must not do.
    FView = new QWebEngineView(this);
    FView->setPage(FPage);
    FView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(FView, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) { HandleContextMenu(pos); });
    layout()->addWidget(FView);
}

bool TWebView::AcceptCertificate(const std::string& origin, const std::string& host, bool authorityInvalid,
                                  const std::vector<std::string>& derChain)
{
    if (!authorityInvalid) {
        OutputDebug("certificate refused for " + origin + ": the browser's own check failed for another reason");
        return false;
    }
    TraceStart("certificate check");
    const std::string why = VerifyServerChain(derChain, host, FExtraCAFile);
    TraceStart("certificate checked");
    if (!why.empty()) {
        OutputDebug("certificate refused for " + origin + ": " + why);
        return false;
    }
    return true;
}

void TWebView::Stop()
{
    FActive = false;
    FActiveReported = false;
    FPrepared = false;
    FWarmUp = false;
    FWarmUpLoading = false;
    FLoadStartCounted = false;
    // The page goes before its profile, the view before its page.
    for (const QPointer<QWidget>& popup : FPopups)
        delete popup.data();
    FPopups.clear();
    delete FView;
    FView = nullptr;
    delete FPage;
    FPage = nullptr;
    delete FChannel;
    FChannel = nullptr;
    delete FHost;
    FHost = nullptr;
    delete FProfile;
    FProfile = nullptr;
    if (FLockFd >= 0) {
        ::close(FLockFd);
        FLockFd = -1;
    }
}

TWebRequest TWebView::CreateRequest(const std::string& uri, const std::string& method, const std::string& headers,
                                     const std::string& data) const
{
    return TWebRequest{uri, method, headers, data};
}

void TWebView::Navigate(const TWebRequest& request)
{
    if (!FPage)
        return;
    const QString method = QString::fromStdString(request.Method).toUpper();
    QWebEngineHttpRequest r(QUrl(QString::fromStdString(request.Uri)),
                            method == QLatin1String("POST") ? QWebEngineHttpRequest::Post
                                                            : QWebEngineHttpRequest::Get);
    const auto lines = QString::fromStdString(request.Headers).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            continue;
        r.setHeader(line.left(colon).trimmed().toUtf8(), line.mid(colon + 1).trimmed().toUtf8());
    }
    if (!request.Data.empty())
        r.setPostData(QByteArray::fromStdString(request.Data));
    TraceStart("navigate");
    if (std::exchange(FWarmUpLoading, false)) {
        // The browser reports loading per page, not per document: a load that replaces the
        // warm-up document while that one still loads gets no load start of its own (unless
        // the warm-up had not really begun), so it is counted here.
        FLoadStartCounted = true;
        TraceStart("load started");
        ++FNavigationId;
    }
    FPage->load(r);
}

bool TWebView::PostJsonWebMessage(const std::string& json)
{
    if (!FHost || !nlohmann::json::accept(json))
        return false;
    emit FHost->message(QString::fromStdString(json));
    return true;
}

std::vector<QWebEngineView*> TWebView::Popups() const
{
    std::vector<QWebEngineView*> out;
    for (const QPointer<QWidget>& popup : FPopups)
        if (auto* v = qobject_cast<QWebEngineView*>(popup.data()))
            out.push_back(v);
    return out;
}

std::string TWebView::Url() const
{
    return FPage ? FPage->url().toString(QUrl::FullyEncoded).toStdString() : std::string();
}

TPermissionState TWebView::AskHost(const std::string& uri, TPermissionKind kind)
{
    TPermissionState state = TPermissionState::Default;
    if (OnPermissionRequested)
        OnPermissionRequested(this, uri, kind, false, state);
    return state;
}

void TWebView::HandleFeatureRequest(const std::string& origin, int featureValue)
{
    const auto feature = QWebEnginePage::Feature(featureValue);
    bool allAllowed = true;
    bool denied = false;
    for (TPermissionKind kind : FeatureKinds(feature)) {
        const TPermissionState s = AskHost(origin, kind);
        allAllowed = allAllowed && s == TPermissionState::Allow;
        denied = denied || s == TPermissionState::Deny;
    }
    bool grant = allAllowed && !denied;
    if (!allAllowed && !denied) {
        // Left to the browser: it asks the user, as a browser would. Every request is
        // answered either way; an unanswered one would hang the page.
        QPointer<TWebView> self(this);
        grant = AskUserFor(origin, FeatureText(feature));
        if (!self)
            return;
    }
    if (FPage)
        FPage->setFeaturePermission(QUrl(QString::fromStdString(origin)), feature,
                                    grant ? QWebEnginePage::PermissionGrantedByUser
                                          : QWebEnginePage::PermissionDeniedByUser);
}

void TWebView::HandleContextMenu(const QPoint& pos)
{
    if (!FView)
        return;
    QMenu* menu = FView->createStandardContextMenu();
    TContextMenuRequest req;
    req.LocationX = pos.x();
    req.LocationY = pos.y();
    if (const auto* last = FView->lastContextMenuRequest()) {
        req.LinkUrl = last->linkUrl().toString(QUrl::FullyEncoded).toStdString();
        req.SelectedText = last->selectedText().toStdString();
        req.Editable = last->isContentEditable();
    }
    const auto actions = menu->actions();
    for (const QAction* a : actions)
        req.MenuItems.push_back(a->text().toStdString());

    int32_t selected = -1;
    bool handled = false;
    if (OnContextMenuRequested)
        OnContextMenuRequested(this, req, selected, handled);
    if (handled) {
        // The host decided; run its chosen command, if any, without showing the menu.
        if (selected >= 0 && selected < actions.size())
            actions[selected]->trigger();
        delete menu;
        return;
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(FView->mapToGlobal(pos));
}

void TWebView::DeliverMessage(const std::string& json)
{
    // Only the bridge script calls this, with JSON.stringify output; anything else
    // did not come through window.chrome.webview.
    auto value = nlohmann::json::parse(json, nullptr, false);
    if (value.is_discarded() || !FPage)
        return;
    const std::string message = value.is_string() ? value.get<std::string>() : std::string();
    if (OnWebMessageReceived)
        OnWebMessageReceived(this, Url(), message, json);
}

void TWebView::DeliverDomContentLoaded(const QUrl& documentUrl)
{
    // The warm-up document's own report can arrive after the page's load has begun.
    if (!FPage || IsWarmUpDocument(documentUrl))
        return;
    if (FReportedNavigationId == FNavigationId)
        return;
    FReportedNavigationId = FNavigationId;
    TraceStart("page content loaded");
    if (OnDomContentLoaded)
        OnDomContentLoaded(this, FNavigationId);
}

} // namespace orvel
