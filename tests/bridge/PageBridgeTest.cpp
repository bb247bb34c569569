// The page bridge's message rules and status reply, against a recording host.
#include "client/PageBridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace orvel;
using nlohmann::json;

namespace {

// Feeds page messages to DispatchWebMessage through a recording host and compares the calls it
// makes, in order, with an expected log; a second group checks the text BuildStatusReply returns.
// In the main table a host and a classIDs string start empty for each case and live through its
// messages, so an earlier push shows in a later status reply. App and Same share an origin but
// differ in path and query, so the accepted cases also show that those two parts need not match.
const std::string App = "https://app.example.com/teach/index.html";
const std::string Same = "https://app.example.com/teach/lesson?id=7";

// Records what the bridge asks of the windows; the push window's StopPush closes it.
class TRecordingHost final : public IPageBridgeHost {
public:
    // The expected replies take streaming from this answer: after the prepare case it is true
    // though the log has no start, because a window exists.
    bool PushWindowExists() override { return PushWindow; }
    void CreatePushWindow() override
    {
        // Set here so that a second command in the same case finds the window and logs no second
        // create.
        PushWindow = true;
        Log += "create;";
    }
    void SetPushFields(const std::string& url, const std::string& type) override
    {
        // Missing values arrive as empty text and leave fields(,); in the log. A numeric id of 1
        // must arrive as the text 1, just as the string does.
        Log += "fields(" + url + "," + type + ");";
    }
    void ShowPushWindow() override { Log += "show;"; }
    void StartPush() override { Log += "start;"; }
    void StopPush() override
    {
        // A status sent after a stop must find no window and report streaming false.
        PushWindow = false;
        Log += "stop;";
    }
    // No camera entry at all means the camera was left alone, which the case with showcamera yes
    // relies on.
    void ShowCameraWindow(bool show) override { Log += show ? "camera+;" : "camera-;"; }
    void PostJsonWebMessage(const std::string& j) override
    {
        // The reply text stays out of the log, so the order of calls and the exact JSON are
        // compared separately.
        Replies.push_back(j);
        Log += "reply;";
    }

