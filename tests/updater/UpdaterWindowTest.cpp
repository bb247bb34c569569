// The real orveldw on a virtual X display against the local update server: a copy of
// the program in a temporary installation folder, a stand-in client script that records
// how it was started, and xdotool/import to find, click and photograph the window.
#include "tests/updater/UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

using namespace orvel::updtest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* kTitle = "Orvel 升级程序";

// A virtual X display of this test's own, so windows of tests running beside it on a
// shared display can neither cover this window nor take its click.
using TPrivateDisplay = orvel::test::TXvfb;

// A stand-in client: appends "<tag>:<arguments>" to started.txt beside itself.
std::string ClientScript(const std::string& tag)
{
    return "#!/bin/sh\necho \"" + tag + ":$*\" >> \"$(dirname \"$0\")/started.txt\"\n";
}

std::string Capture(const std::vector<std::string>& argv)
{
    std::string cmd = "exec ";
    for (const auto& a : argv)
        cmd += "'" + a + "' ";
    cmd += "2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The updater window's X id on `display`, "" until it is mapped.
std::string FindWindow(const std::string& display)
{
    std::string out = Capture({"env", "DISPLAY=" + display, "xdotool", "search", "--onlyvisible", "--name", kTitle});
    auto nl = out.find('\n');
    return nl == std::string::npos ? out : out.substr(0, nl);
}

// The updater on `display`, its output kept beside the installation for the message of
// a failing test.
class TUpdaterProcess {
public:
    TUpdaterProcess(const std::string& display, const fs::path& exe, const std::vector<std::string>& args,
                    const std::string& logName = "orveldw.log")
        : FLog(exe.parent_path().parent_path() / logName)
    {
        std::vector<std::string> all{"/usr/bin/env", "DISPLAY=" + display, exe.string()};
        all.insert(all.end(), args.begin(), args.end());
        FChild.Spawn(all, FLog.string());
    }
    bool Started() const { return FChild.Pid() > 0; }
    bool Running() { return FChild.Wait(0) == -1; }
    // How it ended and what it wrote, for a failure message.
    std::string Report() const { return FChild.Ended() + "; its output:\n" + ReadFile(FLog); }
    // True when the program ended within the bound (which only catches a hang).
    bool WaitExit(std::chrono::milliseconds bound) { return FChild.Wait(int(bound.count())) != -1; }

private:
    fs::path FLog;
    orvel::test::TChild FChild;
};

class UpdaterWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Display.Display().empty()) << "Xvfb did not start";
        fs::create_directories(App);
        fs::copy_file(ORVEL_UPDATER_EXE, App / "orveldw");
        fs::permissions(App / "orveldw", fs::perms(0755));
        WriteFile(App / "OrvelTeacher", ClientScript("old"));
        fs::permissions(App / "OrvelTeacher", fs::perms(0755));
        WriteFile(App / "ver.ini", "[Setting]\nCAFile=" + Pki.CAFile + "\n\n[Version]\nver=1.0.0.0\n");
    }

    void Serve(const std::vector<std::pair<std::string, std::string>>& files)
    {
        std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Update>\n";
        for (const auto& [path, content] : files) {
            std::string dest = fs::path(path).parent_path().string();
            for (char& c : dest)
                if (c == '/')
                    c = '\\';
            xml += "  <File><Name>" + fs::path(path).filename().string() + "</Name><Size>" +
                   std::to_string(content.size()) + "</Size><Version>1.0.1.0</Version><Dest>" + dest +
                   "</Dest></File>\n";
            WriteFile(ServerRoot.Path() / "update" / path, content);
        }
        WriteFile(ServerRoot.Path() / "update" / "Update.xml", xml + "</Update>\n");
    }

    // Lines of started.txt once the first has come, after a moment for a second one.
    std::vector<std::string> ClientStarts()
    {
        for (int i = 0; i < 200 && !fs::exists(App / "started.txt"); ++i)
            std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(500ms);
        std::vector<std::string> lines;
        std::string text = ReadFile(App / "started.txt"), line;
        for (char c : text) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }

    // "" when the program ended or no window came within the bound.
    std::string WaitForWindow(TUpdaterProcess& updater)
    {
        auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end && updater.Running()) {
            std::string id = FindWindow(Display.Display());
            if (!id.empty())
                return id;
            std::this_thread::sleep_for(50ms);
        }
        return {};
    }

    // Starts the installation's updater on the manifest at `url` (into Updater) and waits
    // for its window (into Window); fails the test when it does not start, or when no
    // window comes and `windowNeeded`.
    void StartUpdater(const std::string& url, bool windowNeeded = true)
    {
        Updater.emplace(Display.Display(), App / "orveldw", std::vector<std::string>{url, "OrvelTeacher"});
        ASSERT_TRUE(Updater->Started());
        Window = WaitForWindow(*Updater);
        if (windowNeeded) {
            ASSERT_FALSE(Window.empty()) << "the updater window did not appear: " << Updater->Report();
        }
    }

    std::vector<std::string> OnDisplay(std::vector<std::string> argv) const
    {
        argv.insert(argv.begin(), {"env", "DISPLAY=" + Display.Display()});
        return argv;
    }

    TPrivateDisplay Display{1280, 800};
    TTestPki Pki;
    TTempDir Root, ServerRoot;
    fs::path App = Root.Path() / "app";
    std::optional<TUpdaterProcess> Updater;
    std::string Window;
};

} // namespace

