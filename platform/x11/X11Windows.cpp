#include "platform/x11/X11Windows.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace orvel::x11 {

namespace {

// ICCCM WM_STATE values.
constexpr uint32_t WmStateNormal = 1;
constexpr uint32_t WmStateIconic = 3;
// "Pager" source: a request on the user's behalf, which window managers do not treat
// as focus stealing.
constexpr uint32_t SourcePager = 2;

// Indexes into AtomNames and FAtoms, so the order here must match the order of the names below.
// aCount stays last because it sizes both arrays.
enum TAtom {
    aNetWmName,
    aUtf8String,
    aWmState,
    aNetWmState,
    aNetWmStateHidden,
    aNetClientList,
    aNetSupportingWmCheck,
    aNetActiveWindow,
    aNetCloseWindow,
    aWmProtocols,
    aWmDeleteWindow,
    aCount
};

// A new atom needs its name at the same position as its enumerator. A missing name would leave a
// null pointer at the end, which the constructor would pass to strlen.
constexpr std::array<const char*, aCount> AtomNames = {
    "_NET_WM_NAME",         "UTF8_STRING",        "WM_STATE",         "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN", "_NET_CLIENT_LIST",   "_NET_SUPPORTING_WM_CHECK",
    "_NET_ACTIVE_WINDOW",   "_NET_CLOSE_WINDOW",  "WM_PROTOCOLS",     "WM_DELETE_WINDOW",
};

struct TFreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using TReply = std::unique_ptr<T, TFreeDeleter>;

// One connection per call, as the header promises; closed on every path.
class TConnection {
public:
    // FOk is set only at the very end, so a failed connection or a missing screen leaves Ok()
    // false. The destructor disconnects in either case.
    TConnection()
    {
        int screenNo = 0;
        FConn = xcb_connect(nullptr, &screenNo);
        if (!FConn || xcb_connection_has_error(FConn))
            return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(FConn));
        for (int i = 0; i < screenNo && it.rem; ++i)
            xcb_screen_next(&it);
        if (!it.rem)
            return;
        FRoot = it.data->root;
        // All the lookups are sent first and their replies read afterwards, so the eleven atoms
        // cost about one round trip instead of eleven.
        std::array<xcb_intern_atom_cookie_t, aCount> cookies;
        for (size_t i = 0; i < aCount; ++i)
            cookies[i] = xcb_intern_atom(FConn, 0, uint16_t(std::strlen(AtomNames[i])), AtomNames[i]);
        for (size_t i = 0; i < aCount; ++i) {
            TReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(FConn, cookies[i], nullptr));
            // A failed lookup leaves the atom at 0, XCB_ATOM_NONE.
            FAtoms[i] = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        }
        FOk = true;
    }
    ~TConnection()
    {
        if (FConn)
            xcb_disconnect(FConn);
    }
    // A copy would disconnect the same connection twice.
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    bool Ok() const { return FOk; }
    xcb_connection_t* Conn() const { return FConn; }
    xcb_window_t Root() const { return FRoot; }
    xcb_atom_t Atom(TAtom a) const { return FAtoms[a]; }

    // Null when the request fails or the window lacks the property, which the server reports as
    // type None. If the property exists with another type than asked for, the reply comes back
    // with its real type and format but no value. The length is counted in 32-bit units, so the
    // default of 65536 reads up to 256 KiB.
    TReply<xcb_get_property_reply_t> Property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                                              uint32_t maxLongs = 1 << 16) const
    {
        auto c = xcb_get_property(FConn, 0, w, prop, type, 0, maxLongs);
        TReply<xcb_get_property_reply_t> r(xcb_get_property_reply(FConn, c, nullptr));
        if (r && r->type == XCB_ATOM_NONE)
            r.reset();
        return r;
    }

    // Reads a list of 32-bit values: atoms, window ids or states alike. A missing property, a
    // wrong type and an empty list all give an empty vector, so callers check for empty before
    // they use element 0.
    std::vector<uint32_t> Cardinals(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) const
    {
        std::vector<uint32_t> out;
        auto r = Property(w, prop, type);
        if (!r || r->format != 32)
            return out;
        auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
        // The length is in bytes: 12 bytes are 3 values.
        out.assign(v, v + xcb_get_property_value_length(r.get()) / 4);
        return out;
    }

    // A running window manager announces itself by a child window that names itself
    // in the same property (EWMH).
    bool WindowManagerPresent() const
    {
        auto check = Cardinals(FRoot, FAtoms[aNetSupportingWmCheck], XCB_ATOM_WINDOW);
        if (check.empty())
            return false;
        // Reading the property back from the child guards against a leftover: if a window manager
        // died without clearing the root's property, its child window is gone and this list is
        // empty.
        auto self = Cardinals(check[0], FAtoms[aNetSupportingWmCheck], XCB_ATOM_WINDOW);
        return !self.empty() && self[0] == check[0];
    }

    std::string Title(xcb_window_t w) const
    {
        if (auto r = Property(w, FAtoms[aNetWmName], FAtoms[aUtf8String]); r && r->format == 8)
            return {static_cast<const char*>(xcb_get_property_value(r.get())),
                    size_t(xcb_get_property_value_length(r.get()))};
        // Reached when there is no _NET_WM_NAME in 8-bit format. Any type is accepted here, and
        // the type in the reply decides how the bytes are read.
        auto r = Property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
        if (!r || r->format != 8)
            return {};
        const auto* p = static_cast<const unsigned char*>(xcb_get_property_value(r.get()));
        size_t n = size_t(xcb_get_property_value_length(r.get()));
        if (r->type != XCB_ATOM_STRING)
            return {reinterpret_cast<const char*>(p), n}; // UTF8_STRING, or ASCII-compatible text
        std::string out; // STRING is Latin-1
        for (size_t i = 0; i < n; ++i) {
            if (p[i] < 0x80) {
                out += char(p[i]);
            } else {
                // Latin-1 codes from 0x80 up equal their Unicode code points and take two bytes in
                // UTF-8: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
                out += char(0xC0 | (p[i] >> 6));
                out += char(0x80 | (p[i] & 0x3F));
            }
        }
        return out;
    }

    // Direct children only, in stacking order from the bottom up. A window that has vanished gives
    // an empty list.
    std::vector<xcb_window_t> Children(xcb_window_t w) const
    {
        std::vector<xcb_window_t> out;
        TReply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(FConn, xcb_query_tree(FConn, w), nullptr));
        if (!r)
            return out;
        auto* c = xcb_query_tree_children(r.get());
        out.assign(c, c + xcb_query_tree_children_length(r.get()));
        return out;
    }

    // Sends a client message about window w to the root window. The two event masks are the ones a
    // window manager selects there, so it receives the request although the message names another
    // window.
    void SendToRoot(xcb_window_t w, xcb_atom_t type, std::array<uint32_t, 5> data) const
    {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = type;
        std::memcpy(ev.data.data32, data.data(), sizeof(ev.data.data32));
        xcb_send_event(FConn, 0, FRoot,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
    }

    // Waits until the server has handled everything sent so far, so the requests are
    // not lost when the connection closes right after.
    void Sync() const
    {
        // Any request with a reply would do: the server handles a connection's requests in order,
        // so once this answer arrives the earlier ones have been handled.
        TReply<xcb_get_input_focus_reply_t> r(
            xcb_get_input_focus_reply(FConn, xcb_get_input_focus(FConn), nullptr));
    }

private:
    xcb_connection_t* FConn = nullptr;
    xcb_window_t FRoot = XCB_WINDOW_NONE;
    std::array<xcb_atom_t, aCount> FAtoms{};
    bool FOk = false;
};