    bool PushWindow = false;
    std::string Log;
    std::vector<std::string> Replies;
};

// The default source lets most cases give the JSON alone; the origin cases pass a second value
// such as about:blank.
struct TMsg {
    std::string Json;
    std::string Source = Same;
};

// ExpectedLog is compared whole, so an extra, missing or reordered call fails the case.
struct TCase {
    const char* Name;
    std::vector<TMsg> Messages;
    std::string ExpectedLog;
    std::string LastReply; // expected exact text of the last reply, or empty: no reply
    std::string Server = "";
};

// In these cases an object as data creates a missing window and sets its fields before the action
// runs, so even a lone stop logs create;fields(,);stop;camera-;. The actions showcamera and
// hidecamera skip that step, and without such data a push does nothing.
TEST(PageBridge, EveryMessageRule)
{
    // It has no data, so it creates no window and leaves classIDs alone, which lets it end a case
    // as a probe of what earlier messages left behind.
    const std::string status = R"({"action":"getstatus"})";
    const TCase cases[] = {
        {"getstatus with nothing yet", {{status}}, "reply;",
         R"({"action":"status","data":{"streaming":false,"server":"","json":{}}})"},
        {"getstatus carries the saved server", {{status}}, "reply;",
         R"({"action":"status","data":{"streaming":false,"server":"rtsp://10.0.0.5/live","json":{}}})",
         "rtsp://10.0.0.5/live"},
        {"push with string showcamera, then status",
         {{R"({"action":"push","data":{"id":"1","pushserver":"rtsp://h/live","json":"[3,4]","showcamera":"1"}})"},
          {status}},
         "create;fields(rtsp://h/live,1);show;start;camera+;reply;",
         R"({"action":"status","data":{"streaming":true,"server":"","json":[3,4]}})"},
        {"push with numeric showcamera",
         {{R"({"action":"push","data":{"id":1,"pushserver":"rtsp://h/live","showcamera":1}})"}},
         "create;fields(rtsp://h/live,1);show;start;camera+;", ""},
        {"push with showcamera 0 closes the camera",
         {{R"({"action":"push","data":{"showcamera":"0"}})"}}, "create;fields(,);show;start;camera-;", ""},
        {"push with another showcamera value leaves the camera", {{R"({"action":"push","data":{"showcamera":"yes"}})"}},
         "create;fields(,);show;start;", ""},
        {"json as an object gives empty ClassIDs",
         {{R"({"action":"x","data":{"json":"{\"a\":1}"}})"}, {R"({"action":"x","data":{"json":{"a":1}}})"}, {status}},
         "create;fields(,);fields(,);reply;",
         R"({"action":"status","data":{"streaming":true,"server":"","json":{}}})"},
        {"json kept when a later message has none",
         {{R"({"action":"x","data":{"json":"{\"a\":1}"}})"}, {R"({"action":"x","data":{"id":"2"}})"}, {status}},
         "create;fields(,);fields(,2);reply;",
         R"({"action":"status","data":{"streaming":true,"server":"","json":{"a":1}}})"},
        {"json as a number", {{R"({"action":"x","data":{"json":12.5}})"}, {status}},
         "create;fields(,);reply;", R"({"action":"status","data":{"streaming":true,"server":"","json":12.5}})"},
        {"stop with empty data and no push window", {{R"({"action":"stop","data":{}})"}, {status}},
         "create;fields(,);stop;camera-;reply;",
         R"({"action":"status","data":{"streaming":false,"server":"","json":{}}})"},
        {"stop ignores showcamera", {{R"({"action":"stop","data":{"showcamera":"1"}})"}},
         "create;fields(,);stop;camera-;", ""},
        {"push window reused by the next command",
         {{R"({"action":"push","data":{"id":"1","pushserver":"a"}})"}, {R"({"action":"push","data":{"pushserver":"b"}})"}},
         "create;fields(a,1);show;start;fields(b,);show;start;", ""},
        {"other action with only pushserver prepares a hidden window",
         {{R"({"action":"prepare","data":{"pushserver":"rtsp://p"}})"}, {status}},
         "create;fields(rtsp://p,);reply;", R"({"action":"status","data":{"streaming":true,"server":"","json":{}}})"},
        {"showcamera and hidecamera ignore data", {{R"({"action":"showcamera","data":{"showcamera":"0"}})"},
                                                   {R"({"action":"hidecamera"})"}},
         "camera+;camera-;", ""},
        {"action compared case-sensitively", {{R"({"action":"ShowCamera"})"}}, "", ""},
        {"action as a number is its text", {{R"({"action":1,"data":{"showcamera":"1"}})"}},
         "create;fields(,);camera+;", ""},
        {"push without data", {{R"({"action":"push"})"}}, "", ""},
        {"push with data not an object", {{R"({"action":"push","data":"x"})"}, {R"({"action":"push","data":[1]})"}},
         "", ""},
        {"no action", {{R"({"data":{"showcamera":"1"}})"}}, "", ""},
        {"a JSON string, an array, no JSON, empty",
         {{R"("getstatus")"}, {R"([{"action":"getstatus"}])"}, {"{action:getstatus}"}, {""}}, "", ""},
        {"another host", {{R"({"action":"push","data":{}})", "https://evil.example.com/teach/"}}, "", ""},
        {"another scheme", {{status, "http://app.example.com/teach/"}}, "", ""},
        {"another port", {{status, "https://app.example.com:8443/teach/"}}, "", ""},
        {"no origin", {{status, "about:blank"}}, "", ""},
        {"default port written out and other case", {{status, "HTTPS://App.Example.com:443/x"}}, "reply;",
         R"({"action":"status","data":{"streaming":false,"server":"","json":{}}})"},
    };
    for (const auto& c : cases) {
        TRecordingHost host;
        // Carries the page's json value from message to message: the string "[3,4]" of a push
        // comes back as the array [3,4] in the next status, and a message without json leaves it
        // as it was.
        std::string classIDs;
        for (const auto& m : c.Messages)
            DispatchWebMessage(host, App, c.Server, classIDs, m.Source, m.Json);
        EXPECT_EQ(host.Log, c.ExpectedLog) << c.Name;
        // With several replies only the last text is compared; the reply entries in the log fix
        // how many went out.
        if (c.LastReply.empty()) {
            EXPECT_TRUE(host.Replies.empty()) << c.Name;
        } else {
            // Calling back() on an empty vector is undefined, so a missing reply has to end the
            // test here.
            ASSERT_FALSE(host.Replies.empty()) << c.Name;
            EXPECT_EQ(host.Replies.back(), c.LastReply) << c.Name;
        }
    }
}

// With no open address there is no origin to match. The second call shows that an empty source
// does not pass by being equal to the empty address.
TEST(PageBridge, NoOpenUrlAcceptsNothing)
{
    TRecordingHost host;
    std::string classIDs;
    DispatchWebMessage(host, "", "", classIDs, Same, R"({"action":"getstatus"})");
    DispatchWebMessage(host, "", "", classIDs, "", R"({"action":"getstatus"})");
    EXPECT_EQ(host.Log, "");
}

// BuildStatusReply is called directly with values that could break the JSON around them. Results
// are compared as parsed values, except for the last check, where the exact spacing matters.
TEST(PageBridge, StatusReplyStaysJson)
{
    struct {
        const char* Name;
        // An empty ClassIDs is expected back as an empty object. Being std::string, the value can
        // hold an embedded NUL: the five characters of [3,4] plus the NUL make the length 6.
        std::string Server, ClassIDs;
        json Expected;
    } cases[] = {
        {"quote and backslash in the server", R"(rtsp://a"b\c)", "", json{{"streaming", false}, {"server", R"(rtsp://a"b\c)"}, {"json", json::object()}}},
        {"control character in the server", "a\tb", "", json{{"streaming", false}, {"server", "a\tb"}, {"json", json::object()}}},
        {"non-ASCII server kept", "rtsp://直播/1", "", json{{"streaming", false}, {"server", "rtsp://直播/1"}, {"json", json::object()}}},
        {"ClassIDs that is no JSON comes back as its text", "", "abc", json{{"streaming", false}, {"server", ""}, {"json", "abc"}}},
        {"ClassIDs cannot add members", "", R"(1,"streaming":true)",
         json{{"streaming", false}, {"server", ""}, {"json", R"(1,"streaming":true)"}}},
        {"ClassIDs string value", "", R"("s")", json{{"streaming", false}, {"server", ""}, {"json", "s"}}},
        {"ClassIDs with a NUL after a value is no JSON", "", std::string("[3,4]\0", 6),
         json{{"streaming", false}, {"server", ""}, {"json", std::string("[3,4]\0", 6)}}},
    };
    for (const auto& c : cases) {
        const std::string reply = BuildStatusReply(false, c.Server, c.ClassIDs);
        // The false turns off exceptions, so broken JSON gives a discarded value and the raw reply
        // can be printed.
        const json j = json::parse(reply, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << c.Name << ": " << reply;
        // The outer parentheses keep the macro from splitting its arguments at the commas inside
        // the braces.
        EXPECT_EQ(j, (json{{"action", "status"}, {"data", c.Expected}})) << c.Name;
    }
    // A valid value goes in exactly as the page sent it, spacing included.
    EXPECT_EQ(BuildStatusReply(true, "", R"({ "c" : [1, 2] })"),
              R"({"action":"status","data":{"streaming":true,"server":"","json":{ "c" : [1, 2] }}})");
}

} // namespace
