// The recording section: the folder there or to be made, its disk's room against the
// free space a recording stops at, what is in the way; a warning at most, never a
// failure of the exit code; the check itself makes no folder.
#include "client/check/CheckSections.h"
#include "platform/encoder/PushPlan.h"
#include "tests/check/CheckItems.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace orvel;
using namespace orvel::test;

namespace {

// Wide enough for 20480 * KMb, which is 21474836480 bytes, and signed like the free_bytes values
// read back below, where -1 stands for unknown.
constexpr int64_t KMb = 1024 * 1024;

} // namespace

// Each folder state is handed to RecordingSection ready made, so the result does not depend on the
// disk the test runs on. The floor itself still passes: FloorBytes gives Ok, 480 MB gives Warn.
// The expected texts spell out 500 MB, so a new default for FloorBytes means changing them too.
TEST(RecordingCheck, ItWarnsOfAFolderInTheWayOrADiskTooFullToRecord)
{
    struct TCase {
        const char* Name;
        // Filled in the order path, exists, writable, free bytes, then the text saying what is in
        // the way.
        TRecordingFolder Folder;
        bool RecordPush;
        TCheckStatus Status;
        const char* Value;  // a part of it
        const char* Reason; // a part of it ("": none)
    } const cases[] = {
        {"there, room for hours", {"/home/t/Videos/Orvel/", true, true, 20480 * KMb, ""}, true, TCheckStatus::Ok,
         "/home/t/Videos/Orvel/ (writable by this user), 20480 MB free; 录制到本机 is on", ""},
        {"not made yet", {"/home/t/Videos/Orvel/", false, true, 20480 * KMb, ""}, false, TCheckStatus::Ok,
         "(not there yet: made at the first recording), 20480 MB free; 录制到本机 is off", ""},
        {"free space not known", {"/home/t/Videos/Orvel/", true, true, -1, ""}, true, TCheckStatus::Ok,
         ", free space unknown", ""},
        {"just at the floor", {"/home/t/Videos/Orvel/", true, true, TRecordPlan{}.FloorBytes, ""}, true,
         TCheckStatus::Ok, "500 MB free", ""},
        {"below the floor", {"/home/t/Videos/Orvel/", true, true, 480 * KMb, ""}, true, TCheckStatus::Warn,
         "480 MB free", "less than 500 MB free: a recording stops early"},
        {"a file in the way", {"/home/t/Videos/Orvel/", false, false, 20480 * KMb, "/home/t/Videos is a file, not a folder"},
         true, TCheckStatus::Warn, "(cannot be used)", "/home/t/Videos is a file, not a folder: a push asked to record"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TCheckSection s = RecordingSection(c.Folder, c.RecordPush);
        EXPECT_EQ(s.Id, "recording");
        const TCheckItem* item = ItemNamed(s, "recording folder");
        // Ends the whole test when the item is missing, since the lines below dereference it;
        // later rows are then not run.
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->Status, c.Status);
        EXPECT_FALSE(item->Needed);
        EXPECT_NE(item->Value.find(c.Value), std::string::npos) << item->Value;
        EXPECT_NE(item->Reason.find(c.Reason), std::string::npos) << item->Reason;
        // The first character is 0 exactly when the row expects no reason, so an action must come
        // with a reason and only then.
        EXPECT_EQ(item->Action.empty(), *c.Reason == 0) << item->Action;
        EXPECT_EQ(item->Data["path"], c.Folder.Path);
        EXPECT_EQ(item->Data["exists"], c.Folder.Exists);
        EXPECT_EQ(item->Data["writable"], c.Folder.Writable);
        EXPECT_EQ(item->Data["free_bytes"].get<int64_t>(), c.Folder.FreeBytes);
        EXPECT_EQ(item->Data["record_push"], c.RecordPush);
        // A warning here never stops a push.
        TCheckReport report;
        // The report holds this section alone, so nothing else can affect the exit code; the two
        // Warn rows must give 0 as well.
        report.Sections.push_back(s);
        EXPECT_EQ(report.ExitCode(), 0);
    }
}

TEST(RecordingCheck, AMissingFolderIsMeasuredOnTheDiskItWouldBeOnAndNotMade)
{
    TTempDir dir("orvel-recording-check");
    TCheckContext context;
    // Two levels are missing here, Videos and Orvel, so the free space has to come from a folder
    // further up that exists.
    context.RecordingFolder = dir.File("Videos/Orvel") + "/";
    context.RecordPush = true;
    const TCheckSection s = CheckRecording(context);
    const TCheckItem* item = ItemNamed(s, "recording folder");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Data["path"], context.RecordingFolder);
    EXPECT_EQ(item->Data["exists"], false);
    EXPECT_EQ(item->Data["writable"], true) << "it can be made";
    // The amount differs by machine; above 0 rules out the -1 of an unknown size.
    EXPECT_GT(item->Data["free_bytes"].get<int64_t>(), 0);
    // Looking at the upper level covers both, as Orvel could not exist without Videos.
    EXPECT_FALSE(std::filesystem::exists(dir.File("Videos")));
}
