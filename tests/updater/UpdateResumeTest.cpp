// Downloads that stop and continue, and signed manifests that are stale, in whole runs
// of the worker against the local HTTPS update server.
#include "core/update/ClientHandleThread.h"
#include "core/update/DownloadFile.h"
#include "core/update/HttpTransfer.h"
#include "core/update/UpdateSession.h"

#include "tests/updater/UpdateTestSupport.h"
#include "tests/updater/UpdaterHarness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

// The tables name only the options that matter for each row.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace orvel;
using namespace orvel::updtest;
using orvel::test::Sha256Hex;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPath = "/upd/orvel/big.bin";
const std::string kVer = "[Version]\nver=2.0.0.0\n";

std::string RandomBytes(size_t n)
{
    std::mt19937_64 gen(42);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = gen();
        s.replace(i, std::min<size_t>(8, n - i), reinterpret_cast<const char*>(&v), std::min<size_t>(8, n - i));
    }
    return s;
}

// One entry of version 2.1; without `digest` it has no SHA256.
std::string Entry(const std::string& name, const std::string& content, bool digest = true,
                  const std::string& dest = "orvel")
{
    return "<File><Name>" + name + "</Name><Size>" + std::to_string(content.size()) +
           "</Size><Version>2.1</Version><Dest>" + dest + "</Dest>" +
           (digest ? "<SHA256>" + Sha256Hex(content) + "</SHA256>" : std::string()) + "</File>";
}

std::string Manifest(const std::string& content, const std::string& rootAttributes = {},
                     const std::string& moreEntries = {})
{
    return "<Update" + rootAttributes + ">" + Entry("big.bin", content) + moreEntries + "</Update>";
}

class UpdateRuns : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Pki = new TTestPki;
        Key = new TSigningKey;
        Content = new std::string(RandomBytes(20 * 1024 * 1024));
    }
    static void TearDownTestSuite()
    {
        delete Pki;
        delete Key;
        delete Content;
    }

    void SetUp() override
    {
        App = Root.Path() / "app";
        WriteFile(App / "OrvelTeacher", "old client");
        WriteFile(App / "ver.ini", kVer);
    }

    // The update as served: the manifest (signed when a key is in ver.ini) and the file.
    void Serve(const std::string& manifest, bool sign = false, fs::path root = {})
    {
        if (root.empty())
            root = ServerRoot.Path();
        WriteFile(root / "upd" / "Update.xml", manifest);
        if (sign)
            WriteFile(root / "upd" / "Update.xml.sig", Key->Sign(manifest));
        WriteFile(root / "upd" / "orvel" / "big.bin", *Content);
    }

    // One run on the program folder, to its end; the statuses it showed, its client starts.
    struct TRun {
        std::vector<std::string> Statuses;
        std::vector<std::vector<std::string>> Starts;
        std::vector<int> Positions; // of the progress bar
    };
    TRun Run(const TUpdateServer& server, int tries, const std::string& manifestPath = "/upd/Update.xml")
    {
        THarness h;
        THttpTransfer transfer;
        transfer.Client().SetExtraCAFile(Pki->CAFile);
        TUpdateSession session(h.View, transfer);
        h.View.Session = &session;
        session.Limits.Tries = tries;
        session.Limits.RetryWaitMs = 100;
        session.FormCreate({server.Url(manifestPath), "OrvelTeacher"}, App.string() + "/");
        EXPECT_TRUE(h.RunToEnd(session));
        TRun run{h.View.Statuses(), {}, h.View.Positions()};
        for (const auto& call : h.Launches.Calls())
            run.Starts.push_back(call.Args);
        return run;
    }

    fs::path PartialFolder() const { return App / "Update" / kStateFolderName / kPartialFolderName; }
    fs::path PartFile() const { return PartFileFor(PartialFolder(), "orvel/big.bin"); }

    // The installed file is the source, byte for byte, and the version is recorded.
    void ExpectInstalled(const std::string& name = "big.bin", const std::string* content = Content)
    {
        EXPECT_TRUE(ReadFile(App / name) == *content) << "the installed file differs from the source";
        EXPECT_EQ(ReadFile(App / "ver.ini"), "[Version]\nver=2.1\n");
        EXPECT_FALSE(fs::exists(PartFile()));
    }

    static TTestPki* Pki;
    static TSigningKey* Key;
    static std::string* Content;
    TTempDir Root, ServerRoot;
    fs::path App;
};
TTestPki* UpdateRuns::Pki = nullptr;
TSigningKey* UpdateRuns::Key = nullptr;
std::string* UpdateRuns::Content = nullptr;

} // namespace

