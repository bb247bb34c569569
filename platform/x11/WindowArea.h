// One top-level window's place on the root window, read again on each call: a screen
// push that shares one window follows it with this as it moves, and knows when it was
// minimised or closed.
//
// Created by the encoder's screen input on the task's worker; then used by the input's
// reader thread only. It holds its own connection to the display. No callbacks.
#pragma once

#include "platform/x11/X11Windows.h"

#include <memory>
#include <string>

struct xcb_connection_t;

namespace orvel::x11 {

enum class TWindowState {
    Shown,     // mapped and viewable: its area on the root shows it
    Minimized, // unmapped (minimised, hidden, on another workspace)
    Gone,      // destroyed, or the connection broke
};

struct TWindowPlace {
    TWindowState State = TWindowState::Gone;
    // Its inside (without the window manager's frame) on the root window.
    int X = 0;
    int Y = 0;
    int Width = 0;
    int Height = 0;
};

class TWindowArea {
public:
    ~TWindowArea();
    TWindowArea(const TWindowArea&) = delete;
    TWindowArea& operator=(const TWindowArea&) = delete;

    // Follows `window` of `display` (empty: $DISPLAY). Null with the reason when the
    // display cannot be reached or there is no such window.
    static std::unique_ptr<TWindowArea> Open(const std::string& display, TWindowId window, std::string& error);

    // Where the window is now (one round trip). Once gone it stays gone, even should the
    // server hand its number to a new window.
    TWindowPlace Read();
    // The root window's size.
    int RootWidth() const { return FRootWidth; }
    int RootHeight() const { return FRootHeight; }

private:
    TWindowArea() = default;

    xcb_connection_t* FConn = nullptr;
    uint32_t FRoot = 0;
    TWindowId FWindow = 0;
    int FRootWidth = 0, FRootHeight = 0;
    uint32_t FWmState = 0; // the WM_STATE atom
    bool FGone = false;
};

} // namespace orvel::x11
