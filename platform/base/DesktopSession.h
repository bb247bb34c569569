// Which kind of graphical session the program runs in, read from the session's
// environment: a Wayland session, an X11 one, or none at all.
//
// On Wayland the program's windows still go through X11 (XWayland, Qt's "xcb" platform):
// finding and raising the running copy, the always-on-top overlay windows and the
// updater's window search all work through X11 there. Only the screen itself cannot be
// read through X11 on Wayland (X11 sees its own windows, black elsewhere): the screen
// push captures it through the desktop's screen-cast portal instead.
#pragma once

#include <string>

namespace orvel {

enum class TDesktopSession { None, X11, Wayland };

// The environment values the decision looks at (null or empty: not set).
struct TSessionEnvironment {
    const char* WaylandDisplay = nullptr; // WAYLAND_DISPLAY
    const char* SessionType = nullptr;    // XDG_SESSION_TYPE
    const char* Display = nullptr;        // DISPLAY
};

// A session type of "wayland" or "x11" decides; otherwise (unset, "tty", "unspecified")
// a Wayland socket name means Wayland and an X display means X11.
TDesktopSession DetectDesktopSession(const TSessionEnvironment& env);
TDesktopSession CurrentDesktopSession();
const char* DesktopSessionName(TDesktopSession s);

// Called once before the windows exist: on a Wayland session with XWayland (DISPLAY set)
// and no platform chosen by the user (QT_QPA_PLATFORM), chooses Qt's xcb platform.
// Returns the one debug line that says what was found and chosen.
std::string PrepareWindowPlatform();

} // namespace orvel
