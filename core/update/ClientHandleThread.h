// The updater's worker: fetches the manifest, downloads the newer entries with
// progress, installs the program files, starts the marked files, records the version
// and hands back to the window for the restart of the client.
//
// Created and started by TUpdateSession::FormShow on the UI thread; the body runs once
// on its own thread. Every status text, the manifest reading, the restart and the
// closing of the window are handed to the UI thread through UiDispatcher().Synchronize
// (the worker waits each time); the progress bar moves the same way, only when its
// position changes. A cancel (FormClose) aborts the transfer under way and the body
// ends at its next step without touching the version file.
#pragma once

#include "core/update/UpdateRules.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace orvel {

class TUpdateSession;

class TClientHandleThread {
public:
    explicit TClientHandleThread(TUpdateSession& frm);
    ~TClientHandleThread(); // joins
    TClientHandleThread(const TClientHandleThread&) = delete;
    TClientHandleThread& operator=(const TClientHandleThread&) = delete;

    void Start();
    bool Finished() const { return FFinished.load(); }

private:
    void Execute();
    void Body();
    // Fetches `address` into folder/name; false when it failed, in which case the run
    // has ended (client started with "error", window closed).
    bool DownloadFile(const std::string& name, const std::string& address, const std::filesystem::path& folder,
                      const std::string& sha256 = {});
    void DownloadAndInstall();
    // False when the program files could not all be put in place.
    bool InstallFiles();
    void RunMarkedFiles();
    // Where a marked entry is started from: its installed place for entries below
    // "orvel", else its place in the update folder (the file that was checked).
    std::filesystem::path RunPath(const TRecFile& entry) const;
    void EndRun(bool failed);
    void Sync(const std::function<void()>& fn);

    TUpdateSession& F;
    TFilesList FNewer;
    std::thread FThread;
    std::atomic<bool> FFinished{false};
};

} // namespace orvel
