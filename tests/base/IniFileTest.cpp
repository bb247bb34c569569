/*
 * Pins down how TIniFile reads and rewrites INI text on disk. Read cases come from a table and use
 * a fresh temporary folder each, with DEFAULT as the sign that nothing was found. Write tests
 * mostly put exact bytes in a file, make a change and compare the whole file, so line endings,
 * byte-order mark and the order of untouched lines count as much as the new value. The last tests
 * look at permissions and owner, which must survive a rewrite too.
 */
#include "platform/base/IniFile.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using orvel::TIniFile;
using orvel::test::ReadFile;
using orvel::test::TTempDir;
using orvel::test::WriteFile;

namespace {

struct ReadCase {
    const char* name;
    const char* content;
    const char* section;
    const char* key;
    const char* expected;
};

// The lookup stops at the first section whose name matches: with a=1 in the first [S] and k=two in
// a second [S], asking for k gives DEFAULT. A key with nothing after the equals sign counts as
// found, so it gives an empty text and not the default.
const ReadCase kReadCases[] = {
    {"plain", "[Version]\nver=1.2.3.4\n", "Version", "ver", "1.2.3.4"},
    {"section name ignores case", "[version]\nver=2\n", "VERSION", "ver", "2"},
    {"key name ignores case", "[Setting]\nRESTIP=https://a\n", "Setting", "RestIP", "https://a"},
    {"blanks around names and value", "  [ Setting ]  \n  Server  =  rtsp://x  \n", "Setting", "Server", "rtsp://x"},
    {"first key wins", "[S]\nk=first\nk=second\n", "S", "k", "first"},
    {"first section wins", "[S]\nk=one\n[s]\nk=two\n", "S", "k", "one"},
    {"key only in second same-named section is missing", "[S]\na=1\n[S]\nk=two\n", "S", "k", "DEFAULT"},
    {"missing key", "[S]\na=1\n", "S", "k", "DEFAULT"},
    {"missing section", "[T]\nk=1\n", "S", "k", "DEFAULT"},
    {"key before any section is not in a section", "k=1\n[S]\n", "S", "k", "DEFAULT"},
    {"empty value is a value", "[S]\nk=\n", "S", "k", ""},
    {"value keeps inner blanks and equals", "[S]\nk= a = b \n", "S", "k", "a = b"},
    {"CRLF lines", "[S]\r\nk=v\r\n", "S", "k", "v"},
    {"byte-order mark", "\xEF\xBB\xBF[S]\nk=v\n", "S", "k", "v"},
    {"comment is not a key", "[S]\n;k=c\nk=v\n", "S", "k", "v"},
    {"UTF-8 value", "[Setting]\nVideoDevice=摄像头 A\n", "Setting", "VideoDevice", "摄像头 A"},
    {"no trailing newline", "[S]\nk=v", "S", "k", "v"},
};

class IniRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, GivesValueOrDefault)
{
    TTempDir dir;
    WriteFile(dir.Path() / "a.ini", GetParam().content);
    TIniFile ini(dir.Path() / "a.ini");
    EXPECT_EQ(ini.ReadString(GetParam().section, GetParam().key, "DEFAULT"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, IniRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) {
                             // gtest allows only letters, digits and underscores in these names
                             // and wants them unique, so "CRLF lines" becomes CRLF_lines. Two case
                             // names that differ only in punctuation would clash.
                             std::string n = info.param.name;
                             for (auto& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

TEST(IniReadMisc, MissingFileGivesDefaults)
{
    TTempDir dir;
    TIniFile ini(dir.Path() / "none.ini");
    EXPECT_EQ(ini.ReadString("Version", "ver", "1.0.0.0"), "1.0.0.0");
    EXPECT_EQ(ini.ReadInteger("Setting", "sTop", 7), 7);
    // A read must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(dir.Path() / "none.ini"));
}

TEST(IniReadMisc, IntegerParsing)
{
    TTempDir dir;
    // Hexadecimal is read in both spellings: 0x10 gives 16 and $FF gives 255. Trailing letters, an
    // empty value and 99999999999, which is above the int32_t maximum of 2147483647, give the
    // default instead of a partial or wrapped number. The default is -1 because no entry here
    // holds it.
    WriteFile(dir.Path() / "i.ini",
              "[S]\nplain=1200\nneg=-5\nspaced= 42 \nhex=0x10\ndelphi=$FF\nbad=12abc\nempty=\nbig=99999999999\n");
    TIniFile ini(dir.Path() / "i.ini");
    struct {
        const char* key;
        int32_t expected;
    } cases[] = {{"plain", 1200}, {"neg", -5},   {"spaced", 42}, {"hex", 16},    {"delphi", 255},
                 {"bad", -1},     {"empty", -1}, {"big", -1},    {"missing", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(ini.ReadInteger("S", c.key, -1), c.expected) << c.key;
}

TEST(IniWrite, CreatesFileAndFolderWhenAsked)
{
    TTempDir dir;
    TIniFile ini(dir.Path() / "sub" / "deeper" / "Win.ini", /*createFolder=*/true);
    ini.WriteInteger("Setting", "sTop", 12);
    EXPECT_EQ(ReadFile(dir.Path() / "sub" / "deeper" / "Win.ini"), "[Setting]\nsTop=12\n");

    // Without createFolder a missing folder makes the write throw; it is not created silently.
    TIniFile noFolder(dir.Path() / "missing" / "x.ini");
    EXPECT_THROW(noFolder.WriteString("S", "k", "v"), orvel::TIniError);
}

TEST(IniWrite, ReplacesInPlaceAndKeepsEveryOtherLineByteForByte)
{
    TTempDir dir;
    const std::string before = "; installer notes\r\n[Version]\r\nVER = 1.0.0.0 \r\nextra=keep me\r\n\r\n"
                               "[Setting]\r\nRestIP=https://api\r\n";
    WriteFile(dir.Path() / "ver.ini", before);
    TIniFile ini(dir.Path() / "ver.ini");
    ini.WriteString("version", "ver", "2.0.0.3");
    EXPECT_EQ(ReadFile(dir.Path() / "ver.ini"), "; installer notes\r\n[Version]\r\nver=2.0.0.3\r\nextra=keep me\r\n\r\n"
                                         "[Setting]\r\nRestIP=https://api\r\n");
    EXPECT_EQ(ini.ReadString("Version", "ver", ""), "2.0.0.3");
}

TEST(IniWrite, AddsKeyToExistingSectionBeforeTrailingBlankLines)
{
    TTempDir dir;
    WriteFile(dir.Path() / "w.ini", "[Setting]\nsTop=1\n\n[Other]\nx=1\n");
    TIniFile ini(dir.Path() / "w.ini");
    ini.WriteString("Setting", "Server", "rtsp://h/live");
    // The new key follows sTop=1 and not the blank line, so the gap still separates the two
    // sections.
    EXPECT_EQ(ReadFile(dir.Path() / "w.ini"), "[Setting]\nsTop=1\nServer=rtsp://h/live\n\n[Other]\nx=1\n");
}

TEST(IniWrite, AddsSectionAtEndAndKeepsByteOrderMark)
{
    TTempDir dir;
    // The last line has no line end. One must be added before the new section, or the result would
    // read a=1[Setting] and lose both.
    WriteFile(dir.Path() / "b.ini", "\xEF\xBB\xBF[A]\na=1");
    TIniFile ini(dir.Path() / "b.ini");
    ini.WriteString("Setting", "sWidth", "1000");
    EXPECT_EQ(ReadFile(dir.Path() / "b.ini"), "\xEF\xBB\xBF[A]\na=1\n[Setting]\nsWidth=1000\n");
}

TEST(IniWrite, FileEndingInALoneCarriageReturnKeepsItsLastLine)
{
    TTempDir dir;
    // The final \r has no \n after it. The write completes it to \r\n and uses CRLF for the added
    // lines as well, as the rest of the file does.
    WriteFile(dir.Path() / "cr.ini", "[S]\r\nk=v\r");
    TIniFile ini(dir.Path() / "cr.ini");
    ini.WriteString("New", "a", "1");
    EXPECT_EQ(ReadFile(dir.Path() / "cr.ini"), "[S]\r\nk=v\r\n[New]\r\na=1\r\n");
    EXPECT_EQ(ini.ReadString("S", "k", "DEFAULT"), "v");
    EXPECT_EQ(ini.ReadString("New", "a", "DEFAULT"), "1");
}

TEST(IniWrite, SequenceOfWritesLeavesNoTemporaryFiles)
{
    TTempDir dir;
    TIniFile ini(dir.Path() / "Win.ini");
    for (const char* k : {"sTop", "sLeft", "sWidth", "sHeight"})
        ini.WriteInteger("Setting", k, 5);
    // sLeft exists by now, so this write changes its line in place and the key order stays as
    // first written.
    ini.WriteInteger("Setting", "sLeft", 9);
    EXPECT_EQ(ReadFile(dir.Path() / "Win.ini"), "[Setting]\nsTop=5\nsLeft=9\nsWidth=5\nsHeight=5\n");
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path()))
        ++files;
    EXPECT_EQ(files, 1);
}

TEST(IniWrite, RefusesTextsThatWouldBreakTheFileAndLosesNothing)
{
    TTempDir dir;
    WriteFile(dir.Path() / "r.ini", "[S]\nk=v\n");
    TIniFile ini(dir.Path() / "r.ini");
    // A line break would split the entry in two, an equals sign in the key would shift where the
    // value starts, and a ] in the section name would end its header early.
    EXPECT_THROW(ini.WriteString("S", "k", "two\nlines"), orvel::TIniError);
    EXPECT_THROW(ini.WriteString("S", "a=b", "v"), orvel::TIniError);
    EXPECT_THROW(ini.WriteString("S]", "k", "v"), orvel::TIniError);
    // Key lines that would read as a comment or a section line.
    EXPECT_THROW(ini.WriteString("S", ";k", "v"), orvel::TIniError);
    EXPECT_THROW(ini.WriteString("S", " [x", "a]b"), orvel::TIniError);
    EXPECT_EQ(ReadFile(dir.Path() / "r.ini"), "[S]\nk=v\n");
}

TEST(IniWrite, NamesWithSurroundingBlanksNameTheSameEntry)
{
    TTempDir dir;
    WriteFile(dir.Path() / "n.ini", "[S]\nk=v\n");
    TIniFile ini(dir.Path() / "n.ini");
    // Names are trimmed before the search, so this changes the existing k in [S] instead of adding
    // a second entry.
    ini.WriteString(" S\t", " k ", "v2");
    EXPECT_EQ(ReadFile(dir.Path() / "n.ini"), "[S]\nk=v2\n");
    EXPECT_EQ(ini.ReadString(" S\t", " k ", "DEFAULT"), "v2");
}

// ver.ini holds the signing secrets: a rewrite must never widen who may read it.
TEST(IniWrite, RewriteKeepsThePermissionsNewFileIsOwnerOnly)
{
    struct TCase {
        const char* Name;
        std::optional<fs::perms> Before; // nullopt: no file yet
        fs::perms After;
    };
    // A new file gets 0600, and an existing one keeps its mode, neither widened nor narrowed. The
    // 0400 case also needs the write to succeed on a file its owner may not open for writing.
    const TCase cases[] = {
        {"new file", std::nullopt, fs::perms(0600)},
        {"owner only stays owner only", fs::perms(0600), fs::perms(0600)},
        {"group-readable stays so", fs::perms(0640), fs::perms(0640)},
        {"read-only for the owner stays so", fs::perms(0400), fs::perms(0400)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        const fs::path file = dir.Path() / "ver.ini";
        if (c.Before) {
            WriteFile(file, "[Setting]\nSignSecret=s\n");
            // Set after the content is written: the mode of a new file depends on the umask, and
            // 0400 would stop an ordinary user from filling it.
            fs::permissions(file, *c.Before);
        }
        TIniFile(file).WriteString("Version", "ver", "2.0");
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, c.After);
        EXPECT_NE(ReadFile(file).find("ver=2.0"), std::string::npos);
    }
}

TEST(IniWrite, RewriteKeepsTheOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can hand a file to another user";
    TTempDir dir;
    const fs::path file = dir.Path() / "Win.ini";
    WriteFile(file, "[Setting]\nsTop=1\n");
    // chown takes bare numbers, so no account with this id has to exist.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    TIniFile(file).WriteInteger("Setting", "sTop", 2);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

} // namespace
