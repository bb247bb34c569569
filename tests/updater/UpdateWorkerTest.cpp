// Whole runs of the updater's worker against the local HTTPS update server, in a
// temporary program folder, with the client's start recorded.
#include "core/update/ClientHandleThread.h"
#include "core/update/HttpTransfer.h"
#include "core/update/UpdateSession.h"

#include "tests/updater/UpdateTestSupport.h"
#include "tests/updater/UpdaterHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

// The scenario table names only the fields that matter for each row.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace orvel;
using namespace orvel::updtest;
namespace fs = std::filesystem;

namespace {

using TFiles = std::map<std::string, std::string>; // relative path -> content

struct TLaunch {
    std::string Program; // relative to the temporary root
    std::vector<std::string> Args;
    bool operator==(const TLaunch&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TLaunch& l)
{
    os << l.Program;
    for (const auto& a : l.Args)
        os << " " << a;
    return os;
}

struct TScenario {
    const char* Name;
    std::optional<std::string> VerIni; // ver.ini before the run; nullopt: no file
    std::string Manifest;              // served as /upd/Update.xml
    TFiles Served;                     // below /upd/
    TServerOptions Server;
    TFiles ProgramBefore;              // the program folder before the run
    // Cancel once this status has been shown and bytes of the transfer after it arrived.
    std::string CancelAt;

