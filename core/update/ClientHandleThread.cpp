#include "core/update/ClientHandleThread.h"

#include "core/base/VersionText.h"
#include "core/update/ManifestFreshness.h"
#include "core/update/ManifestSignature.h"
#include "core/update/DownloadFile.h"
#include "core/update/UpdateInstall.h"
#include "core/update/UpdateStateFolder.h"
#include "core/update/UpdateSession.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/base/Launcher.h"

#include <cerrno>
#include <ctime>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace orvel {

namespace {
constexpr const char* kManifestName = "Update.xml";
constexpr const char* kSignatureSuffix = ".sig";
// Bounds what DownloadText gathers in memory for the signature, whose size is not known
// beforehand.
constexpr uint64_t kMaxSignatureBytes = 1024;
constexpr int kSettleMs = 100;
constexpr const char* kRunLockName = "run.lock";
} // namespace

TClientHandleThread::TClientHandleThread(TUpdateSession& frm) : F(frm) {}

TClientHandleThread::~TClientHandleThread()
{
    // Destroying a std::thread that is still joinable terminates the process; joinable() is false
    // when Start was never called.
    if (FThread.joinable())
        FThread.join();
}

void TClientHandleThread::Start()
{
    // Call once per object: assigning to a std::thread that is still joinable terminates the
    // process.
    FThread = std::thread([this] { Execute(); });
}

void TClientHandleThread::Sync(const std::function<void()>& fn) { UiDispatcher().Synchronize(fn); }

void TClientHandleThread::Post()
{
    // The text is copied into the task now, because the worker may have changed MsgText by the
    // time the UI thread runs it.
    F.PostToUi([this, text = F.MsgText] { F.ShowText(text); });
}

void TClientHandleThread::Execute()
{
    std::string why, userText;
    // An exception that left the thread's function would terminate the process, so failures are
    // turned into text here. TUpdateError is caught first because it also carries a text for the
    // user.
    try {
        Body();
    } catch (const TUpdateError& e) {
        why = e.what();
        userText = e.UserText();
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!why.empty()) {
        OutputDebug("orveldw: update failed: " + why);
        if (!F.Cancelled()) {
            // Guarded separately, so that a failure while reporting still lets the lock be
            // released and FFinished be set.
            try {
                F.FailureText = userText;
                Sync([this] { F.HandleUpdateError(); });
            } catch (const std::exception& e2) {
                OutputDebug(std::string("orveldw: ") + e2.what());
            }
        }
    }
    // The run is over: whatever it did to the folder is done.
    F.RunLock().Release();
    // Set last: whoever sees Finished() return true can rely on the lock having been given up.
    FFinished = true;
}

fs::path TClientHandleThread::ProgramFolder() const
{
    // Trailing slashes go because a std::filesystem path ending in one has an empty filename, and
    // its parent is the folder itself. "/opt/k/" becomes "/opt/k"; a lone "/" stays.
    std::string target = F.ApplicationPath;
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    return fs::path(target);
}

void TClientHandleThread::Body()
{
    const fs::path updateDir(F.UpdateDirectory);
    if (!TakeProgramFolder(updateDir))
        return;

    F.MsgText = UpdateText::Searching;
    Post();

    // Decoded before anything is fetched, so a malformed key ends the run without a download.
    const std::string key = PublicKey();
    const std::string manifestAddress = F.BaseURL + "/" + kManifestName;
    // Plain http is accepted for the manifest only with a key, since the signature then vouches
    // for its content.
    if (key.empty() && !IsHttpsAddress(manifestAddress))
        throw TUpdateError("refusing " + manifestAddress + ": without UpdatePublicKey only https addresses are accepted",
                           UpdateText::NotHttps);
    std::string signature;
    if (!FetchManifest(updateDir, manifestAddress, key, signature))
        return;
    F.isBeginUpdate = true;
    if (F.WaitCancelled(kSettleMs))
        return;
    LoadManifest(updateDir, manifestAddress, key, signature);
    if (F.WaitCancelled(kSettleMs))
        return;
    DownloadAndInstall();
}

