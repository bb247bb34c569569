// Whole runs of the updater's worker against the local HTTPS update server, in a
// temporary program folder, with the client's start recorded.
#include "core/update/ClientHandleThread.h"
#include "core/update/DownloadFile.h"
#include "core/update/HttpTransfer.h"
#include "core/update/UpdateSession.h"

#include "tests/updater/UpdateTestSupport.h"
#include "tests/updater/UpdaterHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

// The scenario table names only the fields that matter for each row.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace orvel;
using namespace orvel::updtest;
using orvel::test::Sha256Hex;
namespace fs = std::filesystem;

namespace {

using TFiles = std::map<std::string, std::string>; // relative path -> content

// One recorded start of a program. Lists of these are compared whole, so order, number and
// arguments all count.
struct TLaunch {
    std::string Program; // relative to the temporary root
    std::vector<std::string> Args;
    bool operator==(const TLaunch&) const = default;
};

// Lets a failed comparison print starts readably, for example "app/OrvelTeacher error".
std::ostream& operator<<(std::ostream& os, const TLaunch& l)
{
    os << l.Program;
    for (const auto& a : l.Args)
        os << " " << a;
    return os;
}

// How the manifest is signed for a row; keyed rows put "UpdatePublicKey={KEY}" in
// ver.ini, and {KEY} is replaced by the suite's public key.
enum class TSigning { None, Good, Missing, Wrong };

// A run after the row's first one, on the same folder: against no server at all (the
// address of a port nothing listens on) or the same server.
enum class TNextRun { None, NoServer, SameServer };

// Changes the row makes between its runs: app is the program folder, out the folder
// outside it.
using TBetweenRuns = std::function<void(const fs::path& app, const fs::path& out)>;

struct TScenario {
    const char* Name;
    std::optional<std::string> VerIni; // ver.ini before the run; nullopt: no file
    std::string Manifest;              // served as /upd/Update.xml
    TFiles Served;                     // below /upd/
    TServerOptions Server;
    TFiles ProgramBefore;              // the program folder before the run
    // Cancel once this status has been shown and bytes of the transfer after it arrived.
    std::string CancelAt;
    // None and Missing prepare the same server, one without a signature file; the difference lies
    // in whether the row's ver.ini has a key.
    TSigning Signing = TSigning::None;
    long StallMs = 0;                  // the transfer's silence limit (0: the program's)
    std::optional<fs::perms> VerIniMode; // ver.ini's permissions before the run
    // Symlinks in the program folder before the run: path -> target ("{OUT}" is the
    // folder outside the program folder, which holds outside/keep.txt).
    std::map<std::string, std::string> Links;
    // The first run goes in a child process that is killed (SIGKILL) when its install
    // reaches this step; then the next run (NextRun) recovers.
    std::optional<TInstallStep> KillAt;
    // The first run is held at this step of its install while a second run on the same
    // folder goes from start to end; SecondStatuses are what the second run showed.
    std::optional<TInstallStep> SecondRunAt;
    // Compared as a whole list, unlike Statuses, which may have others in between.
    std::vector<std::string> SecondStatuses;
    TNextRun NextRun = TNextRun::None;
    TBetweenRuns BetweenRuns;
    // Replaces the session's whole-transfer limits, so that rows about time end within seconds.
    std::optional<TTransferLimits> Limits;
    // The program folder is a tmpfs of this size (KiB), mounted for the row.
    int TmpfsKiB = 0;
    // Once this status is shown, Act runs on the test's thread (once).
    std::string ActAt;
    TBetweenRuns Act;

