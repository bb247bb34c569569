// The client's two settings files: ver.ini beside the executable (shared with the
// updater, read only here) and Win.ini in the per-user data folder.
//
// Called on the UI thread by the main window.
#pragma once

#include <cstdint>
#include <string>

namespace orvel {

struct TSavedPlacement {
    int32_t sTop = 0;
    int32_t sLeft = 0;
    int32_t sWidth = 0;
    int32_t sHeight = 0;
};

struct TClientApp;

// Reads ver.ini in app.AppPath into ClientVersion and RestBaseUrl, and Win.ini in
// app.UserDataPath into the placement and SavedVideoDevice, SavedAudioDevice and
// SavedServer. Missing files or keys give the defaults.
TSavedPlacement LoadShellSettings(TClientApp& app);

// Writes "sTop", "sLeft", "sWidth", "sHeight" of section "Setting" of Win.ini, in this
// order, creating the per-user data folder first when needed. Throws TIniError when it
// cannot.
void WritePlacement(const std::string& userDataPath, const TSavedPlacement& p);

// "ScreenCastToken" of section "Setting" of Win.ini: the desktop portal's token for the
// screen the user chose for the screen push on a Wayland desktop, so that the next push
// does not ask again. Empty when none is kept.
std::string ReadScreenCastToken(const std::string& userDataPath);
// Writes it (creating the per-user data folder when needed); a file that cannot be written is
// reported on the debug channel and costs only the next push's question.
void WriteScreenCastToken(const std::string& userDataPath, const std::string& token);

// "RecordPush" of section "Setting" of Win.ini: the push window's switch that keeps a
// copy of each push in the recording folder. On only for "1"; "0", anything else or
// no key: off.
bool ReadRecordPush(const std::string& userDataPath);
// Writes it as "1" or "0" (creating the per-user data folder when needed); a file that
// cannot be written is reported on the debug channel and costs only the remembered switch.
void WriteRecordPush(const std::string& userDataPath, bool on);

} // namespace orvel
