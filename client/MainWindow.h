// The client's main window: hosts the web application in the browser control and
// covers it with a white loading panel until the page's document has loaded.
//
// Created by: main() after the single-instance lock; lives for the whole run, and
// closing it ends the program. It owns the server link and knows the windows it opened
// (update prompt, camera window, push window): each frees itself when closed and the
// main window forgets it then. UI thread only; the browser control's
// events, ShowUrl (from the version check) and the page's messages all arrive there.
#pragma once

#include "client/ClientApp.h"
#include "client/ServerLink.h"
#include "client/WebView.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QLabel;

namespace orvel {

class TCameraWindow;
class TPushWindow;
class TUpdatePromptWindow;

class TMainWindow : public QWidget, public IStartupHost {
public:
    // `app` outlives the window; the window reads its settings into it.
    explicit TMainWindow(TClientApp& app, QWidget* parent = nullptr);
    ~TMainWindow() override;

    // Switches the browser control on; it then navigates to OpenURL (MainUrl when set).
    void ShowUrl() override;
    // The update hand-off: starts the updater with the update address and our file
    // name, then ends the client so the updater can replace its files.
    void StartUpdater() override;
    // The update prompt in the bottom-right corner.
    void ShowUpdatePrompt() override;
    // The prompt's "立即升级": the updater where the user can write the program folder,
    // otherwise a word on updating through the package manager, then the page.
    void UpdateNow();
    // Shows the camera window when there is none, or closes it.
    void ShowCameraWindow(bool Show);
    // The push window, hidden, for the page bridge to fill and show.
    void CreatePushWindow();

    // The windows open now (null when closed or never opened).
    TPushWindow* PushWindow() const { return FPushWindow; }
    TCameraWindow* CameraWindow() const { return FCameraWindow; }
    TUpdatePromptWindow* UpdatePrompt() const;
    TServerLink* ServerLink() const { return FServerLink.get(); }

    std::string OpenURL;

    bool IsLoaded() const { return FLoaded; }
    TWebView* WebView() const { return FWebView; }
    QWidget* LoadingPanel() const { return FLoadingPanel; }
    QLabel* LoadingLabel() const { return FLoadingLabel; }

    struct TWebMessage {
        std::string Source;
        std::string Json;
        int Count = 0; // messages received so far
    };
    // The page's last message, as the bridge received it.
    const TWebMessage& LastWebMessage() const { return FLastWebMessage; }

    // Called once when the client starts to end for the update hand-off, before the
    // updater starts: the single-instance lock then says this copy is on its way out.
    void SetEndingHook(std::function<void()> hook) { FEndingHook = std::move(hook); }

    // Shows an information box with an OK button; replaceable so tests answer it.
    using TInfoBox = std::function<void(QWidget* parent, const std::string& text)>;
    static void SetInfoBox(TInfoBox box);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateControls();
    void StartOnFirstShow();
    void RememberPlacement();
    void LoadSettings();
    void SavePlacement();
    void LayoutLoadingPanel();
    void ShowInfo(const std::string& text);

    void WebViewActive(TWebView* Sender);
    void WebViewDomContentLoaded(TWebView* Sender, uint64_t NavigationId);
    void WebViewContextMenuRequested(TWebView* Sender, const TContextMenuRequest& Request,
                                      int32_t& SelectedCommand, bool& Handled);
    void WebViewPermissionRequested(TWebView* Sender, const std::string& Uri, TPermissionKind PermissionKind,
                                     bool UserInitiated, TPermissionState& State);
    void WebViewWebMessageReceived(TWebView* Sender, const std::string& Source, const std::string& Message,
                                    const std::string& Json);
    void HandleWebMessage(const std::string& Source, const std::string& Json);

    TClientApp& FApp;
    std::unique_ptr<TServerLink> FServerLink;
    TPushWindow* FPushWindow = nullptr;
    TCameraWindow* FCameraWindow = nullptr;
    QPointer<TUpdatePromptWindow> FUpdatePrompt; // frees itself when closed

    bool FLoaded = false;
    std::string FClassIds;
    int32_t FPlacementTop = 0;
    int32_t FPlacementLeft = 0;
    int32_t FPlacementWidth = 0;
    int32_t FPlacementHeight = 0;

    TWebView* FWebView = nullptr;
    QWidget* FLoadingPanel = nullptr;
    QWidget* FLoadingBox = nullptr;
    QLabel* FLogoImage = nullptr;
    QLabel* FLoadingLabel = nullptr;
    double FPanelScale = 1.0;
    bool FShown = false;
    bool FPrepareAfterPaint = false; // the browser starts once the loading panel is painted
    TWebMessage FLastWebMessage;
    std::function<void()> FEndingHook;
};

} // namespace orvel
