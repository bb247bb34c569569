/*
 * Shows one X11 window as a screen source by copying its part of the root window into a buffer of
 * its own. Open has to succeed first: it finds the window, connects to the display, checks the
 * pixel layout and fixes the picture size, which stays the same when the window is resized. Each
 * Take then reads the window's place anew and grabs it, or hands out a drawn paused picture when
 * there is nothing to grab, so the caller gets a picture either way.
 */
#include "platform/encoder/WindowScreen.h"

#include "platform/base/DebugOut.h"
#include "platform/x11/WindowArea.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace orvel {

namespace {

using x11::TWindowPlace;
using x11::TWindowState;

// All three colour bytes are equal in both greys, so the order of the channels makes no
// difference.
constexpr uint32_t KPausedBackground = 0x202020;
constexpr uint32_t KPausedSign = 0xC8C8C8;

class TX11WindowScreen final : public IScreenSource {
public:
    ~TX11WindowScreen() override
    {
        // Also needed after a failed connect: xcb returns an object then too, and it has to be
        // released this way.
        if (FConn)
            xcb_disconnect(FConn);
    }

    bool Open(uint32_t window, std::string& error)
    {
        FArea = x11::TWindowArea::Open("", window, error);
        if (!FArea)
            return false;
        int screenNo = 0;
        FConn = xcb_connect(nullptr, &screenNo);
        if (!FConn || xcb_connection_has_error(FConn)) {
            error = "No X display to grab the window from";
            return false;
        }
        const xcb_setup_t* setup = xcb_get_setup(FConn);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
        // Walks to the display's default screen; `rem` reaches 0 if there is no such screen, which
        // the next check catches.
        for (int i = 0; i < screenNo && it.rem; ++i)
            xcb_screen_next(&it);
        // Grab copies rows unconverted as four-byte BGR0 pixels, which only fits these depths on a
        // server that sends the low byte first.
        if (!it.rem || (it.data->root_depth != 24 && it.data->root_depth != 32) ||
            setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
            error = "The X screen's pixel layout cannot be grabbed window by window";
            return false;
        }
        FRoot = it.data->root;
        const TWindowPlace p = FArea->Read();
        // Cut down to even numbers and never below 2: 1281 by 721 becomes 1280 by 720, and a width
        // of 1 becomes 2.
        FWidth = std::max(2, p.Width & ~1);
        FHeight = std::max(2, p.Height & ~1);
        FStride = FWidth * 4;
        FPicture.assign(size_t(FStride) * size_t(FHeight), 0);
        return true;
    }

    int Width() const override { return FWidth; }
    int Height() const override { return FHeight; }

    // Every tick takes a fresh grab: there is no change to wait for.
    int Wait(int timeoutMs, std::string& error) override
    {
        if (xcb_connection_has_error(FConn)) {
            error = "The connection to the X display broke";
            return -1;
        }
        // A caller that does not want to wait is told to take a picture at once; a positive
        // timeout is slept through in full and ends with "nothing new".
        if (timeoutMs <= 0)
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return 0;
    }

