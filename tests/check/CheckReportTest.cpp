// The check's command line, its exit code and the two forms of its report.
#include "client/check/CheckReport.h"

#include <gtest/gtest.h>

using namespace orvel;

namespace {

// Tests the two ends of the desk check: what its command line accepts, and what its report says.
// Argument lists go through Parse, which puts the program name in front as argv[0] and yields
// either options or nothing plus an error text. The report tests share Sample, a fixed report with
// a failed camera and a warning microphone, and derive the exit code, the text and the JSON from
// it.
std::optional<TCheckOptions> Parse(std::vector<const char*> args, std::string& error)
{
    args.insert(args.begin(), "OrvelTeacher");
    return ParseCheckArguments(static_cast<int>(args.size()), args.data(), error);
}

TEST(CheckArguments, WhatIsTakenAndWhatIsRefused)
{
    // The order of the arguments is free, but --check has to be there: --json alone is refused. So
    // are a repeated --check, --push without a value, a URL that is neither rtsp nor rtsps, one
    // with a quote and a space in it, and stray words.
    struct TCase {
        std::vector<const char*> Args;
        bool Ok;
        bool Json;
        const char* Push;
    } cases[] = {
        {{"--check"}, true, false, ""},
        {{"--check", "--json"}, true, true, ""},
        {{"--json", "--check"}, true, true, ""},
        {{"--check", "--push", "rtsp://127.0.0.1:8554/live/t"}, true, false, "rtsp://127.0.0.1:8554/live/t"},
        {{"--check", "--json", "--push", "rtsps://host/x"}, true, true, "rtsps://host/x"},
        {{"--check", "--bogus"}, false, false, ""},
        {{"--check", "--check"}, false, false, ""},
        {{"--check", "--push"}, false, false, ""},
        {{"--check", "--push", "http://host/x"}, false, false, ""},
        {{"--check", "--push", "rtsp://host/x\" -y"}, false, false, ""},
        {{"--check", "extra"}, false, false, ""},
        {{"--json"}, false, false, ""},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const char* a : c.Args)
            joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        std::string error;
        const auto got = Parse(c.Args, error);
        ASSERT_EQ(got.has_value(), c.Ok) << error;
        // Json and Push are compared for accepted lines only; in the refused rows they are
        // fillers.
        if (got) {
            EXPECT_EQ(got->Json, c.Json);
            EXPECT_EQ(got->PushUrl, c.Push);
        } else {
            // A refusal has to come with a text for the user.
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(CheckArguments, OnlyAnArgumentThatIsExactlyCheckStartsTheCheck)
{
    const char* yes[] = {"OrvelTeacher", "--json", "--check"};
    const char* no[] = {"OrvelTeacher", "error"};
    const char* almost[] = {"OrvelTeacher", "--checks"};
    // The argument may stand at any place after the program name, but must match as a whole:
    // --checks does not count.
    EXPECT_TRUE(IsDeskCheckCommand(3, yes));
    EXPECT_FALSE(IsDeskCheckCommand(2, no));
    EXPECT_FALSE(IsDeskCheckCommand(2, almost));
    EXPECT_FALSE(IsDeskCheckCommand(1, no));
}

TCheckReport Sample()
{
    TCheckReport r;
    r.Program = "OrvelTeacher 1.0.0.0";
    r.DebugLog = "/home/t/.local/state/OrvelTeacher/debug.log";
    TCheckSection cams{"cameras", "Cameras", {}, 12};
    // The values are, in order, name, status, needed, value, reason, action and data. This item is
    // not needed, whereas the microphone below is.
    cams.Add({"camera", TCheckStatus::Fail, false, "Cam: does not open", "busy", "close the other program", {}});
    TCheckSection mics{"microphones", "Microphones", {}, 1000};
    mics.Add({"push microphone", TCheckStatus::Warn, true, "Mic: silence", "muted", "unmute it", {{"mean_db", -91.0}}});
    r.Sections = {cams, mics};
    return r;
}

TEST(CheckReportForms, OnlyAFailedNeededItemMakesTheExitCodeOne)
{
    TCheckReport r = Sample();
    // A camera that fails and a silent microphone do not stop a screen push with sound.
    EXPECT_EQ(r.ExitCode(), 0);
    // The needed microphone now fails, which alone turns the code to 1; the camera had failed all
    // along. Once the item is no longer needed, the same failure gives 0 again.
    r.Sections[1].Items[0].Status = TCheckStatus::Fail;
    EXPECT_EQ(r.ExitCode(), 1);
    r.Sections[1].Items[0].Needed = false;
    EXPECT_EQ(r.ExitCode(), 0);
}

TEST(CheckReportForms, TextAndJsonCarryTheSameFindings)
{
    const TCheckReport r = Sample();
    const std::string text = r.Text();
    // Looks for fragments, so the layout around them may change, but the spacing inside them
    // counts, such as the two blanks after "do:".
    for (const char* words : {"[FAIL] camera: Cam: does not open", "why: busy", "do:  close the other program",
                              "[warn] push microphone", "Debug log: /home/t/.local/state/OrvelTeacher/debug.log",
                              "a screen push with sound can work"})
        EXPECT_NE(text.find(words), std::string::npos) << words << "\n" << text;

    const nlohmann::json j = r.Json();
    EXPECT_EQ(j["format"], "orvel-desk-check");
    EXPECT_EQ(j["version"], 1);
    EXPECT_EQ(j["exit_code"], 0);
    // Has to agree with the exit code: 0 goes with a push that is possible.
    EXPECT_EQ(j["push_possible"], true);
    EXPECT_EQ(j["debug_log"], r.DebugLog);
    ASSERT_EQ(j["sections"].size(), 2u);
    EXPECT_EQ(j["sections"][0]["id"], "cameras");
    // Each section has a single item here, so its status is that item's.
    EXPECT_EQ(j["sections"][0]["status"], "fail");
    EXPECT_EQ(j["sections"][1]["status"], "warn");
    const auto& mic = j["sections"][1]["items"][0];
    EXPECT_EQ(mic["needed"], true);
    EXPECT_EQ(mic["reason"], "muted");
    EXPECT_EQ(mic["action"], "unmute it");
    // Stays a number in the JSON, not a formatted string.
    EXPECT_EQ(mic["data"]["mean_db"], -91.0);
}

} // namespace
