/*
 * Loads the REST settings from ver.ini and names the secrets that are absent. Loading never
 * complains about a missing key: it reads as empty text, exactly like a blank one, and Missing()
 * later turns both into setting names.
 */
#include "core/net/RestSettings.h"

#include "platform/base/IniFile.h"
#include "platform/net/HttpClient.h"

namespace orvel {

std::vector<std::string> TRestSecrets::Missing() const
{
    std::vector<std::string> names;
    if (SignSecret.empty())
        names.push_back("SignSecret");
    if (ClientId.empty())
        names.push_back("ClientId");
    if (ClientSecret.empty())
        names.push_back("ClientSecret");
    return names;
}

TRestSettings LoadRestSettings(const std::string& appPath)
{
    TIniFile ini(appPath + "ver.ini");
    TRestSettings s;
    s.Secrets.SignSecret = ini.ReadString("Setting", "SignSecret", "");
    s.Secrets.ClientId = ini.ReadString("Setting", "ClientId", "");
    s.Secrets.ClientSecret = ini.ReadString("Setting", "ClientSecret", "");
    s.ExtraCAFile = ReadCAFileSetting(appPath);
    return s;
}

} // namespace orvel