TEST_F(UpdaterWindow, UpdatesTheInstallationAndRestartsTheClient)
{
    const std::string notes(60000, 'n');
    Serve({{"orvel/OrvelTeacher", ClientScript("new")}, {"orvel/docs/release-notes.txt", notes}});
    // The second file pauses half-way, so the window is photographed during the download.
    TServerOptions options;
    options.Pause = {"/update/orvel/docs/release-notes.txt:5000"};
    TUpdateServer server(ServerRoot.Path(), &Pki, options);
    ASSERT_NO_FATAL_FAILURE(StartUpdater(server.Url("/update/Update.xml")));
    std::this_thread::sleep_for(1200ms);
    fs::create_directories(ORVEL_SCREENSHOT_DIR);
    const std::string shot = std::string(ORVEL_SCREENSHOT_DIR) + "/updater.png";
    EXPECT_EQ(RunProgram(OnDisplay({"import", "-window", Window, shot})), 0);
    EXPECT_TRUE(fs::exists(shot));

    ASSERT_TRUE(Updater->WaitExit(60s));
    EXPECT_EQ(ClientStarts(), std::vector<std::string>{"new:"});
    EXPECT_EQ(ReadFile(App / "ver.ini"), "[Setting]\nCAFile=" + Pki.CAFile + "\n\n[Version]\nver=1.0.1.0\n");
    EXPECT_EQ(ReadFile(App / "docs" / "release-notes.txt"), notes);
    EXPECT_EQ(ReadFile(App / "OrvelTeacher"), ClientScript("new"));
    EXPECT_FALSE(fs::exists(App / "Update" / "orvel"));
}

TEST_F(UpdaterWindow, CancelAbortsTheDownloadAndStartsTheClientWithError)
{
    Serve({{"orvel/a.bin", std::string(4000, 'a')}, {"orvel/b.bin", std::string(80000, 'b')}});
    // The second file stops half-way and would keep the connection for two minutes.
    TServerOptions options;
    options.Stall = {"/update/orvel/b.bin"};
    TUpdateServer server(ServerRoot.Path(), &Pki, options);
    ASSERT_NO_FATAL_FAILURE(StartUpdater(server.Url("/update/Update.xml")));
    for (int i = 0; i < 200; ++i) {
        auto requests = server.Requests();
        if (std::find(requests.begin(), requests.end(), "/update/orvel/b.bin") != requests.end())
            break;
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);

    // Press "取 消" (at 276,79, 74×26 in the window).
    EXPECT_EQ(RunProgram(OnDisplay({"xdotool", "mousemove", "--window", Window, "313", "92", "click", "1"})), 0);
    ASSERT_TRUE(Updater->WaitExit(20s)) << "the cancel did not end the updater";
    EXPECT_EQ(ClientStarts(), std::vector<std::string>{"old:error"});
    EXPECT_EQ(ReadFile(App / "ver.ini"), "[Setting]\nCAFile=" + Pki.CAFile + "\n\n[Version]\nver=1.0.0.0\n");
    EXPECT_FALSE(fs::exists(App / "a.bin"));
    EXPECT_EQ(ListFiles(App / "Update" / "orvel"), std::vector<std::string>{"a.bin"});
}

