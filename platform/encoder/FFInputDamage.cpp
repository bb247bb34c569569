#include "platform/encoder/FFInputDamage.h"

#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cstdlib>

namespace orvel {

namespace {

template <typename T>
struct TReply {
    T* P = nullptr;
    explicit TReply(T* p) : P(p) {}
    ~TReply() { std::free(P); }
    TReply(const TReply&) = delete;
    TReply& operator=(const TReply&) = delete;
};

bool FourBytesPerPixel(int format)
{
    return format == AV_PIX_FMT_BGR0 || format == AV_PIX_FMT_BGRA || format == AV_PIX_FMT_RGB0 ||
           format == AV_PIX_FMT_RGBA;
}

} // namespace

TX11ScreenDamage::~TX11ScreenDamage()
{
    if (FConn)
        xcb_disconnect(FConn); // the damage object and the region go with the connection
}

std::unique_ptr<TX11ScreenDamage> TX11ScreenDamage::Open(const std::string& display, int left, int top,
                                                         bool drawPointer, std::string& error)
{
    std::unique_ptr<TX11ScreenDamage> d(new TX11ScreenDamage());
    int screenNumber = 0;
    d->FConn = xcb_connect(display.c_str(), &screenNumber);
    if (xcb_connection_has_error(d->FConn)) {
        error = "No connection to the X display \"" + display + "\"";
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(d->FConn));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        error = "The X display has no screen " + std::to_string(screenNumber);
        return nullptr;
    }
    d->FRoot = it.data->root;
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(d->FConn, &xcb_damage_id);
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(d->FConn, &xcb_xfixes_id);
    if (!damage || !damage->present || !fixes || !fixes->present) {
        error = "The X server has no damage or fixes extension";
        return nullptr;
    }
    // Both must be told the version this side speaks before their first use; regions need
    // fixes 2, the pointer's position with its image fixes 2 as well.
    TReply<xcb_xfixes_query_version_reply_t> fv(
        xcb_xfixes_query_version_reply(d->FConn, xcb_xfixes_query_version(d->FConn, 4, 0), nullptr));
    TReply<xcb_damage_query_version_reply_t> dv(
        xcb_damage_query_version_reply(d->FConn, xcb_damage_query_version(d->FConn, 1, 1), nullptr));
    if (!fv.P || fv.P->major_version < 2 || !dv.P) {
        error = "The X server's damage or fixes extension is too old";
        return nullptr;
    }
    // A change of the screen's size or layout reaches the root window as a configure event.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(d->FConn, d->FRoot, XCB_CW_EVENT_MASK, &mask);
    d->FDamage = xcb_generate_id(d->FConn);
    d->FRegion = xcb_generate_id(d->FConn);
    xcb_void_cookie_t created =
        xcb_damage_create_checked(d->FConn, d->FDamage, d->FRoot, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    xcb_void_cookie_t region = xcb_xfixes_create_region_checked(d->FConn, d->FRegion, 0, nullptr);
    xcb_generic_error_t* e1 = xcb_request_check(d->FConn, created);
    xcb_generic_error_t* e2 = xcb_request_check(d->FConn, region);
    const bool failed = e1 || e2;
    std::free(e1);
    std::free(e2);
    if (failed) {
        error = "The X server refused to report the screen's changes";
        return nullptr;
    }
    d->FLeft = left;
    d->FTop = top;
    d->FDrawPointer = drawPointer;
    return d;
}

// Moves the server's account of the changes since the last call into this side's region
// and reads it: one round trip, answered after every change the server made before.
bool TX11ScreenDamage::ReadChanges(int width, TChangedRows& now)
{
    xcb_damage_subtract(FConn, FDamage, XCB_NONE, FRegion);
    TReply<xcb_xfixes_fetch_region_reply_t> r(
        xcb_xfixes_fetch_region_reply(FConn, xcb_xfixes_fetch_region(FConn, FRegion), nullptr));
    if (!r.P)
        return false;
    const xcb_rectangle_t* rect = xcb_xfixes_fetch_region_rectangles(r.P);
    const int n = xcb_xfixes_fetch_region_rectangles_length(r.P);
    for (int i = 0; i < n; ++i) {
        const int x = rect[i].x - FLeft, y = rect[i].y - FTop;
        if (x < width && x + rect[i].width > 0)
            now.Add(y, y + rect[i].height);
    }
    bool kept = true;
    // The damage extension's own events only say "something changed" and are not needed;
    // a configure event means the screen was resized or laid out anew, an error that a
    // request of this side failed.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(FConn)) {
        const uint8_t type = ev->response_type & 0x7f;
        if (type == 0 || type == XCB_CONFIGURE_NOTIFY)
            kept = false;
        std::free(ev);
    }
    return kept && !xcb_connection_has_error(FConn);
}

