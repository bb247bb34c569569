// Top-level windows of the X display, found by their exact title (EWMH _NET_WM_NAME,
// else WM_NAME), over xcb.
//
// Used by a second start of the client (bring the running copy forward), by the
// updater (close the client's windows) and by the push window (the windows to share).
// Any thread; each call opens its own connection to $DISPLAY and closes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvel::x11 {

using TWindowId = uint32_t;

struct TTopLevelWindow {
    TWindowId Id = 0;
    std::string Title;
};

// Client windows managed at top level whose title is exactly `title` (UTF-8).
// Empty when there is no display or no such window.
std::vector<TWindowId> FindTopLevelWindows(const std::string& title);

// The top-level windows a screen push may follow: shown or minimised, with a title,
// in the server's (or window manager's) order, less those in `leaveOut`.
std::vector<TTopLevelWindow> ListTopLevelWindows(const std::vector<TWindowId>& leaveOut);

bool IsMinimized(TWindowId w);
// Mapped and viewable (its ancestors mapped too).
bool IsViewable(TWindowId w);
// Restores a minimised window (or maps a hidden one), raises it to the top and makes
// it the active window.
bool ActivateWindow(TWindowId w, bool restore);
// Asks the window to close (_NET_CLOSE_WINDOW, else WM_DELETE_WINDOW).
bool CloseWindow(TWindowId w);
// The window's title as FindTopLevelWindows compares it; empty when unknown.
std::string WindowTitle(TWindowId w);

} // namespace orvel::x11