bool TClientHandleThread::TakeProgramFolder(const fs::path& updateDir)
{
    struct stat st {};
    // lstat looks at the link itself where stat would follow it. The test precedes
    // PrepareStateFolder, so nothing is set up behind a link. A folder that does not exist yet
    // passes.
    if (::lstat(updateDir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw TUpdateError("the update folder " + updateDir.string() + " is a symbolic link", UpdateText::CopyFailed);
    // One run per program folder, from before anything in the update folder changes
    // until the client's restart: another run's install must never be undone or mixed
    // with this one's, nor its downloads deleted.
    const fs::path state = PrepareStateFolder(updateDir);
    if (!F.RunLock().TryTake(state / kRunLockName)) {
        LeaveToOtherRun();
        return false;
    }
    // An install that was killed half-way is undone before anything else, so the
    // program folder holds one version again.
    try {
        // Done under the run lock, so the install being undone cannot belong to a run that is
        // still working.
        if (!F.ApplicationPath.empty() && RecoverInterruptedInstall(ProgramFolder(), state))
            OutputDebug("orveldw: an interrupted install was undone");
    } catch (const TUpdateError& e) {
        // Rethrown with the same technical message but a user text that names the recovery as the
        // step that failed.
        throw TUpdateError(e.what(), UpdateText::RecoveryFailed);
    }
    return true;
}

std::string TClientHandleThread::PublicKey() const
{
    if (F.UpdatePublicKey.empty())
        return {};
    try {
        return DecodeUpdatePublicKey(F.UpdatePublicKey);
    } catch (const TUpdateError& e) {
        throw TUpdateError(e.what(), UpdateText::BadPublicKey);
    }
}

bool TClientHandleThread::FetchManifest(const fs::path& updateDir, const std::string& address, const std::string& key,
                                        std::string& signature)
{
    TFetchRequest manifestFetch;
    manifestFetch.Name = kManifestName;
    manifestFetch.Address = address;
    manifestFetch.Options.AllowCompression = true; // a manifest compresses well
    manifestFetch.MaxBytes = kMaxManifestBytes;
    manifestFetch.Options.TotalTimeoutMs = F.Limits.ManifestMs;
    if (!DownloadFile(manifestFetch, updateDir))
        return false;
    if (key.empty())
        return true;
    TFetchRequest sigFetch;
    sigFetch.Name = std::string(kManifestName) + kSignatureSuffix;
    sigFetch.Address = address + kSignatureSuffix;
    sigFetch.MaxBytes = kMaxSignatureBytes;
    sigFetch.NotFoundText = UpdateText::SignatureMissing;
    sigFetch.Options.TotalTimeoutMs = F.Limits.ManifestMs;
    auto text = DownloadText(sigFetch);
    if (!text)
        return false;
    signature = *text;
    return true;
}

void TClientHandleThread::LoadManifest(const fs::path& updateDir, const std::string& address, const std::string& key,
                                       const std::string& signature)
{
    // The bytes that are checked are the bytes that are parsed.
    const std::string manifest = ReadManifestText(updateDir / kManifestName);
    if (!key.empty() && !VerifyManifestSignature(key, manifest, signature))
        throw TUpdateError("the signature " + address + kSignatureSuffix + " does not match the manifest",
                           UpdateText::SignatureWrong);
    // Only a signed manifest's serial and expiry are the signer's word.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    FNewSerial = key.empty() ? std::nullopt : CheckSignedManifestFreshness(updateDir / kStateFolderName, manifest, now);
    try {
        F.GetXMLData(manifest);
    } catch (const TUpdateError& e) {
        throw TUpdateError(e.what(), key.empty() ? std::string() : std::string(UpdateText::BadManifest));
    }
    if (!key.empty()) {
        for (const TRecFile& entry : F.FilesList)
            if (entry.F_SHA256.empty())
                throw TUpdateError("the signed manifest lists " + entry.F_Name + " without a SHA256",
                                   UpdateText::DigestMissing);
    }
}

void TClientHandleThread::LeaveToOtherRun()
{
    OutputDebug("orveldw: another update run is under way in " + F.ApplicationPath +
                "; this one ends and leaves the client's start to it");
    // That run restarts the client as it ends; a start from here too would make two.
    F.LeaveRestartToOtherRun();
    F.MsgText = UpdateText::AnotherRun;
    Post();
    // Keeps the notice on screen for BusyNoticeMs. After a cancel the window is already being
    // closed, so CloseWindow is not requested again.
    if (F.WaitCancelled(F.BusyNoticeMs))
        return;
    Sync([this] { F.CloseWindow(); });
}

bool TClientHandleThread::DownloadFile(const TFetchRequest& fetch, const fs::path& folder)
{
    TUpdateFetcher fetcher(F.Transfer(), F.Limits, [this](int ms) { return F.WaitCancelled(ms); },
                           [this](int64_t received) { F.IdHTTPWork(received); });
    try {
        fetcher.Fetch(fetch, folder / ManifestPath(fetch.Name));
        return true;
    } catch (const std::exception& e) {
        EndDownloadFailure(fetch, e);
        return false;
    }
}

std::optional<std::string> TClientHandleThread::DownloadText(const TFetchRequest& fetch)
{
    try {
        std::ostringstream body;
        auto onWork = [&fetch](int64_t received) {
            if (fetch.MaxBytes > 0 && received > static_cast<int64_t>(fetch.MaxBytes))
                throw TUpdateError(fetch.Name + " is longer than " + std::to_string(fetch.MaxBytes) + " bytes",
                                   UpdateText::BadManifest);
        };
        F.Transfer().Get(fetch.Address, body, onWork, fetch.Options);
        return std::move(body).str();
    } catch (const std::exception& e) {
        EndDownloadFailure(fetch, e);
        return std::nullopt;
    }
}

void TClientHandleThread::EndDownloadFailure(const TFetchRequest& fetch, const std::exception& e)
{
    OutputDebug("orveldw: download of " + fetch.Address + " failed: " + e.what());
    std::string userText;
    if (auto* t = dynamic_cast<const TTransferError*>(&e)) {
        switch (t->Kind()) {
        case TTransferError::TKind::TimedOut:
            userText = UpdateText::TimedOut(fetch.Name);
            break;
        case TTransferError::TKind::WrongSize:
            userText = UpdateText::WrongSize(fetch.Name);
            break;
        case TTransferError::TKind::NotFound:
            userText = fetch.NotFoundText;
            break;
        default:
            break;
        }
    } else if (auto* u = dynamic_cast<const TUpdateError*>(&e)) {
        userText = u->UserText();
        if (userText.empty() && u->Kind() == TUpdateError::TKind::DigestMismatch)
            userText = UpdateText::WrongDigest(fetch.Name);
    }
    F.isError = true;
    F.isRuned = true;
    F.isDownloadError = true;
    if (!F.Cancelled()) {
        if (!userText.empty()) {
            F.MsgText = userText;
            Post();
        }
        Sync([this] { F.RunNewExe(); });
        Sync([this] { F.CloseWindow(); });
    }
}

void TClientHandleThread::DownloadAndInstall()
{
    F.FBytesToTransfer = 0;
    F.isDownloadError = false;
    const std::vector<uint64_t> sizes = ChooseNewerEntries();
    const int n = static_cast<int>(FNewer.size());
    const fs::path updateDir(F.UpdateDirectory);
    // Every check has passed: a refused manifest raising the serial would lock out the one it replaces.
    if (FNewSerial)
        StoreAcceptedSerial(updateDir / kStateFolderName, *FNewSerial);

    F.FBytesWorked = 0;
    F.BeginProgress();
    ChoosePartFiles(updateDir);
    if (n > 0)
        PrepareUpdateFolder(updateDir, sizes);
    if (!DownloadNewerEntries(updateDir, sizes))
        return;

    if (n == 0)
        F.MsgText = UpdateText::UpToDate;
    else if (!InstallDownloads())
        return;
    Post();
    EndRun(false);
}

std::vector<uint64_t> TClientHandleThread::ChooseNewerEntries()
{
    const bool signedManifest = !F.UpdatePublicKey.empty();
    FNewer.clear();
    std::vector<uint64_t> sizes;
    // The whole list is vetted before the first file is fetched, so one refused entry stops the
    // run while the program folder is still untouched by it.
    for (const TRecFile& entry : F.FilesList) {
        if (!IsNewerEntry(entry, F.LocalVersion))
            continue;
        const std::string reserved = ReservedEntryReason(entry);
        if (!reserved.empty())
            throw TUpdateError("refusing the manifest's entry " + entry.F_Dest + "\\" + entry.F_Name + ": " + reserved,
                               UpdateText::BadManifest);
        // Ends as the highest version among the chosen entries: 2.0, 2.3 and 2.1 leave 2.3, unless
        // UpdateVersion was already higher.
        if (CompareVersionText(F.UpdateVersion, entry.F_Version) < 0)
            F.UpdateVersion = entry.F_Version;
        uint64_t size = ParseFileSize(entry.F_Size);
        // Tested before adding, because an unsigned sum would wrap silently: with a total of
        // UINT64_MAX - 5, a size of 5 still fits and 6 throws.
        if (F.FBytesToTransfer > UINT64_MAX - size)
            throw TUpdateError("file sizes add up beyond 64 bits");
        F.FBytesToTransfer += size;
        // Without a key each file's own address must be https as well, not just the manifest's.
        if (!signedManifest && !IsHttpsAddress(FileAddress(F.BaseURL, entry)))
            throw TUpdateError("refusing " + FileAddress(F.BaseURL, entry) + ": not https", UpdateText::NotHttps);
        // Both lists grow together: sizes[i] belongs to FNewer[i], and DownloadNewerEntries relies
        // on that.
        FNewer.push_back(entry);
        sizes.push_back(size);
    }
    return sizes;
}

void TClientHandleThread::ChoosePartFiles(const fs::path& updateDir)
{
    const fs::path partialDir = PreparePartialFolder(updateDir / kStateFolderName);
    FPartFiles.clear();
    for (const TRecFile& entry : FNewer)
        FPartFiles.push_back(PartFileFor(
            partialDir, (ManifestPath(entry.F_Dest) / ManifestPath(entry.F_Name)).lexically_normal().generic_string()));
    // What an earlier run received of files this manifest no longer lists is of no use.
    RemovePartialsExcept(partialDir, FPartFiles);
}

void TClientHandleThread::PrepareUpdateFolder(const fs::path& updateDir, const std::vector<uint64_t>& sizes)
{
    // A disk too small for the update is told before the first byte, by name. What
    // earlier attempts received is on the disk already.
    uint64_t missing = 0;
    for (size_t i = 0; i < FNewer.size(); ++i)
        missing += sizes[i] - UsablePartialBytes(PartialOf(i, sizes[i]));
    const uint64_t needed = missing > UINT64_MAX - kUpdateSpaceReserve ? UINT64_MAX : missing + kUpdateSpaceReserve;
    const auto available = FreeBytes(updateDir);
    if (available && *available < needed)
        throw TUpdateError(NoSpaceMessage(updateDir.string(), needed, *available),
                           UpdateText::NoSpace(needed, *available));
    // Left over from an earlier run that did not finish; installing it would put
    // files of another version into the program folder.
    DeleteFolder(updateDir / kProgramSubfolder);
}

TPartialDownload TClientHandleThread::PartialOf(size_t i, uint64_t size) const
{
    return {FPartFiles[i], FileAddress(F.BaseURL, FNewer[i]), size, FNewer[i].F_SHA256};
}

bool TClientHandleThread::DownloadNewerEntries(const fs::path& updateDir, const std::vector<uint64_t>& sizes)
{
    const int n = static_cast<int>(FNewer.size());
    for (int k = 1; k <= n; ++k) {
        if (F.Cancelled())
            return false;
        const TRecFile& entry = FNewer[static_cast<size_t>(k - 1)];
        F.MsgText = DownloadStatusText(k, n);
        Post();
        fs::path folder = updateDir / ManifestPath(entry.F_Dest);
        std::error_code ec;
        fs::create_directories(folder, ec);
        const uint64_t size = sizes[static_cast<size_t>(k - 1)];
        F.BeginEntryProgress(F.FBytesWorked, size);
        TFetchRequest fetch;
        fetch.Name = entry.F_Name;
        fetch.Address = FileAddress(F.BaseURL, entry);
        fetch.Size = size;
        fetch.Sha256 = entry.F_SHA256;
        fetch.Options.TotalTimeoutMs = FileTimeLimitMs(F.Limits, size);
        fetch.SpaceNeeded = F.FBytesToTransfer - F.FBytesWorked + kUpdateSpaceReserve;
        fetch.PartFile = FPartFiles[static_cast<size_t>(k - 1)];
        if (!DownloadFile(fetch, folder))
            return false;
        if (entry.F_Run == "YES")
            MakeExecutable(folder / ManifestPath(entry.F_Name));
        F.FBytesWorked += size;
    }
    return true;
}

bool TClientHandleThread::InstallDownloads()
{
    F.PostToUi([this] { F.SetProgress(100); });
    F.MsgText = UpdateText::DownloadDone;
    Post();
    if (F.Cancelled())
        return false;
    F.CloseApp();
    // The last point at which a cancel ends the run before InstallFiles touches the program
    // folder.
    if (F.Cancelled())
        return false;
    bool installed = InstallFiles();
    // Tested before the result, since a cancel may arrive whether or not the install completed.
    // Only the client's start is requested here; the window is already closing.
    if (F.Cancelled()) {
        // FormClose left the client's start to us: the folder is whole again now.
        F.isError = true;
        F.isRuned = true;
        Sync([this] { F.RunNewExe(); });
        return false;
    }
    if (!installed) {
        // The folder holds the old version; so does the version file.
        EndRun(true);
        return false;
    }
    // The version was recorded as the install's last step.
    RunMarkedFiles();
    if (F.Cancelled())
        return false;
    F.MsgText = UpdateText::Finished;
    return true;
}

void TClientHandleThread::EndRun(bool failed)
{
    if (failed)
        F.isError = true;
    F.isRuned = true;
    // Each Sync waits for its step, so the client has been dealt with before the window closes.
    Sync([this] { F.RunNewExe(); });
    Sync([this] { F.CloseWindow(); });
}

bool TClientHandleThread::InstallFiles()
{
    F.MsgText = UpdateText::Installing;
    Post();
    const fs::path updateDir(F.UpdateDirectory);
    const fs::path source = updateDir / kProgramSubfolder;
    std::error_code ec;
    // symlink_status does not follow links, so a link in place of the folder is refused too. This
    // lies outside the try block below, so the error ends up in Execute rather than in the result.
    if (!fs::is_directory(fs::symlink_status(source, ec)))
        throw TUpdateError("update folder " + source.string() + " does not exist");

    F.isInstalling = true;
    TInstallResult result = TInstallResult::Cancelled;
    bool ok = true;
    try {
        TInstallControl control;
        // Gives the install the session's own cancel flag, so a cancel can be noticed while
        // InstallFolder is running.
        control.Cancel = &F.CancelFlag();
        control.OnStep = F.InstallHook;
        control.RecordVersion = [this] { F.SetVersion(); };
        result = InstallFolder(source, ProgramFolder(), updateDir / kStateFolderName, control);
    } catch (const TUpdateError& e) {
        // The failure is kept as ok = false instead of being thrown on, so the clean-up below
        // still runs and InstallDownloads can end the run with the client's start.
        OutputDebug(std::string("orveldw: install failed: ") + e.what());
        ok = false;
    }
    F.isInstalling = false;
    // The downloads go whether the install succeeded, failed or was cancelled; a later run fetches
    // its files anew.
    DeleteFolder(source);
    if (!ok && !F.Cancelled()) {
        F.MsgText = UpdateText::CopyFailed;
        Post();
    }
    // A cancelled install raises no error, so ok alone would not tell it from a finished one.
    return ok && result == TInstallResult::Installed;
}

fs::path TClientHandleThread::RunPath(const TRecFile& entry) const
{
    fs::path dest = ManifestPath(entry.F_Dest);
    fs::path name = ManifestPath(entry.F_Name);
    auto it = dest.begin();
    // Only the whole first component counts, and it is replaced by the application path: with
    // "/opt/k/", entry "orvel/bin" and name "a" give "/opt/k/bin/a". A destination "tools" stays
    // below the update folder.
    if (it != dest.end() && *it == kProgramSubfolder) {
        fs::path installed(F.ApplicationPath);
        for (++it; it != dest.end(); ++it)
            installed /= *it;
        return installed / name;
    }
    return fs::path(F.UpdateDirectory) / dest / name;
}

void TClientHandleThread::RunMarkedFiles()
{
    for (const TRecFile& entry : FNewer) {
        if (entry.F_Run != "YES")
            continue;
        // A digest from the manifest was checked on arrival; without one only a
        // verified TLS connection vouches for the file.
        if (entry.F_SHA256.empty() && !F.Transfer().IsVerified(FileAddress(F.BaseURL, entry))) {
            OutputDebug("orveldw: not starting " + entry.F_Name + ": it arrived unverified and has no SHA256");
            continue;
        }
        fs::path program = RunPath(entry);
        // Applied to the path that is really started, which for installed entries differs from the
        // download place marked earlier.
        MakeExecutable(program);
        // A program that does not start is only logged; the install is complete by now, and the
        // remaining marked entries still get their turn.
        if (!Launcher().StartProgram(program.string(), {}))
            OutputDebug("orveldw: cannot start " + program.string());
    }
}

} // namespace orvel
