// Whether the updater could work in a program folder: the question behind the choice
// between the update prompt and the updater.
#include "platform/base/Paths.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvel;
using orvel::test::TTempDir;

TEST(ProgramFolderWritable, FolderAndItsSettingsFile)
{
    TTempDir dir("orvel-paths");
    const std::string root = dir.Path().string();
    EXPECT_TRUE(UserCanWriteFolder(root)) << "an empty folder of our own";
    EXPECT_FALSE(UserCanWriteFolder(root + "/missing")) << "no folder";
    EXPECT_FALSE(UserCanWriteFolder(""));
    std::ofstream(root + "/ver.ini") << "[Version]\nver=1.0.0.0\n";
    EXPECT_TRUE(UserCanWriteFolder(root + "/")) << "with a writable ver.ini, trailing separator or not";

    // The access rules below do not bind the superuser.
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root: every folder is writable";
    ::chmod((root + "/ver.ini").c_str(), 0444);
    EXPECT_FALSE(UserCanWriteFolder(root)) << "ver.ini the updater could not rewrite";
    ::chmod((root + "/ver.ini").c_str(), 0644);
    ::chmod(root.c_str(), 0555);
    EXPECT_FALSE(UserCanWriteFolder(root)) << "a folder like a package's";
    ::chmod(root.c_str(), 0755);
}
