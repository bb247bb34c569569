// OrvelTeacher: one copy per user session; a second start brings the running copy's
// window forward and ends.
#include "client/ClientApp.h"
#include "client/ShellSettings.h"
#include "client/SingleInstance.h"
#include "client/check/DeskCheck.h"
#include "client/MainWindow.h"
#include "platform/base/DebugLogFile.h"
#include "platform/base/DebugOut.h"
#include "platform/base/DesktopSession.h"
#include "platform/base/StartTrace.h"
#include "platform/ui/BrowserDrawing.h"
#include "platform/encoder/ScreenCast.h"
#include "platform/ui/QtDispatcher.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace orvel;

// The screen chosen for the screen push on a Wayland desktop, kept in Win.ini. Used on
// the push's worker: Win.ini is written whole and renamed into place, so a read there is
// safe, and the write goes to the UI thread, which writes the window's keys of Win.ini.
class TWinIniScreenCastTokens final : public IScreenCastTokenStore {
public:
    explicit TWinIniScreenCastTokens(std::string userDataPath) : FUserDataPath(std::move(userDataPath)) {}
    std::string Load() override { return ReadScreenCastToken(FUserDataPath); }
    void Save(const std::string& token) override
    {
        UiDispatcher().Queue([folder = FUserDataPath, token] { WriteScreenCastToken(folder, token); });
    }

private:
    const std::string FUserDataPath;
};

// What a start that gave up shows: the running copy is not visible and cannot be
// brought forward.
int ShowAlreadyRunning(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMessageBox::information(nullptr, QStringLiteral("提示"),
                             QStringLiteral("程序已在运行，但找不到它的窗口。请先结束正在运行的程序，再重新打开。"),
                             QMessageBox::Ok);
    return 0;
}

// Takes the single-instance lock, waiting for a copy that is ending or still starting.
// Returns the exit code when this start ends here (the running copy was brought
// forward, or it never let go), nothing when this copy runs.
std::optional<int> TakeSingleInstanceLock(TSingleInstanceLock& lock, int argc, char** argv)
{
    TInstanceLock state = lock.Acquire();
    if (state == TInstanceLock::AlreadyRunning) {
        // Our arguments are dropped: the running copy is only brought forward. A copy that
        // is ending (the updater restarting us right after a hand-over) or still starting
        // is waited for.
        TLockHolder holder;
        switch (WaitForRunningCopy(lock, holder)) {
        case TStartOutcome::Run:
            state = TInstanceLock::Acquired;
            break;
        case TStartOutcome::Activated:
            return 0;
        case TStartOutcome::Failed:
            return 1;
        case TStartOutcome::GaveUp:
            OutputDebug("Another copy holds the single-instance lock (pid " + std::to_string(holder.Pid) + ", " +
                        HolderStateName(holder.State) + ") and shows no window; this start gives up");
            // Started with an argument, we were most likely restarted by the updater: the
            // user must learn why nothing opens.
            if (argc > 1)
                return ShowAlreadyRunning(argc, argv);
            return 0;
        }
    }
    if (state == TInstanceLock::Failed)
        return 1;
    return std::nullopt;
}

// The main window's run, from the application's start to its windows' end.
int RunClient(TSingleInstanceLock& lock, int argc, char** argv)
{
    lock.MarkState(THolderState::Starting);
    // The browser engine refuses to start as root with its sandbox on.
    if (::geteuid() == 0)
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication qtApp(argc, argv);
    TraceStart("application");
    OutputDebug(ChooseBrowserDrawing().Line());
    TQtDispatcher dispatcher;
    TScopedUiDispatcher useDispatcher(dispatcher);

    std::vector<std::string> args;
    for (const QString& a : QCoreApplication::arguments())
        args.push_back(a.toStdString());
    TClientApp app = TClientApp::FromCommandLine(args);
    TWinIniScreenCastTokens screenCastTokens(app.UserDataPath);
    SetScreenCastTokenStore(&screenCastTokens);
    struct TForgetTokens {
        ~TForgetTokens() { SetScreenCastTokenStore(nullptr); }
    } forgetTokens;

    TMainWindow window(app);
    window.SetEndingHook([&lock] { lock.MarkState(THolderState::Ending); });
    window.show();
    lock.MarkState(THolderState::Running);
    TraceStart("window shown");
    const int rc = qtApp.exec();
    // Tearing the browser down can take seconds on a busy desk; a start meanwhile waits
    // for us instead of bringing forward a window that is going.
    lock.MarkState(THolderState::Ending);
    window.hide();
    // Windows closed on the way out (camera, push, prompt) asked to be deleted; no event
    // loop runs any more to do it, so do it now, while the application and the main
    // window are still there: their components end their threads on the way.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    TraceStart("main");
    // The debug log survives the run; a folder that cannot be written only costs the file.
    if (std::string why; !StartDebugLogFile(DefaultDebugLogFolder(), why))
        OutputDebug("Debug log: " + why);
    // The desk check runs beside a running copy: before the lock.
    if (IsDeskCheckCommand(argc, argv))
        return RunDeskCheck(argc, argv);

    // Before anything looks for the running copy's window: on Wayland that goes through
    // XWayland like our own windows.
    OutputDebug(PrepareWindowPlatform());

    TSingleInstanceLock lock;
    if (const std::optional<int> rc = TakeSingleInstanceLock(lock, argc, argv))
        return *rc;
    const int rc = RunClient(lock, argc, argv);
    lock.Release();
    return rc;
}
