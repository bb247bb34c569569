#include "core/update/DownloadFile.h"
#include "core/update/UpdateInstall.h"
#include "core/update/UpdateStateFolder.h"
#include "core/update/UpdateTransfer.h"
#include "platform/base/IniFile.h"

#include "tests/updater/UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvel;
using updtest::ListFiles;
using updtest::ReadFile;
using updtest::Snapshot;
using updtest::WriteFile;
namespace fs = std::filesystem;

namespace {

// An installed old version, the new one waiting below Update/orvel, and the
// snapshots that say what "the old version" and "the new version" are, byte for byte.
class Install : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::remove_all(Program);
        WriteFile(Program / "OrvelTeacher", "old client");
        fs::permissions(Program / "OrvelTeacher", fs::perms(0755));
        WriteFile(Program / "lib" / "a.so", "old a");
        WriteFile(Program / "keep.txt", "untouched");
        fs::create_symlink("OrvelTeacher", Program / "link.txt");

        // In path order: OrvelTeacher (replaced), lib/a.so (replaced), lib/b.so (added),
        // link.txt (a file symlink, replaced), plugins/deep/p.so (added, two folders made).
        WriteFile(Source / "OrvelTeacher", "new client");
        WriteFile(Source / "lib" / "a.so", "new a");
        WriteFile(Source / "lib" / "b.so", "new b");
        WriteFile(Source / "link.txt", "now a file");
        WriteFile(Source / "plugins" / "deep" / "p.so", "plugin");
        Old = ProgramNow();
    }

    std::map<std::string, std::string> ProgramNow() const { return Snapshot(Program, {"Update"}); }

    // Runs the install in a child process that is killed (SIGKILL, as kill -9) at the
    // step of file `index` (any index when nullopt); true when it was killed there.
    bool InstallKilledAt(std::optional<size_t> index, TInstallStep step,
                         const std::function<void()>& recordVersion = {})
    {
        pid_t child = ::fork();
        if (child < 0)
            return false;
        if (child == 0) {
            TInstallControl control;
            control.RecordVersion = recordVersion;
            control.OnStep = [&](size_t i, TInstallStep s) {
                if ((!index || i == *index) && s == step)
                    ::raise(SIGKILL);
            };
            try {
                InstallFolder(Source, Program, Work, control);
            } catch (...) {
            }
            ::_exit(1);
        }
        int status = 0;
        return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // The program folder is the old version and nothing of the install is left.
    void ExpectOldVersionAndNoTraces()
    {
        EXPECT_EQ(ProgramNow(), Old);
        EXPECT_FALSE(fs::exists(Work / "install.journal"));
        EXPECT_FALSE(fs::exists(Work / "backup"));
    }

    updtest::TTempDir Tmp;
    fs::path Work = Tmp.Path() / "app" / "Update";
    fs::path Source = Work / "orvel";
    fs::path Program = Tmp.Path() / "app";
    std::map<std::string, std::string> Old;
};

} // namespace

TEST_F(Install, PutsEveryFileInPlaceAndLeavesNoTraces)
{
    EXPECT_EQ(InstallFolder(Source, Program, Work), TInstallResult::Installed);
    auto after = ProgramNow();
    EXPECT_EQ(after["OrvelTeacher"], "file 0755 new client"); // the replaced file's mode
    EXPECT_EQ(after["lib/a.so"].substr(10), "new a");
    EXPECT_EQ(after["lib/b.so"].substr(10), "new b");
    EXPECT_EQ(after["link.txt"].substr(10), "now a file");
    EXPECT_EQ(after["plugins/deep/p.so"].substr(10), "plugin");
    EXPECT_EQ(after["keep.txt"], Old["keep.txt"]);
    // The symlink was replaced, not written through.
    EXPECT_EQ(ReadFile(Program / "OrvelTeacher"), "new client");
    EXPECT_FALSE(fs::exists(Work / "install.journal"));
    EXPECT_FALSE(fs::exists(Work / "backup"));
}

