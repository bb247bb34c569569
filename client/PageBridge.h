// The page bridge: the rules of the JSON messages that the web application posts to the
// client, and the status reply that goes back.
//
// Called by: the main window's web-message handler, on the UI thread, one message at a
// time. No Qt here: the windows are reached through IPageBridgeHost, which the main
// window implements over its camera and push windows and the browser control.
#pragma once

#include <optional>
#include <string>

namespace orvel {

// What the bridge does to the client's windows.
class IPageBridgeHost {
public:
    virtual ~IPageBridgeHost() = default;
    // A push window is open.
    virtual bool PushWindowExists() = 0;
    // Creates the push window (no owner, not shown).
    virtual void CreatePushWindow() = 0;
    virtual void SetPushFields(const std::string& PushUrl, const std::string& PushType) = 0;
    virtual void ShowPushWindow() = 0;
    virtual void StartPush() = 0;
    virtual void StopPush() = 0;
    virtual void ShowCameraWindow(bool Show) = 0;
    // Posts one JSON web message to the page.
    virtual void PostJsonWebMessage(const std::string& Json) = 0;
};

// One message as the bridge reads it.
struct TBridgeMessage {
    std::string Action;
    bool HasData = false;     // "data" is an object
    std::string Id;           // text forms of the data members; empty when missing
    std::string PushServer;
    std::string ShowCamera;
    bool HasJson = false;     // "json" is present (it replaces ClassIDs)
    std::string Json;
};

// The message, or none when it is to be ignored: another origin than openUrl's (scheme,
// host and port), not JSON, not an object, or without "action".
std::optional<TBridgeMessage> ReadBridgeMessage(const std::string& Source, const std::string& OpenURL,
                                                const std::string& Json);

// The "showcamera" switch: "1" shows, "0" closes, anything else leaves the window alone.
std::optional<bool> CameraSwitch(const std::string& C);

// {"action":"status","data":{"streaming":S,"server":"<server>","json":<classIDs or {}>}}
// The server address is escaped so that a quote or backslash in it keeps the text
// JSON. ClassIDs goes in as the page sent it when it is one JSON value; text that is
// not (the page sent a string that is no JSON) goes in as a JSON string, so the reply
// stays readable and the page still gets its text back.
std::string BuildStatusReply(bool Streaming, const std::string& SavedServer, const std::string& ClassIDs);

// Carries out one message: HandleWebMessage of the main window without its windows.
// `ClassIDs` is the main window's stored value, replaced when the message holds "json".
void DispatchWebMessage(IPageBridgeHost& Host, const std::string& OpenURL, const std::string& SavedServer,
                        std::string& ClassIDs, const std::string& Source, const std::string& Json);

} // namespace orvel
