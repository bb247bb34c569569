/*
 * Turns one JSON message from the page into calls on the client's windows, or into a status reply.
 * DispatchWebMessage has ReadBridgeMessage check and flatten the text, then picks the host calls
 * by action. The only state kept between messages is the caller's ClassIDs string, which a later
 * status request sends back.
 */
#include "client/PageBridge.h"

#include "client/ShellRules.h"
#include "core/startup/JsonText.h"

#include <nlohmann/json.hpp>

namespace orvel {

std::optional<TBridgeMessage> ReadBridgeMessage(const std::string& Source, const std::string& OpenURL,
                                                const std::string& Json)
{
    // The origin is checked before parsing, so text from another origin never reaches the JSON
    // parser.
    if (!SameOrigin(Source, OpenURL))
        return std::nullopt;
    const nlohmann::json msg = ParseJsonOrDiscard(Json);
    if (msg.is_discarded() || !msg.is_object())
        return std::nullopt;
    const auto action = msg.find("action");
    if (action == msg.end())
        return std::nullopt;

    TBridgeMessage m;
    m.Action = JsonTextForm(*action);
    const auto data = msg.find("data");
    // A "data" that is not an object counts as missing: HasData stays false and the text fields
    // stay empty.
    if (data != msg.end() && data->is_object()) {
        m.HasData = true;
        m.Id = JsonMemberText(*data, "id");
        // Presence is recorded apart from the text, so a present but empty "json" still clears
        // ClassIDs, while a missing one keeps it.
        if (data->contains("json")) {
            m.HasJson = true;
            m.Json = JsonMemberText(*data, "json");
        }
        m.PushServer = JsonMemberText(*data, "pushserver");
        m.ShowCamera = JsonMemberText(*data, "showcamera");
    }
    return m;
}

std::optional<bool> CameraSwitch(const std::string& C)
{
    if (C == "1")
        return true;
    if (C == "0")
        return false;
    return std::nullopt;
}

std::string BuildStatusReply(bool Streaming, const std::string& SavedServer, const std::string& ClassIDs)
{
    // dump() of a string gives it quoted with every reserved character escaped; invalid
    // UTF-8 is replaced rather than thrown on.
    const std::string quotedServer =
        nlohmann::json(SavedServer).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Without this default an empty ClassIDs would leave "json": with no value and break the
    // reply.
    std::string json = "{}";
    if (!ClassIDs.empty()) {
        if (!ParseJsonOrDiscard(ClassIDs).is_discarded())
            json = ClassIDs;
        else
            json = nlohmann::json(ClassIDs).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return std::string("{\"action\":\"status\",\"data\":{\"streaming\":") + (Streaming ? "true" : "false") +
           ",\"server\":" + quotedServer + ",\"json\":" + json + "}}";
}

void DispatchWebMessage(IPageBridgeHost& Host, const std::string& OpenURL, const std::string& SavedServer,
                        std::string& ClassIDs, const std::string& Source, const std::string& Json)
{
    const std::optional<TBridgeMessage> m = ReadBridgeMessage(Source, OpenURL, Json);
    if (!m)
        return;
    const std::string& A = m->Action;
    if (A == "showcamera") {
        Host.ShowCameraWindow(true);
        return;
    }
    if (A == "hidecamera") {
        Host.ShowCameraWindow(false);
        return;
    }
    if (A == "getstatus") {
        // Returns before ClassIDs is updated below, so "json" sent along with getstatus is not
        // stored.
        Host.PostJsonWebMessage(BuildStatusReply(Host.PushWindowExists(), SavedServer, ClassIDs));
        return;
    }
    if (!m->HasData)
        return;
    if (m->HasJson)
        ClassIDs = m->Json;
    if (!Host.PushWindowExists())
        Host.CreatePushWindow();
    // Must come before StartPush, which reads the push address and kind.
    Host.SetPushFields(m->PushServer, m->Id);

    auto applyCameraSwitch = [&] {
        if (const auto show = CameraSwitch(m->ShowCamera))
            Host.ShowCameraWindow(*show);
    };
    if (A == "push") {
        // Showing comes first because the push window fills its device lists on first show, and
        // StartPush reads the selection from them.
        Host.ShowPushWindow();
        Host.StartPush();
        applyCameraSwitch();
    } else if (A == "stop") {
        Host.StopPush();
        // The camera window closes here whatever "showcamera" says.
        Host.ShowCameraWindow(false);
    } else {
        applyCameraSwitch();
    }
}

} // namespace orvel
