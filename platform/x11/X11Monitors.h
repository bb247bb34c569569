// The monitors of the X display as RandR 1.5 lists them (the same list the desktop's
// panels and xrandr --listmonitors show), for choosing which one a screen push grabs.
//
// Any thread; each query opens its own connection to the display and closes it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvel::x11 {

struct TMonitor {
    std::string Name; // "HDMI-1", "DP-2", ...
    int X = 0;        // offset on the root window
    int Y = 0;
    int Width = 0;
    int Height = 0;
    bool Primary = false;
    friend bool operator==(const TMonitor&, const TMonitor&) = default;
};

// The active monitors of `display` (empty: $DISPLAY), in the server's order. Empty with
// the reason when the display cannot be reached or has no RandR 1.5; monitors without
// an area are left out, an unnamed one gets "Monitor <n>".
std::vector<TMonitor> QueryMonitors(const std::string& display, std::string& error);

// What the program offers: QueryMonitors of $DISPLAY unless a test installed another
// lister (an empty function restores it). Nothing when the query fails.
using TMonitorLister = std::function<std::vector<TMonitor>()>;
std::vector<TMonitor> ListMonitors();
TMonitorLister SetMonitorLister(TMonitorLister lister);

// The choices of a screen push: the whole desktop first, then each monitor as
// "<name> (<w>x<h>)". Empty with fewer than two monitors: there is nothing to choose.
std::vector<std::string> MonitorChoices(const std::vector<TMonitor>& monitors, const std::string& wholeDesktop);
// The monitor saved by name; none for the whole desktop (an empty name) or a monitor
// that is no longer there.
std::optional<TMonitor> FindMonitor(const std::vector<TMonitor>& monitors, const std::string& name);

} // namespace orvel::x11
