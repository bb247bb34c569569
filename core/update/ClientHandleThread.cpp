#include "core/update/ClientHandleThread.h"

#include "core/base/VersionText.h"
#include "core/update/UpdateInstall.h"
#include "core/update/UpdateSession.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/base/Launcher.h"

namespace fs = std::filesystem;

namespace orvel {

namespace {
// Only what lies under this folder of the update folder goes into the program folder.
constexpr const char* kProgramSubfolder = "orvel";
constexpr int kSettleMs = 100;
} // namespace

TClientHandleThread::TClientHandleThread(TUpdateSession& frm) : F(frm) {}

TClientHandleThread::~TClientHandleThread()
{
    if (FThread.joinable())
        FThread.join();
}

void TClientHandleThread::Start()
{
    FThread = std::thread([this] { Execute(); });
}

void TClientHandleThread::Sync(const std::function<void()>& fn) { UiDispatcher().Synchronize(fn); }

void TClientHandleThread::Execute()
{
    try {
        Body();
    } catch (const std::exception& e) {
        OutputDebug(std::string("orveldw: update failed: ") + e.what());
        if (!F.Cancelled()) {
            try {
                Sync([this] { F.HandleUpdateError(); });
            } catch (const std::exception& e2) {
                OutputDebug(std::string("orveldw: ") + e2.what());
            }
        }
    }
    FFinished = true;
}

void TClientHandleThread::Body()
{
    F.MsgText = UpdateText::Searching;
    Sync([this] { F.ShowMsgText(); });
    if (!DownloadFile("Update.xml", F.BaseURL + "/Update.xml", F.UpdateDirectory))
        return;
    F.isBeginUpdate = true;
    if (F.WaitCancelled(kSettleMs))
        return;
    Sync([this] { F.GetXMLData(); });
    if (F.WaitCancelled(kSettleMs))
        return;
    DownloadAndInstall();
}

bool TClientHandleThread::DownloadFile(const std::string& name, const std::string& address, const fs::path& folder,
                                       const std::string& sha256)
{
    try {
        fs::path target = folder / ManifestPath(name);
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        TDownloadFile file(target);
        F.Transfer().Get(address, file.Stream(), [this](int64_t received) { F.IdHTTPWork(received); });
        file.Commit(sha256);
        return true;
    } catch (const std::exception& e) {
        OutputDebug("orveldw: download of " + address + " failed: " + e.what());
        F.isError = true;
        F.isRuned = true;
        F.isDownloadError = true;
        if (!F.Cancelled()) {
            Sync([this] { F.RunNewExe(); });
            Sync([this] { F.CloseWindow(); });
        }
        return false;
    }
}

void TClientHandleThread::DownloadAndInstall()
{
    F.FBytesToTransfer = 0;
    F.isDownloadError = false;

    FNewer.clear();
    std::vector<uint64_t> sizes;
    for (const TRecFile& entry : F.FilesList) {
        if (!IsNewerEntry(entry, F.LocalVersion))
            continue;
        if (CompareVersionText(F.UpdateVersion, entry.F_Version) < 0)
            F.UpdateVersion = entry.F_Version;
        uint64_t size = ParseFileSize(entry.F_Size);
        if (F.FBytesToTransfer > UINT64_MAX - size)
            throw TUpdateError("file sizes add up beyond 64 bits");
        F.FBytesToTransfer += size;
        FNewer.push_back(entry);
        sizes.push_back(size);
    }
    const int n = static_cast<int>(FNewer.size());

    F.FBytesWorked = 0;
    F.BeginProgress();
    const fs::path updateDir(F.UpdateDirectory);
    if (n > 0) {
        // Left over from an earlier run that did not finish; installing it would put
        // files of another version into the program folder.
        DeleteFolder(updateDir / kProgramSubfolder);
    }
    for (int k = 1; k <= n; ++k) {
        if (F.Cancelled())
            return;
        const TRecFile& entry = FNewer[static_cast<size_t>(k - 1)];
        F.MsgText = DownloadStatusText(k, n);
        Sync([this] { F.ShowMsgText(); });
        fs::path folder = updateDir / ManifestPath(entry.F_Dest);
        std::error_code ec;
        fs::create_directories(folder, ec);
        F.BeginEntryProgress(F.FBytesWorked, sizes[static_cast<size_t>(k - 1)]);
        if (!DownloadFile(entry.F_Name, FileAddress(F.BaseURL, entry), folder, entry.F_SHA256))
            return;
        if (entry.F_Run == "YES")
            MakeExecutable(folder / ManifestPath(entry.F_Name));
        F.FBytesWorked += sizes[static_cast<size_t>(k - 1)];
    }

    if (n == 0) {
        F.MsgText = UpdateText::UpToDate;
    } else {
        Sync([this] { F.SetProgress(100); });
        F.MsgText = UpdateText::DownloadDone;
        Sync([this] { F.ShowMsgText(); });
        if (F.Cancelled())
            return;
        F.CloseApp();
        if (F.Cancelled())
            return;
        bool installed = InstallFiles();
        if (F.Cancelled())
            return;
        if (!installed) {
            // Old files under a new version number would never be updated again.
            EndRun(true);
            return;
        }
        RunMarkedFiles();
        if (F.Cancelled())
            return;
        F.SetVersion();
        F.MsgText = UpdateText::Finished;
    }
    Sync([this] { F.ShowMsgText(); });
    EndRun(false);
}

void TClientHandleThread::EndRun(bool failed)
{
    if (failed)
        F.isError = true;
    F.isRuned = true;
    Sync([this] { F.RunNewExe(); });
    Sync([this] { F.CloseWindow(); });
}

bool TClientHandleThread::InstallFiles()
{
    F.MsgText = UpdateText::Installing;
    Sync([this] { F.ShowMsgText(); });
    fs::path source = fs::path(F.UpdateDirectory) / kProgramSubfolder;
    std::string target = F.ApplicationPath;
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    bool ok = false;
    try {
        ok = CopyFolder(source, target, &F.CancelFlag());
    } catch (...) {
        DeleteFolder(source);
        throw;
    }
    if (!ok) {
        OutputDebug("orveldw: not every program file could be put in place");
        F.MsgText = UpdateText::CopyFailed;
        Sync([this] { F.ShowMsgText(); });
    }
    DeleteFolder(source);
    return ok;
}

fs::path TClientHandleThread::RunPath(const TRecFile& entry) const
{
    fs::path dest = ManifestPath(entry.F_Dest);
    fs::path name = ManifestPath(entry.F_Name);
    auto it = dest.begin();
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
        MakeExecutable(program);
        if (!Launcher().StartProgram(program.string(), {}))
            OutputDebug("orveldw: cannot start " + program.string());
    }
}

} // namespace orvel