// Cut at 60 %: the run ends with "error" keeping what came; the next run asks only for
// the rest and installs the very file.
TEST_F(UpdateRuns, ACutDownloadContinuesInTheNextRun)
{
    Serve(Manifest(*Content));
    TUpdateServer server(ServerRoot.Path(), Pki, {.CutAt = {std::string(kPath) + ":0.6"}});
    const TRun first = Run(server, 1);
    EXPECT_EQ(first.Starts, (std::vector<std::vector<std::string>>{{"error"}}));
    ASSERT_TRUE(fs::exists(PartFile()));
    const uint64_t kept = fs::file_size(PartFile());
    EXPECT_EQ(kept, static_cast<uint64_t>(Content->size() * 0.6));
    EXPECT_EQ(ReadFile(App / "ver.ini"), kVer);

    const TRun second = Run(server, 1);
    EXPECT_EQ(second.Starts, (std::vector<std::vector<std::string>>{{}}));
    const auto replies = server.Replies(kPath);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].Status, 206);
    EXPECT_EQ(replies[1].Range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(replies[1].Sent, Content->size() - kept) << "more than the missing bytes came";
    // The kept bytes count as done: the bar starts where they end.
    ASSERT_FALSE(second.Positions.empty());
    EXPECT_GE(second.Positions.front(), 60);
    ExpectInstalled();
}

// Within one run: the second attempt continues where the first was cut.
TEST_F(UpdateRuns, ACutDownloadContinuesInTheSameRun)
{
    Serve(Manifest(*Content));
    TUpdateServer server(ServerRoot.Path(), Pki, {.CutAt = {std::string(kPath) + ":0.6"}});
    const TRun run = Run(server, 3);
    EXPECT_EQ(run.Starts, (std::vector<std::vector<std::string>>{{}}));
    const auto replies = server.Replies(kPath);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].Status, 200);
    EXPECT_EQ(replies[1].Status, 206);
    EXPECT_EQ(replies[0].Sent + replies[1].Sent, Content->size());
    ExpectInstalled();
}