    std::optional<std::string> VerIniAfter;
    TFiles ProgramAfter;               // the whole program folder after, without ver.ini and Update/
    std::vector<TLaunch> Launches;
    std::vector<std::string> Statuses;   // shown in this order (others may come between)
    std::vector<std::string> NotShown;
    std::vector<std::string> Requested;  // request paths that must have come
    std::vector<std::string> NotRequested;
    TFiles UpdateFolderAfter;            // when not empty: the files of Update/ after, without Update.xml
    // The program folder (ver.ini, links, modes included; Update/ not) is byte for
    // byte what it was before the run.
    bool Unchanged = false;
    std::optional<fs::perms> VerIniModeAfter;
    std::map<std::string, std::string> AcceptEncoding; // request path -> its Accept-Encoding
    // The updater's state folder after, without its lock file and partial downloads
    // (nothing: empty).
    TFiles StateAfter;
    // The served file (below /upd/) of which a partial download is kept; "": none is.
    std::string KeptPartialOf;
    // Statuses and NotShown are those of the last run (the next run when there is one).
};

// Makes gtest name a row in its output instead of dumping the object's bytes.
void PrintTo(const TScenario& s, std::ostream* os) { *os << s.Name; }

// The texts go in as they are, without XML escaping, so a row can pass a character reference such
// as "&#10;" in a name or a size that is no number.
std::string Entry(const std::string& name, const std::string& version, const std::string& dest,
                  const std::string& size, const std::string& extra = {})
{
    return "<File><Name>" + name + "</Name><Size>" + size + "</Size><Version>" + version + "</Version><Dest>" +
           dest + "</Dest>" + extra + "</File>";
}

std::string Manifest(const std::vector<std::string>& entries)
{
    // The XML comment among the entries is there in every list, so a reader that took each child
    // for an entry would stumble.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Update>\n<!-- update list -->\n";
    for (const auto& e : entries)
        xml += e + "\n";
    return xml + "</Update>\n";
}

// Starts are recorded relative to the temporary root, where "app" is the program folder.
const char* kClient = "app/OrvelTeacher";
const std::string kVer = "[Version]\nver=2.0.0.0\n";
const std::string kKeyedVer = "[Setting]\nUpdatePublicKey={KEY}\n[Version]\nver=2.0.0.0\n";
// Ten bytes, as many as "new client", so the size alone does not tell the two apart.
const std::string kOld = "old client";
// Large enough that half of it still moves the bar, which the cancel row waits for.
const std::string kBig(4000, 'x');

// An entry whose size and digest are those of `content`.
std::string Signed(const std::string& name, const std::string& version, const std::string& dest,
                   const std::string& content, const std::string& extra = {})
{
    // With a key set, an entry without a digest is refused, so rows that should get past the
    // manifest build their entries here.
    return Entry(name, version, dest, std::to_string(content.size()), "<SHA256>" + Sha256Hex(content) + "</SHA256>" + extra);
}

// A manifest whose list sits below `depth` nested elements.
std::string NestedManifest(int depth)
{
    // The nested elements are closed again before the entry, so the entry is a direct child of
    // Update. For a depth of 2 the text is "<Update><a><a></a></a><File>..." and so on.
    std::string xml = "<Update>";
    for (int i = 0; i < depth; ++i)
        xml += "<a>";
    for (int i = 0; i < depth; ++i)
        xml += "</a>";
    return xml + Entry("a", "2.1", "orvel", "1") + "</Update>";
}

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
                 .Statuses = {"系统升级完成，请重新登录..."},
                 .VerIniModeAfter = fs::perms(0600)});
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
                 .Statuses = {"文件校验失败：b.bin"},
                 .NotShown = {"开始进行系统升级..."},
                 .UpdateFolderAfter = {{"orvel/a.bin", "alpha v2"}}});
    // ---- who may install code: the signature, or https without one
    s.push_back({.Name = "plain http without a key: refused before any request",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("OrvelTeacher", "2.1", "orvel", "10", "<Run>YES</Run>")}),
                 .Served = {{"orvel/OrvelTeacher", "evil code"}},
                 .Server = {.Plain = true},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"正在查找升级文件...", "升级地址不安全（不是 https）..."},
                 .NotRequested = {"/upd/Update.xml", "/upd/orvel/OrvelTeacher"}});
    s.push_back({.Name = "key, good signature, plain http: installed, marked file started",
                 .VerIni = kKeyedVer,
                 .Manifest = Manifest({Signed("tool", "2.1", "orvel", "tool v2", "<Run>YES</Run>"),
                                       Signed("OrvelTeacher", "2.1", "orvel", "new client")}),
                 .Served = {{"orvel/tool", "tool v2"}, {"orvel/OrvelTeacher", "new client"}},
                 .Server = {.Plain = true},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .Signing = TSigning::Good,
                 .VerIniAfter = "[Setting]\nUpdatePublicKey={KEY}\n[Version]\nver=2.1\n",
                 .ProgramAfter = {{"OrvelTeacher", "new client"}, {"tool", "tool v2"}},
                 .Launches = {{"app/tool", {}}, {kClient, {}}},
                 .Requested = {"/upd/Update.xml.sig"}});
    s.push_back({.Name = "key, signature missing",
                 .VerIni = kKeyedVer,
                 .Manifest = Manifest({Signed("OrvelTeacher", "2.1", "orvel", "new client")}),
                 .Served = {{"orvel/OrvelTeacher", "new client"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .Signing = TSigning::Missing,
                 .VerIniAfter = kKeyedVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"升级清单缺少签名..."},
                 .Requested = {"/upd/Update.xml.sig"},
                 .NotRequested = {"/upd/orvel/OrvelTeacher"}});
    s.push_back({.Name = "key, signature of other bytes",
                 .VerIni = kKeyedVer,
                 .Manifest = Manifest({Signed("OrvelTeacher", "2.1", "orvel", "new client")}),
                 .Served = {{"orvel/OrvelTeacher", "new client"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .Signing = TSigning::Wrong,
                 .VerIniAfter = kKeyedVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"升级清单签名无效..."},
                 .NotRequested = {"/upd/orvel/OrvelTeacher"}});
    s.push_back({.Name = "key, an entry without SHA256",
                 .VerIni = kKeyedVer,
                 .Manifest = Manifest({Signed("a.bin", "2.1", "orvel", "A"), Entry("b.bin", "2.1", "orvel", "1")}),
                 .Served = {{"orvel/a.bin", "A"}, {"orvel/b.bin", "B"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .Signing = TSigning::Good,
                 .VerIniAfter = kKeyedVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"升级清单缺少文件校验值..."},
                 .NotRequested = {"/upd/orvel/a.bin", "/upd/orvel/b.bin"}});
    // ---- sizes and endings
    s.push_back({.Name = "Size smaller than the body the server announces",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("a.bin", "2.1", "orvel", "5")}),
                 .Served = {{"orvel/a.bin", std::string(20000, 'a')}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}, {"a.bin", "old a"}},
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}, {"a.bin", "old a"}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"文件大小不符：a.bin"},
                 .NotShown = {"开始进行系统升级..."},
                 .UpdateFolderAfter = {{"", ""}}});
    s.push_back({.Name = "Size larger than the body",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("a.bin", "2.1", "orvel", "50")}),
                 .Served = {{"orvel/a.bin", std::string(20, 'a')}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"文件大小不符：a.bin"},
                 .UpdateFolderAfter = {{"", ""}}});
    s.push_back({.Name = "Size smaller than a body sent without a length",
                 .VerIni = kKeyedVer,
                 .Manifest = Manifest({Entry("a.bin", "2.1", "orvel", "5", "<SHA256>" + Sha256Hex("aaaaa") + "</SHA256>")}),
                 .Served = {{"orvel/a.bin", std::string(20000, 'a')}},
                 .Server = {.Plain = true, .NoLength = {"/upd/orvel/a.bin"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .Signing = TSigning::Good,
                 .VerIniAfter = kKeyedVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"文件大小不符：a.bin"},
                 .UpdateFolderAfter = {{"", ""}}});
    s.push_back({.Name = "body cut short as the connection closes",
                 .VerIni = kKeyedVer,
                 .Manifest = Manifest({Signed("a.bin", "2.1", "orvel", std::string(20000, 'a'))}),
                 .Served = {{"orvel/a.bin", std::string(20000, 'a')}},
                 .Server = {.Plain = true, .Cut = {"/upd/orvel/a.bin"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .Signing = TSigning::Good,
                 .VerIniAfter = kKeyedVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"文件大小不符：a.bin"},
                 .UpdateFolderAfter = {{"", ""}}});
    s.push_back({.Name = "server compresses what it may: manifest yes, files are not asked",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("a.bin", "2.1", "orvel", "8000")}),
                 .Served = {{"orvel/a.bin", std::string(8000, 'z')}},
                 .Server = {.Gzip = true},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .VerIniAfter = "[Version]\nver=2.1\n",
                 .ProgramAfter = {{"OrvelTeacher", kOld}, {"a.bin", std::string(8000, 'z')}},
                 .Launches = {{kClient, {}}},
                 .AcceptEncoding = {{"/upd/Update.xml", "gzip"}, {"/upd/orvel/a.bin", ""}}});
    s.push_back({.Name = "server sends headers, then nothing",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("a.bin", "2.1", "orvel", "1"), Entry("b.bin", "2.1", "orvel", "1")}),
                 .Served = {{"orvel/a.bin", "A"}, {"orvel/b.bin", "B"}},
                 .Server = {.Silent = {"/upd/orvel/b.bin"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .StallMs = 3000,
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"正在下载升级文件...(2/2)", "下载超时：b.bin"},
                 .NotShown = {"开始进行系统升级..."}});
    // ---- hostile manifests
    s.push_back({.Name = "manifest nested 100000 deep",
                 .VerIni = kVer,
                 .Manifest = NestedManifest(100000),
                 .Served = {{"orvel/a", "A"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"无法连接服务器..."},
                 .NotRequested = {"/upd/orvel/a"}});
    s.push_back({.Name = "one file listed twice",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("a.bin", "2.1", "orvel", "1"), Entry("b.bin", "2.1", "orvel", "1"),
                                       Entry("a.bin", "2.3", "orvel\\", "1")}),
                 .Served = {{"orvel/a.bin", "A"}, {"orvel/b.bin", "B"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"无法连接服务器..."},
                 .NotRequested = {"/upd/orvel/a.bin", "/upd/orvel/b.bin"}});
    s.push_back({.Name = "a name with a control character",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("a.bin", "2.1", "orvel", "1"), Entry("b&#10;.bin", "2.1", "orvel", "1")}),
                 .Served = {{"orvel/a.bin", "A"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"无法连接服务器..."},
                 .NotRequested = {"/upd/orvel/a.bin"}});
    // ---- the install: all or nothing
    s.push_back({.Name = "folder symlink in the program folder is not followed",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("a.bin", "2.1", "orvel", "1"), Entry("x.so", "2.1", "orvel\\LibAV", "1")}),
                 .Served = {{"orvel/a.bin", "A"}, {"orvel/LibAV/x.so", "X"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .Links = {{"LibAV", "{OUT}"}},
                 .VerIniAfter = kVer,
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"开始进行系统升级...", "拷贝升级文件失败..."},
                 .NotShown = {"系统升级完成，请重新登录..."},
                 .UpdateFolderAfter = {{"", ""}},
                 .Unchanged = true});
    s.push_back({.Name = "failure at file 5 of 6: the folder is the old version",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("a.bin", "2.1", "orvel", "5"), Entry("b.bin", "2.1", "orvel", "5"),
                                       Entry("c.txt", "2.1", "orvel", "5"), Entry("new.so", "2.1", "orvel\\d", "5"),
                                       Entry("m.bin", "2.1", "orvel", "5"), Entry("z.bin", "2.1", "orvel", "5")}),
                 .Served = {{"orvel/a.bin", "new a"}, {"orvel/b.bin", "new b"}, {"orvel/c.txt", "new c"},
                            {"orvel/d/new.so", "new d"}, {"orvel/m.bin", "new m"}, {"orvel/z.bin", "new z"}},
                 // a.bin replaced, b.bin added, c.txt a file symlink replaced, d/ made, then
                 // a folder stands where m.bin goes.
                 .ProgramBefore = {{"OrvelTeacher", kOld}, {"a.bin", "old a"}, {"m.bin/inner", "in the way"},
                                   {"z.bin", "old z"}},
                 .Links = {{"c.txt", "a.bin"}},
                 .VerIniAfter = kVer,
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"开始进行系统升级...", "拷贝升级文件失败..."},
                 .NotShown = {"系统升级完成，请重新登录..."},
                 .UpdateFolderAfter = {{"", ""}},
                 .Unchanged = true});
    s.push_back({.Name = "ver.ini keeps its owner-only mode",
                 .VerIni = "[Setting]\nSignSecret=s3cret\n[Version]\nver=2.0.0.0\n",
                 .Manifest = Manifest({Entry("a.bin", "2.1", "orvel", "1")}),
                 .Served = {{"orvel/a.bin", "A"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .VerIniMode = fs::perms(0600),
                 .VerIniAfter = "[Setting]\nSignSecret=s3cret\n[Version]\nver=2.1\n",
                 .ProgramAfter = {{"OrvelTeacher", kOld}, {"a.bin", "A"}},
                 .Launches = {{kClient, {}}},
                 .VerIniModeAfter = fs::perms(0600)});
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
                 .UpdateFolderAfter = {{"orvel/a", kBig}, {"orvel/b", kBig}},
                 .KeptPartialOf = "orvel/c"});
    // ---- hostile conditions: two runs, kills, the updater's own state, disk, time
    const std::string kNewLib = "new l";
    const std::string twoFiles = Manifest({Entry("OrvelTeacher", "2.1", "orvel", "10"), Entry("lib.so", "2.1", "orvel", "5")});
    const TFiles twoServed = {{"orvel/OrvelTeacher", "new client"}, {"orvel/lib.so", kNewLib}};
    const TFiles twoBefore = {{"OrvelTeacher", kOld}, {"lib.so", "old l"}};
    const TFiles twoAfter = {{"OrvelTeacher", "new client"}, {"lib.so", kNewLib}};
    s.push_back({.Name = "a second run while the first installs: it says so and starts nothing",
                 .VerIni = kVer,
                 .Manifest = twoFiles,
                 .Served = twoServed,
                 .ProgramBefore = twoBefore,
                 // The client moved aside, the new one not yet in place.
                 .SecondRunAt = TInstallStep::BeforeMoveIn,
                 .SecondStatuses = {"另一个升级程序正在运行..."},
                 .VerIniAfter = "[Version]\nver=2.1\n",
                 .ProgramAfter = twoAfter,
                 .Launches = {{kClient, {}}},
                 .Statuses = {"系统升级完成，请重新登录..."},
                 .NotShown = {"拷贝升级文件失败..."}});
    for (TInstallStep step : {TInstallStep::BeforeVersion, TInstallStep::VersionRecorded}) {
        s.push_back({.Name = step == TInstallStep::BeforeVersion ? "killed with every file in place: undone, old version"
                                                                 : "killed with the version recorded: undone, old version",
                     .VerIni = kVer,
                     .Manifest = twoFiles,
                     .Served = twoServed,
                     .ProgramBefore = twoBefore,
                     .VerIniMode = fs::perms(0600),
                     .KillAt = step,
                     .NextRun = TNextRun::NoServer,
                     .VerIniAfter = kVer,
                     .Launches = {{kClient, {"error"}}},
                     .Statuses = {"正在查找升级文件..."},
                     .Unchanged = true});
    }
    s.push_back({.Name = "killed just after the journal went: folder and version both new",
                 .VerIni = kVer,
                 .Manifest = twoFiles,
                 .Served = twoServed,
                 .ProgramBefore = twoBefore,
                 .KillAt = TInstallStep::JournalRemoved,
                 .NextRun = TNextRun::NoServer,
                 .VerIniAfter = "[Version]\nver=2.1\n",
                 .ProgramAfter = twoAfter,
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"正在查找升级文件..."},
                 .NotShown = {"上次中断的升级无法还原..."}});
    s.push_back({.Name = "a folder made a symlink before the undo: not followed, backup kept",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("a.so", "2.1", "orvel\\lib", "5")}),
                 .Served = {{"orvel/lib/a.so", "new a"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}, {"lib/a.so", "old a"}},
                 .KillAt = TInstallStep::BeforeMoveIn,
                 .NextRun = TNextRun::NoServer,
                 .BetweenRuns = [](const fs::path& app, const fs::path& out) {
                     fs::rename(app / "lib", app / "lib.real");
                     fs::create_symlink(out, app / "lib");
                 },
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"上次中断的升级无法还原..."},
                 .StateAfter = {{"install.journal", "B lib/a.so\n"}, {"backup/lib/a.so", "old a"}}});
    // What the old layout allowed: a journal that undoes through LibAV -> outside and
    // deletes ver.ini with the trust settings.
    s.push_back({.Name = "a journal planted by a manifest is never undone",
                 .VerIni = "[Setting]\nCAFile=ca.pem\n[Version]\nver=2.0.0.0\n",
                 .Manifest = Manifest({Entry("install.journal", "2.1", "", "23"),
                                       Entry("x.so", "2.1", "backup\\LibAV", "1"), Entry("a.bin", "2.1", "orvel", "1")}),
                 .Served = {{"install.journal", "B LibAV/x.so\nA ver.ini\n"}, {"backup/LibAV/x.so", "X"},
                            {"orvel/a.bin", "A"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .Links = {{"LibAV", "{OUT}"}},
                 .NextRun = TNextRun::SameServer,
                 .VerIniAfter = "[Setting]\nCAFile=ca.pem\n[Version]\nver=2.1\n",
                 .ProgramAfter = {{"OrvelTeacher", kOld}, {"a.bin", "A"}},
                 .Launches = {{kClient, {}}, {kClient, {}}},
                 .Statuses = {"系统已经是最新版..."}});
    const std::tuple<const char*, const char*, const char*> ownPlaces[] = {
        {"an entry for the updater's state folder is refused", ".orveldw", "install.journal"},
        {"an entry for the state folder in capitals is refused", ".ORVELDW\\backup", "x.so"},
        {"an entry that would replace ver.ini is refused", "orvel", "ver.ini"},
        {"an entry for the program's update folder is refused", "orvel\\Update\\.orveldw", "install.journal"},
    };
    for (const auto& [title, dest, name] : ownPlaces) {
        s.push_back({.Name = title,
                     .VerIni = kVer,
                     .Manifest = Manifest({Entry("a.bin", "2.1", "orvel", "1"), Entry(name, "2.1", dest, "1")}),
                     .Served = {{"orvel/a.bin", "A"}},
                     .ProgramBefore = {{"OrvelTeacher", kOld}},
                     .VerIniAfter = kVer,
                     .ProgramAfter = {{"OrvelTeacher", kOld}},
                     .Launches = {{kClient, {"error"}}},
                     .Statuses = {"升级清单无效..."},
                     .NotRequested = {"/upd/orvel/a.bin"},
                     .UpdateFolderAfter = {{"", ""}}});
    }
    s.push_back({.Name = "a 9 MB update into 4 MB: refused by name before any download",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("big.bin", "2.1", "orvel", std::to_string(9 * 1024 * 1024))}),
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .TmpfsKiB = 4096,
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"磁盘空间不足：需要 10 MB，可用 3 MB"},
                 .NotRequested = {"/upd/orvel/big.bin"},
                 .UpdateFolderAfter = {{"", ""}}});
    s.push_back({.Name = "the disk fills during a download: the cause is named, nothing left",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("big.bin", "2.1", "orvel", std::to_string(2 * 1024 * 1024))}),
                 .Served = {{"orvel/big.bin", std::string(2 * 1024 * 1024, 'b')}},
                 // Half, a pause in which the disk fills, the rest.
                 .Server = {.Pause = {"/upd/orvel/big.bin:2000"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .TmpfsKiB = 4096,
                 .ActAt = "正在下载升级文件...(1/1)",
                 .Act = [](const fs::path& app, const fs::path&) {
                     WriteFile(app / "Update" / "filler", std::string(2560 * 1024, 'f'));
                 },
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"磁盘空间不足：需要 3 MB，可用 1 MB"},
                 .UpdateFolderAfter = {{"filler", std::string(2560 * 1024, 'f')}}});
    // A byte every 200 ms keeps the 1 s silence limit quiet; the whole-transfer limits end it.
    s.push_back({.Name = "a manifest that drips: its overall limit ends the run",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("a.bin", "2.1", "orvel", "1")}),
                 .Served = {{"orvel/a.bin", "A"}},
                 .Server = {.Drip = {"/upd/Update.xml:200"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .StallMs = 1000,
                 .Limits = TTransferLimits{.ManifestMs = 2000},
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"正在查找升级文件...", "下载超时：Update.xml"},
                 .NotRequested = {"/upd/orvel/a.bin"}});
    s.push_back({.Name = "a file that drips past its size's limit fails the run",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("a.bin", "2.1", "orvel", "100")}),
                 .Served = {{"orvel/a.bin", std::string(100, 'a')}},
                 .Server = {.Drip = {"/upd/orvel/a.bin:200"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .StallMs = 1000,
                 .Limits = TTransferLimits{.FileBaseMs = 1500, .FileBytesPerSecond = 1000000},
                 .VerIniAfter = kVer,
                 .ProgramAfter = {{"OrvelTeacher", kOld}},
                 .Launches = {{kClient, {"error"}}},
                 .Statuses = {"下载超时：a.bin"},
                 .NotShown = {"开始进行系统升级..."},
                 .KeptPartialOf = "orvel/a.bin"});
    // 50 bytes at one per 20 ms take ~1 s; 0.5 s + 50 B at 20 B/s allows 3 s.
    s.push_back({.Name = "a slow file within its size's limit is installed",
                 .VerIni = kVer,
                 .Manifest = Manifest({Entry("a.bin", "2.1", "orvel", "50")}),
                 .Served = {{"orvel/a.bin", std::string(50, 'a')}},
                 .Server = {.Drip = {"/upd/orvel/a.bin:20"}},
                 .ProgramBefore = {{"OrvelTeacher", kOld}},
                 .Limits = TTransferLimits{.FileBaseMs = 500, .FileBytesPerSecond = 20},
                 .VerIniAfter = "[Version]\nver=2.1\n",
                 .ProgramAfter = {{"OrvelTeacher", kOld}, {"a.bin", std::string(50, 'a')}},
                 .Launches = {{kClient, {}}}});
    return s;
}