    std::optional<std::string> VerIniAfter;
    TFiles ProgramAfter;               // the whole program folder after, without ver.ini and Update/
    std::vector<TLaunch> Launches;
    std::vector<std::string> Statuses;   // shown in this order (others may come between)
    std::vector<std::string> NotShown;
    std::vector<std::string> Requested;  // request paths that must have come
    std::vector<std::string> NotRequested;
    TFiles UpdateFolderAfter;            // when not empty: the files of Update/ after, without Update.xml
};

void PrintTo(const TScenario& s, std::ostream* os) { *os << s.Name; }

std::string Entry(const std::string& name, const std::string& version, const std::string& dest,
                  const std::string& size, const std::string& extra = {})
{
    return "<File><Name>" + name + "</Name><Size>" + size + "</Size><Version>" + version + "</Version><Dest>" +
           dest + "</Dest>" + extra + "</File>";
}

std::string Manifest(const std::vector<std::string>& entries)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Update>\n<!-- update list -->\n";
    for (const auto& e : entries)
        xml += e + "\n";
    return xml + "</Update>\n";
}

const char* kClient = "app/OrvelTeacher";
const std::string kVer = "[Version]\nver=2.0.0.0\n";
const std::string kOld = "old client";
const std::string kBig(4000, 'x');

std::vector<TScenario> Scenarios()
{
    std::vector<TScenario> s;
    s.push_back({.Name = "nothing newer by text order",
                 .VerIni = "[Version]\nver=1.0.9.0\n",
                 .Manifest = Manifest({Entry("a.bin", "1.0.10.0", "orvel", "5")}),
                 .Served = {{"orvel/a.bin", "alpha"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .VerIniAfter = "[Version]\nver=1.0.9.0\n",
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {}}},
                 .Statuses = {"正在查找升级文件...", "系统已经是最新版..."},
                 .NotShown = {"开始进行系统升级..."},
                 .Requested = {"/upd/Update.xml"},
                 .NotRequested = {"/upd/orvel/a.bin"}});
    s.push_back({.Name = "two newer entries, highest version recorded, other lines kept",
                 .VerIni = "; shared\n[Setting]\nRestIP=https://rest.example\n\n[Version]\nver=2.0.0.0\n",
                 .Manifest = Manifest({Entry("a.bin", "2.0.0.1", "orvel", "8"),
                                       Entry("old.bin", "1.9.9.9", "orvel", "3"),
                                       Entry("b.bin", "2.0.0.3", "orvel\\plugins", "8")}),
                 .Served = {{"orvel/a.bin", "alpha v2"}, {"orvel/plugins/b.bin", "bravo v2"}, {"orvel/old.bin", "old"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}, {"a.bin", "alpha v1"}},
                 .VerIniAfter = "; shared\n[Setting]\nRestIP=https://rest.example\n\n[Version]\nver=2.0.0.3\n",
                 .ProgramAfter = {{"OrvelTeacher", kOld}, {"a.bin", "alpha v2"}, {"plugins/b.bin", "bravo v2"}},
                 .Launches = {{kClient, {}}},
                 .Statuses = {"正在查找升级文件...", "正在下载升级文件...(1/2)", "正在下载升级文件...(2/2)",
                              "下载升级文件完成...", "开始进行系统升级...", "系统升级完成，请重新登录..."},
                 .NotShown = {"拷贝升级文件失败...", "无法连接服务器..."},
                 .NotRequested = {"/upd/orvel/old.bin"},
                 .UpdateFolderAfter = {{"", ""}}});
    s.push_back({.Name = "missing version file counts as 1.0.0.0",
                 .VerIni = std::nullopt,
                 .Manifest = Manifest({Entry("OrvelTeacher", "1.0.0.1", "orvel", "10")}),
                 .Served = {{"orvel/OrvelTeacher", "new client"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .VerIniAfter = "[Version]\nver=1.0.0.1\n",
                 .ProgramAfter = {{"OrvelTeacher", "new client"}},
                 .Launches = {{kClient, {}}},
                 .Statuses = {"系统升级完成，请重新登录..."}});
    s.push_back({.Name = "server error on the third of five files",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("a", "2.1", "orvel", "1"), Entry("b", "2.1", "orvel", "1"),
                                       Entry("c", "2.1", "orvel", "1"), Entry("d", "2.1", "orvel", "1"),
                                       Entry("e", "2.1", "orvel", "1")}),
                 .Served = {{"orvel/a", "A"}, {"orvel/b", "B"}, {"orvel/c", "C"}, {"orvel/d", "D"}, {"orvel/e", "E"}},
                 .Server = {.Fail = {"/upd/orvel/c"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"正在下载升级文件...(3/5)"},
                 .NotShown = {"正在下载升级文件...(4/5)", "开始进行系统升级...", "无法连接服务器..."},
                 .Requested = {"/upd/orvel/c"},
                 .NotRequested = {"/upd/orvel/d", "/upd/orvel/e"},
                 .UpdateFolderAfter = {{"orvel/a", "A"}, {"orvel/b", "B"}}});
    s.push_back({.Name = "malformed size",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("a", "2.1", "orvel", "1"), Entry("b", "2.1", "orvel", "12kB")}),
                 .Served = {{"orvel/a", "A"}, {"orvel/b", "B"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"正在查找升级文件...", "无法连接服务器..."},
                 .NotRequested = {"/upd/orvel/a"}});
    s.push_back({.Name = "malformed manifest",
                 .VerIni = kVer,
                 .Manifest = "<Update><File><Name>a</Name></Update>",
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"无法连接服务器..."}});
    s.push_back({.Name = "traversal entries passed over",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("x", "9.0", "..\\orvel", "1"), Entry("x", "9.0", "\\orvel", "1"),
                                       Entry("..\\evil", "9.0", "orvel", "1"), Entry("x", "9.0", "C:\\orvel", "1"),
                                       Entry("x", "9.0", "/tmp", "1"), Entry("x", "9.0", "orvel\\..\\..", "1"),
                                       Entry("a", "2.0.0.5", "orvel", "1", "<Run>YES</Run>")}),
                 .Served = {{"orvel/a", "A"}, {"x", "X"}, {"evil", "E"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .VerIniAfter = "[Version]\nver=2.0.0.5\n",
                 .ProgramAfter = {{"OrvelTeacher", kOld}, {"a", "A"}},
                 .Launches = {{"app/a", {}}, {kClient, {}}},
                 .Statuses = {"正在下载升级文件...(1/1)", "系统升级完成，请重新登录..."},
                 .Requested = {"/upd/Update.xml", "/upd/orvel/a"}});
    s.push_back({.Name = "Run flags: only YES exactly, started from where the checked file lies",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("lower", "2.1", "orvel", "1", "<Run>yes</Run>"),
                                       Entry("tool", "2.1", "orvel\\bin", "1", "<Run>YES</Run>"),
                                       Entry("setup", "2.1", "tools", "1", "<Run>YES</Run>")}),
                 .Served = {{"orvel/lower", "L"}, {"orvel/bin/tool", "T"}, {"tools/setup", "S"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .VerIniAfter = "[Version]\nver=2.1\n",
                 .ProgramAfter = {{"OrvelTeacher", kOld}, {"lower", "L"}, {"bin/tool", "T"}},
                 .Launches = {{"app/bin/tool", {}}, {"app/Update/tools/setup", {}}, {kClient, {}}},
                 .Statuses = {"系统升级完成，请重新登录..."}});
    s.push_back({.Name = "plain http: a marked file starts only with a matching digest",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("tool1", "2.1", "orvel", "1", "<Run>YES</Run>"),
                                       Entry("tool2", "2.1", "orvel", "8",
                                             "<Run>YES</Run><SHA256>6b2ef4f0d303ca71edd4b83e9a8ee0c45c770f51a36bc24ebf"
                                             "d7bb68d43c199b</SHA256>")}),
                 .Served = {{"orvel/tool1", "1"}, {"orvel/tool2", "tool two"}},
                 .Server = {.Plain = true},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .VerIniAfter = "[Version]\nver=2.1\n",
                 .ProgramAfter = {{"OrvelTeacher", kOld}, {"tool1", "1"}, {"tool2", "tool two"}},
                 .Launches = {{"app/tool2", {}}, {kClient, {}}}});
    s.push_back({.Name = "SHA256 mismatch fails the run",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("a.bin", "2.1", "orvel", "8",
                                             "<SHA256>228381e9232ecc158db12a3b729302d19988db400e20b7376db0d24f0cef02bf"
                                             "</SHA256>"),
                                       Entry("b.bin", "2.1", "orvel", "8",
                                             "<SHA256>228381e9232ecc158db12a3b729302d19988db400e20b7376db0d24f0cef02bf"
                                             "</SHA256>")}),
                 .Served = {{"orvel/a.bin", "alpha v2"}, {"orvel/b.bin", "bravo v2"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}, {"b.bin", "bravo v1"}},
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}, {"b.bin", "bravo v1"}},
                 .Launches = {{kClient, {"error"}}},
                 .NotShown = {"开始进行系统升级..."},
                 .UpdateFolderAfter = {{"orvel/a.bin", "alpha v2"}}});
    s.push_back({.Name = "copy failure: no new version, client with error",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("a.bin", "2.1", "orvel", "1"), Entry("lib.so", "2.1", "orvel", "1")}),
                 .Served = {{"orvel/a.bin", "A"}, {"orvel/lib.so", "L"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}, {"lib.so/inner", "in the way"}},
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}, {"a.bin", "A"}, {"lib.so/inner", "in the way"}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"开始进行系统升级...", "拷贝升级文件失败..."},
                 .NotShown = {"系统升级完成，请重新登录..."},
                 .UpdateFolderAfter = {{"", ""}}});
    s.push_back({.Name = "no program subfolder in the update folder",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("setup", "2.1", "tools", "1")}),
                 .Served = {{"tools/setup", "S"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"开始进行系统升级...", "无法连接服务器..."}});
    s.push_back({.Name = "empty Dest: stored in the update folder, two slashes in the address",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("notes.txt", "2.1", "", "1"), Entry("a", "2.1", "orvel", "1")}),
                 .Served = {{"notes.txt", "N"}, {"orvel/a", "A"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .VerIniAfter = "[Version]\nver=2.1\n",
                 .ProgramAfter = {{"OrvelTeacher", kOld}, {"a", "A"}},
                 .Launches = {{kClient, {}}},
                 .Requested = {"/upd//notes.txt"},
                 .UpdateFolderAfter = {{"notes.txt", "N"}}});
    s.push_back({.Name = "cancel during the third download",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("a", "2.1", "orvel", "4000"), Entry("b", "2.1", "orvel", "4000"),
                                       Entry("c", "2.1", "orvel", "4000"), Entry("d", "2.1", "orvel", "4000"),
                                       Entry("e", "2.1", "orvel", "4000")}),
                 .Served = {{"orvel/a", kBig}, {"orvel/b", kBig}, {"orvel/c", kBig}, {"orvel/d", kBig},
                            {"orvel/e", kBig}},
                 .Server = {.Stall = {"/upd/orvel/c"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .CancelAt = "正在下载升级文件...(3/5)",
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .NotShown = {"正在下载升级文件...(4/5)", "无法连接服务器...", "开始进行系统升级..."},
                 .Requested = {"/upd/orvel/c"},
                 .NotRequested = {"/upd/orvel/d"},
                 .UpdateFolderAfter = {{"orvel/a", kBig}, {"orvel/b", kBig}}});
    return s;
}

