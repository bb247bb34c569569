// Rules of the main window that need no UI: placement from the saved size, the
// loading panel's scale, web origins and the permission decision.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvel {

struct TRect {
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Width = 0;
    int32_t Height = 0;
    bool operator==(const TRect&) const = default;
};

struct TPlacement {
    TRect Bounds;
    bool Maximized = false;
    bool operator==(const TPlacement&) const = default;
};

// v / 2 taken to the nearest integer, halves to even (banker's rounding).
int32_t HalveToEven(int64_t v);

// Where the main window goes, from the saved width and height and the work area.
// With a saved size the window is centred on the work area (the saved top and left
// are not used) and its height is cut to the work area; without one it fills the
// work area and is maximised.
TPlacement ComputePlacement(const TRect& workArea, int32_t savedWidth, int32_t savedHeight);

// Scale of the loading panel, designed for a screen 1920 pixels wide.
double PanelScale(int32_t screenWidth);

// Scheme, host and port of an address; none for an address without an authority
// (about:, data:, file: and anything unparsable).
struct TOrigin {
    std::string Scheme; // lower case
    std::string Host;   // lower case; IPv6 with brackets
    int32_t Port = -1;  // the scheme's default when absent; -1 when unknown
    bool operator==(const TOrigin&) const = default;
};
std::optional<TOrigin> ParseOrigin(const std::string& url);
bool SameOrigin(const std::string& a, const std::string& b);

// The browser control's permission kinds and answers, in the control's order.
enum class TPermissionKind {
    Unknown,
    Microphone,
    Camera,
    Geolocation,
    Notifications,
    OtherSensors,
    ClipboardRead,
    MultipleAutomaticDownloads,
    FileReadWrite,
    Autoplay,
    LocalFonts,
    MidiSystemExclusiveMessages,
    WindowManagement
};
enum class TPermissionState { Default, Allow, Deny };

// The web application (the origin of openUrl) gets camera and microphone at once;
// everything else is left to the browser's own handling. Never Deny.
TPermissionState DecidePermission(TPermissionKind kind, const std::string& requestUri, const std::string& openUrl);

} // namespace orvel
