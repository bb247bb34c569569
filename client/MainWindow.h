// The client's main window: hosts the web application in the browser control and
// covers it with a white loading panel until the page's document has loaded.
//
// Created by: main() after the single-instance lock (instance frmMain); lives for the
// whole run, and closing it ends the program. UI thread only; the browser control's
// events, ShowUrl (from the version check) and the page's messages all arrive there.
#pragma once

#include "client/WebView.h"
#include "client/ServerLink.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QLabel;

namespace orvel {

class TMainWindow : public QWidget, public IStartupHost {
public:
    explicit TMainWindow(QWidget* parent = nullptr);
    // `commandLine` as QCoreApplication::arguments() gives it: program, then arguments.
    explicit TMainWindow(const QStringList& commandLine, QWidget* parent = nullptr);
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
    // Shows the camera window (frmCamera) when there is none, or closes it.
    void ShowCameraWindow(bool Show);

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
    void CreateControls(const QStringList& commandLine);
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

extern TMainWindow* frmMain;

} // namespace orvel
