// The updater window's state and steps without its widgets: the command line, the
// folders, the version file, the restart of the client and the ends of a run. The Qt
// window (TUpdaterWindow) owns one and forwards its events here; tests drive it with a fake
// view and a hand-pumped dispatcher.
//
// Created and called on the UI thread. The worker (TClientHandleThread) reads and
// writes the fields as the run goes on; it hands every step that touches the view over
// to the UI thread and waits, which orders the use of the fields; status texts and bar
// positions it posts without waiting (PostToUi), and those that are still queued when
// the session goes do not run. CloseApp and
// SetVersion run on the worker. The flags are atomic because FormClose (a cancel) may
// read them while the worker runs.
#pragma once

#include "core/update/UpdateInstall.h"
#include "core/update/UpdateStateFolder.h"
#include "core/update/UpdateManifest.h"
#include "core/update/UpdateRules.h"
#include "core/update/UpdateTransfer.h"
#include "platform/base/SyncEvent.h"
#include "platform/base/UiPoster.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvel {

class TClientHandleThread;

// The window's widgets, as the steps see them. UI thread only.
class IUpdateView {
public:
    virtual ~IUpdateView() = default;
    virtual void ShowStatus(const std::string& text) = 0; // lbl_ShowWorking
    virtual void SetProgress(int position) = 0;           // pb_ShowWorking, 0 to 100
    // Closes the window; its close handler calls FormClose (once, however often asked).
    virtual void CloseWindow() = 0;
};

// The client's top-level windows, found by their exact title. Any thread.
class IClientWindows {
public:
    virtual ~IClientWindows() = default;
    virtual std::vector<uint32_t> FindWindows(const std::string& title) = 0;
    virtual void CloseWindow(uint32_t id) = 0;
};

class TUpdateSession {
public:
    TUpdateSession(IUpdateView& view, IUpdateTransfer& transfer, IClientWindows* clientWindows = nullptr);
    // The worker must have finished (see WorkerFinished); the owner keeps pumping the
    // UI thread until then, because the worker may be waiting for a hand-over.
    ~TUpdateSession();
    TUpdateSession(const TUpdateSession&) = delete;
    TUpdateSession& operator=(const TUpdateSession&) = delete;

    // Set-up from the two arguments (update address, client file name) and the
    // program folder (with trailing "/").
    void FormCreate(const std::vector<std::string>& args, const std::string& applicationPath);
    // StartWorker: the worker runs once per program start.
    void FormShow();
    // The window is closing: a run still under way is cancelled at once (the transfer
    // is aborted) and the client, when not started yet, starts with "error".
    void FormClose();

    void GetVersion();
    void SetVersion();
    void ShowMsgText();
    // Shows `text` in the status line (a status text the worker posted). UI thread.
    void ShowText(const std::string& text);
    // Reads the manifest text (already checked against its signature when a key is
    // set) into FilesList and refuses a hostile list (CheckManifestEntries). The worker
    // calls it on its own thread, so a large manifest never holds up the window.
    void GetXMLData(const std::string& manifest);
    // Starts ApplicationPath + RunExeName, with "error" when isError is set. The client
    // is started at most once per run, whoever asks, and never by a run that left it to
    // another run (LeaveRestartToOtherRun). The run's lock is given up first: the run's
    // work on the folder is over, and an updater the restarted client starts must find
    // the folder free.
    void RunNewExe();
    // Another run holds the program folder and will start the client: this one does not,
    // however it ends.
    void LeaveRestartToOtherRun();
    // Asks the client's windows (titled RunExeName) to close and waits, bounded, until
    // they are gone.
    void CloseApp();
    // Shows FailureText (or "无法连接服务器..." when it is empty), starts the client
    // with "error" and closes the window.
    void HandleUpdateError();
    void SetProgress(int position);
    void CloseWindow();
    // The transfer's progress, on the worker: moves the bar by the progress rule while
    // counting is on (not for the manifest) and posts a changed position to the UI
    // thread without waiting for it.
    void IdHTTPWork(int64_t received);
    // Before the download pass (FBytesToTransfer is known), and before each of its
    // downloads: sizes already done, size of this entry.
    void BeginProgress();
    void BeginEntryProgress(uint64_t worked, uint64_t declaredSize);

    bool Cancelled() const { return FCancelled.load(); }
    // Waits up to ms for a cancel; true when cancelled.
    bool WaitCancelled(int ms) { return FCancelEvent.WaitFor(ms); }
    bool WorkerFinished() const;
    // Any thread: hands `call` to the UI thread without waiting; it runs after every
    // hand-over asked for before, and not at all once the session is gone.
    void PostToUi(std::function<void()> call) const;
    IUpdateTransfer& Transfer() { return FTransfer; }
    TRunLock& RunLock() { return FRunLock; }
    const std::atomic<bool>& CancelFlag() const { return FCancelled; }

    // Fields shared with the worker (names as the window has them).
    std::string ApplicationPath; // program folder, trailing "/"
    std::string IniFileName;     // ApplicationPath + "ver.ini"
    std::string UpdateDirectory; // ApplicationPath + "Update"
    std::string BaseURL;
    std::string RunExeName;
    std::string LocalVersion;
    std::string UpdateVersion = "0.0.0.0";
    // "UpdatePublicKey" of section "Setting" in ver.ini: with it the manifest must be
    // signed; without it only https addresses are accepted.
    std::string UpdatePublicKey;
    std::string MsgText;
    std::string FailureText;
    TFilesList FilesList;
    std::atomic<bool> isError{false};
    std::atomic<bool> isRuned{false};
    std::atomic<bool> isDownloadError{false};
    std::atomic<bool> isBeginUpdate{false};
    // The worker is moving files into the program folder: a cancel now leaves the
    // client's start to the worker, after the folder is whole again.
    std::atomic<bool> isInstalling{false};
    uint64_t FBytesToTransfer = 0;
    uint64_t FBytesWorked = 0;

    // Set before FormShow. The limits of whole transfers (tests make them small).
    TTransferLimits Limits;
    // How long a second run shows that another run is under way before it closes.
    int BusyNoticeMs = 3000;
    // Tests: called on the worker at each step of the install (see TInstallStep).
    std::function<void(size_t index, TInstallStep step)> InstallHook;

private:
    void StartWorker();
    // RunNewExe; the lock stays while a cancelled worker may still be at the folder (it
    // gives the lock up as it ends).
    void StartClient(bool releaseLock);

    // Declared before the worker, so it outlives the worker's join.
    TUiPoster FPoster;
    IUpdateView& FView;
    IUpdateTransfer& FTransfer;
    IClientWindows* FClientWindows;
    std::unique_ptr<TClientHandleThread> FWorker;
    TProgressRule FProgress; // worker only
    TRunLock FRunLock;
    std::atomic<bool> FClientStarted{false};
    std::atomic<bool> FRestartIsOthers{false};
    std::atomic<bool> FCancelled{false};
    TSyncEvent FCancelEvent{true};
    bool FClosed = false;
};

} // namespace orvel
