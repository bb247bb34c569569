// `OrvelTeacher --check` as a teacher runs it, from a program folder of its own: under the
// test environment (Xvfb, the test sound server with its sine source, simulated cameras
// with an always-failing one, a TLS service of our own, an RTSP receiver for the test
// push) the JSON holds every section with the measured values; without any microphone the
// exit code is 1; bad arguments give 2. The debug log it names holds none of ver.ini's
// secrets. On a headless Wayland desktop the portal's answer (or its absence) is reported.
#include "tests/check/CheckPeer.h"
#include "tests/support/PushTestUtil.h"
#ifdef ORVEL_HAVE_WAYLAND_DESKTOP
#include "tests/wayland/WaylandDesktop.h"
#endif

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

// Runs a copy of the client with `--check` as a child process and judges it by its exit code, its
// output and the debug log it writes. The fixture builds a program folder and an environment map;
// a test adds its display, sound server and devices to that map, writes ver.ini where it needs
// one, and only then starts the program, since both are taken as they stand at that moment. The
// JSON report is parsed and searched by section id, then by item name. Exit codes 0, 1 and 2 are
// each covered.
extern char** environ;

using namespace orvel;
using namespace orvel::test;

namespace {

const char* const KSecretSign = "0fabf4db4fc9e28984e52b5d08b5f9df";
const char* const KClientSecret = "Teacher-Desk-Pass-77";

// Exit is the program's own code; it stays -1 when the program could not be started and becomes -2
// when a signal ended it, so neither can pass for an expected 0, 1 or 2.
struct TRun {
    int Exit = -1;
    std::string Out, Err;
};

// Runs the program with exactly this environment, stdout and stderr to files of their own.
TRun RunProgramIn(const std::string& program, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& env, const TTempDir& dir)
{
    // Each run in the same folder truncates and reuses these two files, so the texts are copied
    // into the result before returning.
    const std::string out = dir.File("check.out"), err = dir.File("check.err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The program's path goes first, as argv[0]; the caller's arguments follow it.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envText;
    for (const auto& [k, v] : env)
        envText.push_back(k + "=" + v);
    std::vector<char*> a = Argv(argv), e = Argv(envText);
    pid_t pid = -1;
    TRun r;
    // posix_spawn returns an error number, not -1, and does not search PATH, so program has to be
    // a path.
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, a.data(), e.data()) == 0) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        r.Exit = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
    }
    posix_spawn_file_actions_destroy(&fa);
    // Read only after waitpid, when the child has written all it will write.
    r.Out = ReadFile(out);
    r.Err = ReadFile(err);
    return r;
}

// Returns a pointer into report, so report has to outlive it; nullptr when no section has that id.
// The report must hold "sections", because a const JSON object does not add a missing key.
const nlohmann::json* Section(const nlohmann::json& report, const std::string& id)
{
    for (const auto& s : report["sections"])
        if (s["id"] == id)
            return &s;
    return nullptr;
}

// Finds the first item with this exact name whose value contains the given text. Both cameras are
// named "camera", so "Desk Camera" in the value tells them apart; the empty default is found in
// any string and leaves the choice to the name alone. The value of a matching item has to be a
// string, or get throws.
const nlohmann::json* Item(const nlohmann::json& section, const std::string& name, const std::string& value = {})
{
    for (const auto& i : section["items"])
        if (i["name"] == name && i["value"].get<std::string>().find(value) != std::string::npos)
            return &i;
    return nullptr;
}

class DeskCheckProcess : public ::testing::Test {
protected:
    // Env starts from the test user's variables rather than a copy of this process's environment,
    // so what the machine has set does not slip into the run.
    void SetUp() override
    {
        // The program's folder is where it lives: a copy of its own, with its ver.ini.
        const std::filesystem::path bin(ORVEL_CLIENT_BIN);
        App = Dir.Path() / "app";
        std::filesystem::create_directories(App);
        std::filesystem::copy_file(bin, App / "OrvelTeacher");
        if (std::filesystem::exists(bin.parent_path() / "LibAV"))
            std::filesystem::copy(bin.parent_path() / "LibAV", App / "LibAV",
                                  std::filesystem::copy_options::recursive |
                                      std::filesystem::copy_options::copy_symlinks);
        Env = User.Variables();
        // getenv gives null for an unset variable, and a std::string cannot be made from null.
        Env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        // Puts the debug log under the test user's root, where the first test looks for it.
        Env["XDG_STATE_HOME"] = (User.Root() / "state").string();
    }

