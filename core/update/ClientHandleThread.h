// The updater's worker: fetches the manifest, downloads the newer entries with
// progress, installs the program files, starts the marked files, records the version
// and hands back to the window for the restart of the client.
//
// Trust: with "UpdatePublicKey" set, the manifest must carry a valid Ed25519 signature
// (Update.xml.sig beside it) and every entry a SHA-256, which each download must match;
// without a key only https addresses are accepted. Each download must end with exactly
// its declared size. The manifest is read and parsed on the worker thread.
//
// Created and started by TUpdateSession::FormShow on the UI thread; the body runs once
// on its own thread. The restart of the client, the error step and the closing of the
// window are handed to the UI thread through UiDispatcher().Synchronize (the worker
// waits each time); status texts and the progress bar's positions (only when the
// position changes) are posted through the session's poster (TUpdateSession::PostToUi),
// so a busy window never holds up a download, they reach the window before any later
// hand-over, and those still queued when the session goes do not run. The manifest is
// read and checked on the worker itself. A cancel (FormClose) aborts the transfer under way and the body
// ends at its next step without touching the version file.
//
// One run per program folder at a time (TRunLock in the update folder's state folder,
// taken first and given up at the client's restart); a second run says so and ends
// without starting the client, which the first run starts. The new version is recorded
// as the journalled install's last step, so the folder and ver.ini agree after any kill;
// the marked files start after it. The manifest and each file have a limit for the
// whole transfer (TTransferLimits), and the free space is checked before the first
// download.
#pragma once

#include "core/update/UpdateFetcher.h"
#include "core/update/UpdateRules.h"
#include "core/update/UpdateTransfer.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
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
    // Takes the run lock and undoes an interrupted install; false when another run
    // holds the program folder (this run has then ended).
    bool TakeProgramFolder(const std::filesystem::path& updateDir);
    // The decoded UpdatePublicKey; empty when none is set.
    std::string PublicKey() const;
    // The manifest into the update folder and, with a key, its signature; false when a
    // download failed (the run has then ended).
    bool FetchManifest(const std::filesystem::path& updateDir, const std::string& address, const std::string& key,
                       std::string& signature);
    // Checks the fetched manifest against its signature and freshness and reads its
    // entries; a signed manifest's higher serial goes to FNewSerial.
    void LoadManifest(const std::filesystem::path& updateDir, const std::string& address, const std::string& key,
                      const std::string& signature);
    // Another run holds the program folder: says so and ends without starting the client.
    void LeaveToOtherRun();
    // Fetches into folder/name; false when it failed, in which case the run has ended
    // (reason shown when there is one, client started with "error", window closed).
    bool DownloadFile(const TFetchRequest& fetch, const std::filesystem::path& folder);
    // The same into memory.
    std::optional<std::string> DownloadText(const TFetchRequest& fetch);
    void EndDownloadFailure(const TFetchRequest& fetch, const std::exception& e);
    void DownloadAndInstall();
    // Fills FNewer with the entries newer than the local version; their sizes.
    std::vector<uint64_t> ChooseNewerEntries();
    // Fills FPartFiles for FNewer and removes the partial downloads of other files.
    void ChoosePartFiles(const std::filesystem::path& updateDir);
    TPartialDownload PartialOf(size_t i, uint64_t size) const;
    // Checks the free space for what is still missing and clears an earlier run's files.
    void PrepareUpdateFolder(const std::filesystem::path& updateDir, const std::vector<uint64_t>& sizes);
    // False when cancelled or a download failed (the run has then ended).
    bool DownloadNewerEntries(const std::filesystem::path& updateDir, const std::vector<uint64_t>& sizes);
    // Installs what was downloaded and starts the marked files; false when the run
    // has ended (cancelled or the install failed).
    bool InstallDownloads();
    // False when the program files could not all be put in place (the folder is then
    // as it was) or the install was cancelled.
    bool InstallFiles();
    void RunMarkedFiles();
    // Where a marked entry is started from: its installed place for entries below
    // "orvel", else its place in the update folder (the file that was checked).
    std::filesystem::path RunPath(const TRecFile& entry) const;
    std::filesystem::path ProgramFolder() const;
    void EndRun(bool failed);
    void Sync(const std::function<void()>& fn);
    // Posts MsgText as it is now to the window's status line, without waiting.
    void Post();

    TUpdateSession& F;
    TFilesList FNewer;
    std::vector<std::filesystem::path> FPartFiles; // one for each of FNewer
    // Stored once the entries have passed their checks too.
    std::optional<uint64_t> FNewSerial;
    std::thread FThread;
    std::atomic<bool> FFinished{false};
};

} // namespace orvel
