/*
 * Builds a headless Wayland desktop out of child processes for a test: private D-Bus session bus,
 * PipeWire, compositor and screen-cast portal, all kept in one folder. Start brings them up in
 * dependency order; each Spawn is recorded in FProcs, and WaitFor polls for a socket or bus name
 * before the next step. Env hands the children a closed set of variables, while SetVar changes the
 * test's own environment and remembers the old values. Stop undoes both in reverse. Small marker
 * files in the folder steer the scripted screen chooser while it runs.
 */
#include "tests/wayland/WaylandDesktop.h"

#include "tests/support/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef ORVEL_SCREENCOPY_SHIM
#error "ORVEL_SCREENCOPY_SHIM must name the preloaded library of the portal backend"
#endif

extern char** environ;

namespace fs = std::filesystem;

namespace orvel::test {

namespace {

// Full paths, since posix_spawn does no PATH search. Besides what Start launches, the list holds
// the helpers: dbus-send for BusHasName, swaymsg for Command, setpriv for dropping to nobody, and
// swaybar for the bar block of the compositor's config.
const char* const KPrograms[] = {"/usr/bin/sway",
                                 "/usr/bin/swaymsg",
                                 "/usr/bin/swaybar",
                                 "/usr/bin/pipewire",
                                 "/usr/bin/wireplumber",
                                 "/usr/bin/dbus-daemon",
                                 "/usr/bin/dbus-send",
                                 "/usr/bin/setpriv",
                                 "/usr/libexec/xdg-permission-store",
                                 "/usr/libexec/xdg-desktop-portal",
                                 "/usr/libexec/xdg-desktop-portal-wlr"};

bool Exists(const fs::path& p)
{
    // The error_code overload turns a failed lookup into false instead of an exception, so a poll
    // simply tries again.
    std::error_code ec;
    return fs::exists(p, ec);
}

// The first entry of a folder whose name starts with `prefix` and does not end in `notSuffix`.
std::string FindEntry(const fs::path& dir, const std::string& prefix, const std::string& notSuffix)
{
    // A folder that cannot be opened gives an end iterator, so the loop is skipped and the result
    // is empty.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        // With "wayland-" and ".lock", "wayland-1" is taken and "wayland-1.lock" passed over. The
        // size test comes before the subtraction, which would wrap for a name shorter than the
        // suffix; an empty suffix turns the filter off.
        if (n.rfind(prefix, 0) == 0 && (notSuffix.empty() || n.size() < notSuffix.size() ||
                                        n.compare(n.size() - notSuffix.size(), notSuffix.size(), notSuffix) != 0))
            return e.path().string();
    }
    return {};
}

} // namespace

// Gathers every missing item into one comma-separated text instead of stopping at the first, so a
// skipped test can name them all.
bool TWaylandDesktop::Available(std::string& missing)
{
    missing.clear();
    for (const char* p : KPrograms)
        if (::access(p, X_OK) != 0)
            missing += (missing.empty() ? "" : ", ") + std::string(p);
    // Start gives the compositor's folder to this user and runs the compositor under it.
    if (!::getpwnam("nobody"))
        missing += (missing.empty() ? "" : ", ") + std::string("the user nobody");
    return missing.empty();
}

TWaylandDesktop::TWaylandDesktop(const std::string& dir) : FDir(dir) {}

TWaylandDesktop::~TWaylandDesktop() { Stop(); }

// Each call saves the state it finds, with a flag that keeps "unset" apart from "set but empty".
// An empty `value` unsets the variable.
void TWaylandDesktop::SetVar(const char* name, const std::string& value)
{
    const char* old = std::getenv(name);
    FSavedVars.push_back({name, {old != nullptr, old ? old : ""}});
    if (value.empty())
        ::unsetenv(name);
    else
        ::setenv(name, value.c_str(), 1);
}

// Builds the whole environment of a child from scratch; nothing is inherited from the test, so the
// developer's own session cannot leak in. FRun must be set before the call.
std::vector<std::string> TWaylandDesktop::Env(const std::vector<std::string>& extra) const
{
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
        "HOME=" + FDir + "/home",
        "XDG_RUNTIME_DIR=" + FRun,
        "XDG_CONFIG_HOME=" + FDir + "/config",
        "XDG_DATA_HOME=" + FDir + "/data",
        "XDG_STATE_HOME=" + FDir + "/state",
        "XDG_CACHE_HOME=" + FDir + "/cache",
        "XDG_CURRENT_DESKTOP=sway",
        "XDG_SESSION_TYPE=wayland",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + FRun + "/bus",
        "LANG=C.UTF-8",
    };
    // Both stay empty until the wait for the compositor in Start finds the sockets, so what is
    // started earlier gets neither variable.
    if (!FWaylandSocket.empty())
        env.push_back("WAYLAND_DISPLAY=" + FWaylandSocket);
    if (!FSwaySock.empty())
        env.push_back("SWAYSOCK=" + FSwaySock);
    for (const auto& e : extra) {
        // The key keeps its '=', so "HOME=/x" replaces "HOME=..." and leaves "XDG_DATA_HOME=..."
        // alone. An entry must contain an '=': without one, npos + 1 wraps to 0 and the empty key
        // matches the whole list.
        const std::string key = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string& v) { return v.rfind(key, 0) == 0; });
        env.push_back(e);
    }
    return env;
}

