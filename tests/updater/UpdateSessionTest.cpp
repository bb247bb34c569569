#include "core/update/UpdateSession.h"

#include "platform/base/Clock.h"
#include "tests/updater/UpdateTestSupport.h"
#include "tests/updater/UpdaterHarness.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

using namespace orvel;
using namespace orvel::updtest;
namespace fs = std::filesystem;

namespace {

// Fails every transfer; these tests never get as far as a download.
class TNoTransfer final : public IUpdateTransfer {
public:
    void Get(const std::string& url, std::ostream&, const std::function<void(int64_t)>&,
             const TTransferOptions&) override
    {
        throw std::runtime_error("no network in this test: " + url);
    }
    void Abort() override { ++Aborts; }
    bool IsVerified(const std::string&) const override { return false; }
    int Aborts = 0;
};

// Windows that go away after being asked `closesAfter` times (-1: never).
class TFakeWindows final : public IClientWindows {
public:
    std::map<uint32_t, int> Open; // id -> asks still needed
    std::vector<uint32_t> Asked;
    std::string SeenTitle;

    std::vector<uint32_t> FindWindows(const std::string& title) override
    {
        SeenTitle = title;
        std::vector<uint32_t> out;
        for (auto& [id, left] : Open)
            if (left != 0)
                out.push_back(id);
        return out;
    }
    void CloseWindow(uint32_t id) override
    {
        Asked.push_back(id);
        if (Open[id] > 0)
            --Open[id];
    }
};

class Session : public ::testing::Test {
protected:
    TTempDir Tmp;
    std::string App = (Tmp.Path() / "app").string() + "/";
    THarness H;
    TNoTransfer Transfer;
    TFakeWindows Windows;
    TUpdateSession S{H.View, Transfer, &Windows};

    void SetUp() override { H.View.Session = &S; }
};

} // namespace

TEST_F(Session, FormCreateTakesArgumentsFoldersAndVersion)
{
    WriteFile(App + "ver.ini", "[Setting]\nRestIP=x\n[Version]\nver=1.0.9.0\n");
    S.FormCreate({"https://upd.example/soft/Update.xml", "OrvelTeacher"}, App);
    EXPECT_EQ(S.BaseURL, "https://upd.example/soft");
    EXPECT_EQ(S.RunExeName, "OrvelTeacher");
    EXPECT_EQ(S.ApplicationPath, App);
    EXPECT_EQ(S.IniFileName, App + "ver.ini");
    EXPECT_EQ(S.UpdateDirectory, App + "Update");
    EXPECT_TRUE(fs::is_directory(App + "Update"));
    EXPECT_EQ(S.LocalVersion, "1.0.9.0");
    EXPECT_EQ(S.UpdateVersion, "0.0.0.0");
    EXPECT_FALSE(S.isError);
    EXPECT_FALSE(S.isRuned);
}

TEST_F(Session, FormCreateReadsTheUpdateKeySetting)
{
    WriteFile(App + "ver.ini", "[Setting]\nUpdatePublicKey = QUJD \n");
    S.FormCreate({"https://u/Update.xml", "OrvelTeacher"}, App);
    EXPECT_EQ(S.UpdatePublicKey, "QUJD");
}

// A key that is not one fails the run before anything is fetched: a typo must not
// silently turn the signature check off.
TEST_F(Session, MalformedKeyFailsTheRunWithItsReason)
{
    WriteFile(App + "ver.ini", "[Setting]\nUpdatePublicKey=not a key\n");
    S.FormCreate({"http://u/Update.xml", "OrvelTeacher"}, App);
    ASSERT_TRUE(H.RunToEnd(S));
    EXPECT_EQ(H.View.Statuses().back(), "升级公钥设置无效...");
    auto calls = H.Launches.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Args, std::vector<std::string>{"error"});
}

TEST_F(Session, MissingVersionFileCountsAsFirstVersion)
{
    S.FormCreate({"https://u/Update.xml", "OrvelTeacher"}, App);
    EXPECT_EQ(S.LocalVersion, "1.0.0.0");
    S.UpdateVersion = "2.0.0.3";
    S.SetVersion();
    EXPECT_EQ(ReadFile(App + "ver.ini"), "[Version]\nver=2.0.0.3\n");
}

TEST_F(Session, SetVersionWritesOnlyTheVersionKey)
{
    const std::string before = "; shared with the client\r\n[Setting]\r\nRestIP=https://rest.example\r\n\r\n"
                               "[VERSION]\r\nVer=1.0.0.0\r\nother=kept\r\n";
    WriteFile(App + "ver.ini", before);
    S.FormCreate({"https://u/Update.xml", "OrvelTeacher"}, App);
    S.UpdateVersion = "2.0.0.3";
    S.SetVersion();
    EXPECT_EQ(ReadFile(App + "ver.ini"), "; shared with the client\r\n[Setting]\r\nRestIP=https://rest.example\r\n\r\n"
                                         "[VERSION]\r\nver=2.0.0.3\r\nother=kept\r\n");
}

