/*
 * Classifies the graphical session from environment values and, before any window exists, may
 * steer Qt to X11 through the process's own environment. The decision itself takes its values as a
 * parameter, so it can be exercised without touching the real environment.
 */
#include "platform/base/DesktopSession.h"

#include <cstdlib>
#include <cstring>

namespace orvel {

namespace {
bool Set(const char* v) { return v && *v; }
} // namespace

TDesktopSession DetectDesktopSession(const TSessionEnvironment& env)
{
    if (Set(env.SessionType)) {
        // The match is exact and outranks the display names: "x11" gives X11 even with
        // WAYLAND_DISPLAY set, while "tty" falls through to them.
        if (std::strcmp(env.SessionType, "wayland") == 0)
            return TDesktopSession::Wayland;
        if (std::strcmp(env.SessionType, "x11") == 0)
            return TDesktopSession::X11;
    }
    if (Set(env.WaylandDisplay))
        return TDesktopSession::Wayland;
    if (Set(env.Display))
        return TDesktopSession::X11;
    return TDesktopSession::None;
}

TDesktopSession CurrentDesktopSession()
{
    TSessionEnvironment env;
    env.WaylandDisplay = std::getenv("WAYLAND_DISPLAY");
    env.SessionType = std::getenv("XDG_SESSION_TYPE");
    env.Display = std::getenv("DISPLAY");
    return DetectDesktopSession(env);
}

const char* DesktopSessionName(TDesktopSession s)
{
    switch (s) {
    case TDesktopSession::Wayland:
        return "Wayland";
    case TDesktopSession::X11:
        return "X11";
    case TDesktopSession::None:
        break;
    }
    return "none";
}

std::string PrepareWindowPlatform()
{
    const TDesktopSession s = CurrentDesktopSession();
    std::string line = std::string("Desktop session: ") + DesktopSessionName(s);
    if (s != TDesktopSession::Wayland)
        return line;
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    // A platform already chosen is reported and left alone.
    if (Set(chosen))
        return line + "; windows through the platform set by the user (" + chosen + ")";
    // The xcb platform needs an X display to connect to, so without DISPLAY it is not selected.
    if (!Set(std::getenv("DISPLAY")))
        return line + "; no XWayland display, windows go to Wayland directly (raising the running copy cannot work)";
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return line + "; windows through XWayland (xcb); screen push through the screen-cast portal";
}

} // namespace orvel
