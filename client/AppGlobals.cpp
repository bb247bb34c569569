/*
 * Defines the storage behind the program-wide values and reports the program folder's writability
 * through a replaceable probe, falling back to the file system.
 */
#include "client/AppGlobals.h"

#include "platform/base/Paths.h"

namespace orvel {

std::string AppPath;
std::string AppExeName;
std::string LaunchArg;
std::string UserDataPath;
std::string ClientVersion;
std::string RestBaseUrl;
std::string SavedVideoDevice;
std::string SavedAudioDevice;
std::string SavedServer;
std::string ServerVersion;
std::string MainUrl;
std::string UpdateUrl;

TServerLink* DataGet = nullptr;

namespace {
std::function<bool(const std::string&)>& FolderProbe()
{
    // Built on first call, so a probe may be set even during static initialisation.
    static std::function<bool(const std::string&)> probe;
    return probe;
}
} // namespace

void SetProgramFolderProbe(std::function<bool(const std::string& folder)> probe) { FolderProbe() = std::move(probe); }

TProgramFolder ProgramFolder()
{
    TProgramFolder f;
    f.Path = AppPath;
    // An empty probe tests false and selects UserCanWriteFolder. Before AppPath is set, the
    // question is asked of an empty path.
    f.UserWritable = FolderProbe() ? FolderProbe()(AppPath) : UserCanWriteFolder(AppPath);
    return f;
}

} // namespace orvel