TEST_F(Install, NewFileTakesTheModeOfItsSourceAndAMissingTargetIsMade)
{
    fs::permissions(Source / "lib" / "b.so", fs::perms(0750));
    const fs::path elsewhere = Tmp.Path() / "x" / "y" / "app";
    EXPECT_EQ(InstallFolder(Source, elsewhere, Work), TInstallResult::Installed);
    EXPECT_EQ(fs::status(elsewhere / "lib" / "b.so").permissions() & fs::perms::all, fs::perms(0750));
    EXPECT_EQ(ReadFile(elsewhere / "plugins" / "deep" / "p.so"), "plugin");
}

// A failure at any file, before or after the file was moved aside, undoes everything.
TEST_F(Install, AFailureAtAnyFileLeavesTheOldVersion)
{
    for (size_t k = 0; k < 5; ++k) {
        for (TInstallStep step : {TInstallStep::BeforeBackup, TInstallStep::BeforeMoveIn}) {
            SCOPED_TRACE("file " + std::to_string(k) + (step == TInstallStep::BeforeBackup ? " before" : " after") +
                         " its backup");
            SetUp(); // a fresh source each time (a failed install has used it up)
            TInstallControl control;
            control.OnStep = [&](size_t i, TInstallStep s) {
                if (i == k && s == step)
                    throw TUpdateError("disk full");
            };
            try {
                InstallFolder(Source, Program, Work, control);
                ADD_FAILURE() << "no error";
            } catch (const TUpdateError& e) {
                EXPECT_NE(std::string(e.what()).find("disk full"), std::string::npos) << e.what();
            }
            ExpectOldVersionAndNoTraces();
        }
    }
}

TEST_F(Install, AFolderWhereAFileGoesFailsHalfWayAndIsUndone)
{
    WriteFile(Program / "plugins" / "deep" / "p.so" / "inner", "in the way");
    Old = ProgramNow();
    EXPECT_THROW(InstallFolder(Source, Program, Work), TUpdateError);
    ExpectOldVersionAndNoTraces();
}

TEST_F(Install, CancelBeforeAFileUndoesWhatWasDone)
{
    std::atomic<bool> cancel{false};
    TInstallControl control;
    control.Cancel = &cancel;
    control.OnStep = [&](size_t i, TInstallStep s) {
        if (i == 2 && s == TInstallStep::BeforeMoveIn)
            cancel = true; // seen before the next file
    };
    EXPECT_EQ(InstallFolder(Source, Program, Work, control), TInstallResult::Cancelled);
    ExpectOldVersionAndNoTraces();
}

// A kill at any point: the child process ends at once in the middle of the install,
// and the next start undoes it.
TEST_F(Install, AKilledInstallIsUndoneAtTheNextStart)
{
    for (size_t k = 0; k < 5; ++k) {
        for (TInstallStep step : {TInstallStep::BeforeBackup, TInstallStep::BeforeMoveIn}) {
            SCOPED_TRACE("killed at file " + std::to_string(k) +
                         (step == TInstallStep::BeforeBackup ? " before" : " after") + " its backup");
            SetUp();
            ASSERT_TRUE(InstallKilledAt(k, step)) << "the child did not stop where asked";
            EXPECT_TRUE(fs::exists(Work / "install.journal"));
            // An interrupted install blocks the next until it is undone.
            EXPECT_THROW(InstallFolder(Source, Program, Work), TUpdateError);

            EXPECT_TRUE(RecoverInterruptedInstall(Program, Work));
            ExpectOldVersionAndNoTraces();
            EXPECT_FALSE(RecoverInterruptedInstall(Program, Work));
        }
    }
}