bool HasAtom(const std::vector<uint32_t>& list, xcb_atom_t a)
{
    for (uint32_t v : list)
        if (v == a)
            return true;
    return false;
}

// Either mark is enough: the EWMH hidden state, or the ICCCM WM_STATE whose first value is iconic.
// WM_STATE uses its own atom as its type, hence the same atom twice.
bool Minimized(const TConnection& c, xcb_window_t w)
{
    if (HasAtom(c.Cardinals(w, c.Atom(aNetWmState), XCB_ATOM_ATOM), c.Atom(aNetWmStateHidden)))
        return true;
    auto state = c.Cardinals(w, c.Atom(aWmState), c.Atom(aWmState));
    return !state.empty() && state[0] == WmStateIconic;
}

bool WindowExists(const TConnection& c, xcb_window_t w)
{
    // The server answers with an error for an unknown id, which xcb turns into a null reply.
    TReply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(c.Conn(), xcb_get_window_attributes(c.Conn(), w), nullptr));
    return bool(r);
}


// Every client window at top level with its title: the window manager's list when one
// runs, else the root's children and one level below them (for a manager that frames
// each client).
std::vector<TTopLevelWindow> TopLevelCandidates(const TConnection& c)
{
    std::vector<TTopLevelWindow> out;
    if (c.WindowManagerPresent()) {
        auto clients = c.Cardinals(c.Root(), c.Atom(aNetClientList), XCB_ATOM_WINDOW);
        if (!clients.empty()) {
            for (uint32_t w : clients)
                out.push_back({w, c.Title(w)});
            return out;
        }
    }
    for (xcb_window_t top : c.Children(c.Root())) {
        if (std::string t = c.Title(top); !t.empty()) {
            out.push_back({top, std::move(t)});
            continue;
        }
        for (xcb_window_t inner : c.Children(top))
            out.push_back({inner, c.Title(inner)});
    }
    return out;
}

} // namespace

