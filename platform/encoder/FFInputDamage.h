// The X screen's changes between two grabs, from the X server's damage account of the
// root window: a picture is converted only in the rows that changed, the rest is kept
// from the picture before.
#pragma once

#include "platform/encoder/PictureConvert.h"

#include <memory>
#include <string>

struct AVFrame;
struct xcb_connection_t;

namespace orvel {

class TX11ScreenDamage {
public:
    ~TX11ScreenDamage();
    TX11ScreenDamage(const TX11ScreenDamage&) = delete;
    TX11ScreenDamage& operator=(const TX11ScreenDamage&) = delete;

    // Watches the area of `display`'s screen whose top left corner is (left, top). With
    // `drawPointer`, the pointer is drawn into the pictures here (the grabber must not
    // draw it): the rows where it was and is are then known to have changed. Null, with
    // the reason, when the display or its damage or fixes extension cannot be had.
    static std::unique_ptr<TX11ScreenDamage> Open(const std::string& display, int left, int top, bool drawPointer,
                                                  std::string& error);

    // Called after each grab of the area, with the grabbed picture (32-bit RGB): sets
    // `rows` to the rows that may differ from the picture of the grab before. Every row
    // for the first picture and whenever the account was lost (the server's reply missing,
    // the screen reconfigured, the connection broken). Draws the pointer into `picture`.
    void Next(AVFrame& picture, TChangedRows& rows);

private:
    TX11ScreenDamage() = default;
    bool ReadChanges(int width, TChangedRows& now);
    void DrawPointer(AVFrame& picture, TChangedRows& rows, const void* cursorReply);

    xcb_connection_t* FConn = nullptr;
    uint32_t FRoot = 0;
    uint32_t FDamage = 0;
    uint32_t FRegion = 0;
    int FLeft = 0, FTop = 0;
    bool FDrawPointer = false;
    bool FFirst = true;
    // The changes read after the grab before: made after that grab's read of the screen
    // or before it, so they count once more.
    TChangedRows FCarry;
    // Where the pointer was drawn last: rows [FPointerTop, FPointerBottom) (none when
    // equal), its place and image. The same pointer at the same place over unchanged
    // rows gives the same rows again.
    int FPointerTop = 0, FPointerBottom = 0;
    int FPointerX = 0, FPointerY = 0;
    uint32_t FPointerSerial = 0;
};

} // namespace orvel
