#include "client/ShellSettings.h"

#include "client/AppGlobals.h"
#include "platform/base/DebugOut.h"
#include "platform/base/IniFile.h"

namespace orvel {

TSavedPlacement LoadShellSettings()
{
    const TIniFile ver(AppPath + "ver.ini");
    ClientVersion = ver.ReadString("Version", "ver", DefaultClientVersion);
    RestBaseUrl = ver.ReadString("Setting", "RestIP", DefaultRestBaseUrl);

    const TIniFile win(UserDataPath + "Win.ini");
    TSavedPlacement p;
    p.sTop = win.ReadInteger("Setting", "sTop", 0);
    p.sLeft = win.ReadInteger("Setting", "sLeft", 0);
    p.sWidth = win.ReadInteger("Setting", "sWidth", 0);
    p.sHeight = win.ReadInteger("Setting", "sHeight", 0);
    SavedVideoDevice = win.ReadString("Setting", "VideoDevice", "");
    SavedAudioDevice = win.ReadString("Setting", "AudioDevice", "");
    SavedServer = win.ReadString("Setting", "Server", "");
    return p;
}

void WritePlacement(const TSavedPlacement& p)
{
    TIniFile win(UserDataPath + "Win.ini", /*createFolder=*/true);
    win.WriteInteger("Setting", "sTop", p.sTop);
    win.WriteInteger("Setting", "sLeft", p.sLeft);
    win.WriteInteger("Setting", "sWidth", p.sWidth);
    win.WriteInteger("Setting", "sHeight", p.sHeight);
}

std::string ReadScreenCastToken()
{
    return TIniFile(UserDataPath + "Win.ini").ReadString("Setting", "ScreenCastToken", "");
}

void WriteScreenCastToken(const std::string& token)
{
    try {
        TIniFile(UserDataPath + "Win.ini", /*createFolder=*/true).WriteString("Setting", "ScreenCastToken", token);
    } catch (const std::exception& e) {
        OutputDebug(std::string("Win.ini: the screen choice was not kept: ") + e.what());
    }
}

} // namespace orvel