// True means only that the process was created; whether it serves anything yet is for WaitFor to
// find out. `name` is also the log file's name and the handle for StopProcess.
bool TWaylandDesktop::Spawn(const std::string& name, const std::vector<std::string>& args,
                            const std::vector<std::string>& env)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string log = FDir + "/" + name + ".log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open of descriptor 1, so that errors land in the same log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own: stopping it reaches whatever it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means the child's own pid becomes the group id, which is why StopGroup can signal
    // -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> argsCopy = args;
    std::vector<char*> argv = Argv(argsCopy);
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp = Argv(envCopy);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return false;
    FProcs.push_back({name, pid});
    return true;
}

// Runs `ready` before anything else, so it is called at least once and may store what it finds.
// The timeout is checked between calls and does not interrupt a slow one.
bool TWaylandDesktop::WaitFor(const std::string& what, int timeoutMs, const std::function<bool()>& ready,
                              std::string& error)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ready()) {
        for (const auto& p : FProcs) {
            int st = 0;
            // The death of any recorded child ends the wait at once, not just the one being waited
            // for, so a crash is reported with the logs instead of as a timeout. This call also
            // reaps the child.
            if (::waitpid(p.Pid, &st, WNOHANG) == p.Pid) {
                error = p.Name + " ended while waiting for " + what + "\n" + Logs();
                return false;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            error = "timed out waiting for " + what + "\n" + Logs();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Asks the bus through a short-lived dbus-send and blocks until it ends. The process is not put in
// FProcs, where WaitFor would take its normal exit for a failure.
bool TWaylandDesktop::BusHasName(const std::string& name) const
{
    // dbus-send prints "boolean true" only when the name has an owner.
    const std::string out = FDir + "/name-check.out";
    // The `exec` replaces the shell, so the pid waited for is dbus-send itself. `name` goes into
    // the shell line unquoted and has to be a plain bus name.
    std::vector<std::string> args = {"/bin/sh", "-c",
                                     "exec /usr/bin/dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                                     "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:" +
                                         name + " > '" + out + "' 2>&1"};
    std::vector<std::string> env = Env({});
    std::vector<char*> argv = Argv(args);
    std::vector<char*> envp = Argv(env);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return false;
    int st = 0;
    ::waitpid(pid, &st, 0);
    // The exit status is not needed: a failed call leaves an error text without the phrase, which
    // reads as "not there yet".
    return ReadFile(out).find("boolean true") != std::string::npos;
}

// The light variant for tests that need just a bus: no compositor, no user nobody and no change of
// folder ownership.
bool TWaylandDesktop::StartBusOnly(std::string& error)
{
    FRun = FDir + "/run";
    for (const char* d : {"run", "home", "services"})
        fs::create_directories(FDir + "/" + d);
    ::chmod(FRun.c_str(), 0700);
    WriteSessionConfig();
    // Spawn does not touch `error`, while WaitFor fills it on failure. An `error` still empty
    // therefore means the spawn failed, which holds only if the caller passed it in empty.
    if (!Spawn("dbus", {"/usr/bin/dbus-daemon", "--config-file=" + FDir + "/session.conf", "--nofork", "--nopidfile"},
               Env({})) ||
        !WaitFor("the session bus", 10000, [&] { return Exists(FRun + "/bus"); }, error))
        return error.empty() ? (error = "dbus-daemon did not start", false) : false;
    SetVar("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + FRun + "/bus");
    return true;
}

// Callers set FRun and create the services folder first, as both paths are written into the file.
void TWaylandDesktop::WriteSessionConfig()
{
    // An empty service folder: nothing is started on demand (the stock session bus would
    // start a second portal and the document portal with its FUSE mount).
    WriteFile(FDir + "/session.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:path=" +
                  FRun + "/bus</listen><servicedir>" + FDir +
                  "/services</servicedir>"
                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
}

// Needs root, for the chown and the change of user. On failure the processes already started keep
// running until Stop or the destructor; the test's own environment is changed only at the very
// end.
bool TWaylandDesktop::Start(const std::string& colour, std::string& error, const std::string& resolution)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) {
        error = "no user nobody";
        return false;
    }
    FRun = FDir + "/run";
    FSwayRun = FDir + "/sway-run";
    for (const char* d : {"run", "sway-run", "home", "config", "data", "state", "cache", "services",
                          "config/xdg-desktop-portal-wlr"})
        fs::create_directories(FDir + "/" + d);
    // The compositor's user must reach its own folder and config inside ours.
    ::chmod(FDir.c_str(), 0711);
    ::chmod(FRun.c_str(), 0700);
    ::chmod(FSwayRun.c_str(), 0700);
    // The folder has mode 0700, so without the change of owner the compositor, running as nobody,
    // could not create its sockets there.
    if (::chown(FSwayRun.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
        error = "cannot hand the compositor's folder to nobody (the test needs root)";
        return false;
    }

    WriteSessionConfig();
    const std::string swayConfig = FSwayRun + "/config";
    // `resolution` and `colour` go into the config as they are. The bar prints the time about
    // every 0.05 s, so the picture keeps changing along the bottom edge, which therefore does not
    // have the plain background colour.
    WriteFile(swayConfig, "xwayland disable\n"
                          "output HEADLESS-1 resolution " + resolution + " bg " +
                              colour +
                              " solid_color\n"
                              "bar {\n"
                              "  position bottom\n"
                              "  status_command while :; do date +%s.%N; sleep 0.05; done\n"
                              "}\n");
    ::chmod(swayConfig.c_str(), 0644);
    // The "user" who picks the screen: takes the first output offered and notes each time
    // it was asked; thinks it over for as long as a test holds the choice.
    const std::string chooser = FDir + "/chooser";
    // The order matters: the call is noted first, so a cancelled choice counts too, and the cancel
    // marker is looked at once, before the hold. Cancelling during a hold thus affects the next
    // choice, not the one being held.
    WriteFile(chooser, "#!/bin/sh\necho asked >> '" + FDir + "/chooser-calls'\n[ -e '" + FDir +
                           "/chooser-cancels' ] && exit 1\nwhile [ -e '" + FDir +
                           "/chooser-holds' ]; do sleep 0.05; done\nexec head -n 1\n");
    ::chmod(chooser.c_str(), 0755);
    WriteFile(FDir + "/config/xdg-desktop-portal-wlr/config",
              "[screencast]\nchooser_type=dmenu\nchooser_cmd=" + chooser + "\nmax_fps=30\n");

    if (!Spawn("dbus", {"/usr/bin/dbus-daemon", "--config-file=" + FDir + "/session.conf", "--nofork", "--nopidfile"},
               Env({})) ||
        !WaitFor("the session bus", 10000, [&] { return Exists(FRun + "/bus"); }, error))
        return error.empty() ? (error = "dbus-daemon did not start", false) : false;
    if (!Spawn("pipewire", {"/usr/bin/pipewire"}, Env({})) ||
        !WaitFor("PipeWire", 10000, [&] { return Exists(FRun + "/pipewire-0"); }, error))
        return error.empty() ? (error = "pipewire did not start", false) : false;
    // No readiness check follows, but the next WaitFor looks at all recorded children and would
    // report its early end.
    if (!Spawn("wireplumber", {"/usr/bin/wireplumber"}, Env({})))
        return error = "wireplumber did not start", false;

    const std::string swayHome = FSwayRun;
    // setpriv replaces itself with sway, so the recorded pid is the compositor's. The extra
    // entries override the defaults of Env: folders that nobody can write, no screen, GPU or input
    // device, and no session bus.
    if (!Spawn("sway",
               {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/sway", "-c",
                swayConfig},
               Env({"XDG_RUNTIME_DIR=" + FSwayRun, "HOME=" + swayHome, "XDG_CONFIG_HOME=" + swayHome,
                    "XDG_CACHE_HOME=" + swayHome, "XDG_DATA_HOME=" + swayHome, "XDG_STATE_HOME=" + swayHome,
                    "WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1",
                    "DBUS_SESSION_BUS_ADDRESS=disabled:"})) ||
        !WaitFor("the compositor", 15000, [&] {
            // A path rather than a bare name: clients look up a bare WAYLAND_DISPLAY in their
            // XDG_RUNTIME_DIR, which is FRun, while the socket lies in FSwayRun. This needs FDir
            // to be absolute.
            FWaylandSocket = FindEntry(FSwayRun, "wayland-", ".lock");
            FSwaySock = FindEntry(FSwayRun, "sway-ipc.", "");
            return !FWaylandSocket.empty() && !FSwaySock.empty();
        }, error))
        return error.empty() ? (error = "sway did not start", false) : false;

    // Started by hand because the empty service folder rules out activation on demand. From here
    // on readiness is judged by the owned bus name.
    if (!Spawn("permission-store", {"/usr/libexec/xdg-permission-store"}, Env({})) ||
        !WaitFor("the permission store", 10000,
                 [&] { return BusHasName("org.freedesktop.impl.portal.PermissionStore"); }, error))
        return error.empty() ? (error = "xdg-permission-store did not start", false) : false;
    // The library is preloaded into the backend alone.
    if (!Spawn("portal-wlr", {"/usr/libexec/xdg-desktop-portal-wlr"},
               Env({std::string("LD_PRELOAD=") + ORVEL_SCREENCOPY_SHIM})) ||
        !WaitFor("the portal backend", 10000,
                 [&] { return BusHasName("org.freedesktop.impl.portal.desktop.wlr"); }, error))
        return error.empty() ? (error = "xdg-desktop-portal-wlr did not start", false) : false;
    // Comes last, when the backend and the permission store already own their names.
    if (!Spawn("portal", {"/usr/libexec/xdg-desktop-portal"}, Env({})) ||
        !WaitFor("the portal", 10000, [&] { return BusHasName("org.freedesktop.portal.Desktop"); }, error))
        return error.empty() ? (error = "xdg-desktop-portal did not start", false) : false;

    // From here the test process itself, and whatever it starts with its own environment, talks to
    // this desktop. Stop puts the old values back.
    SetVar("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + FRun + "/bus");
    SetVar("WAYLAND_DISPLAY", FWaylandSocket);
    SetVar("XDG_SESSION_TYPE", "wayland");
    SetVar("XDG_RUNTIME_DIR", FRun);
    return true;
}

// Sends one command to the compositor, found through SWAYSOCK, and waits for the reply. A refused
// command and a killed swaymsg both give false.
bool TWaylandDesktop::Command(const std::string& command)
{
    std::vector<std::string> args = {"/usr/bin/swaymsg", command};
    std::vector<std::string> env = Env({});
    std::vector<char*> argv = Argv(args);
    std::vector<char*> envp = Argv(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = FDir + "/swaymsg.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return false;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void TWaylandDesktop::StopGroup(pid_t pid)
{
    // First asked, then made to go.
    ::kill(-pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int st = 0;
    // Zero means still running. A leader that WaitFor has already reaped gives -1, which ends the
    // loop at once instead of after three seconds.
    while (::waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What the leader started and left behind in its group.
    ::kill(-pid, SIGKILL);
}

bool TWaylandDesktop::StopProcess(const std::string& name)
{
    for (auto it = FProcs.begin(); it != FProcs.end(); ++it)
        if (it->Name == name) {
            StopGroup(it->Pid);
            // Removed so that a later WaitFor does not take this end for a crash and Stop does not
            // signal the pid again. The erase invalidates `it`, hence the immediate return.
            FProcs.erase(it);
            return true;
        }
    return false;
}

// May be called more than once: both lists are emptied, so the destructor's call after an explicit
// one does nothing.
void TWaylandDesktop::Stop()
{
    // The reverse order of the start.
    for (auto it = FProcs.rbegin(); it != FProcs.rend(); ++it)
        StopGroup(it->Pid);
    FProcs.clear();
    // Backwards, so the oldest value wins: for a variable "a" set to "b" and then "c", the saved
    // values are "a", "b", and restoring "b" first ends at "a".
    for (auto it = FSavedVars.rbegin(); it != FSavedVars.rend(); ++it) {
        if (it->second.first)
            ::setenv(it->first.c_str(), it->second.second.c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
    FSavedVars.clear();
}

// Every later choice fails as well, since the marker is not taken away again.
void TWaylandDesktop::CancelChoices()
{
    WriteFile(FDir + "/chooser-cancels", "");
}

// The chooser polls the marker, so a release takes effect within about 0.05 s.
void TWaylandDesktop::HoldChoices(bool hold)
{
    if (hold)
        WriteFile(FDir + "/chooser-holds", "");
    else
        std::filesystem::remove(FDir + "/chooser-holds");
}

int TWaylandDesktop::ChooserCalls() const
{
    // The script adds one line per call, so the newlines are the count.
    const std::string calls = ReadFile(FDir + "/chooser-calls");
    return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
}

std::string TWaylandDesktop::Logs() const
{
    std::string all;
    // The names must match those given to Spawn. A fixed list rather than FProcs keeps the log of
    // a process already stopped in the report.
    for (const char* name : {"dbus", "pipewire", "wireplumber", "sway", "permission-store", "portal-wlr", "portal"}) {
        std::string text = ReadFile(FDir + "/" + std::string(name) + ".log");
        // Keeps the end, where the reason for a failure usually stands: of 2000 bytes the last
        // 1500 remain, after "...".
        if (text.size() > 1500)
            text = "..." + text.substr(text.size() - 1500);
        if (!text.empty())
            all += "--- " + std::string(name) + ":\n" + text + "\n";
    }
    return all;
}

} // namespace orvel::test
