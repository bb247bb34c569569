#include "platform/base/Launcher.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The first line the started program wrote to `file`, waiting up to 2 s for it.
std::string FirstLineOf(const fs::path& file)
{
    std::string text;
    for (int i = 0; i < 200 && text.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(file);
        std::getline(in, text);
    }
    return text;
}

} // namespace

TEST(Launcher, StartsProgramDetachedWithArgumentsAsGivenInItsFolder)
{
    orvel::test::TTempDir dir("orvel-launch");
    const fs::path out = dir.Path() / "args.txt";
    orvel::TPosixLauncher launcher;
    // Each argument arrives as one argv entry; nothing goes through a shell.
    ASSERT_TRUE(launcher.StartProgram("/bin/sh", {"-c", "printf '%s|' \"$@\" > \"$0\"", out.string(), "a b", "$HOME;x"}));
    EXPECT_EQ(FirstLineOf(out), "a b|$HOME;x|");

    // The working folder asked for is the program's.
    const fs::path work = dir.Path() / "work";
    fs::create_directory(work);
    ASSERT_TRUE(launcher.StartProgram("/bin/sh", {"-c", "pwd > pwd.txt"}, work.string()));
    EXPECT_EQ(fs::path(FirstLineOf(work / "pwd.txt")), fs::canonical(work));
}

TEST(Launcher, WhatCannotStartIsReportedAsFalse)
{
    orvel::test::TTempDir dir("orvel-launch");
    orvel::TPosixLauncher launcher;
    EXPECT_FALSE(launcher.StartProgram(dir.File("no-such-program"), {}));
    EXPECT_FALSE(launcher.StartProgram("/bin/sh", {"-c", "true"}, dir.File("no-such-folder")));
}
