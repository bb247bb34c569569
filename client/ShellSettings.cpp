/*
 * Carries remembered settings between two ini files and memory. Loading fills fields of the shared
 * application object and hands the window placement back separately, while the remaining functions
 * take just the data folder and open Win.ini themselves for their own keys. Both folder paths are
 * joined to the file name as they stand, so they must already end in a separator and be set before
 * loading.
 */
#include "client/ShellSettings.h"

#include "client/ClientApp.h"
#include "platform/base/DebugOut.h"
#include "platform/base/IniFile.h"

namespace orvel {

TSavedPlacement LoadShellSettings(TClientApp& app)
{
    const TIniFile ver(app.AppPath + "ver.ini");
    app.ClientVersion = ver.ReadString("Version", "ver", DefaultClientVersion);
    app.RestBaseUrl = ver.ReadString("Setting", "RestIP", DefaultRestBaseUrl);

    const TIniFile win(app.UserDataPath + "Win.ini");
    // The position is loaded along with the size, though ComputePlacement accepts only width and
    // height.
    TSavedPlacement p;
    p.sTop = win.ReadInteger("Setting", "sTop", 0);
    p.sLeft = win.ReadInteger("Setting", "sLeft", 0);
    p.sWidth = win.ReadInteger("Setting", "sWidth", 0);
    p.sHeight = win.ReadInteger("Setting", "sHeight", 0);
    app.SavedVideoDevice = win.ReadString("Setting", "VideoDevice", "");
    app.SavedAudioDevice = win.ReadString("Setting", "AudioDevice", "");
    app.SavedVideoDevicePath = win.ReadString("Setting", "VideoDevicePath", "");
    app.SavedAudioDevicePath = win.ReadString("Setting", "AudioDevicePath", "");
    app.SavedServer = win.ReadString("Setting", "Server", "");
    return p;
}

// Unlike the two writers below, this one lets an exception reach the caller; the keys after the
// failing one are then not written.
void WritePlacement(const std::string& userDataPath, const TSavedPlacement& p)
{
    TIniFile win(userDataPath + "Win.ini", /*createFolder=*/true);
    win.WriteInteger("Setting", "sTop", p.sTop);
    win.WriteInteger("Setting", "sLeft", p.sLeft);
    win.WriteInteger("Setting", "sWidth", p.sWidth);
    win.WriteInteger("Setting", "sHeight", p.sHeight);
}

std::string ReadScreenCastToken(const std::string& userDataPath)
{
    return TIniFile(userDataPath + "Win.ini").ReadString("Setting", "ScreenCastToken", "");
}

void WriteScreenCastToken(const std::string& userDataPath, const std::string& token)
{
    // Opening the file and writing the key both sit inside the try, so a failure of either ends in
    // the debug message.
    try {
        TIniFile(userDataPath + "Win.ini", /*createFolder=*/true).WriteString("Setting", "ScreenCastToken", token);
    } catch (const std::exception& e) {
        OutputDebug(std::string("Win.ini: the screen choice was not kept: ") + e.what());
    }
}

bool ReadRecordPush(const std::string& userDataPath)
{
    // Compared as text, not as a number: "01" or "true" reads as off.
    return TIniFile(userDataPath + "Win.ini").ReadString("Setting", "RecordPush", "0") == "1";
}

void WriteRecordPush(const std::string& userDataPath, bool on)
{
    try {
        TIniFile(userDataPath + "Win.ini", /*createFolder=*/true).WriteString("Setting", "RecordPush", on ? "1" : "0");
    } catch (const std::exception& e) {
        OutputDebug(std::string("Win.ini: the recording switch was not kept: ") + e.what());
    }
}

} // namespace orvel
