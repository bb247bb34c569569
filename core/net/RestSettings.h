// The REST worker's settings, read from section "Setting" of ver.ini beside the
// executable: "SignSecret", "ClientId", "ClientSecret" and the optional "CAFile".
// The secrets are never shown, never written to the debug channel and never put in an
// error text; nothing here prints them.
#pragma once

#include <string>
#include <vector>

namespace orvel {

struct TRestSecrets {
    std::string SignSecret;   // 32 hex characters
    std::string ClientId;
    std::string ClientSecret;

    // "ClientId:ClientSecret", the HTTP Basic credential.
    std::string Credential() const { return ClientId + ":" + ClientSecret; }
    // Names of the settings that are empty or missing, in the order above.
    std::vector<std::string> Missing() const;
};

struct TRestSettings {
    TRestSecrets Secrets;
    std::string ExtraCAFile; // absolute, or empty
};

// appPath ends with a separator.
TRestSettings LoadRestSettings(const std::string& appPath);

} // namespace orvel
