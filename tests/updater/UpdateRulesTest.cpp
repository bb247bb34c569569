/*
 * Pins down the rules an update is decided by, with no server, folder or session involved. Most
 * tests run a table of inputs through one function and print the input with a failure, so a new
 * rule usually needs just a new row. The rules build on one another: an address is cut to its
 * base, an entry is judged by version and path, and its download address, time limit and share of
 * the bar follow from its fields. The progress tests feed a whole sequence of byte counts through
 * one rule object, because its answers depend on the calls before.
 */
#include "core/update/UpdateManifest.h"
#include "core/update/UpdateRules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

using namespace orvel;

TEST(GetBaseURL, DropsTheLastPiece)
{
    struct TCase {
        const char* Address;
        const char* Base;
    };
    const TCase cases[] = {
        {"https://upd.example/soft/Update.xml", "https://upd.example/soft"},
        {"https://upd.example/soft/", "https://upd.example/soft"},  // a final "/" gives an empty last piece
        {"https://upd.example", "https:/"},                          // "https:", "", "upd.example"
        {"https://h//x/Update.xml", "https://h//x"},                 // two "/" in a row: an empty piece
        {"https://h/a b/Update.xml", "https://h/a/b"},               // a blank ends a piece too
        {"https://h/a  /  b/Update.xml", "https://h/a/b"},           // blanks around "/" add no piece
        {"  https://h/u/Update.xml  ", "https://h/u"},
        {"a/", "a"},
        {"/", ""},
        {"Update.xml", ""}, // fewer than two pieces
        {"", ""},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(GetBaseURL(c.Address), c.Base) << "address \"" << c.Address << "\"";
}

// Both separators count, and ".." is refused only as a whole part, so "a..b" passes. A leading
// separator or a colon anywhere is refused. The empty path passes because an empty Dest is a legal
// place.
TEST(EntryPaths, OnlyPathsThatStayInsideTheirFolderPass)
{
    struct TCase {
        const char* Path;
        bool Safe;
    };
    const TCase cases[] = {
        {"orvel", true},          {"orvel\\plugins", true},    {"", true},
        {"a..b", true},           {"orvel\\.\\x", true},       {"OrvelTeacher", true},
        {"..\\orvel", false},     {"orvel\\..\\..\\x", false}, {"orvel/../x", false},
        {"orvel\\..", false},     {"..", false},               {"\\orvel", false},
        {"/etc", false},          {"C:\\Windows", false},      {"c:x", false},
        {"orvel\\a:stream", false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(IsSafeEntryPath(c.Path), c.Safe) << "path \"" << c.Path << "\"";
}

TEST(EntryPaths, NewerOnlyByTextOrderAndWithSafePaths)
{
    struct TCase {
        const char* Version;
        const char* Name;
        const char* Dest;
        bool Newer;
    };
    const TCase cases[] = {
        {"1.0.10.0", "a.bin", "orvel", false}, // text order: "1.0.10.0" < "1.0.9.0"
        {"1.0.9.0", "a.bin", "orvel", false},  // equal is not newer
        {"1.0.9.1", "a.bin", "orvel", true},
        {"2.0.0.0", "a.bin", "", true},
        {"2.0.0.0", "a.bin", "..\\orvel", false},
        {"2.0.0.0", "..\\a.bin", "orvel", false},
        {"2.0.0.0", "a.bin", "\\orvel", false},
        {"2.0.0.0", "/tmp/a.bin", "orvel", false},
        {"", "a.bin", "orvel", false},
    };
    for (const TCase& c : cases) {
        TRecFile e;
        e.F_Version = c.Version;
        e.F_Name = c.Name;
        e.F_Dest = c.Dest;
        EXPECT_EQ(IsNewerEntry(e, "1.0.9.0"), c.Newer) << c.Version << " " << c.Name << " in " << c.Dest;
    }
}

// Entries that would land on the updater's own state, however the path is written.
TEST(EntryPaths, TheUpdatersOwnPlacesAreReserved)
{
    struct TCase {
        const char* Dest;
        const char* Name;
        bool Reserved;
    };
    // Dest and Name are judged as one joined path, without "." parts and regardless of case. Whole
    // parts must match, so "Updater" and "ver.ini.txt" remain free to use.
    const TCase cases[] = {
        {".orveldw", "install.journal", true},
        {"", ".orveldw\\backup\\x", true},      // the folder in the name
        {".\\.ORVELDW", "run.lock", true},       // "." parts and capitals
        {"orvel", "ver.ini", true},
        {"orvel\\", "Ver.Ini", true},
        {"orvel\\.", "ver.ini", true},
        {"", "orvel\\ver.ini", true},
        {"orvel\\Update", "x", true},
        {"orvel\\update\\.orveldw", "install.journal", true},
        {"orvel", "ver.ini.txt", false},
        {"orvel\\docs", "ver.ini", false},       // only the program folder's own
        {"", "ver.ini", false},                   // stays in the update folder
        {"", "install.journal", false},           // the update folder, not its state folder
        {"backup", "x.so", false},
        {"orvel", "Updater", false},
        {"tools", "Update", false},
    };
    for (const TCase& c : cases) {
        TRecFile e;
        e.F_Dest = c.Dest;
        e.F_Name = c.Name;
        // The function answers with a reason; an empty one means the entry may be installed.
        EXPECT_EQ(!ReservedEntryReason(e).empty(), c.Reserved) << c.Dest << " | " << c.Name;
    }
}

TEST(TransferLimits, AFileGetsTheBaseAndItsSizeAtTheRate)
{
    // 200000000 bytes at 50000 per second take 4000 s, hence the 4000000 ms on top of the base.
    const TTransferLimits limits; // 60 s + size at 50 kB/s
    EXPECT_EQ(FileTimeLimitMs(limits, 0), 60000);
    EXPECT_EQ(FileTimeLimitMs(limits, 200000000), 60000 + 4000000);
    // 100 bytes at 1000000 per second take 0.1 ms, which is rounded up to 1.
    EXPECT_EQ(FileTimeLimitMs(TTransferLimits{.FileBaseMs = 1500, .FileBytesPerSecond = 1000000}, 100), 1501);
    // The cap is 30 days. The L keeps the product 2592000000 out of int, which it would overflow.
    EXPECT_EQ(FileTimeLimitMs(limits, UINT64_MAX), 30L * 24 * 3600 * 1000); // capped, no overflow
}

TEST(NoSpace, NamesNeededRoundedUpAndFreeRoundedDown)
{
    // Rounding in opposite directions keeps the two numbers apart: 4 MB and one byte needed with 4
    // MB free reads as 5 and 4, not as 4 and 4.
    const uint64_t mb = 1024 * 1024;
    EXPECT_EQ(NoSpaceMessage("/x/Update", 9 * mb + 1, 4 * mb - 1),
              "not enough free space in /x/Update: 10 MB needed, 3 MB free");
    EXPECT_EQ(UpdateText::NoSpace(10 * mb, 0), "磁盘空间不足：需要 10 MB，可用 0 MB");
}

TEST(FileSize, DecimalWholeNumbersOnly)
{
    EXPECT_EQ(ParseFileSize("0"), 0u);
    EXPECT_EQ(ParseFileSize(" 1234 "), 1234u);
    EXPECT_EQ(ParseFileSize("5000000000"), 5000000000u); // beyond 32 bits
    // Hexadecimal forms, signs and fractions are refused, and so is a number that does not fit 64
    // bits.
    for (const char* bad : {"", " ", "12a", "-5", "+5", "1.5", "0x10", "$10", "99999999999999999999"})
        EXPECT_THROW(ParseFileSize(bad), TUpdateError) << "size \"" << bad << "\"";
}

TEST(FileAddress, DestWithSlashesAndEncodedPieces)
{
    // Each piece is percent-encoded by itself, so the "/" between pieces survives, while a "#" in
    // a name cannot start a fragment. An empty Dest still contributes its empty piece, hence two
    // slashes.
    TRecFile e;
    e.F_Name = "OrvelTeacher";
    e.F_Dest = "orvel\\plugins";
    EXPECT_EQ(FileAddress("https://h/upd", e), "https://h/upd/orvel/plugins/OrvelTeacher");
    e.F_Dest = "";
    EXPECT_EQ(FileAddress("https://h/upd", e), "https://h/upd//OrvelTeacher");
    e.F_Dest = "orvel";
    e.F_Name = "read me#1.txt";
    EXPECT_EQ(FileAddress("https://h/upd", e), "https://h/upd/orvel/read%20me%231.txt");
    // Characters outside ASCII are encoded byte by byte from UTF-8, three bytes for each of these
    // two.
    e.F_Name = "说明.txt";
    EXPECT_EQ(FileAddress("https://h", e), "https://h/orvel/%E8%AF%B4%E6%98%8E.txt");
}

TEST(FileAddress, DownloadStatusText)
{
    EXPECT_EQ(DownloadStatusText(3, 12), "正在下载升级文件...(3/12)");
}

// Feeds a download pass through the rule and returns every position the bar takes.
static std::vector<int> RunProgress(const std::vector<uint64_t>& declared, const std::vector<uint64_t>& actual,
                                    uint64_t step)
{
    uint64_t total = 0;
    for (uint64_t s : declared)
        total += s;
    TProgressRule rule;
    rule.Begin(total);
    std::vector<int> positions;
    uint64_t worked = 0;
    for (size_t i = 0; i < declared.size(); ++i) {
        rule.StartEntry(worked, declared[i]);
        uint64_t got = 0;
        for (;;) {
            // Work answers only when the bar has a new position to take.
            if (auto p = rule.Work(static_cast<int64_t>(got)))
                positions.push_back(*p);
            if (got == actual[i])
                break;
            // The last step is shortened to land exactly on the actual size, which is what ends
            // the loop. A step of 0 would never get there.
            got = std::min(actual[i], got + step);
        }
        // The next entry starts where the declared sizes put it, so a file of another length does
        // not shift those after it.
        worked += declared[i];
    }
    return positions;
}

TEST(Progress, NeverBackwardsAndWithinRange)
{
    struct TCase {
        const char* Name;
        std::vector<uint64_t> Declared, Actual;
    };
    const TCase cases[] = {
        {"sizes as announced", {1000, 3000, 6000}, {1000, 3000, 6000}},
        {"a file larger than announced", {100, 100}, {5000, 100}},
        {"a file smaller than announced", {1000, 1000}, {10, 1000}},
        {"beyond 32 bits", {5000000000ull, 5000000000ull}, {5000000000ull, 5000000000ull}},
    };
    for (const TCase& c : cases) {
        // The added 1 keeps the step above zero. For 1000 bytes it is 143, so the first file
        // reports 0, 143 and so on to 858, then 1000.
        auto positions = RunProgress(c.Declared, c.Actual, c.Actual[0] / 7 + 1);
        ASSERT_FALSE(positions.empty()) << c.Name;
        // Strictly rising: a repeated position would mean that Work answered without a change.
        for (size_t i = 1; i < positions.size(); ++i)
            EXPECT_LT(positions[i - 1], positions[i]) << c.Name;
        EXPECT_GE(positions.front(), 0) << c.Name;
        EXPECT_LE(positions.back(), 100) << c.Name;
        EXPECT_EQ(positions.back(), 100) << c.Name;
    }
}

TEST(Progress, SizesSummingToZeroLeaveTheBarStill)
{
    // With a total of 0 there is no percentage to work out, so bytes that do arrive move nothing.
    EXPECT_TRUE(RunProgress({0, 0}, {700, 300}, 50).empty());
}

TEST(Progress, WholePartOfThePercentage)
{
    TProgressRule rule;
    rule.Begin(300);
    rule.StartEntry(0, 300);
    // The bar already stands at 0, and 0.66 is cut to 0, so there is nothing to report.
    EXPECT_EQ(rule.Work(2), std::nullopt); // 0.66 %
    EXPECT_EQ(rule.Work(3), 1);
    EXPECT_EQ(rule.Work(299), 99);
    EXPECT_EQ(rule.Work(300), 100);
}