    // Replaces the whole ver.ini. An empty caFile leaves the CAFile key there with no value. The
    // two secrets are the ones later searched for in the log.
    void WriteVerIni(const std::string& restIp, const std::string& caFile)
    {
        WriteFile(App / "ver.ini", "[Version]\nver=1.0.0.0\n[Setting]\nRestIP=" + restIp + "\nCAFile=" + caFile +
                                       "\nSignSecret=" + KSecretSign + "\nClientId=desk\nClientSecret=" +
                                       KClientSecret + "\n");
    }

    TRun Check(const std::vector<std::string>& args) { return RunProgramIn((App / "OrvelTeacher").string(), args, Env, Dir); }

    TTempDir Dir{"orvel-check"};
    TUserEnvironment User{"orvel-check-user"};
    std::filesystem::path App;
    std::map<std::string, std::string> Env;
};

TEST_F(DeskCheckProcess, UnderTheTestEnvironmentEverySectionIsMeasured)
{
    TXvfb x(1920, 1080);
    ASSERT_TRUE(x.Ok());
    TPulseServer pulse(Dir);
    ASSERT_TRUE(pulse.Start()) << pulse.Log();
    MakeTestCA(Dir, "ca", "Check CA");
    MakeServerCert(Dir, "ca", "service", "127.0.0.1", "IP:127.0.0.1");
    TCheckPeer service(Dir, "service");
    // The port stays 0 when the peer ended early or printed no port within its 30 seconds.
    ASSERT_GT(service.Port(), 0) << service.Log();
    TRtspReceiver receiver(Dir.File("rtsp"));
    std::filesystem::create_directories(Dir.File("rtsp"));
    ASSERT_TRUE(receiver.Start()) << receiver.Log();
    WriteVerIni(service.Url(), Dir.File("ca.pem"));
    WriteFile(Dir.File("devices.ini"), "[camera]\nname = Desk Camera\nformat = YUY2 1280x720 30\n"
                                       "[camera]\nname = Broken Camera\nfault = always-fail\n");
    Env["DISPLAY"] = x.Display();
    Env["PULSE_SERVER"] = pulse.Address();
    Env["ORVEL_SIM_DEVICES"] = Dir.File("devices.ini");

    const TRun run = Check({"--check", "--json", "--push", receiver.Url()});
    // Zero although one camera is broken and the hardware encoders do not open: those failures are
    // reported but do not count towards the exit code.
    ASSERT_EQ(run.Exit, 0) << run.Out << run.Err;
    // parse throws on extra text, so this also holds stdout to the JSON alone.
    const auto report = nlohmann::json::parse(run.Out);
    EXPECT_EQ(report["format"], "orvel-desk-check");
    EXPECT_EQ(report["version"], 1);
    for (const char* id :
         {"session", "browser", "cameras", "microphones", "encoders", "service", "folder", "recording", "push"})
        ASSERT_NE(Section(report, id), nullptr) << id;

    const auto& session = *Section(report, "session");
    EXPECT_EQ((*Item(session, "session"))["data"]["type"], "X11");
    EXPECT_EQ((*Item(session, "screen"))["data"]["width"], 1920);
    // The [0] indexes the returned pointer, so this is the browser section itself and not an
    // element of it.
    EXPECT_EQ((*Item(Section(report, "browser")[0], "engine"))["data"]["found"], true);

    const auto& cameras = *Section(report, "cameras");
    const auto* good = Item(cameras, "camera", "Desk Camera");
    ASSERT_NE(good, nullptr) << cameras.dump(2);
    EXPECT_EQ((*good)["status"], "ok") << good->dump(2);
    EXPECT_EQ((*good)["data"]["overlay_format"], "YUY2 1280x720 30 fps");
    // The camera offers a single size, so the push has to use the same one as the overlay.
    EXPECT_EQ((*good)["data"]["push_size"], "1280x720");
    EXPECT_EQ((*good)["data"]["push_input"], "lavfi"); // a virtual camera's test picture
    EXPECT_GT((*good)["data"]["pictures"].get<int>(), 0);
    const auto* broken = Item(cameras, "camera", "Broken Camera");
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ((*broken)["status"], "fail");
    EXPECT_FALSE((*broken)["reason"].get<std::string>().empty());

    // The sine source: amplitude one half, so -6 dB at its peaks and -9 dB mean (RMS).
    const auto* mic = Item(*Section(report, "microphones"), "push microphone");
    ASSERT_NE(mic, nullptr);
    EXPECT_EQ((*mic)["status"], "ok") << mic->dump(2);
    EXPECT_EQ((*mic)["data"]["name"], "Sine source at 440 Hz");
    // Half amplitude peaks at 20*log10(0.5) = -6.0 dB; a sine's RMS is its peak divided by the
    // square root of 2, 0.354 here, which gives -9.0 dB.
    EXPECT_NEAR((*mic)["data"]["mean_db"].get<double>(), -9.0, 1.0);
    EXPECT_NEAR((*mic)["data"]["peak_db"].get<double>(), -6.0, 1.0);

    const auto& encoders = *Section(report, "encoders");
    EXPECT_EQ((*Item(encoders, "libx264"))["data"]["opened"], true);
    EXPECT_GT((*Item(encoders, "libx264"))["data"]["ms_per_picture"].get<double>(), 0);
    // Expects a machine on which neither hardware encoder opens; each must then give a reason.
    for (const char* hw : {"h264_qsv", "h264_vaapi"}) {
        SCOPED_TRACE(hw);
        EXPECT_EQ((*Item(encoders, hw))["data"]["opened"], false);
        EXPECT_FALSE((*Item(encoders, hw))["reason"].get<std::string>().empty());
    }
    EXPECT_EQ((*Item(*Section(report, "service"), "certificate"))["data"]["tls"], "ok");
    EXPECT_EQ((*Item(*Section(report, "folder"), "program folder"))["data"]["writable"], true);
    // The user's videos folder (no user-dirs.dirs here), which the check does not make.
    const auto& recording = *Item(*Section(report, "recording"), "recording folder");
    EXPECT_EQ(recording["data"]["path"], (User.Root() / "home" / "Videos" / "Orvel").string() + "/");
    EXPECT_EQ(recording["data"]["exists"], false);
    EXPECT_EQ(recording["data"]["record_push"], false);
    const auto& push = *Item(*Section(report, "push"), "screen push");
    EXPECT_EQ(push["status"], "ok") << push.dump(2) << run.Err;
    EXPECT_GT(push["data"]["frames"].get<int>(), 0);

    // The log it names is there and holds none of ver.ini's secrets.
    const std::string log = report["debug_log"];
    EXPECT_EQ(log, (User.Root() / "state" / "OrvelTeacher" / "debug.log").string());
    const std::string text = ReadFile(log);
    // Shows that the log was written up to the end of the check; without this, an empty file would
    // pass the two searches for secrets.
    EXPECT_NE(text.find("Desk check: done"), std::string::npos);
    EXPECT_EQ(text.find(KSecretSign), std::string::npos);
    EXPECT_EQ(text.find(KClientSecret), std::string::npos);
}

