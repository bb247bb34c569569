// One top-level X11 window as the picture source of a screen push: the window's area of
// the root window is grabbed at each picture, wherever the window is then, so the push
// follows it as it moves; a minimised or closed window sends a still "paused" picture
// instead of the desktop behind it.
//
// X11 grabs from the root window: what lies over the shared window (a menu, another
// window, our own bar) is grabbed with it; the desktop around it never is.
//
// Opened by the encoder's screen input on the task's worker; Wait and Take are then
// called by that input's reader thread only. No callbacks.
#pragma once

#include "platform/encoder/ScreenCast.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvel {

// The window `window` (an X11 window id) of $DISPLAY. Its pictures keep the window's size
// at the start (rounded down to even numbers): a window grown since is cut at the
// right and bottom, one shrunk is padded with black. Null with the reason when the
// display or the window is not there.
std::unique_ptr<IScreenSource> OpenWindowScreen(uint32_t window, std::string& error);

// The still picture sent while the shared window cannot be seen: dark grey with a pause
// sign in the middle, in 32-bit BGRx rows of `stride` bytes.
void DrawPausedPicture(uint8_t* bgrx, int stride, int width, int height);

} // namespace orvel
