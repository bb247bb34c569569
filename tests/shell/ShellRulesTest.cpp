/*
 * Checks the decisions the client makes around its main window, apart from the window itself:
 * where it is placed, which pages may use the camera, what is kept in the settings files and
 * whether a second start may run. The pure rules are driven by tables of inputs and expected
 * results. The settings tests work on real files in temporary folders, so each one begins with
 * nothing saved. The lock tests use real lock files and redirect the environment variable that
 * decides the lock folder. As the environment belongs to the whole process, they put it back
 * afterwards and must not run beside each other in threads.
 */
#include "client/ClientApp.h"
#include "client/ShellRules.h"
#include "client/ShellSettings.h"
#include "client/SingleInstance.h"
#include "platform/base/IniFile.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvel;
using test::ReadFile;
using test::TTempDir;

namespace {

// --- placement --------------------------------------------------------------------

struct TPlacementCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* Name;
    TRect WorkArea;
    int32_t SavedWidth, SavedHeight;
    // The rectangle is left, top, width, height; the flag after it says whether the window starts
    // maximised.
    TPlacement Expected;
};

// GoogleTest finds this through the argument's namespace, so it must stay in the same namespace as
// the type. Without it a failure would print the case as raw bytes.
void PrintTo(const TPlacementCase& c, std::ostream* os) { *os << c.Name; }

class PlacementTest : public ::testing::TestWithParam<TPlacementCase> {};

TEST_P(PlacementTest, FromSavedSizeAndWorkArea)
{
    const auto& c = GetParam();
    EXPECT_EQ(ComputePlacement(c.WorkArea, c.SavedWidth, c.SavedHeight), c.Expected);
}

const TRect Wa1920{0, 0, 1920, 1040};

