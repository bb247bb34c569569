// The updater's one window: status line, progress bar and cancel button over the run
// of TClientHandleThread. The window's state and steps live in TUpdateSession (no Qt);
// this class is the widgets and the window's events.
//
// Created by main() on the UI thread. Status texts, bar positions and the closing of
// the window reach it from the worker through the UI dispatcher (IUpdateView).
#pragma once

#include "core/update/HttpTransfer.h"
#include "core/update/UpdateSession.h"

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;

namespace orvel {

class TfrmMain final : public QWidget, public IUpdateView {
public:
    // `args`: the update address and the client's file name.
    explicit TfrmMain(const std::vector<std::string>& args, QWidget* parent = nullptr);
    ~TfrmMain() override;

    // The worker has ended (the owner keeps the event loop turning until then).
    bool WorkerFinished() const { return FSession.WorkerFinished(); }

    void GetVersion() { FSession.GetVersion(); }
    void SetVersion() { FSession.SetVersion(); }
    void ShowMsgText() { FSession.ShowMsgText(); }
    void GetXMLData(const std::string& manifest) { FSession.GetXMLData(manifest); }
    void RunNewExe() { FSession.RunNewExe(); }
    void CloseApp() { FSession.CloseApp(); }

    // IUpdateView
    void ShowStatus(const std::string& text) override;
    void SetProgress(int position) override;
    void CloseWindow() override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate(const std::vector<std::string>& args);
    void FormShow();
    void FormClose();
    void Btn_CloseClick();
    void HandleUpdateError() { FSession.HandleUpdateError(); }

    QFrame* Shape2;
    QLabel* lb_Status;
    QProgressBar* pb_ShowWorking;
    QLabel* lbl_ShowWorking;
    QPushButton* Btn_Close;

    THttpTransfer IdHTTP;
    std::unique_ptr<IClientWindows> FClientWindows;
    TUpdateSession FSession;
    bool FShown = false;
};

extern TfrmMain* frmMain;

} // namespace orvel
