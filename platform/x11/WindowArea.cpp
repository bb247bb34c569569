#include "platform/x11/WindowArea.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace orvel::x11 {

namespace {

// ICCCM WM_STATE: a window manager marks a minimised client iconic.
constexpr uint32_t WmStateIconic = 3;

struct TFree {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using TReply = std::unique_ptr<T, TFree>;

} // namespace

TWindowArea::~TWindowArea()
{
    if (FConn)
        xcb_disconnect(FConn);
}

std::unique_ptr<TWindowArea> TWindowArea::Open(const std::string& display, TWindowId window, std::string& error)
{
    std::unique_ptr<TWindowArea> a(new TWindowArea);
    int screenNo = 0;
    a->FConn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNo);
    if (!a->FConn || xcb_connection_has_error(a->FConn)) {
        error = "No X display to follow the window on";
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(a->FConn));
    for (int i = 0; i < screenNo && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        error = "The X display has no such screen";
        return nullptr;
    }
    a->FRoot = it.data->root;
    a->FRootWidth = it.data->width_in_pixels;
    a->FRootHeight = it.data->height_in_pixels;
    a->FWindow = window;
    const char* name = "WM_STATE";
    TReply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(a->FConn, xcb_intern_atom(a->FConn, 1, uint16_t(std::strlen(name)), name), nullptr));
    a->FWmState = atom ? atom->atom : 0;
    if (a->Read().State == TWindowState::Gone) {
        error = "The window to share is no longer there";
        return nullptr;
    }
    return a;
}

TWindowPlace TWindowArea::Read()
{
    TWindowPlace p;
    if (FGone || xcb_connection_has_error(FConn)) {
        FGone = true;
        return p;
    }
    // Asked together: one round trip for all four answers.
    const auto attrC = xcb_get_window_attributes(FConn, FWindow);
    const auto geoC = xcb_get_geometry(FConn, FWindow);
    const auto whereC = xcb_translate_coordinates(FConn, FWindow, FRoot, 0, 0);
    const auto stateC = FWmState ? xcb_get_property(FConn, 0, FWindow, FWmState, FWmState, 0, 1)
                                 : xcb_get_property_cookie_t{0};
    TReply<xcb_get_window_attributes_reply_t> attr(xcb_get_window_attributes_reply(FConn, attrC, nullptr));
    TReply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(FConn, geoC, nullptr));
    TReply<xcb_translate_coordinates_reply_t> where(xcb_translate_coordinates_reply(FConn, whereC, nullptr));
    TReply<xcb_get_property_reply_t> state(FWmState ? xcb_get_property_reply(FConn, stateC, nullptr) : nullptr);
    if (!attr || !geo || !where) {
        FGone = true;
        return p;
    }
    p.X = where->dst_x;
    p.Y = where->dst_y;
    p.Width = geo->width;
    p.Height = geo->height;
    bool iconic = false;
    if (state && state->format == 32 && xcb_get_property_value_length(state.get()) >= 4)
        iconic = *static_cast<const uint32_t*>(xcb_get_property_value(state.get())) == WmStateIconic;
    p.State = attr->map_state == XCB_MAP_STATE_VIEWABLE && !iconic ? TWindowState::Shown : TWindowState::Minimized;
    return p;
}

} // namespace orvel::x11