TFiles ReadTree(const fs::path& dir, const std::vector<std::string>& skip)
{
    TFiles out;
    for (const auto& f : ListFiles(dir)) {
        bool skipped = std::any_of(skip.begin(), skip.end(), [&](const std::string& p) { return f.rfind(p, 0) == 0; });
        if (!skipped)
            out[f] = ReadFile(dir / f);
    }
    return out;
}

class WorkerRun : public ::testing::TestWithParam<TScenario> {
protected:
    static void SetUpTestSuite() { Pki = new TTestPki; }
    static void TearDownTestSuite()
    {
        delete Pki;
        Pki = nullptr;
    }
    static TTestPki* Pki;
};
TTestPki* WorkerRun::Pki = nullptr;

} // namespace

TEST_P(WorkerRun, EndsInTheExpectedState)
{
    const TScenario& sc = GetParam();
    TTempDir root;
    TTempDir serverRoot;
    const fs::path app = root.Path() / "app";
    fs::create_directories(app);
    for (const auto& [path, content] : sc.ProgramBefore)
        WriteFile(app / path, content);
    if (sc.VerIni)
        WriteFile(app / "ver.ini", *sc.VerIni);
    WriteFile(serverRoot.Path() / "upd" / "Update.xml", sc.Manifest);
    for (const auto& [path, content] : sc.Served)
        WriteFile(serverRoot.Path() / "upd" / path, content);
    TUpdateServer server(serverRoot.Path(), Pki, sc.Server);

    THarness h;
    THttpTransfer transfer;
    transfer.Client().SetExtraCAFile(Pki->CAFile);
    TUpdateSession session(h.View, transfer);
    h.View.Session = &session;
    session.FormCreate({server.Url("/upd/Update.xml"), "OrvelTeacher"}, app.string() + "/");

    auto cancelDue = [&] {
        if (sc.CancelAt.empty() || h.View.Closed)
            return false;
        auto at = std::find(h.View.Events.begin(), h.View.Events.end(), "S:" + sc.CancelAt);
        return at != h.View.Events.end() &&
               std::any_of(at, h.View.Events.end(), [](const std::string& e) { return e.rfind("P:", 0) == 0; });
    };
    // The stalled transfer would last two minutes; the bound only catches a hang.
    ASSERT_TRUE(h.RunToEnd(session, [&] {
        if (cancelDue())
            h.View.CloseWindow(); // the user presses "取 消"
    }));

    // The client started exactly once, with the expected argument; marked files before it.
    std::vector<TLaunch> launches;
    for (const auto& call : h.Launches.Calls())
        launches.push_back({fs::relative(call.Program, root.Path()).generic_string(), call.Args});
    EXPECT_EQ(launches, sc.Launches);
    EXPECT_TRUE(h.View.Closed);

    if (sc.VerIniAfter) {
        EXPECT_EQ(ReadFile(app / "ver.ini"), *sc.VerIniAfter);
    } else {
        EXPECT_FALSE(fs::exists(app / "ver.ini"));
    }
    EXPECT_EQ(ReadTree(app, {"ver.ini", "Update/"}), sc.ProgramAfter);
    // Nothing was written outside the program folder.
    for (const auto& f : ListFiles(root.Path()))
        EXPECT_EQ(f.rfind("app/", 0), 0u) << f;
    if (!sc.UpdateFolderAfter.empty()) {
        TFiles expected = sc.UpdateFolderAfter;
        expected.erase("");
        EXPECT_EQ(ReadTree(app / "Update", {"Update.xml"}), expected);
    }

    auto statuses = h.View.Statuses();
    auto from = statuses.begin();
    for (const auto& text : sc.Statuses) {
        from = std::find(from, statuses.end(), text);
        EXPECT_NE(from, statuses.end()) << "status not shown in order: " << text;
        if (from == statuses.end())
            break;
    }
    for (const auto& text : sc.NotShown)
        EXPECT_EQ(std::find(statuses.begin(), statuses.end(), text), statuses.end()) << "status shown: " << text;

    auto requests = server.Requests();
    for (const auto& p : sc.Requested)
        EXPECT_NE(std::find(requests.begin(), requests.end(), p), requests.end()) << "not requested: " << p;
    for (const auto& p : sc.NotRequested)
        EXPECT_EQ(std::find(requests.begin(), requests.end(), p), requests.end()) << "requested: " << p;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, WorkerRun, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<TScenario>& info) {
                             std::string name;
                             for (char c : std::string(info.param.Name))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return std::to_string(info.index) + "_" + name.substr(0, 40);
                         });