    bool Take(const std::function<void(const TScreenPicture&)>& use) override
    {
        const TWindowPlace p = FArea->Read();
        // A failed grab of a shown window is handled just like a window that cannot be seen.
        const bool grabbed = p.State == TWindowState::Shown && Grab(p);
        // Drawn only on the change to paused; later calls hand out the same buffer. This relies on
        // Grab leaving FPicture untouched whenever it returns false.
        if (!grabbed && !FPaused)
            DrawPausedPicture(FPicture.data(), FStride, FWidth, FHeight);
        // True when the window went from paused to grabbed or back, and on the first picture. Tell
        // reads FFirst, so it must run before the two flags are updated.
        if (grabbed != !FPaused || FFirst)
            Tell(p.State, grabbed);
        FPaused = !grabbed;
        FFirst = false;
        TScreenPicture pic;
        pic.Data = FPicture.data();
        pic.Stride = FStride;
        pic.Width = FWidth;
        pic.Height = FHeight;
        pic.PixelFormat = AV_PIX_FMT_BGR0;
        // The picture points into FPicture, which the next Take may overwrite. Changed stays null,
        // so every row counts as changed.
        use(pic);
        return true;
    }

private:
    // The window's area (as much of it as lies on the root and fits the picture) into the
    // picture; the rest of the picture black.
    bool Grab(const TWindowPlace& p)
    {
        const int left = std::max(p.X, 0), top = std::max(p.Y, 0);
        // Limited by the window, the picture and the root. With an 800 wide picture and window at
        // X = -100, left is 0 and right 700, so 700 columns are grabbed and land at dx = 100.
        const int right = std::min({p.X + p.Width, p.X + FWidth, FArea->RootWidth()});
        const int bottom = std::min({p.Y + p.Height, p.Y + FHeight, FArea->RootHeight()});
        if (right <= left || bottom <= top)
            return false; // wholly off the screen: nothing of it to show
        const int w = right - left, h = bottom - top;
        struct TFree {
            void operator()(void* q) const { std::free(q); }
        };
        std::unique_ptr<xcb_get_image_reply_t, TFree> r(xcb_get_image_reply(
            FConn, xcb_get_image(FConn, XCB_IMAGE_FORMAT_Z_PIXMAP, FRoot, int16_t(left), int16_t(top), uint16_t(w),
                                 uint16_t(h), ~0u),
            nullptr));
        // Also keeps the copy below from reading past the end of the reply.
        if (!r || xcb_get_image_data_length(r.get()) < w * h * 4)
            return false; // the screen changed size under the grab: try again next time
        const int dx = left - p.X, dy = top - p.Y;
        // Clears only when the grab will not cover the whole picture; otherwise old pixels or the
        // paused sign would stay around it.
        if (dx > 0 || dy > 0 || w < FWidth || h < FHeight)
            std::fill(FPicture.begin(), FPicture.end(), uint8_t(0));
        const uint8_t* src = xcb_get_image_data(r.get());
        const size_t row = size_t(w) * 4;
        for (int y = 0; y < h; ++y)
            std::memcpy(FPicture.data() + size_t(dy + y) * size_t(FStride) + size_t(dx) * 4, src + size_t(y) * row, row);
        return true;
    }

    void Tell(TWindowState state, bool grabbed)
    {
        if (grabbed)
            OutputDebug(FFirst ? "FFEncoder: sharing one window" : "FFEncoder: the shared window shows again");
        else if (state == TWindowState::Gone)
            OutputDebug("FFEncoder: the shared window was closed: a paused picture goes out");
        else
            OutputDebug("FFEncoder: the shared window cannot be seen: a paused picture goes out");
    }

    std::unique_ptr<x11::TWindowArea> FArea;
    xcb_connection_t* FConn = nullptr;
    uint32_t FRoot = 0;
    int FWidth = 0, FHeight = 0, FStride = 0;
    std::vector<uint8_t> FPicture;
    // True while FPicture holds the paused picture.
    bool FPaused = false;
    bool FFirst = true;
};

} // namespace

void DrawPausedPicture(uint8_t* bgrx, int stride, int width, int height)
{
    // Two upright bars, each a twentieth of the width wide and a quarter of the height
    // tall, a bar's width apart.
    const int bar = std::max(1, width / 20), tall = std::max(1, height / 4);
    // Centres the sign, which is three bar widths wide. For 1280 by 720, bar is 64, tall 180, x0
    // 544 and y0 270: the bars cover columns 544 to 607 and 672 to 735, with 544 columns free on
    // either side.
    const int x0 = width / 2 - bar - bar / 2, y0 = (height - tall) / 2;
    for (int y = 0; y < height; ++y) {
        // Pixels are written as whole 32-bit values, so the buffer and the stride must be
        // multiples of four.
        auto* row = reinterpret_cast<uint32_t*>(bgrx + size_t(y) * size_t(stride));
        for (int x = 0; x < width; ++x) {
            const bool inRows = y >= y0 && y < y0 + tall;
            const bool inBar = (x >= x0 && x < x0 + bar) || (x >= x0 + 2 * bar && x < x0 + 3 * bar);
            row[x] = inRows && inBar ? KPausedSign : KPausedBackground;
        }
    }
}

std::unique_ptr<IScreenSource> OpenWindowScreen(uint32_t window, std::string& error)
{
    auto screen = std::make_unique<TX11WindowScreen>();
    // On failure the destructor releases whatever Open had already set up.
    if (!screen->Open(window, error))
        return nullptr;
    return screen;
}

} // namespace orvel