TFiles ReadTree(const fs::path& dir, const std::vector<std::string>& skip)
{
    TFiles out;
    for (const auto& f : ListFiles(dir)) {
        // Matches leading text, so "Update/" with its slash leaves out what lies in that folder
        // but not a file named "Updater".
        bool skipped = std::any_of(skip.begin(), skip.end(), [&](const std::string& p) { return f.rfind(p, 0) == 0; });
        if (!skipped)
            out[f] = ReadFile(dir / f);
    }
    return out;
}

// Runs every row of the table. One CA and one signing key are made before the first row and shared
// by all of them; everything else a row touches is made anew in the test itself.
class WorkerRun : public ::testing::TestWithParam<TScenario> {
protected:
    static void SetUpTestSuite()
    {
        Pki = new TTestPki;
        Key = new TSigningKey;
    }
    static void TearDownTestSuite()
    {
        delete Pki;
        Pki = nullptr;
        delete Key;
        Key = nullptr;
    }
    // The rows carry the placeholder because the table is built when the tests are registered,
    // before SetUpTestSuite has made a key. This may be called only from a running test, for the
    // text before a run and for the text expected after it.
    static std::string WithKey(std::string text)
    {
        // Base64 has no braces, so the inserted key cannot match again and the loop ends. 5 is the
        // length of the placeholder.
        for (size_t at = text.find("{KEY}"); at != std::string::npos; at = text.find("{KEY}"))
            text.replace(at, 5, Key->PublicKeyText());
        return text;
    }
    static TTestPki* Pki;
    static TSigningKey* Key;
};
TTestPki* WorkerRun::Pki = nullptr;
TSigningKey* WorkerRun::Key = nullptr;


