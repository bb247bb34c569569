// Which session the program finds from the session's variables.
#include "platform/base/DesktopSession.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace orvel;

TEST(DesktopSession, FoundFromTheSessionsVariables)
{
    struct TCase {
        const char* Name;
        // In the order socket, session type, X display, as the rows show; a null pointer stands
        // for an unset variable.
        TSessionEnvironment Env;
        TDesktopSession Expected;
    } const cases[] = {
        {"Wayland socket only", {"wayland-0", nullptr, nullptr}, TDesktopSession::Wayland},
        {"Wayland session with XWayland", {"wayland-0", "wayland", ":0"}, TDesktopSession::Wayland},
        // A login manager's type without the socket (the default socket is used then).
        {"Wayland session type only", {nullptr, "wayland", ":0"}, TDesktopSession::Wayland},
        {"X11 session", {nullptr, "x11", ":0"}, TDesktopSession::X11},
        // A nested Wayland compositor inside an X11 session: the session is still X11.
        {"X11 session type wins over a socket", {"wayland-1", "x11", ":0"}, TDesktopSession::X11},
        {"X display only (ssh, Xvfb)", {nullptr, nullptr, ":99"}, TDesktopSession::X11},
        {"tty type with an X display", {nullptr, "tty", ":1"}, TDesktopSession::X11},
        {"empty values are unset", {"", "", ""}, TDesktopSession::None},
        {"nothing at all", {nullptr, nullptr, nullptr}, TDesktopSession::None},
    };
    // The table goes straight into DetectDesktopSession, so this test neither reads nor changes
    // the process environment.
    for (const auto& c : cases)
        EXPECT_EQ(DetectDesktopSession(c.Env), c.Expected) << c.Name;
}

// PrepareWindowPlatform works on the real process environment, so the test saves four variables,
// rewrites them for each row and puts them back at the end.
TEST(DesktopSession, WaylandWindowsGoThroughXWaylandUnlessTheUserChose)
{
    struct TCase {
        const char* Name;
        const char* Wayland;
        const char* Display;
        const char* Chosen;   // QT_QPA_PLATFORM before
        const char* Expected; // after (null: unset)
    } const cases[] = {
        {"Wayland with XWayland", "wayland-0", ":0", nullptr, "xcb"},
        {"the user's choice stays", "wayland-0", ":0", "wayland", "wayland"},
        {"no XWayland: left to Qt", "wayland-0", nullptr, nullptr, nullptr},
        {"X11: nothing set", nullptr, ":0", nullptr, nullptr},
    };
    // Keeps whether the variable was set apart from its text, as an unset variable and an empty
    // one must be restored differently. The text is copied because later setenv calls may
    // invalidate the pointer.
    const auto keep = [](const char* n) {
        const char* v = std::getenv(n);
        return std::make_pair(v != nullptr, std::string(v ? v : ""));
    };
    const char* const names[] = {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DISPLAY", "QT_QPA_PLATFORM"};
    std::vector<std::pair<bool, std::string>> saved;
    for (const char* n : names)
        saved.push_back(keep(n));
    // Null removes the variable, so one row cannot inherit a value from the row before.
    const auto set = [](const char* n, const char* v) { v ? ::setenv(n, v, 1) : ::unsetenv(n); };
    for (const auto& c : cases) {
        set("WAYLAND_DISPLAY", c.Wayland);
        set("XDG_SESSION_TYPE", nullptr);
        set("DISPLAY", c.Display);
        set("QT_QPA_PLATFORM", c.Chosen);
        const std::string line = PrepareWindowPlatform();
        // Read only after the call, since its effect is the changed variable: the first row goes
        // from unset to "xcb".
        const char* now = std::getenv("QT_QPA_PLATFORM");
        if (c.Expected)
            EXPECT_STREQ(now, c.Expected) << c.Name;
        else
            EXPECT_EQ(now, nullptr) << c.Name;
        // rfind with position 0 can match only at the start, so this checks the prefix of the
        // line.
        EXPECT_EQ(line.rfind("Desktop session: ", 0), 0u) << line;
    }
    // Reached even after a failed check, because EXPECT macros do not leave the function; later
    // tests in the same process then see the original environment.
    for (size_t i = 0; i < std::size(names); ++i)
        saved[i].first ? ::setenv(names[i], saved[i].second.c_str(), 1) : ::unsetenv(names[i]);
}
