// OrvelTeacher: one copy per user session; a second start brings the running copy's
// window forward and ends.
#include "client/AppGlobals.h"
#include "client/ShellSettings.h"
#include "client/SingleInstance.h"
#include "client/check/DeskCheck.h"
#include "client/frm_Main.h"
#include "platform/base/DebugLogFile.h"
#include "platform/base/DebugOut.h"
#include "platform/base/DesktopSession.h"
#include "platform/base/StartTrace.h"
#include "platform/ui/BrowserDrawing.h"
#include "platform/encoder/ScreenCast.h"
#include "platform/ui/QtDispatcher.h"

#include <QApplication>

#include <cstdlib>
#include <unistd.h>

namespace {
// The screen chosen for the screen push on a Wayland desktop, kept in Win.ini.
class TWinIniScreenCastTokens final : public orvel::IScreenCastTokenStore {
public:
    std::string Load() override { return orvel::ReadScreenCastToken(); }
    void Save(const std::string& token) override { orvel::WriteScreenCastToken(token); }
};
} // namespace

int main(int argc, char** argv)
{
    using namespace orvel;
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
    TInstanceLock state = lock.Acquire();
    if (state == TInstanceLock::AlreadyRunning) {
        // Our arguments are dropped: the running copy is only brought forward.
        if (RunningInstanceHasWindow()) {
            ActivateRunningInstance();
            return 0;
        }
        // No window: the running copy may be ending (its window goes first), and a
        // start right then, such as the updater restarting us, must not be lost. Its
        // lock comes free within moments; a copy that is still starting keeps it.
        state = lock.AcquireWithin(3000);
        if (state == TInstanceLock::AlreadyRunning)
            return 0;
    }
    if (state == TInstanceLock::Failed)
        return 1;

    // The browser engine refuses to start as root with its sandbox on.
    if (::geteuid() == 0)
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TraceStart("application");
    OutputDebug(ChooseBrowserDrawing());
    TQtDispatcher dispatcher;
    TScopedUiDispatcher useDispatcher(dispatcher);
    TWinIniScreenCastTokens screenCastTokens;
    SetScreenCastTokenStore(&screenCastTokens);
    struct TForgetTokens {
        ~TForgetTokens() { SetScreenCastTokenStore(nullptr); }
    } forgetTokens;

    int rc;
    {
        struct TForget {
            ~TForget() { frmMain = nullptr; }
        } forget; // goes after the window
        TfrmMain window;
        frmMain = &window;
        window.show();
        TraceStart("window shown");
        rc = app.exec();
        // Windows closed on the way out (camera, push, prompt) asked to be deleted; no
        // event loop runs any more to do it, so do it now, while the application and the
        // main window are still there: their components end their threads on the way.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    lock.Release();
    return rc;
}
