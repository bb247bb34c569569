/*
 * Takes the client's own values from the command line and the running program, and describes its
 * folder on request.
 */
#include "client/ClientApp.h"

#include "platform/base/Paths.h"

namespace orvel {

TClientApp TClientApp::FromCommandLine(const std::vector<std::string>& args)
{
    TClientApp app;
    app.AppPath = ExecutableDir();
    app.AppExeName = ExecutableName();
    // args[0] is the program itself, so a plain start leaves this empty.
    app.LaunchArg = args.size() > 1 ? args[1] : std::string();
    app.UserDataPath = UserDataHome() + UserDataFolderName + "/";
    return app;
}

TProgramFolder TClientApp::ProgramFolder() const
{
    TProgramFolder f;
    f.Path = AppPath;
    f.UserWritable = FolderProbe ? FolderProbe(AppPath) : UserCanWriteFolder(AppPath);
    return f;
}

} // namespace orvel