TEST_F(Install, AFolderSymlinkIsNeverFollowed)
{
    updtest::TTempDir outside;
    WriteFile(outside.Path() / "keep.so", "outside");
    const auto outsideBefore = Snapshot(outside.Path());
    for (const char* link : {"plugins", "plugins/deep"}) {
        SCOPED_TRACE(link);
        SetUp();
        fs::create_directories((Program / link).parent_path());
        fs::create_symlink(outside.Path(), Program / link);
        Old = ProgramNow();
        try {
            InstallFolder(Source, Program, Work);
            ADD_FAILURE() << "no error";
        } catch (const TUpdateError& e) {
            EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
        }
        ExpectOldVersionAndNoTraces();
        EXPECT_EQ(Snapshot(outside.Path()), outsideBefore);
    }
}

TEST_F(Install, MissingSourceIsAnErrorAndTouchesNothing)
{
    fs::remove_all(Source);
    EXPECT_THROW(InstallFolder(Source, Program, Work), TUpdateError);
    EXPECT_EQ(ProgramNow(), Old);
}

TEST_F(Install, DeleteFolderRemovesEverythingAndIgnoresMissing)
{
    DeleteFolder(Source);
    EXPECT_FALSE(fs::exists(Source));
    DeleteFolder(Source); // nothing there: no error
}

// ---- downloads ---------------------------------------------------------------------

class Download : public ::testing::Test {
protected:
    updtest::TTempDir Tmp;
    fs::path Folder = Tmp.Path();
};

TEST_F(Download, AppearsUnderItsNameOnlyWhenCommitted)
{
    fs::path target = Folder / "OrvelTeacher";
    WriteFile(target, "previous");
    {
        TDownloadFile file(target);
        file.Stream() << "half of the new";
        EXPECT_EQ(ReadFile(target), "previous");
        // destroyed without a commit: a failed or cancelled transfer
    }
    EXPECT_EQ(ReadFile(target), "previous");
    EXPECT_EQ(ListFiles(Folder), (std::vector<std::string>{"OrvelTeacher"}));

    {
        TDownloadFile file(target);
        file.Stream() << "whole new";
        file.Commit();
    }
    EXPECT_EQ(ReadFile(target), "whole new");
    EXPECT_EQ(ListFiles(Folder), (std::vector<std::string>{"OrvelTeacher"}));
}

