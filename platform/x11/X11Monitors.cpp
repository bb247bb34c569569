/*
 * Reads the monitor list over a private xcb connection and turns it into the choices a user picks
 * from. ListMonitors goes either to an installed lister or to QueryMonitors, which checks
 * connection, screen and RandR version in turn before it asks for the monitors. The lister is the
 * only state shared between calls and is guarded by a mutex.
 */
#include "platform/x11/X11Monitors.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace orvel::x11 {

namespace {

// xcb allocates replies with malloc, so they must be released with free and not delete.
struct TFreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using TReply = std::unique_ptr<T, TFreeDeleter>;

struct TDisconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

std::string AtomName(xcb_connection_t* c, xcb_atom_t atom)
{
    // Atom 0 names nothing, so the round trip to the server is spared.
    if (atom == XCB_ATOM_NONE)
        return {};
    TReply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
    if (!r)
        return {};
    // The name in the reply is not null-terminated; its length has to be passed along.
    return std::string(xcb_get_atom_name_name(r.get()), static_cast<size_t>(xcb_get_atom_name_name_length(r.get())));
}

std::mutex GListerLock;
TMonitorLister GLister;

} // namespace

std::vector<TMonitor> QueryMonitors(const std::string& display, std::string& error)
{
    int screenNo = 0;
    std::unique_ptr<xcb_connection_t, TDisconnect> c(xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNo));
    // xcb_connect reports failure through an error state on the object it returns, and such an
    // object must still be disconnected, which the deleter does.
    if (!c || xcb_connection_has_error(c.get())) {
        error = "No X display to list the monitors of";
        return {};
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // Walks to the screen that the display string chose: for ":0.1" screenNo is 1, so the iterator
    // moves on once.
    for (int i = 0; i < screenNo && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        error = "The X display has no screen " + std::to_string(screenNo);
        return {};
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.get(), &xcb_randr_id);
    // RandR requests may only be sent once the extension is known to be present. The server
    // answers with the version it will speak, which can be lower than 1.5.
    TReply<xcb_randr_query_version_reply_t> version(
        ext && ext->present ? xcb_randr_query_version_reply(c.get(), xcb_randr_query_version(c.get(), 1, 5), nullptr)
                            : nullptr);
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
        error = "The X display has no RandR 1.5 monitor list";
        return {};
    }
    // The last argument, 1, asks for active monitors only.
    TReply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c.get(), xcb_randr_get_monitors(c.get(), it.data->root, 1), nullptr));
    if (!reply) {
        error = "The X display did not list its monitors";
        return {};
    }
    std::vector<TMonitor> monitors;
    for (auto m = xcb_randr_get_monitors_monitors_iterator(reply.get()); m.rem; xcb_randr_monitor_info_next(&m)) {
        const xcb_randr_monitor_info_t& info = *m.data;
        if (info.width == 0 || info.height == 0)
            continue;
        TMonitor mon;
        mon.Name = AtomName(c.get(), info.name);
        // Counts the monitors kept so far, so skipped ones leave no gap: an unnamed monitor after
        // one kept entry becomes "Monitor 2".
        if (mon.Name.empty())
            mon.Name = "Monitor " + std::to_string(monitors.size() + 1);
        mon.X = info.x;
        mon.Y = info.y;
        mon.Width = info.width;
        mon.Height = info.height;
        mon.Primary = info.primary != 0;
        monitors.push_back(std::move(mon));
    }
    return monitors;
}

std::vector<TMonitor> ListMonitors()
{
    // The lister is copied under the lock but called after its release, so a slow lister blocks
    // nobody and one that calls SetMonitorLister does not deadlock.
    TMonitorLister lister;
    {
        std::lock_guard<std::mutex> g(GListerLock);
        lister = GLister;
    }
    if (lister)
        return lister();
    std::string error;
    return QueryMonitors({}, error);
}

TMonitorLister SetMonitorLister(TMonitorLister lister)
{
    std::lock_guard<std::mutex> g(GListerLock);
    // After the swap the parameter holds the previous lister, which the caller can install again
    // later.
    std::swap(GLister, lister);
    return lister;
}

std::vector<std::string> MonitorChoices(const std::vector<TMonitor>& monitors, const std::string& wholeDesktop)
{
    std::vector<std::string> choices;
    if (monitors.size() < 2)
        return choices;
    choices.push_back(wholeDesktop);
    for (const TMonitor& m : monitors)
        choices.push_back(m.Name + " (" + std::to_string(m.Width) + "x" + std::to_string(m.Height) + ")");
    return choices;
}

std::optional<TMonitor> FindMonitor(const std::vector<TMonitor>& monitors, const std::string& name)
{
    // Compares the bare name, such as "DP-2", not the choice text with the size behind it. With
    // duplicate names the first one wins.
    if (name.empty())
        return std::nullopt;
    for (const TMonitor& m : monitors)
        if (m.Name == name)
            return m;
    return std::nullopt;
}

} // namespace orvel::x11
