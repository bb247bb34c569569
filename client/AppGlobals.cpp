#include "client/AppGlobals.h"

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

TDataGet* DataGet = nullptr;

} // namespace orvel