// The bar during real downloads: declared sizes as served, or all zero.
TEST(WorkerProgress, NeverBackwardsEndsAtHundredAndStillForZeroSizes)
{
    TTestPki pki;
    for (bool zeroSizes : {false, true}) {
        SCOPED_TRACE(zeroSizes ? "sizes sum to 0" : "sizes as served");
        TTempDir root, serverRoot;
        const fs::path app = root.Path() / "app";
        std::vector<std::string> entries;
        for (int i = 0; i < 4; ++i) {
            std::string content((i + 1) * 30000, static_cast<char>('a' + i));
            std::string name = "f" + std::to_string(i);
            WriteFile(serverRoot.Path() / "upd" / "orvel" / name, content);
            entries.push_back(Entry(name, "2.1", "orvel", zeroSizes ? "0" : std::to_string(content.size())));
        }
        WriteFile(serverRoot.Path() / "upd" / "Update.xml", Manifest(entries));
        WriteFile(app / "ver.ini", kVer);
        // Half of each file, a pause, the rest: the bar has positions between files.
        TUpdateServer server(serverRoot.Path(), &pki,
                             {.Pause = {"/upd/orvel/f0:100", "/upd/orvel/f1:100", "/upd/orvel/f2:100", "/upd/orvel/f3:100"}});

        THarness h;
        THttpTransfer transfer;
        transfer.Client().SetExtraCAFile(pki.CAFile);
        TUpdateSession session(h.View, transfer);
        h.View.Session = &session;
        session.FormCreate({server.Url("/upd/Update.xml"), "OrvelTeacher"}, app.string() + "/");
        ASSERT_TRUE(h.RunToEnd(session));

        auto positions = h.View.Positions();
        ASSERT_FALSE(positions.empty());
        EXPECT_EQ(positions.back(), 100);
        for (size_t i = 1; i < positions.size(); ++i)
            EXPECT_LE(positions[i - 1], positions[i]);
        if (zeroSizes) {
            EXPECT_EQ(positions, std::vector<int>{100});
        } else {
            EXPECT_GT(positions.size(), 4u);
        }
        EXPECT_EQ(ReadFile(app / "ver.ini"), "[Version]\nver=2.1\n");
    }
}