// What the next run gets when the rest cannot be had, or can be had by another validator.
TEST_F(UpdateRuns, TheNextRunTakesTheWholeFileWhenTheRestCannotBeHad)
{
    struct TCase {
        const char* Name;
        TServerOptions Server;
        bool TouchBetween;         // the served file gets a new modification time (a new ETag)
        int Tries;                 // of the next run
        std::vector<int> Statuses; // of the next run's replies
    };
    const TCase cases[] = {
        {"server ignores Range", {.IgnoreRange = true}, false, 1, {200}},
        {"file changed behind the same name", {}, true, 1, {200}},
        {"Last-Modified as the only validator", {.Validator = "last-modified"}, false, 1, {206}},
        {"the rest refused (416): the next attempt asks for the whole file", {.RangeReply = "refuse"}, false, 2,
         {416, 200}},
        {"a part from another byte: the next attempt asks for the whole file", {.RangeReply = "elsewhere"}, false, 2,
         {206, 200}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir serverRoot;
        fs::remove_all(App / "Update");
        fs::remove(App / "big.bin");
        WriteFile(App / "ver.ini", kVer);
        Serve(Manifest(*Content), false, serverRoot.Path());
        TServerOptions options = c.Server;
        options.CutAt = {std::string(kPath) + ":0.6"};
        TUpdateServer server(serverRoot.Path(), Pki, options);
        Run(server, 1);
        ASSERT_TRUE(fs::exists(PartFile()));
        if (c.TouchBetween)
            fs::last_write_time(serverRoot.Path() / "upd" / "orvel" / "big.bin",
                                fs::file_time_type::clock::now() + std::chrono::hours(1));
        const TRun second = Run(server, c.Tries);
        EXPECT_EQ(second.Starts, (std::vector<std::vector<std::string>>{{}}));
        const auto replies = server.Replies(kPath);
        ASSERT_EQ(replies.size(), 1 + c.Statuses.size());
        EXPECT_NE(replies[1].Range, "-") << "the next run did not ask for the rest";
        for (size_t i = 0; i < c.Statuses.size(); ++i)
            EXPECT_EQ(replies[1 + i].Status, c.Statuses[i]) << "reply " << 1 + i;
        // A rest that was refused is not asked for again.
        for (size_t i = 2; i < replies.size(); ++i)
            EXPECT_EQ(replies[i].Range, "-") << "reply " << i;
        const TServedReply& last = replies.back();
        EXPECT_EQ(last.Sent, last.Status == 200 ? Content->size() : Content->size() - replies[0].Sent);
        ExpectInstalled();
    }
}

// A partial download that the next run's manifest no longer describes goes: its file is
// no longer listed, or its entry changed; a changed file comes whole.
TEST_F(UpdateRuns, APartialTheManifestNoLongerDescribesIsRemoved)
{
    std::string otherBytes = *Content;
    otherBytes[0] = static_cast<char>(otherBytes[0] ^ 1);
    const std::string longer = *Content + "more";
    struct TCase {
        const char* Name;
        bool Digests;             // both manifests give SHA-256s
        const std::string* Next;  // the next run's big.bin; nullptr: no longer listed
        const char* NextFolder;   // where the next run's manifest and files are served
    };
    const TCase cases[] = {
        {"no longer listed", true, nullptr, "upd"},
        {"another SHA-256", true, &otherBytes, "upd"},
        {"another size", false, &longer, "upd"},
        {"another address", true, Content, "mirror"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir serverRoot;
        fs::remove_all(App / "Update");
        fs::remove(App / "big.bin");
        fs::remove(App / "other.bin");
        WriteFile(App / "ver.ini", kVer);
        WriteFile(serverRoot.Path() / "upd" / "Update.xml",
                  "<Update>" + Entry("big.bin", *Content, c.Digests) + "</Update>");
        WriteFile(serverRoot.Path() / "upd" / "orvel" / "big.bin", *Content);
        TUpdateServer server(serverRoot.Path(), Pki, {.CutAt = {std::string(kPath) + ":0.6"}});
        Run(server, 1);
        ASSERT_TRUE(fs::exists(PartFile()));

        const std::string name = c.Next ? "big.bin" : "other.bin";
        const std::string other = "another file";
        const std::string& content = c.Next ? *c.Next : other;
        const fs::path next = serverRoot.Path() / c.NextFolder;
        WriteFile(next / "Update.xml", "<Update>" + Entry(name, content, c.Digests) + "</Update>");
        WriteFile(next / "orvel" / name, content);
        const TRun second = Run(server, 1, std::string("/") + c.NextFolder + "/Update.xml");
        EXPECT_EQ(second.Starts, (std::vector<std::vector<std::string>>{{}}));
        const auto replies = server.Replies(std::string("/") + c.NextFolder + "/orvel/" + name);
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies.back().Range, "-") << "the next run asked for the rest of what the manifest no longer lists";
        EXPECT_EQ(replies.back().Status, 200);
        EXPECT_EQ(ListFiles(PartialFolder()), std::vector<std::string>{});
        ExpectInstalled(name, &content);
    }
}

// A run killed (SIGKILL) in the middle of the download: the next run continues.
TEST_F(UpdateRuns, ARunKilledMidDownloadIsContinued)
{
    Serve(Manifest(*Content));
    // Half the file, then a pause long enough to kill the run in.
    TUpdateServer server(ServerRoot.Path(), Pki, {.Pause = {std::string(kPath) + ":3000"}});
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Run(server, 1);
        ::_exit(3);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto received = [&] {
        std::error_code ec;
        const auto size = fs::file_size(PartFile(), ec);
        return ec ? 0 : size;
    };
    // The server pauses after half the file; a quarter is surely on the disk by then
    // (the last buffer of what came may not be).
    while (received() < Content->size() / 4 && std::chrono::steady_clock::now() < deadline)
        ::usleep(20000);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
    const uint64_t kept = fs::file_size(PartFile());
    ASSERT_GT(kept, 0u);

    Run(server, 1);
    const auto replies = server.Replies(kPath);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().Status, 206);
    EXPECT_EQ(replies.back().Range, "bytes=" + std::to_string(kept) + "-");
    ExpectInstalled();
}