TEST_F(Session, ClientStartsOnceHoweverOftenAsked)
{
    S.FormCreate({"https://u/Update.xml", "OrvelTeacher"}, App);
    S.RunNewExe();
    S.isError = true;
    S.RunNewExe();
    S.FormClose();
    auto calls = H.Launches.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Program, App + "OrvelTeacher");
    EXPECT_TRUE(calls[0].Args.empty());
}

TEST_F(Session, ClosingBeforeTheClientStartedStartsItWithError)
{
    S.FormCreate({"https://u/Update.xml", "OrvelTeacher"}, App);
    H.View.CloseWindow();
    H.View.CloseWindow();
    auto calls = H.Launches.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Args, std::vector<std::string>{"error"});
    EXPECT_TRUE(S.Cancelled());
    EXPECT_EQ(Transfer.Aborts, 1);
}

// The abort of a cancel ends the worker's download, which marks its run as ended
// (isRuned) before it sees the cancel and leaves the client to the cancel: the client
// must still start, once, with "error".
TEST_F(Session, ClosingAfterTheWorkerMarkedItsRunEndedStillStartsTheClient)
{
    S.FormCreate({"https://u/Update.xml", "OrvelTeacher"}, App);
    S.isRuned = true;
    S.isError = true;
    H.View.CloseWindow();
    auto calls = H.Launches.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Args, std::vector<std::string>{"error"});
}

// A cancel while files are being moved must not start the client on a half-installed
// folder: the worker starts it once the install is undone.
TEST_F(Session, ClosingDuringTheInstallLeavesTheClientsStartToTheWorker)
{
    S.FormCreate({"https://u/Update.xml", "OrvelTeacher"}, App);
    S.isInstalling = true;
    H.View.CloseWindow();
    EXPECT_TRUE(S.Cancelled());
    EXPECT_TRUE(H.Launches.Calls().empty());
    EXPECT_TRUE(S.isError);
}

TEST_F(Session, FailedRunShowsCannotConnectAndStartsClientWithError)
{
    // The manifest download fails: nothing more is shown, the client starts with "error".
    S.FormCreate({"https://u/Update.xml", "OrvelTeacher"}, App);
    ASSERT_TRUE(H.RunToEnd(S));
    EXPECT_EQ(H.View.Statuses(), std::vector<std::string>{"正在查找升级文件..."});
    EXPECT_TRUE(H.View.Closed);
    auto calls = H.Launches.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Args, std::vector<std::string>{"error"});
    EXPECT_FALSE(fs::exists(App + "ver.ini"));

    // The error step itself.
    S.HandleUpdateError();
    EXPECT_EQ(H.View.Statuses().back(), "无法连接服务器...");
    EXPECT_EQ(H.Launches.Calls().size(), 1u);
}

TEST_F(Session, WithoutArgumentsTheRunFailsAndStartsNothing)
{
    S.FormCreate({}, App);
    EXPECT_EQ(S.BaseURL, "");
    ASSERT_TRUE(H.RunToEnd(S));
    EXPECT_TRUE(H.View.Closed);
    EXPECT_TRUE(H.Launches.Calls().empty());
}

TEST_F(Session, CloseAppAsksTheClientWindowsUntilTheyAreGone)
{
    TTestClock clock(1000, /*manual=*/true);
    TScopedClock useClock(clock);
    S.FormCreate({"https://u/Update.xml", "OrvelTeacher"}, App);

    Windows.Open = {{7, 1}, {9, 2}};
    S.CloseApp();
    EXPECT_EQ(Windows.SeenTitle, "OrvelTeacher");
    EXPECT_TRUE(Windows.FindWindows("OrvelTeacher").empty());
    // Window 9 needed a second request, which comes only after a pause.
    EXPECT_EQ(Windows.Asked, (std::vector<uint32_t>{7, 9, 9}));
}

TEST_F(Session, CloseAppGivesUpOnAWindowThatStays)
{
    TTestClock clock(1000, /*manual=*/true);
    TScopedClock useClock(clock);
    S.FormCreate({"https://u/Update.xml", "OrvelTeacher"}, App);
    Windows.Open = {{5, -1}};
    const uint64_t start = clock.GetTickCount64();
    S.CloseApp();
    const uint64_t waited = clock.GetTickCount64() - start;
    EXPECT_GE(waited, 5000u);
    EXPECT_LT(waited, 6000u);
    EXPECT_GE(Windows.Asked.size(), 5u);
}