// Two updaters on one installation (the prompt's button and a hand-over, or a user
// starting it twice): the second says so and ends; the first installs and is the only
// one to start the client.
TEST_F(UpdaterWindow, ASecondUpdaterOnTheSameFolderEndsAndStartsNothing)
{
    Serve({{"orvel/OrvelTeacher", ClientScript("new")}, {"orvel/b.bin", std::string(80000, 'b')}});
    TServerOptions options;
    // The first run holds the folder through a long pause in its second download.
    options.Pause = {"/update/orvel/b.bin:8000"};
    TUpdateServer server(ServerRoot.Path(), &Pki, options);
    ASSERT_NO_FATAL_FAILURE(StartUpdater(server.Url("/update/Update.xml")));
    TUpdaterProcess& first = *Updater;
    for (int i = 0; i < 200; ++i) {
        auto requests = server.Requests();
        if (std::find(requests.begin(), requests.end(), "/update/orvel/b.bin") != requests.end())
            break;
        std::this_thread::sleep_for(50ms);
    }

    TUpdaterProcess second(Display.Display(), App / "orveldw",
                           std::vector<std::string>{server.Url("/update/Update.xml"), "OrvelTeacher"},
                           "second-orveldw.log");
    ASSERT_TRUE(second.Started());
    ASSERT_TRUE(second.WaitExit(30s)) << second.Report();
    EXPECT_NE(second.Report().find("another update run is under way"), std::string::npos) << second.Report();

    ASSERT_TRUE(first.WaitExit(60s)) << first.Report();
    // One start, by the first run, after its install: a start by the second would be a
    // second line (or "old:").
    EXPECT_EQ(ClientStarts(), std::vector<std::string>{"new:"});
    EXPECT_EQ(ReadFile(App / "ver.ini"), "[Setting]\nCAFile=" + Pki.CAFile + "\n\n[Version]\nver=1.0.1.0\n");
    EXPECT_EQ(ReadFile(App / "b.bin"), std::string(80000, 'b'));
    auto requests = server.Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/update/Update.xml"), 1);
}

#ifdef ORVEL_DEMO_SERVICE_SCRIPT
// The bundled demo service reports 1.0.1.0 to a 1.0.0.0 installation whose ver.ini it
// wrote itself: its update folder installs, the version is recorded, the client restarts.
TEST_F(UpdaterWindow, UpdatesFromTheDemoService)
{
    TTempDir state;
    const fs::path ready = state.Path() / "ready.json", log = state.Path() / "service.log";
    // Stopped as its user stops it (SIGTERM), so it ends the processes it started.
    orvel::test::TChild service(SIGTERM);
    ASSERT_TRUE(service.Spawn({"python3",          ORVEL_DEMO_SERVICE_SCRIPT,
                               "--state-dir",      (state.Path() / "service").string(),
                               "--server-version", "1.0.1.0",
                               "--client-version", "1.0.0.0",
                               "--write-ini",      (App / "ver.ini").string(),
                               "--ready-file",     ready.string()},
                              log.string()));
    for (int i = 0; i < 2400 && !fs::exists(ready); ++i) // only a hang fails
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(ready)) << "the demo service did not start: " << ReadFile(log);
    // {"port": ..., "base": "https://127.0.0.1:<port>", ...}
    const std::string json = ReadFile(ready);
    const auto at = json.find("\"base\": \"");
    ASSERT_NE(at, std::string::npos) << json;
    const std::string base = json.substr(at + 9, json.find('"', at + 9) - (at + 9));
    const std::string iniBefore = ReadFile(App / "ver.ini");
    ASSERT_NE(iniBefore.find("ver=1.0.0.0"), std::string::npos);

    ASSERT_NO_FATAL_FAILURE(StartUpdater(base + "/update/Update.xml", false));
    if (!Window.empty()) {
        fs::create_directories(ORVEL_SCREENSHOT_DIR);
        RunProgram(OnDisplay({"import", "-window", Window, std::string(ORVEL_SCREENSHOT_DIR) + "/updater-demo.png"}));
    }
    ASSERT_TRUE(Updater->WaitExit(60s));
    EXPECT_EQ(ClientStarts(), std::vector<std::string>{"old:"});
    std::string expected = iniBefore;
    expected.replace(expected.find("ver=1.0.0.0"), 11, "ver=1.0.1.0");
    EXPECT_EQ(ReadFile(App / "ver.ini"), expected);
    EXPECT_EQ(ReadFile(App / "docs" / "release-notes.txt"), "Orvel demo update\n");
}
#endif