// Signed manifests against the serial accepted before and the clock.
TEST_F(UpdateRuns, StaleSignedManifestsAreRefused)
{
    struct TCase {
        const char* Name;
        std::optional<std::string> AcceptedBefore; // the state folder's serial before the run
        std::string Attributes;                    // on the manifest's root
        std::vector<std::string> ShownParts;       // the run's last status holds these ("": installed)
        std::optional<std::string> AcceptedAfter;
        std::string MoreEntries;                   // after big.bin's
    };
    const std::string fresh300 = " serial=\"300\" expires=\"2999-01-01T00:00:00Z\"";
    const TCase cases[] = {
        {"lower serial: rollback", "200", " serial=\"100\" expires=\"2999-01-01T00:00:00Z\"",
         {"回退", "100", "200", "2999-01-01 00:00:00 UTC"}, "200"},
        {"expired: freeze", std::nullopt, " serial=\"100\" expires=\"2001-02-03T04:05:06Z\"",
         {"过期", "2001-02-03 04:05:06 UTC", "本机时间", "请检查本机时钟"}, std::nullopt},
        {"no serial once one was accepted", "200", "", {"回退"}, "200"},
        {"no serial, none accepted before", std::nullopt, "", {}, std::nullopt},
        {"higher serial: accepted and kept", "200", fresh300, {}, "300"},
        // A refused manifest must not lock out the one it would have replaced.
        {"higher serial, an entry without a SHA-256: refused, serial kept", "200", fresh300, {"缺少文件校验值"}, "200",
         Entry("lib.so", "lib", false)},
        {"higher serial, an entry for the state folder: refused, serial kept", "200", fresh300, {"升级清单无效"}, "200",
         Entry("install.journal", "B x\n", true, ".orveldw")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir root, serverRoot;
        App = root.Path() / "app";
        const std::string ver = "[Setting]\nUpdatePublicKey=" + Key->PublicKeyText() + "\n" + kVer;
        WriteFile(App / "ver.ini", ver);
        WriteFile(App / "OrvelTeacher", "old client");
        const fs::path state = App / "Update" / kStateFolderName;
        if (c.AcceptedBefore)
            WriteFile(state / kAcceptedSerialName, *c.AcceptedBefore + "\n");
        Serve(Manifest(*Content, c.Attributes, c.MoreEntries), true, serverRoot.Path());
        TUpdateServer server(serverRoot.Path(), Pki);
        const auto before = Snapshot(App, {"Update"});
        const TRun run = Run(server, 1);
        if (c.ShownParts.empty()) {
            EXPECT_EQ(run.Starts, (std::vector<std::vector<std::string>>{{}}));
            EXPECT_TRUE(ReadFile(App / "big.bin") == *Content);
        } else {
            EXPECT_EQ(run.Starts, (std::vector<std::vector<std::string>>{{"error"}}));
            EXPECT_EQ(Snapshot(App, {"Update"}), before) << "the program folder or its version changed";
            ASSERT_FALSE(run.Statuses.empty());
            for (const std::string& part : c.ShownParts)
                EXPECT_NE(run.Statuses.back().find(part), std::string::npos) << run.Statuses.back();
            EXPECT_TRUE(server.Replies(kPath).empty()) << "a refused manifest's file was fetched";
        }
        if (c.AcceptedAfter)
            EXPECT_EQ(ReadFile(state / kAcceptedSerialName), *c.AcceptedAfter + "\n");
        else
            EXPECT_FALSE(fs::exists(state / kAcceptedSerialName));
    }
}