// Mounts a tmpfs of the given size on `dir` for the object's life.
class TTmpfs {
public:
    // Mounting usually needs root. A failure is not thrown but kept for Mounted(), so that the
    // test can skip the row.
    TTmpfs(const fs::path& dir, int kib) : FDir(dir)
    {
        const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
        FMounted = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~TTmpfs()
    {
        // Detaching takes the volume out of the tree at once, even if a file on it is still open.
        if (FMounted)
            ::umount2(FDir.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same folder a second time.
    TTmpfs(const TTmpfs&) = delete;
    TTmpfs& operator=(const TTmpfs&) = delete;
    bool Mounted() const { return FMounted; }

private:
    fs::path FDir;
    bool FMounted = false;
};

// Holds a worker at one install step until released (bounded, so a failing test ends).
class THold {
public:
    // Called on the worker's thread, through the install hook. It first announces that the step is
    // reached, then sleeps until Release().
    void Arrive()
    {
        std::unique_lock<std::mutex> g(FLock);
        FHeld = true;
        FChanged.notify_all();
        // The condition is looked at before sleeping and after each wakeup, so a release that came
        // first is not missed and a stray wakeup does not let the worker go.
        FChanged.wait_for(g, std::chrono::seconds(60), [this] { return FReleased; });
    }
    // Asked by the test's thread between two pumps; it does not wait for the worker.
    bool Held() const
    {
        std::lock_guard<std::mutex> g(FLock);
        return FHeld;
    }
    void Release()
    {
        std::lock_guard<std::mutex> g(FLock);
        FReleased = true;
        FChanged.notify_all();
    }

private:
    // Mutable so that the const Held() can lock it.
    mutable std::mutex FLock;
    std::condition_variable FChanged;
    bool FHeld = false;
    bool FReleased = false;
};

} // namespace

TEST_P(WorkerRun, EndsInTheExpectedState)
{
    const TScenario& sc = GetParam();
    TTempDir root;
    TTempDir serverRoot;
    const fs::path app = root.Path() / "app";
    const fs::path outside = root.Path() / "outside";
    fs::create_directories(app);
    std::optional<TTmpfs> tmpfs;
    if (sc.TmpfsKiB > 0) {
        tmpfs.emplace(app, sc.TmpfsKiB);
        if (!tmpfs->Mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    }
    WriteFile(outside / "keep.txt", "outside the program folder");
    for (const auto& [path, content] : sc.ProgramBefore)
        WriteFile(app / path, content);
    for (const auto& [path, target] : sc.Links)
        fs::create_symlink(target == "{OUT}" ? outside : fs::path(target), app / path);
    if (sc.VerIni)
        WriteFile(app / "ver.ini", WithKey(*sc.VerIni));
    if (sc.VerIniMode)
        fs::permissions(app / "ver.ini", *sc.VerIniMode);
    WriteFile(serverRoot.Path() / "upd" / "Update.xml", sc.Manifest);
    if (sc.Signing == TSigning::Good)
        WriteFile(serverRoot.Path() / "upd" / "Update.xml.sig", Key->Sign(sc.Manifest));
    if (sc.Signing == TSigning::Wrong)
        WriteFile(serverRoot.Path() / "upd" / "Update.xml.sig", Key->Sign(sc.Manifest + " "));
    for (const auto& [path, content] : sc.Served)
        WriteFile(serverRoot.Path() / "upd" / path, content);
    TUpdateServer server(serverRoot.Path(), Pki, sc.Server);
    const auto programBefore = Snapshot(app, {"Update"});
    const auto outsideBefore = Snapshot(outside);
    const std::string address = server.Url("/upd/Update.xml");

    // Every client start of every run, in order; a killed run's come from its child.
    std::vector<TLaunch> launches;
    auto record = [&](const TRecordingLauncher& launcher) {
        for (const auto& call : launcher.Calls())
            launches.push_back({fs::relative(call.Program, root.Path()).generic_string(), call.Args});
    };
    auto prepare = [&](TFakeView& view, TUpdateSession& session, THttpTransfer& transfer,
                       const std::string& url) {
        transfer.Client().SetExtraCAFile(Pki->CAFile);
        if (sc.StallMs > 0)
            transfer.Client().SetStallTimeoutMs(sc.StallMs);
        view.Session = &session;
        if (sc.Limits)
            session.Limits = *sc.Limits;
        session.Limits.RetryWaitMs = 100; // the waits between attempts are not under test here
        session.BusyNoticeMs = 200;
        session.FormCreate({url, "OrvelTeacher"}, app.string() + "/");
    };

    if (sc.KillAt) {
        // The first run in a child that is killed at the step, as kill -9 would.
        const fs::path launchesFile = root.Path() / "child-launches";
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            THarness h;
            THttpTransfer transfer;
            TUpdateSession session(h.View, transfer);
            prepare(h.View, session, transfer, address);
            session.InstallHook = [&](size_t, TInstallStep step) {
                if (step != *sc.KillAt)
                    return;
                std::ofstream out(launchesFile);
                for (const auto& call : h.Launches.Calls())
                    out << call.Program << "\n";
                out.close();
                ::raise(SIGKILL);
            };
            h.RunToEnd(session);
            ::_exit(3); // never killed
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the first run was not killed at its step";
        EXPECT_EQ(ReadFile(launchesFile), "") << "the killed run started something";
        fs::remove(launchesFile);
    }

    THarness h;
    TFakeView secondView;
    if (!sc.KillAt) {
        THttpTransfer transfer;
        TUpdateSession session(h.View, transfer);
        prepare(h.View, session, transfer, address);
        THold hold;
        if (sc.SecondRunAt)
            session.InstallHook = [&](size_t, TInstallStep step) {
                if (step == *sc.SecondRunAt)
                    hold.Arrive();
            };
        bool acted = false;
        auto onPump = [&] {
            if (!sc.CancelAt.empty() && !h.View.Closed) {
                auto at = std::find(h.View.Events.begin(), h.View.Events.end(), "S:" + sc.CancelAt);
                if (at != h.View.Events.end() &&
                    std::any_of(at, h.View.Events.end(), [](const std::string& e) { return e.rfind("P:", 0) == 0; }))
                    h.View.CloseWindow(); // the user presses "取 消"
            }
            if (sc.Act && !acted) {
                auto st = h.View.Statuses();
                if (std::find(st.begin(), st.end(), sc.ActAt) != st.end()) {
                    acted = true;
                    sc.Act(app, outside);
                }
            }
        };
        session.FormShow();
        if (sc.SecondRunAt) {
            ASSERT_TRUE(h.Dispatcher.PumpUntil([&] { return hold.Held() || session.WorkerFinished(); }, 60000));
            ASSERT_TRUE(hold.Held()) << "the first run never reached its step";
            // A second updater on the same folder, start to end, while the first waits.
            THttpTransfer secondTransfer;
            TUpdateSession second(secondView, secondTransfer);
            prepare(secondView, second, secondTransfer, address);
            second.FormShow();
            const bool ended = h.Dispatcher.PumpUntil([&] { return second.WorkerFinished(); }, 60000);
            hold.Release();
            ASSERT_TRUE(ended);
            EXPECT_TRUE(secondView.Closed);
            EXPECT_EQ(secondView.Statuses(), sc.SecondStatuses);
            EXPECT_TRUE(h.Launches.Calls().empty()) << "the second run started the client";
        }
        // The stalled transfer would last two minutes; the bound only catches a hang.
        ASSERT_TRUE(h.Dispatcher.PumpUntil(
            [&] {
                onPump();
                return session.WorkerFinished();
            },
            60000));
        EXPECT_TRUE(h.View.Closed);
    }
    if (sc.BetweenRuns)
        sc.BetweenRuns(app, outside);

    std::vector<std::string> statuses = h.View.Statuses();
    if (sc.NextRun != TNextRun::None) {
        TFakeView nextView;
        THttpTransfer transfer;
        TUpdateSession next(nextView, transfer);
        const std::string url = sc.NextRun == TNextRun::SameServer
                                    ? address
                                    : "https://127.0.0.1:" + std::to_string(test::FreePort()) + "/upd/Update.xml";
        prepare(nextView, next, transfer, url);
        next.FormShow();
        ASSERT_TRUE(h.Dispatcher.PumpUntil([&] { return next.WorkerFinished(); }, 60000));
        EXPECT_TRUE(nextView.Closed);
        statuses = nextView.Statuses();
    }
    record(h.Launches);

    // The client started exactly once per run that may start it, with the expected
    // argument; marked files before it.
    EXPECT_EQ(launches, sc.Launches);

    if (sc.VerIniAfter) {
        EXPECT_EQ(ReadFile(app / "ver.ini"), WithKey(*sc.VerIniAfter));
    } else {
        EXPECT_FALSE(fs::exists(app / "ver.ini"));
    }
    if (sc.VerIniModeAfter) {
        EXPECT_EQ(fs::status(app / "ver.ini").permissions() & fs::perms::all, *sc.VerIniModeAfter);
    }
    if (sc.Unchanged) {
        EXPECT_EQ(Snapshot(app, {"Update"}), programBefore);
    } else {
        EXPECT_EQ(ReadTree(app, {"ver.ini", "Update/"}), sc.ProgramAfter);
    }
    // Nothing was written outside the program folder.
    EXPECT_EQ(Snapshot(outside), outsideBefore);
    for (const auto& f : ListFiles(root.Path()))
        EXPECT_TRUE(f.rfind("app/", 0) == 0 || f.rfind("outside/", 0) == 0) << f;
    const std::string state = std::string(kStateFolderName) + "/";
    if (!sc.UpdateFolderAfter.empty()) {
        TFiles expected = sc.UpdateFolderAfter;
        expected.erase("");
        EXPECT_EQ(ReadTree(app / "Update", {"Update.xml", state}), expected);
    }
    // The updater's own state: nothing but the lock once a run has ended, unless the row
    // says what was kept.
    EXPECT_EQ(ReadTree(app / "Update" / kStateFolderName, {"run.lock", "partial/"}), sc.StateAfter);
    // A download that stopped keeps what it received (a beginning of the file) and its
    // record; nothing else stays.
    const TFiles partial = ReadTree(app / "Update" / kStateFolderName / kPartialFolderName, {});
    if (sc.KeptPartialOf.empty()) {
        EXPECT_EQ(partial, TFiles{});
    } else {
        const fs::path part = PartFileFor({}, sc.KeptPartialOf);
        ASSERT_EQ(partial.size(), 2u);
        ASSERT_TRUE(partial.count(part.string()) && partial.count(part.string() + ".meta"));
        const std::string& kept = partial.at(part.string());
        EXPECT_FALSE(kept.empty());
        EXPECT_EQ(sc.Served.at(sc.KeptPartialOf).compare(0, kept.size(), kept), 0) << "not a beginning of the file";
    }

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
    if (sc.SecondRunAt) {
        // The second run left the folder alone: it asked for nothing.
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "/upd/Update.xml"), 1);
    }
    auto encodings = server.AcceptEncodings();
    for (const auto& [path, expected] : sc.AcceptEncoding) {
        ASSERT_TRUE(encodings.count(path)) << "not requested: " << path;
        if (expected.empty())
            EXPECT_EQ(encodings[path], "") << path;
        else
            EXPECT_NE(encodings[path].find(expected), std::string::npos) << path << ": " << encodings[path];
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, WorkerRun, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<TScenario>& info) {
                             // gtest allows only letters, digits and underscores in a name, so the
                             // rest is replaced. The name is cut to 40 characters, which can make
                             // two alike, and the row's number in front keeps them distinct: the
                             // first becomes "0_nothing_newer_by_text_order".
                             std::string name;
                             for (char c : std::string(info.param.Name))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return std::to_string(info.index) + "_" + name.substr(0, 40);
                         });

// The bar during real downloads: declared sizes as served, or all zero.
TEST(WorkerProgress, NeverBackwardsEndsAtHundredAndStillForZeroSizes)
{
    TTestPki pki;
    // Folders, server and session are made anew in each pass; only the certificates are shared.
    for (bool zeroSizes : {false, true}) {
        SCOPED_TRACE(zeroSizes ? "sizes sum to 0" : "sizes as served");
        TTempDir root, serverRoot;
        const fs::path app = root.Path() / "app";
        std::vector<std::string> entries;
        for (int i = 0; i < 4; ++i) {
            // A declared size of 0 is an empty file: every download has exactly its size.
            std::string content(zeroSizes ? 0 : (i + 1) * 30000, static_cast<char>('a' + i));
            // The four files have 30000, 60000, 90000 and 120000 bytes, 300000 in all, so the bar
            // stands at 10, 30, 60 and 100 as they end, and at 5, 20, 45 and 80 in the pauses.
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
        // back() on an empty list would be undefined, so the test has to stop here.
        ASSERT_FALSE(positions.empty());
        EXPECT_EQ(positions.back(), 100);
        // Equal neighbours are allowed here, unlike in the test of the rule alone: this is what
        // the window was told, and the end of a run may set 100 once more.
        for (size_t i = 1; i < positions.size(); ++i)
            EXPECT_LE(positions[i - 1], positions[i]);
        if (zeroSizes) {
            // The rule reports nothing when the sizes sum to 0. The single 100 is therefore set by
            // the run itself when it ends.
            EXPECT_EQ(positions, std::vector<int>{100});
        } else {
            // More positions than files, so the bar also moved within a file and not just at its
            // end.
            EXPECT_GT(positions.size(), 4u);
        }
        EXPECT_EQ(ReadFile(app / "ver.ini"), "[Version]\nver=2.1\n");
    }
}
