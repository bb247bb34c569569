/*
 * Turns the body of a version reply into a start-up action and builds the command that starts the
 * updater. EvaluateVersionReply filters the reply check by check and returns what it has so far at
 * the first one that fails; a reply that carries a "url" goes on to DecideStartup, which weighs
 * the versions and then the program folder. Nothing is kept between calls, so results depend on
 * the arguments alone.
 */
#include "core/startup/VersionCheck.h"

#include "core/base/VersionText.h"
#include "core/startup/JsonText.h"

namespace orvel {

namespace {

bool HasDriveLetter(const std::string& path)
{
    // The length test comes first, so path[1] and path[0] exist when they are read.
    if (path.size() < 2 || path[1] != ':')
        return false;
    const char d = path[0];
    return (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z');
}

} // namespace

TStartupAction DecideStartup(const std::string& clientVersion, const std::string& serverVersion,
                             const TProgramFolder& folder)
{
    if (!VersionIsOlder(clientVersion, serverVersion))
        return TStartupAction::ShowUrl;
    const std::string& p = folder.Path;
    // Paths with a drive letter are settled by the letter alone: "c:\x\" prompts even when
    // UserWritable is true.
    if (HasDriveLetter(p))
        return (p[0] == 'C' || p[0] == 'c') ? TStartupAction::ShowUpdatePrompt : TStartupAction::RunUpdater;
    if (!p.empty() && p[0] == '/')
        return folder.UserWritable ? TStartupAction::RunUpdater : TStartupAction::ShowUpdatePrompt;
    // A network path or anything else the updater is pointed at as before.
    return TStartupAction::RunUpdater;
}

TUpdateNowAction DecideUpdateNow(const TProgramFolder& folder)
{
    return folder.UserWritable ? TUpdateNowAction::RunUpdater : TUpdateNowAction::UsePackageManager;
}

TVersionReply EvaluateVersionReply(const std::string& cmd, const std::string& body,
                                   const std::string& clientVersion, const TProgramFolder& folder)
{
    TVersionReply r;
    if (cmd != kCheckVersionCommand)
        return r;
    nlohmann::json reply = ParseJsonOrDiscard(body);
    if (reply.is_discarded() || !reply.is_object())
        return r;
    // Compared as text, so both true and "true" pass, while 1 gives "1" and is turned down.
    if (JsonMemberText(reply, "success") != "true")
        return r;
    auto data = reply.find("data");
    if (data == reply.end() || !data->is_object())
        return r;
    // Set before "url" is looked for, so a reply without one still delivers the version and main
    // address, with Action left at None.
    r.Stored = true;
    r.ServerVersion = JsonMemberText(*data, "version");
    r.MainUrl = JsonMemberText(*data, "mainurl");
    auto url = data->find("url");
    if (url == data->end())
        return r;
    r.HasUrl = true;
    r.UpdateUrl = JsonTextForm(*url);
    r.Action = DecideStartup(clientVersion, r.ServerVersion, folder);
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
