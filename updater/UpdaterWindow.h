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

class TUpdaterWindow final : public QWidget, public IUpdateView {
public:
    // `args`: the update address and the client's file name.
    explicit TUpdaterWindow(const std::vector<std::string>& args, QWidget* parent = nullptr);
    ~TUpdaterWindow() override;

    // The worker has ended (the owner keeps the event loop turning until then).
    bool WorkerFinished() const { return FSession.WorkerFinished(); }

    // IUpdateView
    void ShowStatus(const std::string& text) override;
    void SetProgress(int position) override;
    void CloseWindow() override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Centres the window, reads the settings and the arguments.
    void Prepare(const std::vector<std::string>& args);
    // Starts the worker, once, when the window is first shown.
    void StartRun();
    // A run still under way is cancelled; see TUpdateSession::FormClose.
    void HandleClosing();
    void CancelClicked();

    QFrame* FFooter;          // the grey band behind the status line and the button
    QLabel* FTitleLabel;      // "系统升级"
    QProgressBar* FProgressBar;
    QLabel* FStatusLabel;     // the worker's status texts
    QPushButton* FCancelButton;

    THttpTransfer FTransfer;
    std::unique_ptr<IClientWindows> FClientWindows;
    TUpdateSession FSession;
    bool FShown = false;
};

} // namespace orvel
