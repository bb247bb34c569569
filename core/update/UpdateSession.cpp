#include "core/update/UpdateSession.h"

#include "core/update/ClientHandleThread.h"
#include "platform/base/Clock.h"
#include "platform/base/DebugOut.h"
#include "platform/base/IniFile.h"
#include "platform/base/Launcher.h"
#include "platform/base/Paths.h"

#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace orvel {

namespace {
constexpr const char* kSection = "Version";
constexpr const char* kKey = "ver";
constexpr const char* kDefaultVersion = "1.0.0.0";
constexpr const char* kSettingSection = "Setting";
constexpr const char* kPublicKey = "UpdatePublicKey";
// CloseApp's bounds: the whole wait, and how often a window that stays is asked again.
constexpr uint64_t kCloseAppWaitMs = 5000;
constexpr uint64_t kCloseAppAskAgainMs = 1000;
constexpr uint32_t kCloseAppPollMs = 50;
} // namespace

TUpdateSession::TUpdateSession(IUpdateView& view, IUpdateTransfer& transfer, IClientWindows* clientWindows)
    : FView(view), FTransfer(transfer), FClientWindows(clientWindows)
{
}

TUpdateSession::~TUpdateSession() { FPoster.Revoke(); }

void TUpdateSession::PostToUi(std::function<void()> call) const { FPoster.Post(std::move(call)); }

void TUpdateSession::FormCreate(const std::vector<std::string>& args, const std::string& applicationPath)
{
    isRuned = false;
    UpdateVersion = "0.0.0.0";
    isError = false;
    // Without an update address the run still goes through: the manifest download
    // fails and the client (when named) starts with "error".
    BaseURL = GetBaseURL(args.size() > 0 ? args[0] : std::string());
    RunExeName = args.size() > 1 ? args[1] : std::string();
    ApplicationPath = WithTrailingSeparator(applicationPath);
    IniFileName = ApplicationPath + "ver.ini";
    UpdateDirectory = ApplicationPath + "Update";
    std::error_code ec;
    fs::create_directories(UpdateDirectory, ec);
    isBeginUpdate = false;
    FBytesWorked = 0;
    GetVersion();
    UpdatePublicKey = TIniFile(IniFileName).ReadString(kSettingSection, kPublicKey, "");
}

void TUpdateSession::FormShow() { StartWorker(); }

void TUpdateSession::StartWorker()
{
    if (FWorker)
        return;
    FWorker = std::make_unique<TClientHandleThread>(*this);
    FWorker->Start();
}

bool TUpdateSession::WorkerFinished() const { return !FWorker || FWorker->Finished(); }

void TUpdateSession::FormClose()
{
    if (FClosed)
        return;
    FClosed = true;
    FCancelled = true;
    FCancelEvent.Set();
    FTransfer.Abort();
    if (isInstalling) {
        // The worker undoes the install and then starts the client with "error".
        isError = true;
        return;
    }
    // Whether the client has started is known here, on the UI thread, where every start
    // happens. isRuned cannot tell: the worker sets it as its run ends, also when the
    // abort above ended that run and left the start to this cancel.
    if (!FClientStarted) {
        isError = true;
        isRuned = true;
        StartClient(/*releaseLock=*/WorkerFinished());
    }
}

void TUpdateSession::GetVersion() { LocalVersion = TIniFile(IniFileName).ReadString(kSection, kKey, kDefaultVersion); }

void TUpdateSession::SetVersion() { TIniFile(IniFileName).WriteString(kSection, kKey, UpdateVersion); }

void TUpdateSession::ShowMsgText() { FView.ShowStatus(MsgText); }

void TUpdateSession::ShowText(const std::string& text) { FView.ShowStatus(text); }

void TUpdateSession::GetXMLData(const std::string& manifest)
{
    TFilesList list = ParseManifest(manifest);
    CheckManifestEntries(list);
    FilesList = std::move(list);
}

void TUpdateSession::LeaveRestartToOtherRun()
{
    FRestartIsOthers = true;
    isRuned = true;
}

void TUpdateSession::RunNewExe() { StartClient(/*releaseLock=*/true); }

void TUpdateSession::StartClient(bool releaseLock)
{
    if (FRestartIsOthers)
        return;
    if (releaseLock)
        FRunLock.Release();
    if (RunExeName.empty())
        return;
    if (FClientStarted.exchange(true))
        return;
    std::vector<std::string> args;
    if (isError)
        args.push_back("error");
    if (!Launcher().StartProgram(ApplicationPath + RunExeName, args))
        OutputDebug("orveldw: cannot start " + ApplicationPath + RunExeName);
}

void TUpdateSession::CloseApp()
{
    if (RunExeName.empty() || !FClientWindows)
        return;
    const uint64_t start = Clock().GetTickCount64();
    std::map<uint32_t, uint64_t> asked;
    for (;;) {
        std::vector<uint32_t> windows = FClientWindows->FindWindows(RunExeName);
        if (windows.empty())
            return;
        const uint64_t now = Clock().GetTickCount64();
        if (now - start >= kCloseAppWaitMs) {
            OutputDebug("orveldw: windows titled " + RunExeName + " did not close");
            return;
        }
        for (uint32_t w : windows) {
            auto it = asked.find(w);
            if (it == asked.end() || now - it->second >= kCloseAppAskAgainMs) {
                FClientWindows->CloseWindow(w);
                asked[w] = now;
            }
        }
        Clock().Sleep(kCloseAppPollMs);
    }
}

void TUpdateSession::HandleUpdateError()
{
    MsgText = FailureText.empty() ? std::string(UpdateText::CannotConnect) : FailureText;
    ShowMsgText();
    isError = true;
    isRuned = true;
    RunNewExe();
    CloseWindow();
}

void TUpdateSession::SetProgress(int position) { FView.SetProgress(position); }

void TUpdateSession::CloseWindow() { FView.CloseWindow(); }

void TUpdateSession::BeginProgress() { FProgress.Begin(FBytesToTransfer); }

void TUpdateSession::BeginEntryProgress(uint64_t worked, uint64_t declaredSize)
{
    FProgress.StartEntry(worked, declaredSize);
}

void TUpdateSession::IdHTTPWork(int64_t received)
{
    if (!isBeginUpdate || FBytesToTransfer == 0)
        return;
    // Posted, not waited for: the download goes on while the bar moves. Every later
    // hand-over of the worker runs after it, so the bar never lags behind the run.
    if (auto position = FProgress.Work(received))
        PostToUi([this, p = *position] { SetProgress(p); });
}

} // namespace orvel
