#include "core/startup/VersionCheck.h"

#include "core/base/VersionText.h"
#include "core/startup/JsonText.h"

namespace orvel {

TStartupAction DecideStartup(const std::string& clientVersion, const std::string& serverVersion,
                             const std::string& appPath)
{
    if (!VersionIsOlder(clientVersion, serverVersion))
        return TStartupAction::ShowUrl;
    char drive = appPath.empty() ? '\0' : appPath[0];
    if (drive >= 'a' && drive <= 'z')
        drive = static_cast<char>(drive - 'a' + 'A');
    return drive == 'C' ? TStartupAction::ShowUpdatePrompt : TStartupAction::RunUpdater;
}

TVersionReply EvaluateVersionReply(const std::string& cmd, const std::string& body,
                                   const std::string& clientVersion, const std::string& appPath)
{
    TVersionReply r;
    if (cmd != kCheckVersionCommand)
        return r;
    nlohmann::json reply = ParseJsonOrDiscard(body);
    if (reply.is_discarded() || !reply.is_object())
        return r;
    if (JsonMemberText(reply, "success") != "true")
        return r;
    auto data = reply.find("data");
    if (data == reply.end() || !data->is_object())
        return r;
    r.Stored = true;
    r.ServerVersion = JsonMemberText(*data, "version");
    r.MainUrl = JsonMemberText(*data, "mainurl");
    auto url = data->find("url");
    if (url == data->end())
        return r;
    r.HasUrl = true;
    r.UpdateUrl = JsonTextForm(*url);
    r.Action = DecideStartup(clientVersion, r.ServerVersion, appPath);
    return r;
}

TUpdaterCommand BuildUpdaterCommand(const std::string& appPath, const std::string& updateUrl,
                                    const std::string& appExeName)
{
    TUpdaterCommand c;
    c.Program = appPath + "orveldw";
    const std::string params = updateUrl + " " + appExeName;
    std::string piece;
    for (char ch : params) {
        if (ch == ' ' || ch == '\t') {
            if (!piece.empty())
                c.Args.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += ch;
        }
    }
    if (!piece.empty())
        c.Args.push_back(std::move(piece));
    return c;
}

} // namespace orvel
