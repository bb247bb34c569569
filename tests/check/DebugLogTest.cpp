// The debug channel's file: rotation at its size with the kept count, two writers on one
// folder (the client and a check beside it), where it goes by default, and that the
// secrets of a signed request never reach it.
#include "core/net/HttpRequestThread.h"
#include "platform/base/DebugLogFile.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "tests/net/NetTestPeer.h"
#include "tests/support/PushTestUtil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <thread>

using namespace orvel;
using namespace orvel::test;

namespace {

std::vector<std::string> LogFiles(const TTempDir& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string AllLogs(const TTempDir& dir)
{
    std::string all;
    for (const auto& n : LogFiles(dir))
        all += ReadFile(dir.Path() / n);
    return all;
}

TEST(DebugLogFile, RotatesAtItsSizeAndKeepsThreeFiles)
{
    TTempDir dir("orvel-log");
    TDebugLogFile log(dir.Path().string(), 1000, 3);
    std::string error;
    ASSERT_TRUE(log.Open(error)) << error;
    for (int i = 0; i < 200; ++i)
        log.Write("line " + std::to_string(i) + " " + std::string(40, 'x'));
    EXPECT_EQ(LogFiles(dir), (std::vector<std::string>{"debug.log", "debug.log.1", "debug.log.2"}));
    for (const auto& n : LogFiles(dir)) {
        SCOPED_TRACE(n);
        EXPECT_LE(std::filesystem::file_size(dir.Path() / n), 1000u);
        EXPECT_GT(std::filesystem::file_size(dir.Path() / n), 0u);
    }
    // Newest in debug.log, the one before in .1; the oldest lines are gone.
    EXPECT_NE(ReadFile(dir.Path() / "debug.log").find("line 199 "), std::string::npos);
    const std::string older = ReadFile(dir.Path() / "debug.log.1");
    const auto lastOfOlder = std::stoi(older.substr(older.rfind("line ") + 5));
    const std::string newest = ReadFile(dir.Path() / "debug.log");
    EXPECT_EQ(std::stoi(newest.substr(newest.find("line ") + 5)), lastOfOlder + 1);
    EXPECT_EQ(AllLogs(dir).find("line 0 "), std::string::npos);
    // One line a call: time, process, text, and a line break inside becomes a space.
    log.Write("two\nparts");
    const std::string last = ReadFile(dir.Path() / "debug.log");
    EXPECT_NE(last.find("] two parts\n"), std::string::npos);
    EXPECT_NE(last.find("[" + std::to_string(::getpid()) + "]"), std::string::npos);
}

TEST(DebugLogFile, TwoWritersOnOneFolderLoseNoLineAndKeepTheLimit)
{
    TTempDir dir("orvel-log");
    TDebugLogFile a(dir.Path().string(), 4000, 3), b(dir.Path().string(), 4000, 3);
    std::string error;
    ASSERT_TRUE(a.Open(error) && b.Open(error)) << error;
    std::thread ta([&] {
        for (int i = 0; i < 40; ++i)
            a.Write("A" + std::to_string(i));
    });
    std::thread tb([&] {
        for (int i = 0; i < 40; ++i)
            b.Write("B" + std::to_string(i));
    });
    ta.join();
    tb.join();
    // 80 lines of ~40 bytes: fits in the three files, so every line is somewhere, and
    // each writer followed the other's rotations instead of growing a rotated file.
    const std::string all = AllLogs(dir);
    for (int i = 0; i < 40; ++i) {
        EXPECT_NE(all.find("] A" + std::to_string(i) + "\n"), std::string::npos) << i;
        EXPECT_NE(all.find("] B" + std::to_string(i) + "\n"), std::string::npos) << i;
    }
    for (const auto& n : LogFiles(dir))
        EXPECT_LE(std::filesystem::file_size(dir.Path() / n), 4000u) << n;
}

TEST(DebugLogFile, DefaultFolderFollowsTheStateHome)
{
    {
        TScopedEnv state("XDG_STATE_HOME", "/x/state");
        EXPECT_EQ(DefaultDebugLogFolder(), "/x/state/OrvelTeacher/");
    }
    TScopedEnv state("XDG_STATE_HOME", "");
    TScopedEnv home("HOME", "/home/t");
    EXPECT_EQ(DefaultDebugLogFolder(), "/home/t/.local/state/OrvelTeacher/");
}

TEST(DebugLogFile, AFolderThatCannotBeMadeLeavesTheChannelAsItWas)
{
    TTempDir dir("orvel-log");
    WriteFile(dir.Path() / "file", "x");
    std::string error;
    EXPECT_FALSE(StartDebugLogFile(dir.File("file") + "/sub", error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(DebugLogFilePath(), "");
}

std::string Base64(const std::string& s)
{
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Signed requests (one answered, one refused twice with 401, one to a server that is not
// there) with the channel going to the file: the file says what happened and holds
// none of the secrets, in clear or as the Basic credential.
TEST(DebugLogFile, SignedRequestsLeaveNoSecretInTheFile)
{
    TTempDir dir("orvel-log");
    TTestPki pki;
    TTestPeer peer(pki);
    std::string error;
    ASSERT_TRUE(StartDebugLogFile(dir.Path().string(), error)) << error;
    struct TStop {
        ~TStop() { StopDebugLogFile(); }
    } stop;
    TManualDispatcher ui;
    TScopedUiDispatcher scope(ui);

    TRestSettings settings;
    settings.Secrets.SignSecret = "0123456789abcdef0123456789ABCDEF";
    settings.Secrets.ClientId = "desk-client";
    settings.Secrets.ClientSecret = "s3cr3t-Client-Pass";
    settings.ExtraCAFile = pki.CAFile;
    const std::string closed = "https://127.0.0.1:" + std::to_string(FreePort()) + "/sys/checkVersion";
    int delivered = 0;
    for (const std::string& url : {peer.Url("/rest/ok/sys/checkVersion"), peer.Url("/rest/always401/sys/checkVersion"), closed}) {
        std::atomic<bool> ended{false};
        auto* w = new THttpRequestThread(url, "schoolid=0&flag=15", "Get", settings,
                                         [&](THttpRequestThread&) { ++delivered; });
        w->OnTerminate = [&] { ended = true; };
        w->Start();
        ASSERT_TRUE(ui.PumpUntil([&] { return ended.load(); }, 60000));
    }
    OutputDebug("test: requests done");
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(peer.Requests().size(), 3u); // one answered, one refused and tried again

    const std::string logs = AllLogs(dir);
    EXPECT_NE(logs.find("test: requests done"), std::string::npos);
    for (const std::string& secret : {settings.Secrets.SignSecret, settings.Secrets.ClientSecret,
                                      settings.Secrets.Credential(), Base64(settings.Secrets.Credential())}) {
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
        // Nor in other letter case (hex secrets are often printed in upper case).
        std::string lower = secret, logsLower = logs;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        std::transform(logsLower.begin(), logsLower.end(), logsLower.begin(), ::tolower);
        EXPECT_EQ(logsLower.find(lower), std::string::npos) << secret;
    }
}

} // namespace
