// orveldw: the updater. Arguments: the update address and the client's file name.
#include "platform/base/DebugOut.h"
#include "platform/base/DesktopSession.h"
#include "platform/ui/QtDispatcher.h"
#include "updater/UpdaterWindow.h"

#include <QApplication>
#include <QElapsedTimer>

#include <cstdlib>

int main(int argc, char** argv)
{
    using namespace orvel;

    // Its search for the client's windows goes through X11: XWayland on a Wayland session.
    OutputDebug(PrepareWindowPlatform());
    QApplication app(argc, argv);
    TQtDispatcher dispatcher;
    TScopedUiDispatcher useDispatcher(dispatcher);

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);

    int rc;
    {
        TUpdaterWindow window(args);
        window.show();
        rc = app.exec();
        // The window has closed; a cancel aborted the transfer, so the worker ends at
        // its next step. It may be waiting for a hand-over, so the loop keeps turning.
        QElapsedTimer waited;
        waited.start();
        while (!window.WorkerFinished() && waited.elapsed() < 15000)
            dispatcher.ProcessPending(20);
        if (!window.WorkerFinished()) {
            OutputDebug("orveldw: the worker did not end; leaving without it");
            std::_Exit(rc);
        }
    }
    return rc;
}
