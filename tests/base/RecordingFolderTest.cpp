// Where the push's recordings go: the videos folder of user-dirs.dirs as xdg-user-dirs
// reads it (else ~/Videos), then Orvel/; file names by the local start time that never
// replace a file; the folder made when missing, or a reason when it cannot be.
#include "platform/base/RecordingFolder.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

using namespace orvel;
using orvel::test::ReadFile;
using orvel::test::TTempDir;
using orvel::test::WriteFile;

namespace {

// Sets a variable (or unsets it, for nothing) until the end of the scope.
class TScopedEnv {
public:
    // Reads the old value before setting the new one; the other order would make the destructor
    // restore the test's own value.
    TScopedEnv(const char* name, std::optional<std::string> value) : FName(name)
    {
        // getenv returns null for an unset variable, and FOld then stays empty. The text is copied
        // because a later setenv or unsetenv may invalidate the pointer.
        if (const char* v = std::getenv(name))
            FOld = v;
        Set(value);
    }
    // An empty FOld unsets the variable again instead of leaving it set to an empty text.
    ~TScopedEnv() { Set(FOld); }
    // Can be called repeatedly within a scope: FOld is left alone, so the destructor still goes
    // back to the value from before the constructor.
    void Set(const std::optional<std::string>& value)
    {
        value ? ::setenv(FName, value->c_str(), 1) : ::unsetenv(FName);
    }

private:
    // The pointer is kept, not the text, so the name must outlive the object; the string literals
    // used here do.
    const char* FName;
    std::optional<std::string> FOld;
};

// Takes calendar numbers and stores them as std::tm counts them, years from 1900 and months from
// 0: 2027, 1 becomes tm_year 127, tm_mon 0.
std::tm LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    // Weekday, day of the year and the daylight saving flag stay zero, since no mktime fills them
    // in.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

} // namespace