// The height is cut to the work area before centring: 5000 becomes 1040, which leaves top 0, while
// 1200 wide gives left (1920 - 1200) / 2 = 360. An offset work area adds its own corner, so top is
// 40 + (1040 - 600) / 2 = 260.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementTest,
    ::testing::Values(
        TPlacementCase{"FirstStartFillsAndMaximises", Wa1920, 0, 0, {{0, 0, 1920, 1040}, true}},
        TPlacementCase{"TallWindowCutToWorkArea", Wa1920, 1200, 5000, {{360, 0, 1200, 1040}, false}},
        TPlacementCase{"CentredIgnoringSavedTopLeft", Wa1920, 1000, 600, {{460, 220, 1000, 600}, false}},
        // (1040 - 601) / 2 = 219.5 -> 220 and (1920 - 1001) / 2 = 459.5 -> 460: halves to even.
        TPlacementCase{"HalfRoundsUpToEven", Wa1920, 1001, 601, {{460, 220, 1001, 601}, false}},
        // (1040 - 603) / 2 = 218.5 -> 218 and (1920 - 1003) / 2 = 458.5 -> 458.
        TPlacementCase{"HalfRoundsDownToEven", Wa1920, 1003, 603, {{458, 218, 1003, 603}, false}},
        // Width is not clamped: (1920 - 2001) / 2 = -40.5 -> -40.
        TPlacementCase{"WiderThanWorkAreaNotClamped", Wa1920, 2001, 500, {{-40, 270, 2001, 500}, false}},
        // A work area below a top panel: centred inside it.
        TPlacementCase{"WorkAreaWithOffset", {0, 40, 1920, 1040}, 1000, 600, {{460, 260, 1000, 600}, false}},
        // A damaged Win.ini: treated as a first start rather than a window of no size.
        TPlacementCase{"NegativeWidthIsFirstStart", Wa1920, -5, 600, {{0, 0, 1920, 1040}, true}},
        TPlacementCase{"ZeroHeightIsFirstStart", Wa1920, 1000, 0, {{0, 0, 1920, 1040}, true}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(HalveToEvenTest, RoundsHalvesToTheEvenNeighbour)
{
    // The input is the number to be halved: 5 is 2.5 and goes to 2, 7 is 3.5 and goes to 4.
    // Negative values matter because a window wider than the work area has a negative rest. Plain
    // integer division would turn -3 into -1, where the rule wants -2.
    const std::pair<int64_t, int32_t> cases[] = {{0, 0},  {1, 0},   {2, 1},   {3, 2},   {5, 2},  {7, 4},
                                                 {-1, 0}, {-3, -2}, {-5, -2}, {-4, -2}, {439, 220}};
    for (auto [v, expected] : cases)
        EXPECT_EQ(HalveToEven(v), expected) << v;
}

TEST(PanelScaleTest, FollowsScreenWidthAgainst1920)
{
    EXPECT_DOUBLE_EQ(PanelScale(1920), 1.0);
    EXPECT_DOUBLE_EQ(PanelScale(3840), 2.0);
    // 1280 / 1920 has no exact binary value, hence the tolerance.
    EXPECT_NEAR(PanelScale(1280), 0.667, 0.001);
}

// --- origins and permissions -------------------------------------------------------

TEST(OriginTest, ComparesSchemeHostAndPort)
{
    struct TCase {
        const char* A;
        const char* B;
        bool Same;
    } cases[] = {
        {"https://app.example/x/y?z#f", "https://app.example/", true},
        {"https://app.example", "https://APP.example:443/other", true},
        {"http://127.0.0.1:8080/page", "http://127.0.0.1:8080/", true},
        {"HTTP://user:pw@127.0.0.1:8080/", "http://127.0.0.1:8080/a", true},
        {"http://[::1]:81/", "http://[::1]:81/x", true},
        {"https://app.example/", "http://app.example/", false},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},
        {"http://127.0.0.1:8080/", "http://localhost:8080/", false},
        {"https://app.example.evil/", "https://app.example/", false},
        {"https://evil.example/?https://app.example/", "https://app.example/", false},
        {"https://app.example@evil.example/", "https://app.example/", false},
        {"", "", false},
        {"about:blank", "about:blank", false},
        {"data:text/html,x", "data:text/html,x", false},
        {"http://127.0.0.1:99999/", "http://127.0.0.1:99999/", false},
        {"http://127.0.0.1:80a/", "http://127.0.0.1:80a/", false},
        // A colon in the host outside brackets: no origin, so nothing matches it.
        {"https://app.example:x:/", "https://app.example:x:/", false},
        {"https://app.example:1:443/", "https://app.example:1:443/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SameOrigin(c.A, c.B), c.Same) << c.A << " vs " << c.B;
}

TEST(PermissionTest, CameraAndMicrophoneOnlyForTheWebApplication)
{
    // Only the origin of this address counts, not its path, so a request from /other on the same
    // host and port is allowed too.
    const std::string open = "http://127.0.0.1:8080/app/index.html";
    using K = TPermissionKind;
    using S = TPermissionState;
    struct TCase {
        K Kind;
        const char* Uri;
        S Expected;
    } cases[] = {
        {K::Camera, "http://127.0.0.1:8080/", S::Allow},
        {K::Microphone, "http://127.0.0.1:8080/other", S::Allow},
        {K::Camera, "http://127.0.0.1:8081/", S::Default},
        {K::Microphone, "https://127.0.0.1:8080/", S::Default},
        {K::Geolocation, "http://127.0.0.1:8080/", S::Default},
        {K::Notifications, "http://127.0.0.1:8080/", S::Default},
        {K::Unknown, "http://127.0.0.1:8080/", S::Default},
        {K::FileReadWrite, "http://127.0.0.1:8080/", S::Default},
        {K::WindowManagement, "http://127.0.0.1:8080/", S::Default},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecidePermission(c.Kind, c.Uri, open), c.Expected) << int(c.Kind) << " " << c.Uri;
    // Before the version reply there is no web application to trust.
    EXPECT_EQ(DecidePermission(K::Camera, "http://127.0.0.1:8080/", ""), S::Default);
}

// --- settings files ---------------------------------------------------------------

class ShellSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The application folder exists already, while the user folder is only named and not
        // created. That lets the tests see whether reading or writing makes it. Both paths end in
        // a slash because file names are appended to them directly.
        App.AppPath = FApp.Folder();
        App.UserDataPath = FHome.Folder() + "OrvelTeacher/";
    }
    TTempDir FApp;
    TTempDir FHome;
    TClientApp App;
};

TEST_F(ShellSettingsTest, MissingFilesGiveTheDefaults)
{
    // A leftover value shows that loading overwrites the field when the key is missing, instead of
    // leaving what was there.
    App.SavedServer = "stale";
    const TSavedPlacement p = LoadShellSettings(App);
    EXPECT_EQ(App.ClientVersion, "1.0.0.0");
    EXPECT_EQ(App.RestBaseUrl, DefaultRestBaseUrl);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(App.RestBaseUrl.rfind("https://", 0), 0u);
    EXPECT_NE(App.RestBaseUrl.back(), '/');
    EXPECT_EQ(p.sTop, 0);
    EXPECT_EQ(p.sLeft, 0);
    EXPECT_EQ(p.sWidth, 0);
    EXPECT_EQ(p.sHeight, 0);
    EXPECT_EQ(App.SavedVideoDevice, "");
    EXPECT_EQ(App.SavedAudioDevice, "");
    EXPECT_EQ(App.SavedServer, "");
    EXPECT_FALSE(fs::exists(App.UserDataPath)) << "reading creates nothing";
}

TEST_F(ShellSettingsTest, ReadsBothFilesAndDefaultsMissingKeys)
{
    std::ofstream(App.AppPath + "ver.ini") << "[Version]\nver=1.0.9\n[Setting]\nRestIP=https://rest.example:8443\n";
    // The program folder needs no such step, as the fixture's temporary folder is already there.
    fs::create_directories(App.UserDataPath);
    std::ofstream(App.UserDataPath + "Win.ini")
        << "[Setting]\nsTop=5\nsLeft=-7\nsWidth=1000\nsHeight=600\nVideoDevice=Cam 1\nServer=rtsp://s/live\n";
    const TSavedPlacement p = LoadShellSettings(App);
    EXPECT_EQ(App.ClientVersion, "1.0.9");
    EXPECT_EQ(App.RestBaseUrl, "https://rest.example:8443");
    EXPECT_EQ(p.sTop, 5);
    EXPECT_EQ(p.sLeft, -7);
    EXPECT_EQ(p.sWidth, 1000);
    EXPECT_EQ(p.sHeight, 600);
    EXPECT_EQ(App.SavedVideoDevice, "Cam 1");
    EXPECT_EQ(App.SavedAudioDevice, "");
    EXPECT_EQ(App.SavedServer, "rtsp://s/live");
}

TEST_F(ShellSettingsTest, WritePlacementCreatesTheFolderAndKeepsOtherKeys)
{
    // The four numbers are top, left, width and height, the order in which the keys appear in the
    // file.
    WritePlacement(App.UserDataPath, {1, 2, 3, 4});
    EXPECT_EQ(ReadFile(App.UserDataPath + "Win.ini"), "[Setting]\nsTop=1\nsLeft=2\nsWidth=3\nsHeight=4\n");
    // Puts a foreign key into the same section, so the second WritePlacement would lose it if it
    // wrote the file afresh.
    TIniFile(App.UserDataPath + "Win.ini").WriteString("Setting", "Server", "rtsp://x");
    WritePlacement(App.UserDataPath, {10, 20, 30, 40});
    const TIniFile win(App.UserDataPath + "Win.ini");
    EXPECT_EQ(win.ReadInteger("Setting", "sTop", 0), 10);
    EXPECT_EQ(win.ReadInteger("Setting", "sHeight", 0), 40);
    EXPECT_EQ(win.ReadString("Setting", "Server", ""), "rtsp://x");
}

TEST_F(ShellSettingsTest, ScreenChoiceIsKeptBesideTheOtherKeys)
{
    // The user folder does not exist yet, so a missing file has to read as no token.
    EXPECT_EQ(ReadScreenCastToken(App.UserDataPath), "");
    WritePlacement(App.UserDataPath, {1, 2, 3, 4});
    WriteScreenCastToken(App.UserDataPath, "3f1c2b0e-token");
    EXPECT_EQ(ReadScreenCastToken(App.UserDataPath), "3f1c2b0e-token");
    const TIniFile win(App.UserDataPath + "Win.ini");
    EXPECT_EQ(win.ReadInteger("Setting", "sHeight", 0), 4);
    // A spent token is replaced by the portal's next one.
    WriteScreenCastToken(App.UserDataPath, "next");
    EXPECT_EQ(ReadScreenCastToken(App.UserDataPath), "next");
}

// --- single-instance lock -----------------------------------------------------------

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        // The value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        FOld = old ? old : "";
        // Keeps a variable that was not set apart from one set to nothing; TearDown removes it in
        // the first case and writes it back in the second.
        FHadOld = old != nullptr;
        ::setenv("XDG_RUNTIME_DIR", FRun.Path().c_str(), 1);
    }
    void TearDown() override
    {
        if (FHadOld)
            ::setenv("XDG_RUNTIME_DIR", FOld.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    TTempDir FRun;
    std::string FOld;
    bool FHadOld = false;
};

TEST_F(SingleInstanceTest, SecondHolderSeesItRunningUntilReleased)
{
    TSingleInstanceLock first;
    ASSERT_EQ(first.Acquire("T"), TInstanceLock::Acquired);
    EXPECT_TRUE(fs::exists(FRun.Path() / "T.lock"));
    TSingleInstanceLock second;
    // Both locks live in one process and the second must still be refused. Classic fcntl record
    // locks belong to the process and would let it in.
    EXPECT_EQ(second.Acquire("T"), TInstanceLock::AlreadyRunning);
    TSingleInstanceLock other;
    EXPECT_EQ(other.Acquire("Other"), TInstanceLock::Acquired) << "names are independent";
    first.Release();
    // A refused Acquire leaves the object usable, so the same one can try again once the holder
    // has let go.
    EXPECT_EQ(second.Acquire("T"), TInstanceLock::Acquired);
}

TEST_F(SingleInstanceTest, HolderStateIsReadFromTheLockFileAndClearedOnRelease)
{
    TSingleInstanceLock holder;
    ASSERT_EQ(holder.Acquire("T"), TInstanceLock::Acquired);
    EXPECT_EQ(ReadLockHolder("T").State, THolderState::Unknown) << "nothing said yet";
    holder.MarkState(THolderState::Running);
    // "ending" is one letter shorter than "running". Unless the old line is cut off, its tail
    // would stay behind and the line would no longer parse.
    holder.MarkState(THolderState::Ending); // a shorter line over a longer one
    const TLockHolder read = ReadLockHolder("T");
    EXPECT_EQ(read.Pid, long(::getpid()));
    EXPECT_EQ(read.State, THolderState::Ending);
    holder.Release();
    EXPECT_EQ(ReadLockHolder("T").State, THolderState::Unknown) << "a released lock names no holder";
}

TEST(LockHolderText, OnlyAWholeLineOfOursNamesAHolder)
{
    // Parsing is all or nothing: a line that is not exactly a positive number and a known state
    // gives pid 0 and Unknown. The newline may be missing, as in "42 starting".
    const struct {
        const char* Text;
        long Pid;
        THolderState State;
    } cases[] = {
        {"42 ending\n", 42, THolderState::Ending},
        {"42 starting", 42, THolderState::Starting},
        {"7 running\n", 7, THolderState::Running},
        {"", 0, THolderState::Unknown},
        {"42", 0, THolderState::Unknown},
        {"42 end", 0, THolderState::Unknown},          // cut short while written
        {"42 ending extra", 0, THolderState::Unknown}, // not our line
        {"-3 ending", 0, THolderState::Unknown},
        {"ending 42", 0, THolderState::Unknown},
    };
    for (const auto& c : cases) {
        const TLockHolder h = ParseLockHolder(c.Text);
        EXPECT_EQ(h.Pid, c.Pid) << c.Text;
        EXPECT_EQ(h.State, c.State) << c.Text;
    }
}

TEST(LockHolderWait, AnEndingCopyIsWaitedForWindowOrNotOthersOnlyUpToTheirLimit)
{
    // The first limit is for a starting, running or unknown holder, the second for one that is
    // ending, both in milliseconds. Reaching a limit already ends the wait: a starting copy is
    // waited for at 999 and given up at 1000.
    const TWaitLimits limits{1000, 5000};
    const TLockHolder ending{10, THolderState::Ending};
    const TLockHolder starting{10, THolderState::Starting};
    // Names no process, so whether it is alive says nothing. It is waited for up to the first
    // limit, unless a window shows that a copy is there.
    const TLockHolder unknown{};
    const struct {
        TLockHolder Holder;
        bool Alive, Window;
        int Elapsed;
        TWaitStep Expected;
    } cases[] = {
        {ending, true, true, 0, TWaitStep::KeepWaiting}, // its window is going: not brought forward
        {ending, true, false, 4999, TWaitStep::KeepWaiting},
        {ending, true, false, 5000, TWaitStep::GiveUp},
        {ending, false, true, 0, TWaitStep::Activate}, // said so, but is gone: someone else holds it
        {starting, true, false, 999, TWaitStep::KeepWaiting},
        {starting, true, true, 10, TWaitStep::Activate},
        {starting, true, false, 1000, TWaitStep::GiveUp},
        {unknown, false, false, 500, TWaitStep::KeepWaiting},
        {unknown, false, false, 1000, TWaitStep::GiveUp},
        {unknown, false, true, 0, TWaitStep::Activate},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecideWhileLocked(c.Holder, c.Alive, c.Window, c.Elapsed, limits), c.Expected)
            << HolderStateName(c.Holder.State) << " alive " << c.Alive << " window " << c.Window << " at "
            << c.Elapsed;
}

TEST_F(SingleInstanceTest, AStartWaitsOutAnEndingCopyAndGivesUpOnOneThatStays)
{
    // No display: a main window of another test on the shared screen is not ours to find.
    const char* display = std::getenv("DISPLAY");
    const std::string oldDisplay = display ? display : "";
    ::unsetenv("DISPLAY");
    // The destructor puts the display back however the test ends, also when an ASSERT returns
    // early. It is created before the locks and so runs after they are destroyed.
    struct TRestore {
        std::string Value;
        ~TRestore()
        {
            if (!Value.empty())
                ::setenv("DISPLAY", Value.c_str(), 1);
        }
    } restore{oldDisplay};
    TSingleInstanceLock holder;
    // Without an argument the lock takes its default name, the one WaitForRunningCopy competes
    // for.
    ASSERT_EQ(holder.Acquire(), TInstanceLock::Acquired);
    holder.MarkState(THolderState::Running);
    TSingleInstanceLock waiting;
    TLockHolder seen;
    EXPECT_EQ(WaitForRunningCopy(waiting, seen, {200, 400}), TStartOutcome::GaveUp) << "a holder that stays";
    EXPECT_EQ(seen.State, THolderState::Running);

    // Ending for longer than a running copy's limit: still waited for.
    holder.MarkState(THolderState::Ending);
    // The release comes after 600 ms, three times the 200 ms a running copy is given, so success
    // shows that the longer limit was used. That limit is 30 seconds so that a slow machine does
    // not fail the test. This thread alone touches the holder until the join.
    std::thread ending([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        holder.Release();
    });
    // Must stay an EXPECT: an ASSERT would return before the join, and destroying a thread that is
    // still joinable terminates the program.
    EXPECT_EQ(WaitForRunningCopy(waiting, seen, {200, 30000}), TStartOutcome::Run);
    ending.join();
    TSingleInstanceLock third;
    EXPECT_EQ(third.Acquire(), TInstanceLock::AlreadyRunning) << "the waiting start holds it now";
}

TEST_F(SingleInstanceTest, ALockThatCannotBeMadeFails)
{
    ::setenv("XDG_RUNTIME_DIR", (FRun.Folder() + "missing/deeper").c_str(), 1);
    TSingleInstanceLock lock;
    // A missing runtime folder is not created, and the result is Failed rather than
    // AlreadyRunning, so a start can tell a broken folder from a copy that is running.
    EXPECT_EQ(lock.Acquire("T"), TInstanceLock::Failed);
}

TEST_F(SingleInstanceTest, FallbackFolderMustBeOurs)
{
    ::unsetenv("XDG_RUNTIME_DIR");
    const std::string dir = "/tmp/orvel-" + std::to_string(::getuid());
    // Has to be read before the next call, which creates the folder if it is not there. The
    // clean-up at the end removes only a folder that this test brought about.
    const bool existed = fs::exists(dir);
    const std::string path = SingleInstanceLockPath("T");
    ASSERT_EQ(path, dir + "/T.lock");
    struct stat st {};
    // Unlike stat, lstat does not follow a symbolic link, so a link with this name would fail the
    // directory check even if it led to a proper folder.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (!existed)
        ::rmdir(dir.c_str());
}

} // namespace