TEST_F(DeskCheckProcess, WithoutAMicrophoneTheExitCodeIsOneAndTheTextSaysWhy)
{
    TXvfb x;
    ASSERT_TRUE(x.Ok());
    WriteVerIni("https://127.0.0.1:" + std::to_string(FreePort()), "");
    WriteFile(Dir.File("devices.ini"), "system-devices = off\n[camera]\nname = Desk Camera\n");
    Env["DISPLAY"] = x.Display();
    // A socket path at which no sound server was started, so no microphone can come from there.
    Env["PULSE_SERVER"] = "unix:" + Dir.File("no-server");
    Env["ORVEL_SIM_DEVICES"] = Dir.File("devices.ini");
    const TRun run = Check({"--check"});
    EXPECT_EQ(run.Exit, 1) << run.Out << run.Err;
    EXPECT_NE(run.Out.find("[FAIL] push microphone: no microphone"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("something a screen push with sound needs is missing"), std::string::npos);
    // The service that is not there is reported, but is no part of the exit code.
    EXPECT_NE(run.Out.find("[FAIL] reachable"), std::string::npos) << run.Out;
}

#ifdef ORVEL_HAVE_WAYLAND_DESKTOP
// The headless desktop runs without XWayland: the check says so, goes on without a display
// for its own windows, and still asks the portal (without opening a dialog).
TEST_F(DeskCheckProcess, OnWaylandThePortalIsAskedForItsVersionAndSources)
{
    std::string missing;
    if (!TWaylandDesktop::Available(missing))
        GTEST_SKIP() << "not installed: " << missing;
    if (::geteuid() != 0)
        GTEST_SKIP() << "the headless desktop runs its compositor as nobody, which needs root";
    WriteVerIni("https://127.0.0.1:" + std::to_string(FreePort()), "");
    struct TCase {
        bool Portal;
        const char* Status;
    } cases[] = {{true, "ok"}, {false, "fail"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Portal ? "desktop with portal" : "session bus only");
        // A new folder and desktop for each case, so nothing of the first session is left for the
        // second.
        TTempDir desktopDir("orvel-wayland");
        TWaylandDesktop desktop(desktopDir.Path().string());
        std::string error;
        ASSERT_TRUE(c.Portal ? desktop.Start("#204080", error) : desktop.StartBusOnly(error)) << error;
        // A copy, so one case's bus and display variables do not reach the next.
        auto env = Env;
        // Read after the desktop has started; the child sees only what is in the map, and a name
        // that is not set is left out.
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR"})
            if (const char* v = std::getenv(name))
                env[name] = v;
        // Set last, over any value just copied, so that both cases are reported as Wayland, even
        // the one with only a session bus.
        env["XDG_SESSION_TYPE"] = "wayland";
        const TRun run = RunProgramIn((App / "OrvelTeacher").string(), {"--check", "--json"}, env, Dir);
        // Stopped before the checks, as a failing ASSERT leaves the test at once.
        desktop.Stop();
        EXPECT_EQ(run.Exit, 1) << run.Err; // no XWayland
        const auto report = nlohmann::json::parse(run.Out);
        const auto& session = *Section(report, "session");
        EXPECT_EQ((*Item(session, "session"))["data"]["type"], "Wayland");
        ASSERT_NE(Item(session, "XWayland"), nullptr);
        EXPECT_EQ((*Item(session, "XWayland"))["status"], "fail");
        const auto* portal = Item(session, "screen-cast portal");
        ASSERT_NE(portal, nullptr) << session.dump(2);
        EXPECT_EQ((*portal)["status"], c.Status) << portal->dump(2);
        EXPECT_EQ((*portal)["data"]["answers"], c.Portal);
        if (c.Portal) {
            EXPECT_GE((*portal)["data"]["version"].get<int>(), 1);
            // The source types are a bit set with monitor as bit 1: a value of 3 (monitor and
            // window) passes, 2 (window alone) does not.
            EXPECT_TRUE((*portal)["data"]["source_types"].get<int>() & 1) << "a monitor";
        } else {
            EXPECT_FALSE((*portal)["reason"].get<std::string>().empty());
        }
    }
}
#endif

TEST_F(DeskCheckProcess, BadArgumentsExitWithTwoAndTheUsage)
{
    // An unknown option, a push address that is http, and a line with --json both before and after
    // --check. No ver.ini or display is set up, so the refusal cannot depend on them.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--check", "--bogus"}, {"--check", "--push", "http://x/"}, {"--json", "--check", "--json"}}) {
        const TRun run = Check(args);
        EXPECT_EQ(run.Exit, 2) << args[1];
        // The usage goes to stderr alone, so a caller reading the report from stdout gets nothing
        // to mistake for one.
        EXPECT_EQ(run.Out, "");
        EXPECT_NE(run.Err.find("usage: OrvelTeacher --check"), std::string::npos) << run.Err;
    }
}

} // namespace
