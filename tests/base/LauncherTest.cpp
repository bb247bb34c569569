#include "platform/base/Launcher.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(Launcher, StartsProgramDetachedWithArgumentsAsGiven)
{
    orvel::test::TTempDir dir("orvel-launch");
    fs::path out = dir.Path() / "args.txt";
    orvel::TPosixLauncher launcher;
    // Each argument arrives as one argv entry; nothing goes through a shell.
    ASSERT_TRUE(launcher.StartProgram("/bin/sh", {"-c", "printf '%s|' \"$@\" > \"$0\"", out.string(), "a b", "$HOME;x"}));
    std::string text;
    for (int i = 0; i < 200 && text.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(out);
        std::getline(in, text);
    }
    EXPECT_EQ(text, "a b|$HOME;x|");
    EXPECT_FALSE(launcher.StartProgram(dir.File("no-such-program"), {}));
}

TEST(Launcher, RecordingFakeKeepsCalls)
{
    orvel::TRecordingLauncher fake;
    orvel::TScopedLauncher use(fake);
    orvel::Launcher().StartProgram("/opt/x/orveldw", {"https://u/Update.xml", "OrvelTeacher"});
    orvel::Launcher().OpenDocument("https://example.org/");
    auto calls = fake.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Args, (std::vector<std::string>{"https://u/Update.xml", "OrvelTeacher"}));
    EXPECT_EQ(calls[1].Address, "https://example.org/");
}
