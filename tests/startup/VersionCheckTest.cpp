/*
 * Drives the startup version check with literal inputs and compares what it decides with tables of
 * expected results. A server reply goes through EvaluateVersionReply, which either rejects it or
 * stores its texts and picks an action; DecideStartup is tested with the same version and folder
 * rules, without any JSON. The later tests cover what follows an out-of-date result: the choice
 * behind "update now", the updater's command line, and the size and place of the prompt. The tests
 * share no changing state, so their order does not matter.
 */
#include "core/startup/JsonText.h"
#include "core/startup/VersionCheck.h"

#include <gtest/gtest.h>

using namespace orvel;

namespace {

// Both values are pasted in as raw JSON, so the caller supplies the quotes: "\"2.0\"" becomes a
// JSON string, while "2" becomes a number. That lets the cases check how the kind of a value
// affects the result.
std::string Reply(const std::string& success, const std::string& version, bool withUrl = true)
{
    // The data object stays open here so that url can still be appended; the two braces in the
    // return statement close data and then the whole reply.
    std::string data = "{\"version\":" + version + ",\"mainurl\":\"https://app.example/main\"";
    if (withUrl)
        data += ",\"url\":\"https://upd.example/v2/Update.xml\"";
    return "{\"success\":" + success + ",\"data\":" + data + "}}";
}

// One row for the parameterised test: the four inputs of EvaluateVersionReply, then the two
// results expected from it. Stored and action are separate because a reply can be stored and still
// lead to no action.
struct ReplyCase {
    const char* name;
    std::string cmd;
    std::string body;
    std::string clientVersion;
    TProgramFolder folder;
    bool stored;
    TStartupAction action;
};

const ReplyCase kCases[] = {
    {"both 1.0.0.0 opens the page", "sys/checkVersion", Reply("true", "\"1.0.0.0\""), "1.0.0.0", {"/opt/orvel/", true}, true,
     TStartupAction::ShowUrl},
    {"client 1.0.9 vs server 1.0.10 counts as newer", "sys/checkVersion", Reply("true", "\"1.0.10\""), "1.0.9",
     {"/opt/orvel/", true}, true, TStartupAction::ShowUrl},
    {"client 1.0.10 vs server 1.0.9 is out of date, Linux path runs the updater", "sys/checkVersion",
     Reply("true", "\"1.0.9\""), "1.0.10", {"/opt/orvel/", true}, true, TStartupAction::RunUpdater},
    {"out of date on drive C prompts", "sys/checkVersion", Reply("true", "\"2.0\""), "1.0", {"C:\\Orvel\\", true}, true,
     TStartupAction::ShowUpdatePrompt},
    {"lower-case c counts as C", "sys/checkVersion", Reply("true", "\"2.0\""), "1.0", {"c:\\Orvel\\", true}, true,
     TStartupAction::ShowUpdatePrompt},
    {"drive D runs the updater", "sys/checkVersion", Reply("true", "\"2.0\""), "1.0", {"D:\\Apps\\", true}, true,
     TStartupAction::RunUpdater},
    {"network path runs the updater", "sys/checkVersion", Reply("true", "\"2.0\""), "1.0", {"\\\\srv\\orvel\\", true}, true,
     TStartupAction::RunUpdater},
    {"success as the string true", "sys/checkVersion", Reply("\"true\"", "\"1.0\""), "1.0", {"/o/", true}, true,
     TStartupAction::ShowUrl},
    {"success 1 is not accepted", "sys/checkVersion", Reply("1", "\"1.0\""), "1.0", {"/o/", true}, false,
     TStartupAction::None},
    {"success false", "sys/checkVersion", Reply("false", "\"1.0\""), "1.0", {"/o/", true}, false, TStartupAction::None},
    {"success missing", "sys/checkVersion", "{\"data\":{\"version\":\"1\",\"url\":\"u\"}}", "1", {"/o/", true}, false,
     TStartupAction::None},
    {"data missing", "sys/checkVersion", "{\"success\":true}", "1.0", {"/o/", true}, false, TStartupAction::None},
    {"data not an object", "sys/checkVersion", "{\"success\":true,\"data\":\"x\"}", "1.0", {"/o/", true}, false,
     TStartupAction::None},
    {"url missing stores but decides nothing", "sys/checkVersion", Reply("true", "\"9.9\"", false), "1.0",
     {"/o/", true}, true, TStartupAction::None},
    {"out of date in a system folder the user cannot write prompts", "sys/checkVersion", Reply("true", "\"2.0\""),
     "1.0", {"/opt/orvel-teacher/", false}, true, TStartupAction::ShowUpdatePrompt},
    {"version as a number takes its text", "sys/checkVersion", Reply("true", "2"), "10", {"/o/", true}, true,
     TStartupAction::RunUpdater},
    {"empty server version: any client is newer", "sys/checkVersion", Reply("true", "\"\""), "1.0", {"C:\\", true}, true,
     TStartupAction::ShowUrl},
    {"another command name is ignored", "sys/other", Reply("true", "\"9.9\""), "1.0", {"/o/", true}, false,
     TStartupAction::None},
    {"not JSON", "sys/checkVersion", "<html>oops</html>", "1.0", {"/o/", true}, false, TStartupAction::None},
    {"JSON array", "sys/checkVersion", "[1,2,3,4,5,6,7,8]", "1.0", {"/o/", true}, false, TStartupAction::None},
    {"NUL after the JSON is no JSON", "sys/checkVersion", Reply("true", "\"2.0\"") + std::string(1, '\0') + "x", "1.0",
     {"/o/", true}, false, TStartupAction::None},
};

class VersionReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// Runs once per row. A rejected reply must give both Stored false and action None, so both results
// are checked each time.
TEST_P(VersionReplyTest, DecidesAsExpected)
{
    const auto& c = GetParam();
    TVersionReply r = EvaluateVersionReply(c.cmd, c.body, c.clientVersion, c.folder);
    EXPECT_EQ(r.Stored, c.stored);
    EXPECT_EQ(r.Action, c.action);
}

// GoogleTest allows only letters, digits and underscores in these names, and the row descriptions
// contain blanks and punctuation. The zero-based index is used instead, so case3 is the fourth
// row, the first drive C prompt.
INSTANTIATE_TEST_SUITE_P(Cases, VersionReplyTest, ::testing::ValuesIn(kCases), [](const auto& info) {
    return "case" + std::to_string(info.index);
});

// Checks that each text lands in its own field, then what happens without mainurl.
TEST(VersionReply, StoresTheThreeTexts)
{
    TVersionReply r = EvaluateVersionReply("sys/checkVersion", Reply("true", "\"1.2.3.4\""), "1.2.3.4", {"/o/", true});
    EXPECT_EQ(r.ServerVersion, "1.2.3.4");
    EXPECT_EQ(r.MainUrl, "https://app.example/main");
    EXPECT_EQ(r.UpdateUrl, "https://upd.example/v2/Update.xml");

    // A missing mainurl leaves MainUrl empty but does not stop the decision: versions 1 and 1 are
    // equal, so the page action is still chosen. A missing url is different, as the table above
    // shows: the reply is stored with action None.
    TVersionReply noMain = EvaluateVersionReply(
        "sys/checkVersion", "{\"success\":true,\"data\":{\"version\":\"1\",\"url\":\"u\"}}", "1", {"/o/", true});
    EXPECT_EQ(noMain.MainUrl, "");
    EXPECT_EQ(noMain.Action, TStartupAction::ShowUrl);
}

// The installation rule: who may replace the program's files decides between the prompt
// and the updater; a current client opens the page wherever it lives.
TEST(StartupDecision, ProgramFolderRule)
{
    // For an out-of-date client, a path starting with a slash goes by the writable flag: false
    // prompts, true runs the updater. A drive letter with a colon overrides the flag: C prompts
    // even when writable, and D runs the updater even when read-only. The relative and empty paths
    // run the updater although their flag is false.
    struct {
        const char* name;
        const char* client;
        const char* server;
        TProgramFolder folder;
        TStartupAction action;
    } cases[] = {
        {"system folder, out of date", "1.0", "2.0", {"/opt/orvel-teacher/", false}, TStartupAction::ShowUpdatePrompt},
        {"user's own folder, out of date", "1.0", "2.0", {"/home/t/orvel/", true}, TStartupAction::RunUpdater},
        {"system folder, current", "2.0", "2.0", {"/opt/orvel-teacher/", false}, TStartupAction::ShowUrl},
        {"system folder, newer", "2.1", "2.0", {"/opt/orvel-teacher/", false}, TStartupAction::ShowUrl},
        {"root folder", "1.0", "2.0", {"/", false}, TStartupAction::ShowUpdatePrompt},
        // A Windows-style path keeps the drive rule whatever its writability.
        {"drive C writable", "1.0", "2.0", {"C:\\Orvel\\", true}, TStartupAction::ShowUpdatePrompt},
        {"drive D read-only", "1.0", "2.0", {"D:\\Orvel\\", false}, TStartupAction::RunUpdater},
        // A folder name that merely starts with c is no drive.
        {"relative c path", "1.0", "2.0", {"c/orvel/", false}, TStartupAction::RunUpdater},
        {"empty path", "1.0", "2.0", {"", false}, TStartupAction::RunUpdater},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecideStartup(c.client, c.server, c.folder), c.action) << c.name;
}

TEST(StartupDecision, UpdateNowRunsTheUpdaterOnlyWhereItCanWrite)
{
    EXPECT_EQ(DecideUpdateNow({"/home/t/orvel/", true}), TUpdateNowAction::RunUpdater);
    EXPECT_EQ(DecideUpdateNow({"/opt/orvel-teacher/", false}), TUpdateNowAction::UsePackageManager);
    EXPECT_EQ(DecideUpdateNow({"C:\\Orvel\\", false}), TUpdateNowAction::UsePackageManager);
    EXPECT_NE(std::string(kPackageManagerUpdateText).find("apt"), std::string::npos);
}

// The program path is the folder with the updater's name appended, so the folder must end in a
// slash. The arguments are a list with one entry per word, and the file name comes last.
TEST(UpdaterCommand, AddressSpaceAndFileNameUnquoted)
{
    auto c = BuildUpdaterCommand("/opt/apps/", "https://u.example/v2/Update.xml", "OrvelTeacher");
    EXPECT_EQ(c.Program, "/opt/apps/orveldw");
    EXPECT_EQ(c.Args, (std::vector<std::string>{"https://u.example/v2/Update.xml", "OrvelTeacher"}));

    // A blank in the address splits it, as the updater has always received it; quotes
    // and shell characters are only text.
    auto split = BuildUpdaterCommand("/o/", "https://u/a b/Update.xml", "OrvelTeacher");
    EXPECT_EQ(split.Args, (std::vector<std::string>{"https://u/a", "b/Update.xml", "OrvelTeacher"}));
    auto odd = BuildUpdaterCommand("/o/", "https://u/\"$(x);'", "OrvelTeacher");
    EXPECT_EQ(odd.Args, (std::vector<std::string>{"https://u/\"$(x);'", "OrvelTeacher"}));
}

// The string "1" and the number 1 give the same text, so a caller cannot tell them apart. Null
// becomes the word null, whereas an object, an array and a missing member all give an empty text.
TEST(JsonText, TextFormOfEveryKind)
{
    auto j = nlohmann::json::parse(
        R"({"s":"1","n":1,"f":1.5,"t":true,"fa":false,"nu":null,"o":{"a":1},"a":[3,4],"neg":-7})");
    struct {
        const char* member;
        const char* text;
    } cases[] = {{"s", "1"},     {"n", "1"},     {"f", "1.5"}, {"t", "true"}, {"fa", "false"},
                 {"nu", "null"}, {"o", ""},      {"a", ""},    {"neg", "-7"}, {"missing", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(JsonMemberText(j, c.member), c.text) << c.member;
}

} // namespace

#include "core/startup/UpdatePrompt.h"

TEST(UpdatePrompt, SizeScalesWithScreenAndSitsInTheCorner)
{
    // The size scales with the screen width from 453 by 260 at 1920, and the position leaves 10
    // pixels to the right and bottom edges of the work area. For the first row, left is 1920 - 453
    // - 10 = 1457 and top is 1040 - 260 - 10 = 770.
    struct {
        int screenWidth, workW, workH;
        int left, top, width, height;
    } cases[] = {
        {1920, 1920, 1040, 1457, 770, 453, 260},
        {2560, 2560, 1400, 2560 - 604 - 10, 1400 - 347 - 10, 604, 347}, // 346.67 → 347
        {1280, 1280, 1024, 1280 - 302 - 10, 1024 - 173 - 10, 302, 173}, // 302.0, 173.33
    };
    for (const auto& c : cases) {
        auto b = orvel::UpdatePromptBounds(c.screenWidth, 0, 0, c.workW, c.workH);
        EXPECT_EQ(b.Width, c.width) << c.screenWidth;
        EXPECT_EQ(b.Height, c.height) << c.screenWidth;
        EXPECT_EQ(b.Left, c.left) << c.screenWidth;
        EXPECT_EQ(b.Top, c.top) << c.screenWidth;
    }
    // An exact half goes to the even neighbour, so 2.5 goes down to 2 while 3.5 goes up to 4.
    EXPECT_EQ(orvel::RoundHalfEven(2.5), 2);
    EXPECT_EQ(orvel::RoundHalfEven(3.5), 4);
    // A panel at the top moves the work area down; the prompt stays inside it.
    auto b = orvel::UpdatePromptBounds(1920, 0, 40, 1920, 1040);
    EXPECT_EQ(b.Top, 40 + 1040 - 260 - 10);
}