void TX11ScreenDamage::Next(AVFrame& picture, TChangedRows& rows)
{
    const int w = picture.width, h = picture.height;
    rows.Reset(h);
    TChangedRows now;
    now.Reset(h);
    xcb_xfixes_get_cursor_image_cookie_t cursor{};
    const bool pointer = FDrawPointer && FourBytesPerPixel(picture.format);
    if (pointer)
        cursor = xcb_xfixes_get_cursor_image(FConn);
    const bool kept = !xcb_connection_has_error(FConn) && ReadChanges(w, now);
    if (FFirst || !kept || FCarry.Height() != h)
        rows.AddAll();
    rows.Add(FCarry);
    rows.Add(now);
    FCarry = now;
    if (!kept)
        FCarry.AddAll();
    FFirst = false;
    if (pointer) {
        TReply<xcb_xfixes_get_cursor_image_reply_t> reply(xcb_xfixes_get_cursor_image_reply(FConn, cursor, nullptr));
        DrawPointer(picture, rows, reply.P);
    }
}

// The pointer's image is premultiplied ARGB: each pixel over the screen's by its alpha.
void TX11ScreenDamage::DrawPointer(AVFrame& picture, TChangedRows& rows, const void* cursorReply)
{
    const auto* c = static_cast<const xcb_xfixes_get_cursor_image_reply_t*>(cursorReply);
    const bool known = c && c->width > 0 && c->height > 0 &&
                       xcb_xfixes_get_cursor_image_cursor_image_length(c) >= int(c->width) * int(c->height);
    const int left = known ? c->x - c->xhot - FLeft : 0, top = known ? c->y - c->yhot - FTop : 0;
    const int x0 = std::max(0, left), x1 = known ? std::min(picture.width, left + int(c->width)) : 0;
    const int y0 = std::max(0, top), y1 = known ? std::min(picture.height, top + int(c->height)) : 0;
    const bool drawn = x0 < x1 && y0 < y1;
    const bool moved = !drawn || c->x != FPointerX || c->y != FPointerY || c->cursor_serial != FPointerSerial;
    if (moved || rows.Changed(FPointerTop, FPointerBottom)) {
        // Where the pointer was drawn in the picture before is screen again.
        rows.Add(FPointerTop, FPointerBottom);
    }
    if (!drawn) {
        FPointerTop = FPointerBottom = 0;
        return;
    }
    if (moved)
        rows.Add(y0, y1);
    FPointerTop = y0;
    FPointerBottom = y1;
    FPointerX = c->x;
    FPointerY = c->y;
    FPointerSerial = c->cursor_serial;
    const uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(c);
    // Byte offsets of blue, green and red in a pixel of the picture.
    const bool bgr = picture.format == AV_PIX_FMT_BGR0 || picture.format == AV_PIX_FMT_BGRA;
    const int ob = bgr ? 0 : 2, og = 1, orr = bgr ? 2 : 0;
    for (int y = y0; y < y1; ++y) {
        uint8_t* row = picture.data[0] + ptrdiff_t(y) * picture.linesize[0];
        const uint32_t* from = image + size_t(y - top) * c->width;
        for (int x = x0; x < x1; ++x) {
            const uint32_t p = from[x - left];
            const int a = int(p >> 24);
            if (a == 0)
                continue;
            uint8_t* px = row + size_t(x) * 4;
            const int b = int(p & 0xff), g = int((p >> 8) & 0xff), r = int((p >> 16) & 0xff);
            if (a == 255) {
                px[ob] = uint8_t(b);
                px[og] = uint8_t(g);
                px[orr] = uint8_t(r);
            } else {
                px[ob] = uint8_t(b + (px[ob] * (255 - a) + 127) / 255);
                px[og] = uint8_t(g + (px[og] * (255 - a) + 127) / 255);
                px[orr] = uint8_t(r + (px[orr] * (255 - a) + 127) / 255);
            }
        }
    }
}

} // namespace orvel