// The digest is computed while the body is written, in whatever pieces it comes; it
// and the size must match for the file to appear.
TEST_F(Download, SizeAndDigestAreCheckedOnCommit)
{
    std::string body;
    for (int i = 0; i < 700000; ++i)
        body += static_cast<char>('a' + i % 26);
    const std::string digest = Sha256File([&] {
        WriteFile(Folder / "reference", body);
        return Folder / "reference";
    }());
    auto write = [&](TDownloadFile& f, const std::string& data) {
        // Pieces of odd sizes, single characters among them, as a transfer delivers.
        size_t at = 0, piece = 1;
        while (at < data.size()) {
            size_t n = std::min(piece, data.size() - at);
            if (n == 1)
                f.Stream().put(data[at]);
            else
                f.Stream().write(data.data() + at, static_cast<std::streamsize>(n));
            at += n;
            piece = piece * 7 % 400009 + 1;
        }
    };
    struct TCase {
        const char* Name;
        std::string Body;
        std::string Sha;
        std::optional<uint64_t> Size;
        bool Stored;
    };
    const TCase cases[] = {
        {"size and digest match", body, digest, body.size(), true},
        {"digest in capitals", body, [&] {
             std::string s = digest;
             for (char& c : s)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return s;
         }(), std::nullopt, true},
        {"one byte short", body.substr(1), "", body.size(), false},
        {"one byte too many", body + "x", "", body.size(), false},
        {"digest differs", body.substr(0, body.size() - 1) + "?", digest, body.size(), false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::path target = Folder / "a.bin";
        fs::remove(target);
        TDownloadFile file(target);
        write(file, c.Body);
        EXPECT_EQ(file.Size(), c.Body.size());
        if (c.Stored) {
            file.Commit(c.Sha, c.Size);
            EXPECT_EQ(ReadFile(target), c.Body);
        } else {
            EXPECT_ANY_THROW(file.Commit(c.Sha, c.Size));
            EXPECT_FALSE(fs::exists(target));
        }
    }
    // A size that differs is told apart from other failures (the window names it).
    TDownloadFile file(Folder / "b.bin");
    file.Stream() << "abc";
    try {
        file.Commit({}, 4);
        ADD_FAILURE() << "no error";
    } catch (const TTransferError& e) {
        EXPECT_EQ(e.Kind(), TTransferError::TKind::WrongSize);
    }
}

TEST_F(Download, IntoMissingFolderFails)
{
    EXPECT_THROW(TDownloadFile(Folder / "no" / "such" / "file"), TUpdateError);
}

// A disk that fills up in the middle of a body (here: a file size limit of 300 KB) fails
// the commit, whether the failing write is the last one or one of many, and leaves
// neither the file nor its temporary copy behind.
TEST_F(Download, AWriteThatFailsFailsTheCommit)
{
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails with EFBIG
    struct rlimit limited = before;
    limited.rlim_cur = 300 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    for (const size_t size : {size_t(400) * 1024, size_t(4) * 1024 * 1024}) {
        SCOPED_TRACE(size);
        const fs::path target = Folder / "big.bin";
        TDownloadFile file(target);
        const std::string piece(16 * 1024, 'x');
        for (size_t at = 0; at < size; at += piece.size())
            file.Stream().write(piece.data(), static_cast<std::streamsize>(piece.size()));
        EXPECT_THROW(file.Commit({}, size), TUpdateError);
        EXPECT_FALSE(fs::exists(target));
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(ListFiles(Folder), std::vector<std::string>{});
}

// ---- the version as part of the install ------------------------------------------------

// Killed at any point around the version's recording, the next start finds the folder and
// ver.ini agreeing: both old (the undo restores ver.ini byte for byte, mode included, or
// removes one that was not there) or both new.
TEST_F(Install, FolderAndVersionAgreeAfterAKillAroundTheVersion)
{
    struct TCase {
        const char* Name;
        bool VerIniBefore;
        TInstallStep KillAt;
        bool New; // the new version stands
    };
    const TCase cases[] = {
        {"every file in place, version not yet recorded", true, TInstallStep::BeforeVersion, false},
        {"version recorded, journal still there", true, TInstallStep::VersionRecorded, false},
        {"version recorded where there was no ver.ini", false, TInstallStep::VersionRecorded, false},
        {"journal gone", true, TInstallStep::JournalRemoved, true},
    };
    const std::string oldIni = "[Setting]\nUpdatePublicKey=k\n[Version]\nver=1.0\n";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        if (c.VerIniBefore) {
            WriteFile(Program / "ver.ini", oldIni);
            fs::permissions(Program / "ver.ini", fs::perms(0600));
        }
        Old = ProgramNow();
        ASSERT_TRUE(InstallKilledAt(std::nullopt, c.KillAt, [&] {
            TIniFile(Program / "ver.ini").WriteString("Version", "ver", "2.0");
        })) << "the child did not stop where asked";

        EXPECT_EQ(RecoverInterruptedInstall(Program, Work), !c.New);
        if (c.New) {
            EXPECT_EQ(ReadFile(Program / "OrvelTeacher"), "new client");
            EXPECT_EQ(TIniFile(Program / "ver.ini").ReadString("Version", "ver", ""), "2.0");
            EXPECT_FALSE(fs::exists(Work / "backup"));
        } else {
            ExpectOldVersionAndNoTraces();
        }
        EXPECT_FALSE(fs::exists(Work / "ver.ini.saved"));
    }
}

TEST_F(Install, AVersionThatCannotBeRecordedUndoesTheInstall)
{
    WriteFile(Program / "ver.ini", "[Version]\nver=1.0\n");
    Old = ProgramNow();
    TInstallControl control;
    control.RecordVersion = [] { throw TIniError("disk full"); };
    EXPECT_THROW(InstallFolder(Source, Program, Work, control), TUpdateError);
    ExpectOldVersionAndNoTraces();
}

// A folder on the way that has become a symbolic link since the kill: the undo does not
// write through it, keeps the backed-up file and the journal, and finishes once the
// folder is back.
TEST_F(Install, TheUndoFollowsNoSymlinkAndLosesNothing)
{
    updtest::TTempDir outside;
    const auto outsideBefore = Snapshot(outside.Path());
    ASSERT_TRUE(InstallKilledAt(1, TInstallStep::BeforeMoveIn)); // lib/a.so moved aside
    fs::rename(Program / "lib", Program / "lib.real");
    fs::create_symlink(outside.Path(), Program / "lib");

    try {
        RecoverInterruptedInstall(Program, Work);
        ADD_FAILURE() << "no error";
    } catch (const TUpdateError& e) {
        EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Snapshot(outside.Path()), outsideBefore);
    EXPECT_EQ(ReadFile(Work / "backup" / "lib" / "a.so"), "old a");
    EXPECT_TRUE(fs::exists(Work / "install.journal"));

    fs::remove(Program / "lib");
    fs::rename(Program / "lib.real", Program / "lib");
    EXPECT_TRUE(RecoverInterruptedInstall(Program, Work));
    ExpectOldVersionAndNoTraces();
}

// Only our own journal is in the state folder, but a line naming ver.ini or the update
// folder is never carried out, whoever wrote it.
TEST_F(Install, JournalLinesForTheUpdatersOwnFilesAreIgnored)
{
    WriteFile(Program / "ver.ini", "[Version]\nver=1.0\n");
    WriteFile(Program / "Update" / "keep", "k");
    Old = ProgramNow();
    WriteFile(Work / "install.journal", "A ver.ini\nA VER.INI\nA Update/keep\nB ../x\nA keep.txt/../ver.ini\n");
    EXPECT_TRUE(RecoverInterruptedInstall(Program, Work));
    EXPECT_EQ(ProgramNow(), Old);
    EXPECT_EQ(ReadFile(Program / "Update" / "keep"), "k");
}

TEST_F(Install, FilesForVerIniOrTheUpdateFolderAreRefused)
{
    for (const char* rel : {"ver.ini", "VER.INI", "Update/x", "update/deep/x"}) {
        SCOPED_TRACE(rel);
        SetUp();
        WriteFile(Source / rel, "planted");
        try {
            InstallFolder(Source, Program, Work);
            ADD_FAILURE() << "no error";
        } catch (const TUpdateError& e) {
            EXPECT_NE(std::string(e.what()).find("belongs to the updater"), std::string::npos) << e.what();
        }
        ExpectOldVersionAndNoTraces();
        fs::remove_all(Source);
    }
}

// ---- one run per folder --------------------------------------------------------------------

TEST(RunLock, OneHolderAtATimeUntilReleasedOrItsProcessEnds)
{
    updtest::TTempDir tmp;
    const fs::path state = PrepareStateFolder(tmp.Path());
    const fs::path file = state / "run.lock";
    {
        TRunLock first, second;
        EXPECT_TRUE(first.TryTake(file));
        EXPECT_FALSE(second.TryTake(file));
        first.Release();
        EXPECT_TRUE(second.TryTake(file));
    }
    // Held by a process that is then killed: free again.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TRunLock held;
        char c = held.TryTake(file) ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    TRunLock mine;
    EXPECT_FALSE(mine.TryTake(file));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(mine.TryTake(file));
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(RunLock, AStateFolderThatIsASymlinkIsRefused)
{
    updtest::TTempDir tmp, elsewhere;
    fs::create_symlink(elsewhere.Path(), tmp.Path() / ".orveldw");
    EXPECT_THROW(PrepareStateFolder(tmp.Path()), TUpdateError);
}
