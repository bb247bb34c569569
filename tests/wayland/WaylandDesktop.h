// A headless Wayland desktop with a working screen-cast portal, for tests: a private
// session bus, PipeWire with its session manager, the sway compositor on its headless
// backend (software rendering), the wlroots portal backend (whose chooser picks the first
// output and counts how often it was asked) and the desktop portal, all from the system's packages and all in a
// private runtime folder. Every process runs in its own process group and is stopped by
// that group's id.
//
// sway refuses to run as root, so it runs as "nobody" with a runtime folder of its own;
// the portal backend gets the preloaded library of this folder (see its source). A status
// bar redraws several times a second, so the screen keeps changing (the portal delivers
// pictures only then); the rest of the output is one solid colour.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace orvel::test {

class TWaylandDesktop {
public:
    // `dir`: an empty folder of the test's own (made traversable for the compositor's user).
    explicit TWaylandDesktop(const std::string& dir);
    ~TWaylandDesktop();
    TWaylandDesktop(const TWaylandDesktop&) = delete;
    TWaylandDesktop& operator=(const TWaylandDesktop&) = delete;

    // Starts everything and points this process's session variables (D-Bus session bus,
    // WAYLAND_DISPLAY, XDG_SESSION_TYPE, XDG_RUNTIME_DIR) at it. False with the reason.
    // `colour`: the output's background ("#rrggbb"); `resolution`: its size ("WxH").
    bool Start(const std::string& colour, std::string& error, const std::string& resolution = "640x480");
    // Only the private session bus (and this process pointed at it): a desktop without a portal.
    bool StartBusOnly(std::string& error);
    // Stops every process (reverse order) and restores the variables.
    void Stop();
    // Stops one of the processes by the name it was started under ("portal-wlr", ...).
    bool StopProcess(const std::string& name);
    // A sway command through its IPC socket; true when it succeeded.
    bool Command(const std::string& command);
    // How often the portal asked the "user" to pick a screen (a chooser that takes the
    // first output offered).
    int ChooserCalls() const;
    // From now on the "user" cancels the choice.
    void CancelChoices();
    // From now on (true) the "user" asked to choose takes time, until called with false.
    void HoldChoices(bool hold);
    // The tail of every process's log, for a failing test's message.
    std::string Logs() const;

    // Whether the packages the desktop needs are installed (a test skips without them).
    static bool Available(std::string& missing);

private:
    struct TProc {
        std::string Name;
        pid_t Pid = -1;
    };
    bool Spawn(const std::string& name, const std::vector<std::string>& args, const std::vector<std::string>& env);
    std::vector<std::string> Env(const std::vector<std::string>& extra) const;
    bool WaitFor(const std::string& what, int timeoutMs, const std::function<bool()>& ready, std::string& error);
    bool BusHasName(const std::string& name) const;
    void WriteSessionConfig();
    static void StopGroup(pid_t pid);
    void SetVar(const char* name, const std::string& value);

    std::string FDir, FRun, FSwayRun, FWaylandSocket, FSwaySock;
    std::vector<TProc> FProcs;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> FSavedVars;
};

} // namespace orvel::test