std::vector<TWindowId> FindTopLevelWindows(const std::string& title)
{
    std::vector<TWindowId> found;
    TConnection c;
    if (!c.Ok())
        return found;
    for (const TTopLevelWindow& w : TopLevelCandidates(c))
        if (w.Title == title)
            found.push_back(w.Id);
    return found;
}

std::vector<TTopLevelWindow> ListTopLevelWindows(const std::vector<TWindowId>& leaveOut)
{
    std::vector<TTopLevelWindow> out;
    TConnection c;
    if (!c.Ok())
        return out;
    for (TTopLevelWindow& w : TopLevelCandidates(c)) {
        if (w.Title.empty() || std::find(leaveOut.begin(), leaveOut.end(), w.Id) != leaveOut.end())
            continue;
        // Menus and tooltips (override-redirect) and windows never shown are no choice.
        TReply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(c.Conn(), xcb_get_window_attributes(c.Conn(), w.Id), nullptr));
        if (!a || a->override_redirect || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
            continue;
        if (a->map_state == XCB_MAP_STATE_VIEWABLE || Minimized(c, w.Id))
            out.push_back(std::move(w));
    }
    return out;
}

bool IsMinimized(TWindowId w)
{
    TConnection c;
    // Also false when the display cannot be reached, so false does not prove that the window is
    // showing.
    return c.Ok() && Minimized(c, w);
}

bool IsViewable(TWindowId w)
{
    TConnection c;
    if (!c.Ok())
        return false;
    TReply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(c.Conn(), xcb_get_window_attributes(c.Conn(), w), nullptr));
    return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

// True means the window existed and the requests were handled by the server, not that the window
// manager granted them.
bool ActivateWindow(TWindowId w, bool restore)
{
    TConnection c;
    if (!c.Ok() || !WindowExists(c, w))
        return false;
    xcb_connection_t* x = c.Conn();
    const bool wm = c.WindowManagerPresent();
    const uint32_t above = XCB_STACK_MODE_ABOVE;

    if (wm) {
        // Mapping an iconic window asks the window manager to restore it (ICCCM); the
        // activation request then raises and focuses it (EWMH).
        xcb_map_window(x, w);
        // The message data are the source, the time and the requester's own active window, here
        // none.
        c.SendToRoot(w, c.Atom(aNetActiveWindow), {SourcePager, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0});
        xcb_configure_window(x, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        c.Sync();
        return true;
    }

    // Without a window manager nobody else keeps the state properties, so this call
    // does what one would: clear the minimised marks, map, raise and focus.
    if (restore || Minimized(c, w)) {
        auto states = c.Cardinals(w, c.Atom(aNetWmState), XCB_ATOM_ATOM);
        if (HasAtom(states, c.Atom(aNetWmStateHidden))) {
            // Only the hidden mark is dropped; other states, such as maximised, are written back
            // unchanged.
            std::vector<uint32_t> kept;
            for (uint32_t s : states)
                if (s != c.Atom(aNetWmStateHidden))
                    kept.push_back(s);
            xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, c.Atom(aNetWmState), XCB_ATOM_ATOM, 32,
                                uint32_t(kept.size()), kept.data());
        }
        // WM_STATE is rewritten only where it already exists, so a window that never had it does
        // not gain one.
        if (!c.Cardinals(w, c.Atom(aWmState), c.Atom(aWmState)).empty()) {
            const uint32_t normal[2] = {WmStateNormal, XCB_WINDOW_NONE};
            xcb_change_property(x, XCB_PROP_MODE_REPLACE, w, c.Atom(aWmState), c.Atom(aWmState), 32, 2,
                                normal);
        }
    }
    xcb_map_window(x, w);
    xcb_configure_window(x, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    // Must follow the mapping: the server refuses the focus for a window that is not viewable.
    xcb_set_input_focus(x, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
    c.Sync();
    return true;
}

// Only asks: true means the request was delivered, and the window may still be open when this
// returns.
bool CloseWindow(TWindowId w)
{
    TConnection c;
    if (!c.Ok() || !WindowExists(c, w))
        return false;
    if (c.WindowManagerPresent()) {
        // Time first and source second, the reverse of the order in the activation message.
        c.SendToRoot(w, c.Atom(aNetCloseWindow), {XCB_CURRENT_TIME, SourcePager, 0, 0, 0});
        c.Sync();
        return true;
    }
    // A window that does not list WM_DELETE_WINDOW would not understand the message, so the call
    // reports false and leaves it open.
    if (!HasAtom(c.Cardinals(w, c.Atom(aWmProtocols), XCB_ATOM_ATOM), c.Atom(aWmDeleteWindow)))
        return false;
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = c.Atom(aWmProtocols);
    ev.data.data32[0] = c.Atom(aWmDeleteWindow);
    ev.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    xcb_send_event(c.Conn(), 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    c.Sync();
    return true;
}

std::string WindowTitle(TWindowId w)
{
    TConnection c;
    return c.Ok() ? c.Title(w) : std::string();
}

} // namespace orvel::x11