// Passes the file's text and the home folder as arguments, so neither the environment nor the disk
// matters. An empty result stands for no setting, which RecordingFolderIn turns into Videos below
// home.
TEST(RecordingFolder, TheVideosFolderIsReadAsXdgUserDirsReadsIt)
{
    struct TCase {
        const char* Name;
        const char* Text;
        const char* Videos; // "" : not set
    } const cases[] = {
        {"the file xdg-user-dirs writes",
         "# This file is written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n",
         "/home/u/Videos"},
        {"an absolute path", "XDG_VIDEOS_DIR=\"/srv/media/videos\"\n", "/srv/media/videos"},
        {"a translated name in UTF-8", "XDG_VIDEOS_DIR=\"$HOME/视频\"\n", "/home/u/视频"},
        {"blanks around the equals sign and before the key", "  \tXDG_VIDEOS_DIR = \"$HOME/Filme\"\n",
         "/home/u/Filme"},
        {"a backslash takes the next character", R"(XDG_VIDEOS_DIR="$HOME/My \"Clips\"")", "/home/u/My \"Clips\""},
        {"trailing slashes, CRLF and text after the quotes", "XDG_VIDEOS_DIR=\"/data/v//\" # moved\r\n", "/data/v"},
        {"the last line wins", "XDG_VIDEOS_DIR=\"/old\"\nXDG_VIDEOS_DIR=\"$HOME/New\"\n", "/home/u/New"},
        {"no closing quote: to the line's end", "XDG_VIDEOS_DIR=\"$HOME/Open\n", "/home/u/Open"},
        {"$HOME itself means none", "XDG_VIDEOS_DIR=\"$HOME\"\n", ""},
        {"$HOME/ is $HOME itself", "XDG_VIDEOS_DIR=\"$HOME/\"\n", ""},
        {"the home folder written out is none too", "XDG_VIDEOS_DIR=\"/home/u\"\n", ""},
        {"a later $HOME line ends an earlier setting", "XDG_VIDEOS_DIR=\"/old\"\nXDG_VIDEOS_DIR=\"$HOME\"\n", ""},
        {"a comment", "# XDG_VIDEOS_DIR=\"/srv/v\"\n", ""},
        {"another folder only", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", ""},
        {"a longer key", "XDG_VIDEOS_DIR_OLD=\"/srv/v\"\n", ""},
        {"a relative path without $HOME is passed over", "XDG_VIDEOS_DIR=\"Videos\"\n", ""},
        {"another variable than $HOME", "XDG_VIDEOS_DIR=\"$HOMEDIR/v\"\n", ""},
        {"without quotes", "XDG_VIDEOS_DIR=$HOME/Videos\n", ""},
        {"without the equals sign", "XDG_VIDEOS_DIR \"$HOME/Videos\"\n", ""},
        {"an empty file", "", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(VideosDirOf(c.Text, "/home/u"), c.Videos);
        // A home with a trailing separator gives the same.
        EXPECT_EQ(VideosDirOf(c.Text, "/home/u/"), c.Videos);
    }
}

TEST(RecordingFolder, OrvelBelowTheVideosFolderOrHomeVideos)
{
    EXPECT_EQ(RecordingFolderIn("", "/home/u"), "/home/u/Videos/Orvel/");
    EXPECT_EQ(RecordingFolderIn("", "/home/u/"), "/home/u/Videos/Orvel/");
    EXPECT_EQ(RecordingFolderIn("/srv/v", "/home/u"), "/srv/v/Orvel/");

    // The user's own: user-dirs.dirs of XDG_CONFIG_HOME when that is absolute, else of
    // ~/.config.
    TTempDir dir("orvel-recording");
    const std::string home = dir.File("home");
    TScopedEnv useHome("HOME", home);
    // Unset first, so that a value from the environment running the tests cannot lead away from
    // the temporary home.
    TScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(RecordingFolder(), home + "/Videos/Orvel/") << "no user-dirs.dirs";
    WriteFile(home + "/.config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
    EXPECT_EQ(RecordingFolder(), home + "/Filme/Orvel/");
    WriteFile(dir.File("config/user-dirs.dirs"), "XDG_VIDEOS_DIR=\"/srv/lessons\"\n");
    config.Set(dir.File("config"));
    EXPECT_EQ(RecordingFolder(), "/srv/lessons/Orvel/");
    // The file written below home is still there, so falling back to it gives Filme; /srv/lessons
    // here would mean the previous setting was still in effect.
    config.Set("config");
    EXPECT_EQ(RecordingFolder(), home + "/Filme/Orvel/") << "a relative XDG_CONFIG_HOME counts for nothing";
}

TEST(RecordingFolder, FileNamesByTheLocalStartTimeNeverTakeAnExistingName)
{
    const std::tm start = LocalTime(2027, 1, 4, 15, 30, 12);
    EXPECT_EQ(RecordingFileName(start), "2027-01-04 15-30-12.mkv");
    // One-digit hour, minute and second are padded to two digits, which keeps names in time order
    // when sorted as text.
    EXPECT_EQ(RecordingFileName(LocalTime(2027, 11, 24, 5, 3, 2)), "2027-11-24 05-03-02.mkv");
    EXPECT_EQ(RecordingFileName(start, 2), "2027-01-04 15-30-12 (2).mkv");

    std::set<std::string> existing;
    // Captures the set by reference, so the names assigned to it further down count in the next
    // call.
    auto taken = [&](const std::string& p) { return existing.count(p) > 0; };
    EXPECT_EQ(NewRecordingPath("/v/Orvel/", start, taken), "/v/Orvel/2027-01-04 15-30-12.mkv");
    // The plain name and number 2 are both taken, so the search has to go on to 3. The folder is
    // also passed without its trailing slash, which must not change the path.
    existing = {"/v/Orvel/2027-01-04 15-30-12.mkv", "/v/Orvel/2027-01-04 15-30-12 (2).mkv"};
    EXPECT_EQ(NewRecordingPath("/v/Orvel", start, taken), "/v/Orvel/2027-01-04 15-30-12 (3).mkv");
    // With a check that always says taken, the search has to give up by itself; an endless one
    // would hang the test here.
    EXPECT_EQ(NewRecordingPath("/v/Orvel/", start, [](const std::string&) { return true; }), "")
        << "every name taken: none, rather than one that replaces a file";
}

TEST(RecordingFolder, MadeWhenMissingOrAReasonNamingWhatIsInTheWay)
{
    TTempDir dir("orvel-recording");
    struct TCase {
        const char* Name;
        std::string Folder;
        bool Exists, Writable;
        const char* Problem; // in the probe's words ("": none)
    } const cases[] = {
        {"there", dir.Folder(), true, true, ""},
        {"missing, two levels", dir.File("Videos/Orvel") + "/", false, true, ""},
        {"a file where a folder above it should be", dir.File("blocked/Orvel") + "/", false, false,
         " is a file, not a folder"},
    };
    // Has to be on disk before the loop, as the third case relies on a plain file standing where a
    // parent folder would go.
    WriteFile(dir.File("blocked"), "the user's own file");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Probed before MakeRecordingFolder runs, because making the folder would turn the missing
        // case into an existing one.
        const TRecordingFolder probe = ProbeRecordingFolder(c.Folder);
        EXPECT_EQ(probe.Path, c.Folder);
        EXPECT_EQ(probe.Exists, c.Exists);
        EXPECT_EQ(probe.Writable, c.Writable);
        EXPECT_GT(probe.FreeBytes, 0) << "measured on the disk it would be on";
        // Finding an empty text succeeds in any string, so this line proves nothing for the cases
        // without a problem; the next one checks that their Problem is really empty.
        EXPECT_NE(probe.Problem.find(c.Problem), std::string::npos) << probe.Problem;
        EXPECT_EQ(probe.Problem.empty(), *c.Problem == 0) << probe.Problem;
        EXPECT_FALSE(std::filesystem::exists(c.Folder) && !c.Exists) << "a probe makes nothing";

        std::string why;
        EXPECT_EQ(MakeRecordingFolder(c.Folder, why), c.Writable) << why;
        // For the blocked case the path runs through a plain file; std::filesystem reports that as
        // not found, so this gives false instead of throwing.
        EXPECT_EQ(std::filesystem::is_directory(c.Folder), c.Writable);
        if (!c.Writable) {
            // The reason has to name both the folder asked for and the file in its way, which is
            // the parent here, so the user can tell what to move.
            EXPECT_NE(why.find("the recording folder " + c.Folder + " cannot be used: " + dir.File("blocked")),
                      std::string::npos)
                << why;
        }
    }
    EXPECT_EQ(ReadFile(dir.File("blocked")), "the user's own file");
}
