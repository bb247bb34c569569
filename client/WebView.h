// The embedded browser control: a Qt WebEngine view with a persistent per-user
// profile, which gives every page the browser-control API that the service's web
// application uses (window.chrome.webview: postMessage, addEventListener /
// removeEventListener('message')).
//
// Created by: the main window, as a child control. UI thread only; every event runs on
// the UI thread. The browser itself starts only when Active is switched on (or ahead of
// it, by Prepare), so a window that never shows a page costs no browser processes.
//
// Messages: the host receives the posting document's address (taken here, never from
// the page) as Source and JSON.stringify(value) as Json; a posted string also arrives
// as Message. PostJsonWebMessage delivers a MessageEvent whose data is the parsed JSON.
#pragma once

#include "client/ShellRules.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class QUrl;
class QWebEngineCertificateError;
class QWebEngineFileSystemAccessRequest;
class QWebEngineLoadingInfo;
class QWebEngineView;
class QWebEngineProfile;
class QWebEnginePage;
class QWebChannel;

namespace orvel {

class TWebViewError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TWebRequest {
    std::string Uri;
    std::string Method;  // "GET", "POST", ...
    std::string Headers; // "Name: value" lines separated by CR LF
    std::string Data;    // request body
};

struct TContextMenuRequest {
    std::vector<std::string> MenuItems; // texts of the menu the browser would show
    int32_t LocationX = 0;              // in the control's coordinates
    int32_t LocationY = 0;
    std::string LinkUrl;
    std::string SelectedText;
    bool Editable = false;
};

class TWebViewHost;

class TWebView : public QWidget {
public:
    explicit TWebView(QWidget* parent = nullptr);
    ~TWebView() override;

    bool Active() const { return FActive; }
    // Switching it on starts the browser and raises TWebViewError when it cannot start
    // (engine missing, data folder unusable or in use). OnActive follows from the
    // event loop. Switching it off closes the browser and frees the data folder.
    void SetActive(bool value);
    // Starts the browser's parts ahead of SetActive(true), so that switching on only
    // loads the page: a start's other waits (the version check) overlap with the
    // browser's. A failure here is not reported: SetActive(true) tries again and raises it.
    void Prepare();

    const std::string& DataFolder() const { return FDataFolder; }
    void SetDataFolder(const std::string& folder); // takes effect at the next start
    bool DataFolderExclusive() const { return FDataFolderExclusive; }
    void SetDataFolderExclusive(bool value);

    TWebRequest CreateRequest(const std::string& uri, const std::string& method, const std::string& headers,
                              const std::string& data) const;
    // Ignored while the control is not active.
    void Navigate(const TWebRequest& request);
    // False (and nothing sent) when the control is not active or `json` is not JSON.
    bool PostJsonWebMessage(const std::string& json);

    // One extra PEM file of trusted CAs ("CAFile" of ver.ini), trusted on top of the
    // system's roots, as the client's own HTTPS requests trust it. Takes effect at once.
    void SetExtraCAFile(const std::string& path) { FExtraCAFile = path; }

    // Address of the current document; empty while inactive.
    std::string Url() const;
    QWebEngineView* View() const { return FView; }
    // Windows that the page opened (window.open, target=_blank) and that are still open.
    std::vector<QWebEngineView*> Popups() const;

    // Events, in the control's order of arguments.
    std::function<void(TWebView* Sender)> OnActive;
    std::function<void(TWebView* Sender, uint64_t NavigationId)> OnDomContentLoaded;
    std::function<void(TWebView* Sender, const TContextMenuRequest& Request, int32_t& SelectedCommand,
                       bool& Handled)>
        OnContextMenuRequested;
    std::function<void(TWebView* Sender, const std::string& Uri, TPermissionKind PermissionKind,
                       bool UserInitiated, TPermissionState& State)>
        OnPermissionRequested;
    std::function<void(TWebView* Sender, const std::string& Source, const std::string& Message,
                       const std::string& Json)>
        OnWebMessageReceived;

    // The browser's own handling of a request that the host left at Default: ask the
    // user. Returns true when the user allows. Replaceable (tests answer without a
    // dialog); an empty function restores the message box.
    using TPermissionPrompt = std::function<bool(QWidget* parent, const std::string& origin, const std::string& what)>;
    static void SetPermissionPrompt(TPermissionPrompt prompt);

    // Makes every following start fail with `reason` as if the engine were missing;
    // empty restores normal starts. For tests of the missing-browser path.
    static void SetStartFailure(const std::string& reason);

private:
    friend class TWebViewHost;

    void Start(); // the profile and the page
    void CreateProfile();
    void CreatePage();
    void ConnectPageRequests();
    void PageLoadingChanged(const QWebEngineLoadingInfo& info);
    void PageCertificateError(QWebEngineCertificateError error);
    void PageFileSystemAccessRequested(QWebEngineFileSystemAccessRequest request);
    // The browser's own answer to a request the host left open: the prompt asks the user.
    bool AskUserFor(const std::string& origin, const std::string& what);
    void ShowPage();
    void Stop();
    void LockDataFolder();
    bool IsWarmUpDocument(const QUrl& url) const;
    void ReportActive();
    void HandleFeatureRequest(const std::string& origin, int feature);
    void HandleContextMenu(const QPoint& pos);
    bool AcceptCertificate(const std::string& origin, const std::string& host, bool authorityInvalid,
                           const std::vector<std::string>& derChain);
    void DeliverMessage(const std::string& json);
    void DeliverDomContentLoaded(const QUrl& documentUrl);
    TPermissionState AskHost(const std::string& uri, TPermissionKind kind);

    bool FActive = false;
    bool FPrepared = false; // browser parts made by Prepare, not yet switched on
    bool FWarmUp = false;   // Prepare loaded an empty document to start the renderer
    bool FWarmUpLoading = false; // that document has not finished loading
    bool FLoadStartCounted = false; // Navigate counted the load that replaced it
    bool FActiveReported = false;
    std::string FDataFolder;
    bool FDataFolderExclusive = false;
    std::string FExtraCAFile;
    int FLockFd = -1;
    uint64_t FNavigationId = 0;
    uint64_t FReportedNavigationId = 0;
    QWebEngineProfile* FProfile = nullptr;
    QWebEnginePage* FPage = nullptr;
    QWebChannel* FChannel = nullptr;
    TWebViewHost* FHost = nullptr;
    QWebEngineView* FView = nullptr;
    std::vector<QPointer<QWidget>> FPopups; // windows the page opened
};

} // namespace orvel
