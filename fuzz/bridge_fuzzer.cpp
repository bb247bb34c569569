// One web message as the main window hands it to the page bridge. The input is the
// message's Source address, a line break, then the message's JSON text.
//
// Rules checked besides the sanitizers: a message from another origin than the web
// application's does nothing; the status reply that follows is one JSON object that
// gives back the server address and the page's stored "json" value; an origin, written
// out again, reads as the same origin.
#include "client/PageBridge.h"
#include "client/ShellRules.h"
#include "core/startup/JsonText.h"
#include "fuzz/FuzzSupport.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace orvel;
using nlohmann::json;

namespace {

const std::string kOpenUrl = "https://app.example.com/teach/index.html";
const std::string kGetStatus = R"({"action":"getstatus"})";

class TCountingHost final : public IPageBridgeHost {
public:
    bool PushWindowExists() override { return PushWindow; }
    void CreatePushWindow() override
    {
        ORVEL_FUZZ_CHECK(!PushWindow);
        PushWindow = true;
        ++Calls;
    }
    void SetPushFields(const std::string&, const std::string&) override
    {
        ORVEL_FUZZ_CHECK(PushWindow);
        ++Calls;
    }
    void ShowPushWindow() override { ++Calls; }
    void StartPush() override { ++Calls; }
    void StopPush() override { ++Calls; }
    void ShowCameraWindow(bool) override { ++Calls; }
    void PostJsonWebMessage(const std::string& text) override
    {
        Replies.push_back(text);
        ++Calls;
    }

    bool PushWindow = false;
    int Calls = 0;
    std::vector<std::string> Replies;
};

// The text as a JSON string holds it, when it is valid UTF-8.
bool ValidUtf8(const std::string& s)
{
    try {
        (void)json(s).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

void CheckOriginRoundTrip(const std::string& address)
{
    const auto origin = ParseOrigin(address);
    if (!origin)
        return;
    std::string again = origin->Scheme + "://" + origin->Host;
    if (origin->Port >= 0)
        again += ":" + std::to_string(origin->Port);
    const auto reread = ParseOrigin(again);
    ORVEL_FUZZ_CHECK(reread && *reread == *origin);
    ORVEL_FUZZ_CHECK(SameOrigin(address, again));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto [source, message] = fuzz::SplitFirstLine(fuzz::Text(data, size));
    CheckOriginRoundTrip(source);

    TCountingHost host;
    std::string classIDs;
    DispatchWebMessage(host, kOpenUrl, "", classIDs, source, message);
    if (!SameOrigin(source, kOpenUrl)) {
        ORVEL_FUZZ_CHECK(host.Calls == 0);
        ORVEL_FUZZ_CHECK(classIDs.empty());
    }

    // The reply to a status request from the application itself, with the Source
    // standing in for a saved server address that may hold any character.
    host.Replies.clear();
    DispatchWebMessage(host, kOpenUrl, source, classIDs, kOpenUrl, kGetStatus);
    ORVEL_FUZZ_CHECK(host.Replies.size() == 1);
    // (The library's own parser would stop at a NUL byte; the program's reader does not.)
    const json reply = ParseJsonOrDiscard(host.Replies[0]);
    ORVEL_FUZZ_CHECK(!reply.is_discarded() && reply.is_object());
    ORVEL_FUZZ_CHECK(reply.value("action", "") == "status");
    const json& d = reply.at("data");
    ORVEL_FUZZ_CHECK(d.at("streaming").get<bool>() == host.PushWindow);
    if (ValidUtf8(source))
        ORVEL_FUZZ_CHECK(d.at("server") == source);
    if (classIDs.empty()) {
        ORVEL_FUZZ_CHECK(d.at("json") == json::object());
    } else {
        const json stored = ParseJsonOrDiscard(classIDs);
        if (!stored.is_discarded())
            ORVEL_FUZZ_CHECK(d.at("json") == stored);
        else if (ValidUtf8(classIDs))
            ORVEL_FUZZ_CHECK(d.at("json") == classIDs);
    }
    return 0;
}
