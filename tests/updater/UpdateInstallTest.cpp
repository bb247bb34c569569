#include "core/update/UpdateInstall.h"

#include "tests/updater/UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace orvel;
using updtest::ListFiles;
using updtest::ReadFile;
using updtest::WriteFile;
namespace fs = std::filesystem;

class InstallSteps : public ::testing::Test {
protected:
    updtest::TTempDir Tmp;
    fs::path Source = Tmp.Path() / "Update" / "orvel";
    fs::path Program = Tmp.Path() / "app";
};

TEST_F(InstallSteps, CopyFolderCopiesTreeAndReplacesFiles)
{
    WriteFile(Source / "OrvelTeacher", "new client");
    WriteFile(Source / "plugins" / "deep" / "p.so", "plugin");
    fs::create_directories(Source / "empty");
    WriteFile(Program / "OrvelTeacher", "old client");
    WriteFile(Program / "keep.txt", "untouched");

    EXPECT_TRUE(CopyFolder(Source, Program));
    EXPECT_EQ(ListFiles(Program),
              (std::vector<std::string>{"OrvelTeacher", "keep.txt", "plugins/deep/p.so"}));
    EXPECT_EQ(ReadFile(Program / "OrvelTeacher"), "new client");
    EXPECT_EQ(ReadFile(Program / "plugins" / "deep" / "p.so"), "plugin");
    EXPECT_TRUE(fs::is_directory(Program / "empty"));
    EXPECT_EQ(ReadFile(Program / "keep.txt"), "untouched");
    // The source stays; removing it is DeleteFolder's work.
    EXPECT_TRUE(fs::exists(Source / "OrvelTeacher"));
}

TEST_F(InstallSteps, CopyFolderCreatesMissingTargetWithParents)
{
    WriteFile(Source / "a.txt", "a");
    fs::path target = Tmp.Path() / "x" / "y" / "app";
    EXPECT_TRUE(CopyFolder(Source, target));
    EXPECT_EQ(ReadFile(target / "a.txt"), "a");
}

TEST_F(InstallSteps, ReplacedFileKeepsItsPermissionsNewFileTakesTheSources)
{
    WriteFile(Source / "OrvelTeacher", "new");
    WriteFile(Source / "tool", "new tool");
    fs::permissions(Source / "tool", fs::perms(0750));
    WriteFile(Program / "OrvelTeacher", "old");
    fs::permissions(Program / "OrvelTeacher", fs::perms(0755));

    EXPECT_TRUE(CopyFolder(Source, Program));
    EXPECT_EQ(fs::status(Program / "OrvelTeacher").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(Program / "tool").permissions() & fs::perms::all, fs::perms(0750));
}

TEST_F(InstallSteps, FileThatCannotBeReplacedFailsTheCopyButOthersArrive)
{
    WriteFile(Source / "a.txt", "new a");
    WriteFile(Source / "lib.so", "new lib");
    WriteFile(Source / "z.txt", "new z");
    // A non-empty folder stands where the file should go: no rename can replace it,
    // not even for root.
    WriteFile(Program / "lib.so" / "inner", "x");

    EXPECT_FALSE(CopyFolder(Source, Program));
    EXPECT_EQ(ReadFile(Program / "a.txt"), "new a");
    EXPECT_EQ(ReadFile(Program / "z.txt"), "new z");
    EXPECT_EQ(ReadFile(Program / "lib.so" / "inner"), "x");
    // No temporary copy is left behind in the program folder.
    EXPECT_EQ(ListFiles(Program), (std::vector<std::string>{"a.txt", "lib.so/inner", "z.txt"}));
}

TEST_F(InstallSteps, MissingSourceIsAnErrorAndTouchesNothing)
{
    WriteFile(Program / "OrvelTeacher", "old");
    EXPECT_THROW(CopyFolder(Source, Program), TUpdateError);
    EXPECT_EQ(ListFiles(Program), (std::vector<std::string>{"OrvelTeacher"}));
}

TEST_F(InstallSteps, CopyDoesNotChangeTheCurrentDirectory)
{
    WriteFile(Source / "sub" / "a.txt", "a");
    fs::path before = fs::current_path();
    EXPECT_TRUE(CopyFolder(Source, Program));
    EXPECT_EQ(fs::current_path(), before);
}

TEST_F(InstallSteps, DeleteFolderRemovesEverythingAndIgnoresMissing)
{
    WriteFile(Source / "a" / "b" / "c.txt", "c");
    DeleteFolder(Source);
    EXPECT_FALSE(fs::exists(Source));
    DeleteFolder(Source); // nothing there: no error
}

TEST_F(InstallSteps, DownloadAppearsUnderItsNameOnlyWhenCommitted)
{
    fs::create_directories(Source);
    fs::path target = Source / "OrvelTeacher";
    WriteFile(target, "previous");
    {
        TDownloadFile file(target);
        file.Stream() << "half of the new";
        EXPECT_EQ(ReadFile(target), "previous");
        // destroyed without a commit: a failed or cancelled transfer
    }
    EXPECT_EQ(ReadFile(target), "previous");
    EXPECT_EQ(ListFiles(Source), (std::vector<std::string>{"OrvelTeacher"}));

    {
        TDownloadFile file(target);
        file.Stream() << "whole new";
        file.Commit();
    }
    EXPECT_EQ(ReadFile(target), "whole new");
    EXPECT_EQ(ListFiles(Source), (std::vector<std::string>{"OrvelTeacher"}));
}

TEST_F(InstallSteps, DownloadWithDigest)
{
    fs::create_directories(Source);
    fs::path target = Source / "a.bin";
    // SHA-256 of "abc"
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    {
        TDownloadFile file(target);
        file.Stream() << "abc";
        file.Commit("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    }
    EXPECT_EQ(Sha256File(target), digest);
    {
        TDownloadFile file(target);
        file.Stream() << "abd";
        EXPECT_THROW(file.Commit(digest), TUpdateError);
    }
    EXPECT_EQ(ReadFile(target), "abc");
    EXPECT_EQ(ListFiles(Source), (std::vector<std::string>{"a.bin"}));
}

TEST_F(InstallSteps, DownloadIntoMissingFolderFails)
{
    EXPECT_THROW(TDownloadFile(Tmp.Path() / "no" / "such" / "file"), TUpdateError);
}
